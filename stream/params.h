#pragma once
// Stream parameters from the command line and the query string. Both are
// outside input: every copy here is bounded, and texts that reach the
// diagnostic log have their control bytes neutralised.

#include <cstddef>
#include <cstdint>

#include "model.h"

struct qcgi_list;

namespace quadcam::stream {

constexpr std::size_t kParamTextBytes = 256;  // 255 characters and a terminator
constexpr std::size_t kQueryTextChars = 127;  // considered of each query name and value
constexpr std::size_t kProfileBytes = 5;      // "high" and a terminator

struct StreamParams {
    int32_t channel = 0;
    bool seiPassThrough = false;
    // "nomotion=jpeg": pictures the encoder marks as still go as pictures
    // while motion-only mode is on, not as "no motion" text parts.
    bool noMotionAsPicture = false;
    char frameRateText[kParamTextBytes] = {};
    char qualityText[kParamTextBytes] = {};
    char qualityProfile[kProfileBytes] = {};
};

// Numbers of the request read as the device reads those of its
// configuration.
using device::parse_int32;

// Applies one command-line argument (position counts from 1): logs it, then
// looks inside it for "sei=on", "ch=", "fps=", "quality=" and "nomotion=jpeg".
void apply_argument(StreamParams& params, int position, const char* argument);

// Applies one query parameter: logs it and applies "sei", "fps", "quality",
// "ch" and "nomotion" (exact, case-sensitive names); anything else is
// ignored. At most 127 characters of the name and of the value are
// considered. Null reads as "".
void apply_query_parameter(StreamParams& params, const char* name, const char* value);

// Walks list (borrowed; not released here) and applies every parameter in
// order, freeing the copies the walk hands out.
void apply_query_list(StreamParams& params, qcgi_list* list);

}  // namespace quadcam::stream
