#pragma once
// The device model that the endpoints and the simulator share: which encoder
// stream serves a channel, which configuration camera a channel shows, and
// the names of the configuration keys that say so. Pure functions over
// numbers and texts; nothing here calls the device.

#include <cstddef>
#include <cstdint>

namespace quadcam::device {

// Channels 1 to 4 of a request, cameras 1 to 4 of the configuration.
constexpr int kChannels = 4;
constexpr int kCameras = 4;

// The encoder stream that serves channel index 0 to 3: the third stream of
// its camera.
constexpr int encoder_stream_for(int channelIndex) { return 3 * channelIndex + 2; }

// Room for a configuration key, and for a value as the endpoint reads it,
// terminator included.
constexpr std::size_t kConfigTextBytes = 256;

// Which camera serves each channel: "1,3,2,4" shows camera 3 on channel 2.
constexpr char kChannelOrderKey[] = "slave.chn_order";
// Exactly "on" while only pictures with motion are to be shown.
constexpr char kMotionModeKey[] = "event.motion.mdmode";

// The settings of a camera's third encoder stream.
enum class StreamSetting { Codec, FrameRate, Quality };

struct ConfigKey {
    char text[kConfigTextBytes];
};

// The key of setting for camera, as "encode.cam3.stream3.frame_rate".
ConfigKey stream_setting_key(StreamSetting setting, int camera);

// The base-10 value of text as strtol reads it (leading space, sign, digits up
// to the first non-digit; 0 when there are none), clamped to the 32-bit range
// so that a host with a 64-bit long reads what the 32-bit device reads.
int32_t parse_int32(const char* text);

// Field `channel` (1 to 4) of a "slave.chn_order" value as a camera number:
// the parse_int32 value of the field, 0 when the value does not supply that
// field or channel is outside 1 to 4. Fields end at a comma and hold at most
// 31 characters; the fourth runs to the end of the line. An empty field ends
// the reading, and so does a longer one after its first 31 characters: every
// later field reads as 0. The number is not checked against the cameras
// there are.
int camera_from_order(const char* order, int32_t channel);

}  // namespace quadcam::device
