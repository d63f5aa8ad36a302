// The picture body shared by the stream's pump and the snapshot program.
#include "picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quadcam::stream {
namespace {

// One picture layout with the result expected from picture_body: which bytes go out, and whether
// the picture is flagged as too short.
struct BodyCase {
    const char* name;
    std::vector<uint8_t> head;  // the picture's first bytes; the rest up to size is filler
    uint32_t size;
    bool seiPassThrough;
    uint32_t cutFrom;  // 0: sent whole; else bytes 0 and 1, then from here on
    // True only in cases with cutFrom 0: a picture too short for its layout is still expected
    // whole.
    bool tooShort;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class PictureBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PictureBodyTest, SendsTheBytesAroundThePrivateSegment) {
    const BodyCase& c = GetParam();
    std::vector<uint8_t> picture(c.size);
    // Neighbouring filler bytes differ, so a cut that is off by one changes the compared bytes.
    for (uint32_t i = 0; i < c.size; ++i) picture[i] = static_cast<uint8_t>(i * 11 + 3);
    for (std::size_t i = 0; i < c.head.size() && i < picture.size(); ++i) picture[i] = c.head[i];

    const PictureBody body = picture_body(picture.data(), c.size, c.seiPassThrough);
    std::string sent(reinterpret_cast<const char*>(body.head), body.headBytes);
    // rest is read only when restBytes is nonzero, so a body without a second piece may leave it
    // unset.
    if (body.restBytes != 0) sent.append(reinterpret_cast<const char*>(body.rest), body.restBytes);
    const std::string whole(picture.begin(), picture.end());
    // cutFrom may equal the size, where substr gives an empty tail; a larger value would throw.
    const std::string expected = c.cutFrom == 0 ? whole : whole.substr(0, 2) + whole.substr(c.cutFrom);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(body.bytes(), expected.size());
    EXPECT_EQ(body.tooShort, c.tooShort);
}

// The cut starts at the big-endian length in bytes 4 and 5 plus 6: 0x0010 gives 16 + 6 = 22. In 16
// bytes, length 10 ends exactly at the end and is cut, while 11 would need 17.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureBodyTest,
    ::testing::Values(
        BodyCase{"Cut", {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x10}, 1000, false, 22, false},
        BodyCase{"SeiOnKeepsAll", {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x10}, 1000, true, 0, false},
        BodyCase{"NoApp2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, 500, false, 0, false},
        BodyCase{"SegmentLengthZero", {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x00}, 500, false, 0, false},
        BodyCase{"SegmentFillsThePicture", {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x0A}, 16, false, 16, false},
        BodyCase{"SegmentRunsPastTheEnd", {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x0B}, 16, false, 0, true},
        BodyCase{"ShorterThanItsHead", {0xFF, 0xD8, 0xFF, 0xE2, 0x00}, 5, false, 0, true},
        BodyCase{"ShortWithSeiOn", {0xFF, 0xD8}, 2, true, 0, true}),
    [](const ::testing::TestParamInfo<BodyCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quadcam::stream
