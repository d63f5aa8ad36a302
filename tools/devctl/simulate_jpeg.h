#pragma once
// Pictures as the device's encoder delivers them: a JPEG stream whose start
// marker is followed by an encoder-private APP2 segment.
//
// Layout of an encoder picture with a private segment of length L:
//   0          FF D8             start of image
//   2          FF E2 L(16 bits)  private segment, L bytes from its length field on
//   L+4        FF FF             two fill bytes
//   L+6        FF ..             the JPEG's own segments, from the marker after its SOI
// A consumer that drops bytes 2 to L+5 gets the plain JPEG back; one that
// keeps everything reads the fill bytes as the padding JPEG allows before
// any marker. L is kStillSegmentLength on pictures without motion.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quadcam::sim {

inline constexpr int kStillSegmentLength = 9;
inline constexpr int kMotionSegmentLength = 16;
inline constexpr size_t kMaxPrefixBytes = kMotionSegmentLength + 6;

// What the private segment records.
struct PictureTag {
    bool motion = false;
    int camera = 0;
    uint32_t frameNumber = 0;
};

// Writes the private segment and fill bytes for tag into prefix, which ends
// where the JPEG's segments begin (the byte after its SOI). Returns the
// prefix length (L + 6).
size_t write_prefix(const PictureTag& tag, uint8_t* prefix);

// Size of the JPEG stream at the start of data: from SOI through EOI,
// walking its segments. 0 when data holds no complete JPEG stream (yet),
// SIZE_MAX when it does not start with a valid JPEG stream.
size_t jpeg_stream_size(std::span<const uint8_t> data);

// Encodes RGB scenes with libjpeg-turbo into a reused buffer with room for
// the private segment in front, so a picture is never copied.
class PictureEncoder {
public:
    PictureEncoder();
    ~PictureEncoder();
    PictureEncoder(const PictureEncoder&) = delete;
    PictureEncoder& operator=(const PictureEncoder&) = delete;

    // Encodes width x height RGB pixels at quality (1 to 100) and frames the
    // result for tag. Returns the picture, valid until the next call; empty
    // when libjpeg fails (the message is in *error).
    std::span<const uint8_t> encode(const uint8_t* rgb, int width, int height, int quality,
                                    const PictureTag& tag, std::string* error);

    // Frames an existing JPEG (starting with SOI) for tag. Returns the picture,
    // valid until the next call; empty when jpeg is not a JPEG stream.
    std::span<const uint8_t> frame(std::span<const uint8_t> jpeg, const PictureTag& tag);

private:
    struct Codec;  // libjpeg's compressor with its error manager and destination

    std::vector<uint8_t> buffer_;
    std::unique_ptr<Codec> codec_;
};

}  // namespace quadcam::sim
