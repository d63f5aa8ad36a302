#include "picture.h"

namespace quadcam::stream {
namespace {

// Start-of-image marker (2 bytes), APP2 marker (2 bytes), segment length (2 bytes).
constexpr uint32_t kPictureHeadBytes = 6;
constexpr uint32_t kPrivateSegmentSkip = 6;

PictureBody whole(const unsigned char* data, uint32_t size, bool tooShort) {
    PictureBody body;
    body.head = data;
    body.headBytes = size;
    body.tooShort = tooShort;
    return body;
}

}  // namespace

PictureBody picture_body(const unsigned char* data, uint32_t size, bool seiPassThrough) {
    // Too short to carry a segment length: it goes out as it came.
    if (size < kPictureHeadBytes) return whole(data, size, true);
    if (seiPassThrough) return whole(data, size, false);
    const uint32_t segmentLength = uint32_t{data[4]} << 8 | data[5];
    if (data[2] != 0xFF || data[3] != 0xE2 || segmentLength == 0) return whole(data, size, false);
    const uint32_t cut = segmentLength + kPrivateSegmentSkip;
    // The segment claims to run past the picture: nothing to cut safely.
    if (cut > size) return whole(data, size, true);
    PictureBody body;
    body.head = data;
    body.headBytes = 2;
    body.rest = data + cut;
    body.restBytes = size - cut;
    return body;
}

}  // namespace quadcam::stream
