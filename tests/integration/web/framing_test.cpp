// The simulator's pictures: both the whole picture and the one with the
// encoder segment cut out (as the endpoint cuts it: bytes 2 to L+5) must be
// JPEG streams that libjpeg-turbo decodes without a warning.
#include "simulate_jpeg.h"
#include "simulate_scene.h"

#include "jpeg_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quadcam::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// A decoded picture, whole and without warnings.
bool decodes_cleanly(const Bytes& picture, int* width, int* height) {
    webtest::Decoded decoded = webtest::decode_jpeg(
        std::string_view(reinterpret_cast<const char*>(picture.data()), picture.size()));
    *width = decoded.width;
    *height = decoded.height;
    return decoded.ok && decoded.warnings == 0;
}

int segment_length(const Bytes& picture) { return picture[4] << 8 | picture[5]; }

// What the endpoint sends without sei=on: SOI, then everything from L + 6 on.
Bytes cut(const Bytes& picture) {
    Bytes out(picture.begin(), picture.begin() + 2);
    out.insert(out.end(), picture.begin() + segment_length(picture) + 6, picture.end());
    return out;
}

class Framing : public ::testing::TestWithParam<bool> {};

TEST_P(Framing, WholeAndCutPicturesBothDecodeCleanly) {
    const bool motion = GetParam();
    SceneRenderer scenes(320, 180);
    PictureEncoder encoder;
    SceneState scene{2, motion, 1.5, 42, 1767225600000, 10, "mid"};
    std::string error;
    auto span = encoder.encode(scenes.render(scene), 320, 180, 70, {motion, 2, 42}, &error);
    ASSERT_FALSE(span.empty()) << error;
    const Bytes picture(span.begin(), span.end());

    ASSERT_GE(picture.size(), 32u);
    EXPECT_EQ(picture[0], 0xFF);
    EXPECT_EQ(picture[1], 0xD8);
    EXPECT_EQ(picture[2], 0xFF);
    EXPECT_EQ(picture[3], 0xE2);
    EXPECT_EQ(segment_length(picture), motion ? kMotionSegmentLength : kStillSegmentLength);

    int width = 0, height = 0;
    EXPECT_TRUE(decodes_cleanly(picture, &width, &height));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 180);
    const Bytes stripped = cut(picture);
    EXPECT_TRUE(decodes_cleanly(stripped, &width, &height));
    EXPECT_EQ(width, 320);
    // The cut leaves a plain JPEG: the encoder's own first segment follows SOI.
    EXPECT_EQ(stripped[2], 0xFF);
    EXPECT_EQ(stripped[3], 0xE0);
    EXPECT_EQ(jpeg_stream_size(picture), picture.size());
    EXPECT_EQ(jpeg_stream_size(stripped), stripped.size());
}

TEST_P(Framing, FramedFootageCutsBackToTheOriginalFile) {
    SceneRenderer scenes(64, 48);
    PictureEncoder encoder, framer;
    std::string error;
    auto span = encoder.encode(scenes.render({}), 64, 48, 50, {}, &error);
    ASSERT_FALSE(span.empty()) << error;
    const Bytes original = cut(Bytes(span.begin(), span.end()));
    auto framed = framer.frame(original, {GetParam(), 1, 7});
    ASSERT_FALSE(framed.empty());
    EXPECT_EQ(cut(Bytes(framed.begin(), framed.end())), original);
}

INSTANTIATE_TEST_SUITE_P(Motion, Framing, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Motion" : "Still"; });

struct SizeCase {
    const char* name;
    Bytes data;
    size_t expected;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

const Bytes kSoi = {0xFF, 0xD8};
Bytes join(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class StreamSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StreamSize, FindsTheEndOfTheFirstPicture) {
    EXPECT_EQ(jpeg_stream_size(GetParam().data), GetParam().expected);
}

// A scan header (SOS, length 3 with one byte), entropy data, EOI.
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x03, 0x01, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xD9};

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSize,
    ::testing::Values(SizeCase{"Empty", {}, 0}, SizeCase{"OnlySoi", kSoi, 0},
                      SizeCase{"NotAJpeg", {0x89, 'P', 'N', 'G'}, SIZE_MAX},
                      SizeCase{"SoiEoi", {0xFF, 0xD8, 0xFF, 0xD9}, 4},
                      SizeCase{"TrailingBytesAreNotCounted", {0xFF, 0xD8, 0xFF, 0xD9, 0x00, 0x11}, 4},
                      SizeCase{"StuffedBytesAndRestartsStayInTheScan", join({kSoi, kScan}), 2 + kScan.size()},
                      SizeCase{"CutInsideTheScan", join({kSoi, Bytes(kScan.begin(), kScan.end() - 1)}), 0},
                      SizeCase{"EoiInsideASegmentDoesNotEndIt",
                               join({kSoi, {0xFF, 0xE1, 0x00, 0x04, 0xFF, 0xD9}, {0xFF, 0xD9}}), 10},
                      SizeCase{"FillBytesBeforeAMarker",
                               join({kSoi, {0xFF, 0xE2, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xD9}}), 10},
                      SizeCase{"CutInsideASegment", join({kSoi, {0xFF, 0xE0, 0x00, 0x10, 0x01}}), 0},
                      SizeCase{"GarbageWhereAMarkerBelongs", join({kSoi, {0x12, 0x34}}), SIZE_MAX},
                      SizeCase{"SegmentLengthBelowTwo", join({kSoi, {0xFF, 0xE0, 0x00, 0x01}}), SIZE_MAX}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quadcam::sim
