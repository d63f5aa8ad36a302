#pragma once
// What of an encoder picture goes to the client, shared by the stream's pump
// and the snapshot program: the picture whole, or its start-of-image marker
// and everything after the encoder-private APP2 segment.

#include <cstdint>

namespace quadcam::stream {

// The bytes to send, in two pieces (the second empty when the picture goes
// whole). Both point into the picture.
struct PictureBody {
    const unsigned char* head = nullptr;
    uint32_t headBytes = 0;
    const unsigned char* rest = nullptr;
    uint32_t restBytes = 0;
    // Shorter than its own layout says (under 6 bytes, or a segment that runs
    // past the end): sent whole, and worth a line in the log.
    bool tooShort = false;

    uint32_t bytes() const { return headBytes + restBytes; }
};

// The body of a picture of size bytes: with seiPassThrough, or without a
// private segment (bytes 2 and 3 other than 0xFF 0xE2, or a segment length of
// 0), all of it; else bytes 0 and 1 and then the bytes from offset L + 6,
// where L is the big-endian number in bytes 4 and 5.
PictureBody picture_body(const unsigned char* data, uint32_t size, bool seiPassThrough);

}  // namespace quadcam::stream
