#pragma once
// SHA-256 (FIPS 180-4), fed in pieces, for the digests the example programs
// report of uploaded files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quadcam::examples {

class Sha256 {
public:
    Sha256();

    // Adds length bytes of data to the message.
    void update(const void* data, size_t length);

    // Ends the message and returns its digest; the object is spent afterwards.
    std::array<uint8_t, 32> finish();

    // Ends the message and returns its digest as 64 lower-case hex digits.
    std::string finishHex();

private:
    void compress(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> block_{};
    size_t blockUsed_ = 0;
    uint64_t messageBytes_ = 0;
};

}  // namespace quadcam::examples
