// devctl simulate: plays the encoder of a four-camera device. It keeps the
// device configuration's stream-3 keys filled, follows them live and
// publishes a picture stream per channel into the frame source's rings.
#include "simulate.h"

#include "simulate_config.h"
#include "simulate_footage.h"
#include "simulate_jpeg.h"
#include "simulate_scene.h"

#include "confhub.h"
#include "model.h"
#include "quadcam/platform/device_dir.h"
#include "quadcam/platform/frame_ring.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quadcam::sim;
using Clock = std::chrono::steady_clock;

using quadcam::device::kCameras;
using quadcam::device::StreamSetting;
constexpr auto kConfigPoll = std::chrono::seconds(1);
constexpr auto kLongestSleep = std::chrono::milliseconds(100);
constexpr double kMotionPeriod = 10.0;  // seconds of the automatic schedule: half with motion

std::atomic<bool> gStop{false};
std::atomic<bool> gConfigChanged{true};

void on_stop_signal(int) { gStop.store(true); }
void on_config_change(const char*, const char*) { gConfigChanged.store(true); }

struct CameraSettings {
    std::string codec;
    std::string frameRateText;
    std::string quality;
    std::string motionText;
    int frameRate = 0;
    int jpegQuality = 70;
    std::optional<Motion> motion;  // the camera's own setting, else the option's
};

std::string key_of(const char* format, int camera) {
    char key[256];
    std::snprintf(key, sizeof key, format, camera);
    return key;
}

std::string setting_key(StreamSetting setting, int camera) {
    return quadcam::device::stream_setting_key(setting, camera).text;
}

std::optional<std::string> bus_get(const std::string& key) {
    char value[quadcam::device::kConfigTextBytes] = {};
    if (confhub_get(key.c_str(), value, sizeof value) != 0) return std::nullopt;
    return std::string(value);
}

class Simulator {
public:
    explicit Simulator(const Options& options) : options_(options), scenes_(options.width, options.height) {}

    int run();

private:
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool setUp();
    void writeDefaults();
    void listen();
    void readConfiguration();
    void applyCamera(int camera);
    void applyChannelOrder(const std::string& text);
    bool motionAt(int camera, double wallSeconds) const;
    int cameraOf(int channelIndex) const;
    void publish(int channelIndex, int camera);

    Options options_;
    SceneRenderer scenes_;
    PictureEncoder encoder_;
    FolderFootage folder_;
    StreamFootage stdinFootage_;
    std::vector<uint8_t> footage_;
    uint64_t footageGeneration_ = 0;
    std::unique_ptr<quadcam::FrameRingWriter> rings_[4];
    CameraSettings cameras_[kCameras];
    std::string channelOrderText_;
    std::array<int, quadcam::device::kChannels> channelCamera_ = {1, 2, 3, 4};
    uint32_t published_[4] = {};
    double motionSeconds_[kCameras] = {};
    std::optional<Clock::time_point> lastRender_[kCameras];
    bool reportedTooLarge_[4] = {};
    bool reportedInputEnd_ = false;
    std::string lastError_;
};

void Simulator::log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (!options_.quiet) std::fprintf(stderr, "devctl simulate: %s\n", line);
    confhub_printf("simulate: %s\n", line);
}

bool Simulator::setUp() {
    std::string error;
    if (!quadcam::ensure_device_dir(&error)) {
        std::fprintf(stderr, "devctl simulate: %s\n", error.c_str());
        return false;
    }
    if (confhub_initial() != 0) {
        std::fprintf(stderr, "devctl simulate: cannot attach to the configuration bus in %s\n",
                     quadcam::device_dir().c_str());
        return false;
    }
    for (int ch = 0; ch < 4; ++ch) {
        const int streamId = quadcam::device::encoder_stream_for(ch);
        rings_[ch] = quadcam::FrameRingWriter::open(streamId, &error);
        if (!rings_[ch]) {
            std::fprintf(stderr, "devctl simulate: encoder stream %d: %s\n", streamId, error.c_str());
            return false;
        }
    }
    if (!options_.folder.empty() && !folder_.open(options_.folder, &error)) {
        std::fprintf(stderr, "devctl simulate: %s\n", error.c_str());
        return false;
    }
    if (options_.stdinMjpeg) stdinFootage_.start(STDIN_FILENO);
    return true;
}

