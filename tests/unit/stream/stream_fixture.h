#pragma once
// Shared helpers of the endpoint's unit tests: a reset fake device, pictures
// with a chosen private segment, and the bytes the endpoint writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_device.h"
#include "stream.h"

namespace quadcam::test {

// A JPEG-shaped picture of size bytes: start-of-image marker, then marker
// bytes 2 and 3 and the big-endian segment length at 4 and 5 (as far as the
// size allows), then a byte pattern that tells every offset apart.
inline std::vector<uint8_t> make_picture(std::size_t size, uint8_t marker2, uint8_t marker3,
                                         uint16_t segmentLength) {
    std::vector<uint8_t> picture(size);
    for (std::size_t i = 0; i < size; ++i) picture[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint8_t head[6] = {0xFF,
                             0xD8,
                             marker2,
                             marker3,
                             static_cast<uint8_t>(segmentLength >> 8),
                             static_cast<uint8_t>(segmentLength & 0xFF)};
    for (std::size_t i = 0; i < size && i < 6; ++i) picture[i] = head[i];
    return picture;
}

inline std::vector<uint8_t> make_app2_picture(std::size_t size, uint16_t segmentLength) {
    return make_picture(size, 0xFF, 0xE2, segmentLength);
}

inline std::string bytes_of(const std::vector<uint8_t>& bytes, std::size_t from = 0,
                            std::size_t to = std::string::npos) {
    if (to == std::string::npos) to = bytes.size();
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

inline std::string picture_part(const std::string& body, int taggedChannel = 0) {
    std::string part = "\r\n--fbdr\r\nContent-Type: image/jpeg\r\n";
    if (taggedChannel != 0) part += "ETag: Channel=" + std::to_string(taggedChannel) + "\r\n";
    return part + "\r\n" + body;
}

inline std::string no_motion_part(int taggedChannel = 0) {
    std::string part = "\r\n--fbdr\r\nContent-Type: text/plain\r\n";
    if (taggedChannel != 0) part += "ETag: Channel=" + std::to_string(taggedChannel) + "\r\n";
    return part + "\r\nno motion";
}

// Every test starts on a fresh device with both flags down; a read past the
// end of the script raises the stop flag, so the pump ends there.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        stopRequested.store(false);
        motionOnly.store(false);
        stream_set_buffer_allocator(nullptr);
        fake::on_script_end([] { stopRequested.store(true); });
    }
    void TearDown() override {
        stream_set_buffer_allocator(nullptr);
        fake::reset();
    }
};

// Standard output (descriptor 1 and the stdout stream) redirected into a
// temporary file while the endpoint runs, which closes descriptor 1 itself.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        char path[] = "/tmp/stream-test-XXXXXX";
        file_ = ::mkstemp(path);
        ::unlink(path);
        ::dup2(file_, STDOUT_FILENO);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    ~CapturedStdout() {
        restore();
        if (file_ >= 0) ::close(file_);
    }

    // Puts the original standard output back and returns what was written.
    std::string finish() {
        restore();
        std::string text;
        char chunk[65536];
        off_t offset = 0;
        ssize_t got;
        while ((got = ::pread(file_, chunk, sizeof chunk, offset)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
            offset += got;
        }
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace quadcam::test
