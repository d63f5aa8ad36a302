// Parameter parsing on its own: the channel order, number conversion, and
// outside texts that are too long or carry control bytes.

#include "params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_device.h"
#include "stream.h"
#include "support/channel_order_cases.h"

namespace quadcam::test {
namespace {

// Checks how a channel number maps to a camera and how outside text turns into stream settings.
// ChannelOrder stores an order text in the fake device's configuration and reads the result
// through camera_for_channel. QueryText feeds name and value pairs or whole arguments into a
// StreamParams, then looks at its fields and at the lines in the fake log. The fake's
// configuration and log are shared, so tests that use them reset it before and after.
class ChannelOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    void TearDown() override { fake::reset(); }
};

// The endpoint's path: the value as the bus hands it to camera_for_channel.
TEST_P(ChannelOrder, GivesTheCameraOfEachChannel) {
    const OrderCase& c = GetParam();
    fake::reset();
    fake::set_config("slave.chn_order", c.order);
    for (int channel = 1; channel <= 4; ++channel) {
        // Channels count from 1, the expected cameras from index 0.
        EXPECT_EQ(camera_for_channel(channel), c.cameras[channel - 1]) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Params, ChannelOrder, ::testing::ValuesIn(kChannelOrderCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(Params, ChannelOutsideOneToFourHasCameraOne) {
    fake::reset();
    // Every entry is 3, so the answer 1 for a bad channel must be the fixed fallback and not a
    // value from the order. Channel 2 below shows that the order is in force.
    fake::set_config("slave.chn_order", "3,3,3,3");
    for (int32_t channel : {0, 5, 9, -1, INT32_MAX}) EXPECT_EQ(camera_for_channel(channel), 1) << channel;
    EXPECT_EQ(camera_for_channel(2), 3);
    fake::reset();
}

TEST(Params, ConversionStopsAtFirstNonDigitAndClampsTo32Bits) {
    EXPECT_EQ(stream::parse_int32("10&quality=9"), 10);
    EXPECT_EQ(stream::parse_int32("  -42x"), -42);
    EXPECT_EQ(stream::parse_int32("abc"), 0);
    EXPECT_EQ(stream::parse_int32(""), 0);
    // 4294967297 is 2^32 + 1 and would become 1 if merely truncated. The next text exceeds even 64
    // bits and must still clamp.
    EXPECT_EQ(stream::parse_int32("4294967297"), INT32_MAX);
    EXPECT_EQ(stream::parse_int32("-99999999999999999999"), INT32_MIN);
}

class QueryText : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
    stream::StreamParams params_;
};

TEST_F(QueryText, OnlyTheFirst127CharactersOfAValueCount) {
    // The 5 is character 128 and is cut off, and the remaining spaces convert to 0. In digits the
    // 9 is cut the same way, leaving 8.
    std::string value = std::string(127, ' ') + "5";
    stream::apply_query_parameter(params_, "fps", value.c_str());
    EXPECT_STREQ(params_.frameRateText, "0");
    std::string digits = "8" + std::string(126, ' ') + "9";
    stream::apply_query_parameter(params_, "quality", digits.c_str());
    EXPECT_STREQ(params_.qualityText, "8");
    EXPECT_STREQ(params_.qualityProfile, "mid");
}

TEST_F(QueryText, LongNamesAndValuesAreLoggedCut) {
    std::string name(5000, 'n');
    std::string value(5000, 'v');
    stream::apply_query_parameter(params_, name.c_str(), value.c_str());
    ASSERT_EQ(fake::log_lines().size(), 1u);
    EXPECT_EQ(fake::log_lines()[0], std::string(127, 'n') + ":" + std::string(127, 'v') + "\n");
}

TEST_F(QueryText, NameCutTo127CharactersIsNotAKnownName) {
    // The cut name still begins with "fps", so this fails if names are compared by prefix.
    std::string name = "fps" + std::string(200, 'x');
    stream::apply_query_parameter(params_, name.c_str(), "10");
    EXPECT_STREQ(params_.frameRateText, "");
}

TEST_F(QueryText, ControlBytesCannotForgeLogLines) {
    stream::apply_query_parameter(params_, "fps", "10\nchn:0 frameoverwite(1)\r");
    stream::apply_argument(params_, 1, "x\ny\x7f");
    // Line breaks and DEL are logged as "?", so one call cannot produce an extra line of its own
    // making. The value still converts to 10, since conversion stops at the line break.
    EXPECT_EQ(fake::log_lines(),
              (std::vector<std::string>{"fps:10?chn:0 frameoverwite(1)?\n", "sFPS:10\n", "argv_1:x?y?\n"}));
}

TEST_F(QueryText, NullNameAndValueReadAsEmpty) {
    stream::apply_query_parameter(params_, nullptr, nullptr);
    EXPECT_EQ(fake::log_lines(), (std::vector<std::string>{":\n"}));
}

TEST_F(QueryText, LongArgumentIsLoggedCutAndStillParsed) {
    std::string argument = std::string(3000, 'a') + "fps=" + std::string(300, '9');
    stream::apply_argument(params_, 2, argument.c_str());
    ASSERT_EQ(fake::log_lines().size(), 2u);
    // The cut at 1023 characters applies to the log only: "fps=" sits at offset 3000 and is still
    // found. Its 300 nines clamp to INT32_MAX.
    EXPECT_EQ(fake::log_lines()[0], "argv_2:" + std::string(1023, 'a') + "\n");
    EXPECT_STREQ(params_.frameRateText, "2147483647");
}

TEST_F(QueryText, ArgumentCarriesSeveralParameters) {
    stream::apply_argument(params_, 1, "ch=2&fps=10&quality=9&sei=on");
    EXPECT_EQ(params_.channel, 2);
    EXPECT_TRUE(params_.seiPassThrough);
    EXPECT_STREQ(params_.frameRateText, "10");
    EXPECT_STREQ(params_.qualityText, "9");
    EXPECT_STREQ(params_.qualityProfile, "mid");
    // The argument is logged whole before it is parsed; after that only the frame rate and the
    // quality add a line.
    EXPECT_EQ(fake::log_lines(),
              (std::vector<std::string>{"argv_1:ch=2&fps=10&quality=9&sei=on\n", "sFPS:10\n", "sQuality:9\n"}));
}

TEST_F(QueryText, OnlyNoMotionJpegAsksForStillPicturesAndNothingTakesItBack) {
    // Near misses: the value must match "jpeg" exactly, including case and without a trailing
    // space.
    for (const char* value : {"", "JPEG", "jpeg ", "on", "1"}) {
        stream::apply_query_parameter(params_, "nomotion", value);
        EXPECT_FALSE(params_.noMotionAsPicture) << value;
    }
    stream::apply_query_parameter(params_, "NOMOTION", "jpeg");
    EXPECT_FALSE(params_.noMotionAsPicture);
    stream::apply_query_parameter(params_, "nomotion", "jpeg");
    EXPECT_TRUE(params_.noMotionAsPicture);
    // Once set, the flag stays set, whatever value follows.
    stream::apply_query_parameter(params_, "nomotion", "text");
    EXPECT_TRUE(params_.noMotionAsPicture);

    // A fresh object is needed because the flag in params_ is already true and would hide a
    // failure.
    stream::StreamParams fromArgument;
    stream::apply_argument(fromArgument, 1, "ch=2&nomotion=jpeg");
    EXPECT_TRUE(fromArgument.noMotionAsPicture);
    EXPECT_EQ(fromArgument.channel, 2);
}

TEST_F(QueryText, ArgumentValueIsReadFromAtMost255Characters) {
    // The 255 spaces use up the limit, so the 7 is never read and the value converts to 0.
    std::string argument = "fps=" + std::string(255, ' ') + "7";
    stream::apply_argument(params_, 1, argument.c_str());
    EXPECT_STREQ(params_.frameRateText, "0");
}

}  // namespace
}  // namespace quadcam::test
