#pragma once
// Producer side of the frame source stand-in: one shared-memory ring per
// encoder stream in the device directory. The simulator, devctl publish and
// tests write pictures here; every CGI process reads them through
// FrameSourceRead.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quadcam {

class FrameRingWriter {
public:
    // Opens (creating it when missing) the ring of encoder stream streamId in
    // the device directory. Null on failure, with a message in *error.
    static std::unique_ptr<FrameRingWriter> open(int streamId, std::string* error);

    virtual ~FrameRingWriter() = default;

    // Publishes one picture; never blocks on readers. Returns the sequence
    // number it was given, or -1 when the picture does not fit a slot.
    virtual int32_t publish(std::span<const uint8_t> picture) = 0;

    // Largest picture a slot holds.
    virtual uint32_t maxPictureBytes() const = 0;
};

}  // namespace quadcam
