#include "simulate_config.h"

#include "c_bytes.h"

#include <algorithm>

namespace quadcam::sim {
namespace {

// A frame rate above this is refused rather than capped.
constexpr int kLargestFrameRate = 1000000;

bool parse_int(std::string_view text, int lo, int hi, int* out) {
    if (text.empty() || text.size() > 9) return false;
    int value = 0;
    for (char c : text) {
        if (!quadcam::is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

bool parse_size(std::string_view text, int* width, int* height) {
    size_t x = text.find('x');
    return x != std::string_view::npos && parse_int(text.substr(0, x), 16, 4096, width) &&
           parse_int(text.substr(x + 1), 16, 4096, height);
}

bool parse_cameras(std::string_view text, bool* enabled) {
    std::fill(enabled, enabled + device::kCameras, false);
    while (!text.empty()) {
        size_t comma = text.find(',');
        int camera = 0;
        if (!parse_int(text.substr(0, comma), 1, device::kCameras, &camera)) return false;
        enabled[camera - 1] = true;
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return std::any_of(enabled, enabled + device::kCameras, [](bool e) { return e; });
}

}  // namespace

const char kUsage[] =
    "usage: devctl simulate [options]\n"
    "  --size WxH        picture size of the test scenes (default 640x360)\n"
    "  --fps N           frame rate written where none is configured (default 10)\n"
    "  --cameras LIST    cameras that deliver pictures, e.g. 1,3 (default 1,2,3,4)\n"
    "  --motion MODE     on, off or auto (5 s on, 5 s off, staggered per camera; default)\n"
    "  --folder DIR      publish the JPEG files of DIR in a loop instead of test scenes\n"
    "  --stdin-mjpeg     publish the MJPEG stream read from standard input\n"
    "  --quiet           log to the device log only, not to standard error\n"
    "The setting sim.cam<N>.motion (on, off, auto) overrides --motion per camera.\n";

std::optional<Motion> parse_motion(std::string_view text) {
    if (text == "auto") return Motion::Auto;
    if (text == "on") return Motion::On;
    if (text == "off") return Motion::Off;
    return std::nullopt;
}

int parse_options(int argc, char** argv, Options* options, std::string* message) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        std::string_view arg = name;
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            *message = kUsage;
            return -1;
        } else if (arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "--stdin-mjpeg") {
            options->stdinMjpeg = true;
        } else if (arg == "--size") {
            ok = (v = value()) && parse_size(v, &options->width, &options->height);
        } else if (arg == "--fps") {
            ok = (v = value()) && parse_int(v, 1, kMaxFrameRate, &options->frameRate);
        } else if (arg == "--cameras") {
            ok = (v = value()) && parse_cameras(v, options->cameraEnabled);
        } else if (arg == "--motion") {
            std::optional<Motion> motion;
            ok = (v = value()) && (motion = parse_motion(v));
            if (ok) options->motion = *motion;
        } else if (arg == "--folder") {
            ok = (v = value()) && *v;
            if (ok) options->folder = v;
        } else {
            *message = std::string("devctl simulate: unknown option '") + name + "'\n" + kUsage;
            return 2;
        }
        if (!ok) {
            *message = std::string("devctl simulate: bad or missing value for ") + name + "\n";
            return 2;
        }
    }
    if (!options->folder.empty() && options->stdinMjpeg) {
        *message = "devctl simulate: --folder and --stdin-mjpeg exclude each other\n";
        return 2;
    }
    return 0;
}

std::optional<FrameRate> parse_frame_rate(std::string_view text) {
    int value = 0;
    if (!parse_int(text, 1, kLargestFrameRate, &value)) return std::nullopt;
    return FrameRate{std::min(value, kMaxFrameRate), value > kMaxFrameRate};
}

int jpeg_quality_of(std::string_view profile) {
    if (profile == "low") return 40;
    if (profile == "mid") return 70;
    if (profile == "high") return 90;
    return 0;
}

std::array<int, device::kChannels> channel_cameras(const std::string& order) {
    std::array<int, device::kChannels> cameras{};
    for (int channel = 1; channel <= device::kChannels; ++channel) {
        int camera = device::camera_from_order(order.c_str(), channel);
        cameras[channel - 1] = camera >= 1 && camera <= device::kCameras ? camera : 0;
    }
    return cameras;
}

}  // namespace quadcam::sim
