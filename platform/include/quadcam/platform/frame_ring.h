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

// Encoder streams of the device: four cameras with three streams each,
// numbered 0 to 11 (camera c's third stream is 3 * (c - 1) + 2).
inline constexpr int kEncoderStreamCount = 12;

// Shape of a ring: a zero field keeps the value of an existing ring, or takes
// the default (16 slots of 1 MiB) for a new one.
struct RingGeometry {
    uint32_t slots = 0;
    uint32_t slotBytes = 0;
};

// The sequence number that the next picture of encoder stream streamId gets,
// read from its ring in the device directory; 0 when there is no ring there
// to read.
uint32_t frame_ring_next_sequence(int streamId);

class FrameRingWriter {
public:
    // Opens (creating it when missing) the ring of encoder stream streamId in
    // the device directory, shaped by QUADCAM_RING_SLOTS and
    // QUADCAM_SLOT_BYTES when they are set. Null on failure, with a message
    // in *error.
    static std::unique_ptr<FrameRingWriter> open(int streamId, std::string* error);

    // The same with an explicit shape. An existing ring of another shape (or
    // one this code does not understand) is replaced; sequence numbers carry
    // on from the old ring when it could be read. Only one writer per stream
    // at a time: a second one is refused.
    static std::unique_ptr<FrameRingWriter> open(int streamId, RingGeometry geometry, std::string* error);

    virtual ~FrameRingWriter() = default;

    // Publishes one picture; never blocks on readers. Returns the sequence
    // number it was given, or -1 when the picture does not fit a slot (or,
    // after 2^31 - 1 pictures, when the stream's sequence numbers are used up).
    virtual int32_t publish(std::span<const uint8_t> picture) = 0;

    // Largest picture a slot holds.
    virtual uint32_t maxPictureBytes() const = 0;

    // Number of slots: how many pictures a reader may fall behind.
    virtual uint32_t slotCount() const = 0;
};

}  // namespace quadcam
