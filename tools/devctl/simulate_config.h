#pragma once
// What devctl simulate reads from its command line and from the device
// configuration, apart from the bus itself: plain functions over texts, so
// that tests can call them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "model.h"

namespace quadcam::sim {

constexpr int kMaxFrameRate = 120;

enum class Motion { Auto, On, Off };

struct Options {
    int width = 640;
    int height = 360;
    int frameRate = 10;
    bool cameraEnabled[device::kCameras] = {true, true, true, true};
    Motion motion = Motion::Auto;
    bool quiet = false;
    std::string folder;
    bool stdinMjpeg = false;
};

// The help text of devctl simulate.
extern const char kUsage[];

// Fills *options from argv (argv[0] is the command's name). Returns 0 to go
// on, -1 when the help is asked for (*message is then the help text, for
// standard output), 2 on a bad option (*message is then the text for
// standard error).
int parse_options(int argc, char** argv, Options* options, std::string* message);

// "auto", "on" or "off" (as --motion and sim.cam<N>.motion spell them);
// nullopt for any other text.
std::optional<Motion> parse_motion(std::string_view text);

// A camera's frame-rate setting as the simulator plays it: a whole number
// from 1 to 1000000 (digits only), capped at kMaxFrameRate.
struct FrameRate {
    int perSecond = 0;
    bool capped = false;
};
std::optional<FrameRate> parse_frame_rate(std::string_view text);

// The JPEG quality of a stream-3 quality profile: "low" 40, "mid" 70, "high"
// 90; 0 for any other text.
int jpeg_quality_of(std::string_view profile);

// The camera that each of channels 1 to 4 shows for a "slave.chn_order"
// value, read as the endpoint reads it; 0 where the order names none of
// cameras 1 to 4.
std::array<int, device::kChannels> channel_cameras(const std::string& order);

}  // namespace quadcam::sim
