#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quadcam::device {
namespace {

constexpr std::size_t kOrderFieldBytes = 32;

const char* stream_setting_format(StreamSetting setting) {
    switch (setting) {
        case StreamSetting::Codec: return "encode.cam%d.stream3.codec";
        case StreamSetting::FrameRate: return "encode.cam%d.stream3.frame_rate";
        case StreamSetting::Quality: return "encode.cam%d.stream3.quality";
    }
    return "encode.cam%d.stream3.codec";
}

}  // namespace

int32_t parse_int32(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

ConfigKey stream_setting_key(StreamSetting setting, int camera) {
    ConfigKey key{};
    std::snprintf(key.text, sizeof key.text, stream_setting_format(setting), camera);
    return key;
}

int camera_from_order(const char* order, int32_t channel) {
    if (channel < 1 || channel > kChannels) return 0;
    char fields[kChannels][kOrderFieldBytes] = {};
    // A field the scan does not fill stays empty, and so does every field
    // after it.
    std::sscanf(order, "%31[^,],%31[^,],%31[^,],%31[^\n]", fields[0], fields[1], fields[2], fields[3]);
    return parse_int32(fields[channel - 1]);
}

}  // namespace quadcam::device
