#include "params.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confhub.h"
#include "qdecoder.h"
#include "stream.h"

namespace quadcam::stream {
namespace {

// Longest command-line argument text that reaches the log in full.
constexpr std::size_t kLoggedArgumentBytes = 1024;

// Copies at most capacity - 1 bytes of text into out, terminated.
void copy_bounded(char* out, std::size_t capacity, const char* text) {
    std::size_t length = strnlen(text, capacity - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// A bounded copy of outside text for the diagnostic log: a CR, LF or other
// control byte would let a request forge log lines, so each becomes '?'.
void copy_loggable(char* out, std::size_t capacity, const char* text) {
    copy_bounded(out, capacity, text);
    for (char* at = out; *at != '\0'; ++at) {
        auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x20 || byte == 0x7f) *at = '?';
    }
}

// field becomes the decimal form of the value of text (at most 255
// characters of it are read, as the field holds).
void set_decimal(char (&field)[kParamTextBytes], const char* text) {
    copy_bounded(field, sizeof field, text);
    int32_t value = parse_int32(field);
    std::snprintf(field, sizeof field, "%d", static_cast<int>(value));
}

// Quality 1 to 7 is "low", 8 to 14 "mid", 15 and above "high"; an empty,
// zero, negative or non-numeric quality keeps the profile as it was.
void apply_profile_rule(StreamParams& params) {
    if (params.qualityText[0] == '\0' || std::strcmp(params.qualityText, "0") == 0) return;
    int32_t quality = parse_int32(params.qualityText);
    if (quality <= 0) return;
    const char* profile = quality <= 7 ? "low" : quality <= 14 ? "mid" : "high";
    copy_bounded(params.qualityProfile, sizeof params.qualityProfile, profile);
}

void set_frame_rate(StreamParams& params, const char* text) {
    set_decimal(params.frameRateText, text);
    confhub_printf("sFPS:%s\n", params.frameRateText);
}

void set_quality(StreamParams& params, const char* text) {
    set_decimal(params.qualityText, text);
    confhub_printf("sQuality:%s\n", params.qualityText);
    apply_profile_rule(params);
}

}  // namespace

void apply_argument(StreamParams& params, int position, const char* argument) {
    char logged[kLoggedArgumentBytes];
    copy_loggable(logged, sizeof logged, argument);
    confhub_printf("argv_%d:%s\n", position, logged);

    // One argument may carry several parameters (ch=2&fps=10&quality=9):
    // each value's conversion stops at its first non-digit.
    if (std::strstr(argument, "sei=on") != nullptr) params.seiPassThrough = true;
    if (std::strstr(argument, "nomotion=jpeg") != nullptr) params.noMotionAsPicture = true;
    if (const char* at = std::strstr(argument, "ch=")) params.channel = parse_int32(at + 3);
    if (const char* at = std::strstr(argument, "fps=")) set_frame_rate(params, at + 4);
    if (const char* at = std::strstr(argument, "quality=")) set_quality(params, at + 8);
}

void apply_query_parameter(StreamParams& params, const char* name, const char* value) {
    char considered[2][kQueryTextChars + 1];
    copy_bounded(considered[0], sizeof considered[0], name != nullptr ? name : "");
    copy_bounded(considered[1], sizeof considered[1], value != nullptr ? value : "");
    const char* key = considered[0];
    const char* text = considered[1];

    char loggedName[kQueryTextChars + 1];
    char loggedValue[kQueryTextChars + 1];
    copy_loggable(loggedName, sizeof loggedName, key);
    copy_loggable(loggedValue, sizeof loggedValue, text);
    confhub_printf("%s:%s\n", loggedName, loggedValue);

    if (std::strcmp(key, "sei") == 0) {
        // Only "on" counts, and nothing clears a pass-through already asked for.
        if (std::strcmp(text, "on") == 0) params.seiPassThrough = true;
    } else if (std::strcmp(key, "fps") == 0) {
        set_frame_rate(params, text);
    } else if (std::strcmp(key, "quality") == 0) {
        set_quality(params, text);
    } else if (std::strcmp(key, "ch") == 0) {
        params.channel = parse_int32(text);
    } else if (std::strcmp(key, "nomotion") == 0) {
        // As with sei: only "jpeg" counts, and nothing takes it back.
        if (std::strcmp(text, "jpeg") == 0) params.noMotionAsPicture = true;
    }
}

void apply_query_list(StreamParams& params, qcgi_list* list) {
    qcgi_cursor cursor{};
    while (list->getnext(list, &cursor, nullptr, 1) != 0) {
        apply_query_parameter(params, cursor.name, cursor.value);
        std::free(cursor.name);
        std::free(cursor.value);
        cursor.name = nullptr;
        cursor.value = nullptr;
    }
}

}  // namespace quadcam::stream

int camera_for_channel(int32_t channel) {
    using namespace quadcam::device;
    if (channel < 1 || channel > kChannels) return 1;
    char order[kConfigTextBytes] = {};
    confhub_get(kChannelOrderKey, order, sizeof order);
    order[sizeof order - 1] = '\0';
    return camera_from_order(order, channel);
}
