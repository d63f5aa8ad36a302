#pragma once
// Streaming endpoint: one multipart/x-mixed-replace response of live JPEG
// pictures from the device's encoder.

#include <atomic>
#include <cstdint>

// Raised by SIGPIPE, a codec change, a failed flush or the output-buffer
// failure path; the pump stops before its next iteration.
extern std::atomic<bool> stopRequested;

// True while "event.motion.mdmode" is exactly "on".
extern std::atomic<bool> motionOnly;

// The endpoint: sets up, writes the status line, reads parameters from argv
// and the query string, writes encoder settings, pumps pictures, tears down.
// Returns 0 after a normal end, 1 when the output buffer cannot be had.
int stream_main(int argc, char** argv);

// The frame pump: writes pictures of streamId (rotating over the four
// channels when channel is 0) to standard output until stopRequested.
void stream_pump(int32_t channel, bool seiPassThrough, int streamId, int channelIndex);

// For channel 1 to 4, the configuration camera that serves it according to
// "slave.chn_order"; 1 for every other channel.
int camera_for_channel(int32_t channel);
