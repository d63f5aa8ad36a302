#pragma once
// The frame pump, on any output stream.

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace quadcam::stream {

// The multipart boundary of every response.
constexpr char kBoundary[] = "fbdr";

struct PumpStart {
    int32_t channel = 0;             // 0: rotation over the four channels with tags
    bool seiPassThrough = false;     // send pictures unaltered
    int streamId = 2;                // encoder stream of the first read
    int channelIndex = 0;            // 0 to 3
    bool noMotionAsPicture = false;  // still pictures are sent in motion-only mode too
    bool headEnded = false;          // the first part's leading CRLF went out with the head
};

// A stream whose pictures stop still writes now and then, so that a client
// that has gone is noticed at the next write: after kRepeatAfterMillis
// without a new picture the last part goes out again (the same picture, so a
// viewer shows nothing new). A stream that has had no picture at all after
// kFirstPictureMillis ends as a stream ends, and the viewer asks again. A
// write that has moved no byte for kStalledWriteMillis counts as a client
// that is gone.
constexpr int kRepeatAfterMillis = 2500;
constexpr int kFirstPictureMillis = 5000;
constexpr int kStalledWriteMillis = 30000;

// Turns the periodic signal that breaks off blocked writes on or off.
using WriteChecks = void (*)(bool on);

struct PumpBounds {
    int repeatAfterMillis = kRepeatAfterMillis;
    int firstPictureMillis = kFirstPictureMillis;
    int stalledWriteMillis = kStalledWriteMillis;
    // When set, the periodic signal is on as the pump starts. The pump keeps
    // it on for every write, and turns it off after a part it had to wait
    // for: at camera rate a tick would nearly always land in the wait for the
    // next picture and wake the stream for nothing.
    WriteChecks writeChecks = nullptr;
};

struct PumpEnd {
    bool partSent = false;      // a part went out
    bool writeGivenUp = false;  // the pump gave up a write that was blocked
};

// Writes one part per picture to out, until stopRequested is raised; a
// failed write raises it. A part goes out whole at once: one writev on out's
// descriptor, or through out's buffer and a flush for a stream without one. Logs overwritten reads and pictures too
// short for their own layout through confhub_printf.
// A write that blocks ends early with EINTR when a signal caught without
// SA_RESTART arrives (stream_main keeps a periodic one coming); the pump then
// looks at stopRequested and at how long the write has stood still.
PumpEnd pump_frames(std::FILE* out, const PumpStart& start, const PumpBounds& bounds = {});

// Milliseconds on the monotonic clock.
inline int64_t monotonic_millis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace quadcam::stream
