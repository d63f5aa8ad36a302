// The device model that the endpoints and the simulator share.
#include "model.h"

#include <gtest/gtest.h>

#include <string>

namespace quadcam::device {
namespace {

TEST(EncoderStream, IsTheThirdStreamOfEachChannel) {
    EXPECT_EQ(encoder_stream_for(0), 2);
    EXPECT_EQ(encoder_stream_for(1), 5);
    EXPECT_EQ(encoder_stream_for(2), 8);
    EXPECT_EQ(encoder_stream_for(3), 11);
}

TEST(StreamSettingKey, NamesTheCamerasThirdStream) {
    EXPECT_STREQ(stream_setting_key(StreamSetting::Codec, 1).text, "encode.cam1.stream3.codec");
    EXPECT_STREQ(stream_setting_key(StreamSetting::FrameRate, 3).text, "encode.cam3.stream3.frame_rate");
    EXPECT_STREQ(stream_setting_key(StreamSetting::Quality, 4).text, "encode.cam4.stream3.quality");
    // A channel order may name any camera number; its key is still whole.
    EXPECT_STREQ(stream_setting_key(StreamSetting::Quality, -2147483647 - 1).text,
                 "encode.cam-2147483648.stream3.quality");
}

TEST(ChannelOrderField, ChannelOutsideOneToFourReadsNoField) {
    for (int32_t channel : {0, 5, -1, INT32_MIN}) EXPECT_EQ(camera_from_order("3,3,3,3", channel), 0) << channel;
}

}  // namespace
}  // namespace quadcam::device
