#pragma once
// The frame pump behind stream_pump, on any output stream.

#include <cstdint>
#include <cstdio>

namespace quadcam::stream {

// The multipart boundary of every response.
constexpr char kBoundary[] = "fbdr";

struct PumpStart {
    int32_t channel = 0;          // 0: rotation over the four channels with tags
    bool seiPassThrough = false;  // send pictures unaltered
    int streamId = 2;             // encoder stream of the first read
    int channelIndex = 0;         // 0 to 3
    bool noMotionAsPicture = false;  // still pictures are sent in motion-only mode too
};

// Writes one part per picture to out, until stopRequested is raised; a
// failed write raises it. A part goes out whole at once: one writev on out's
// descriptor, or through out's buffer and a flush for a stream without one. Logs overwritten reads and pictures too
// short for their own layout through confhub_printf.
void pump_frames(std::FILE* out, const PumpStart& start);

}  // namespace quadcam::stream