void Simulator::writeDefaults() {
    auto fill = [&](const std::string& key, const std::string& value) {
        if (bus_get(key)) return;
        if (confhub_set(key.c_str(), value.c_str()) == 0) {
            log("default %s=%s", key.c_str(), value.c_str());
        } else {
            log("cannot write default %s", key.c_str());
        }
    };
    fill(quadcam::device::kChannelOrderKey, "1,2,3,4");
    fill(quadcam::device::kMotionModeKey, "off");
    for (int camera = 1; camera <= kCameras; ++camera) {
        fill(setting_key(StreamSetting::Codec, camera), "mjpeg");
        fill(setting_key(StreamSetting::FrameRate, camera), std::to_string(options_.frameRate));
        fill(setting_key(StreamSetting::Quality, camera), "mid");
    }
}

void Simulator::listen() {
    // Notifications only mark the configuration as changed; the main loop
    // reads it again, so the callbacks never race with the publishing.
    confhub_listen(quadcam::device::kChannelOrderKey, on_config_change);
    for (int camera = 1; camera <= kCameras; ++camera) {
        for (StreamSetting setting : {StreamSetting::Codec, StreamSetting::FrameRate, StreamSetting::Quality}) {
            confhub_listen(setting_key(setting, camera).c_str(), on_config_change);
        }
        confhub_listen(key_of("sim.cam%d.motion", camera).c_str(), on_config_change);
    }
}

void Simulator::applyChannelOrder(const std::string& text) {
    if (text == channelOrderText_) return;
    channelOrderText_ = text;
    channelCamera_ = channel_cameras(text);
    log("applied chn_order=%s (channels 1-4 show cameras %d,%d,%d,%d)", text.c_str(), channelCamera_[0],
        channelCamera_[1], channelCamera_[2], channelCamera_[3]);
}

void Simulator::applyCamera(int camera) {
    CameraSettings& s = cameras_[camera - 1];
    std::string codec = bus_get(setting_key(StreamSetting::Codec, camera)).value_or("");
    if (codec != s.codec) {
        s.codec = codec;
        log("applied codec cam%d=%s (%s)", camera, codec.c_str(), codec == "mjpeg" ? "publishing" : "stopped");
    }
    std::string rate = bus_get(setting_key(StreamSetting::FrameRate, camera)).value_or("");
    if (rate != s.frameRateText) {
        s.frameRateText = rate;
        if (std::optional<FrameRate> frameRate = parse_frame_rate(rate)) {
            s.frameRate = frameRate->perSecond;
            if (frameRate->capped) {
                log("applied frame_rate cam%d=%s (capped at %d)", camera, rate.c_str(), kMaxFrameRate);
            } else {
                log("applied frame_rate cam%d=%s", camera, rate.c_str());
            }
        } else {
            if (s.frameRate == 0) s.frameRate = options_.frameRate;
            log("ignored frame_rate cam%d=%s (keeps %d)", camera, rate.c_str(), s.frameRate);
        }
    }
    std::string quality = bus_get(setting_key(StreamSetting::Quality, camera)).value_or("");
    if (quality != s.quality) {
        s.quality = quality;
        if (int q = jpeg_quality_of(quality)) {
            s.jpegQuality = q;
            log("applied quality cam%d=%s (jpeg quality %d)", camera, quality.c_str(), q);
        } else {
            log("ignored quality cam%d=%s (keeps jpeg quality %d)", camera, quality.c_str(), s.jpegQuality);
        }
    }
    std::string motion = bus_get(key_of("sim.cam%d.motion", camera)).value_or("");
    if (motion != s.motionText) {
        s.motionText = motion;
        s.motion = parse_motion(motion);
        if (!motion.empty())
            log("applied motion cam%d=%s", camera, s.motion ? motion.c_str() : "(unknown: default)");
    }
}

void Simulator::readConfiguration() {
    applyChannelOrder(bus_get(quadcam::device::kChannelOrderKey).value_or(""));
    for (int camera = 1; camera <= kCameras; ++camera) applyCamera(camera);
}

bool Simulator::motionAt(int camera, double wallSeconds) const {
    switch (cameras_[camera - 1].motion.value_or(options_.motion)) {
        case Motion::On: return true;
        case Motion::Off: return false;
        case Motion::Auto: break;
    }
    // Staggered so that the cameras do not all start moving at once.
    double phase = std::fmod(wallSeconds + (camera - 1) * kMotionPeriod / 4, kMotionPeriod);
    return phase < kMotionPeriod / 2;
}

int Simulator::cameraOf(int channelIndex) const {
    int camera = channelCamera_[channelIndex];
    if (camera < 1 || !options_.cameraEnabled[camera - 1]) return 0;
    return cameras_[camera - 1].codec == "mjpeg" ? camera : 0;
}

void Simulator::publish(int channelIndex, int camera) {
    const auto now = Clock::now();
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const int64_t wallMillis = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
    const bool motion = motionAt(camera, wallMillis / 1000.0);
    if (motion && lastRender_[camera - 1]) {
        double elapsed = std::chrono::duration<double>(now - *lastRender_[camera - 1]).count();
        motionSeconds_[camera - 1] += std::min(elapsed, 1.0);
    }
    lastRender_[camera - 1] = now;

    const CameraSettings& settings = cameras_[camera - 1];
    PictureTag tag{motion, camera, published_[channelIndex]};
    std::span<const uint8_t> picture;
    std::string error;
    if (!options_.folder.empty()) {
        if (folder_.next(channelIndex, &footage_, &error)) picture = encoder_.frame(footage_, tag);
    } else if (options_.stdinMjpeg) {
        stdinFootage_.newest(&footage_, &footageGeneration_);
        if (stdinFootage_.ended() && !reportedInputEnd_) {
            log("standard input ended after %llu pictures%s",
                static_cast<unsigned long long>(stdinFootage_.count()),
                footage_.empty() ? "" : "; the last one stays on");
            reportedInputEnd_ = true;
        }
        if (footage_.empty()) return;  // nothing read yet
        picture = encoder_.frame(footage_, tag);
    } else {
        SceneState scene{camera,
                         motion,
                         motionSeconds_[camera - 1],
                         published_[channelIndex],
                         wallMillis,
                         settings.frameRate,
                         settings.quality};
        picture = encoder_.encode(scenes_.render(scene), scenes_.width(), scenes_.height(), settings.jpegQuality,
                                  tag, &error);
    }
    if (picture.empty()) {
        if (error != lastError_) log("channel %d: %s", channelIndex + 1, error.c_str());
        lastError_ = error;
        return;
    }
    if (rings_[channelIndex]->publish(picture) < 0) {
        if (!reportedTooLarge_[channelIndex]) {
            log("channel %d: a picture of %zu bytes does not fit the ring (at most %u)", channelIndex + 1,
                picture.size(), rings_[channelIndex]->maxPictureBytes());
        }
        reportedTooLarge_[channelIndex] = true;
        return;
    }
    ++published_[channelIndex];
}

int Simulator::run() {
    if (!setUp()) return 1;
    writeDefaults();
    listen();
    if (!options_.folder.empty()) {
        log("device %s, pictures from %s", quadcam::device_dir().c_str(), options_.folder.c_str());
    } else if (options_.stdinMjpeg) {
        log("device %s, pictures from the MJPEG stream on standard input", quadcam::device_dir().c_str());
    } else {
        log("device %s, test scenes of %dx%d", quadcam::device_dir().c_str(), options_.width, options_.height);
    }

    std::optional<Clock::time_point> due[4];
    auto nextPoll = Clock::now();
    while (!gStop.load()) {
        auto now = Clock::now();
        if (gConfigChanged.exchange(false) || now >= nextPoll) {
            readConfiguration();
            nextPoll = now + kConfigPoll;
        }
        auto wake = std::min(nextPoll, now + kLongestSleep);
        for (int ch = 0; ch < 4; ++ch) {
            const int camera = cameraOf(ch);
            if (camera == 0) {
                due[ch].reset();
                continue;
            }
            if (!due[ch]) due[ch] = now;
            if (now >= *due[ch]) {
                publish(ch, camera);
                const auto period = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(1.0 / std::max(cameras_[camera - 1].frameRate, 1)));
                *due[ch] += period;
                // A simulator that fell behind (a stopped process, a busy
                // machine) starts afresh instead of bursting to catch up.
                if (*due[ch] < now) *due[ch] = now + period;
            }
            wake = std::min(wake, *due[ch]);
        }
        auto left = wake - Clock::now();
        if (left > Clock::duration::zero()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            nanosleep(&pause, nullptr);  // a stop signal cuts it short
        }
    }
    log("stopped after %u,%u,%u,%u pictures on channels 1-4", published_[0], published_[1], published_[2],
        published_[3]);
    confhub_release();
    return 0;
}

}  // namespace

int devctl_simulate(int argc, char** argv) {
    Options options;
    std::string message;
    if (int status = parse_options(argc, argv, &options, &message)) {
        std::fputs(message.c_str(), status < 0 ? stdout : stderr);
        return status < 0 ? 0 : status;
    }

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto simulator = std::make_unique<Simulator>(options);
    return simulator->run();
}
