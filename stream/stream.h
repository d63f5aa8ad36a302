#pragma once
// Streaming endpoint: one multipart/x-mixed-replace response of live JPEG
// pictures from the device's encoder.

#include <atomic>
#include <cstddef>
#include <cstdint>

// Raised by SIGPIPE, SIGTERM, SIGHUP, SIGINT, a codec change, a failed or
// stalled write, a stream without pictures, or the output-buffer failure
// path; the pump stops before its next iteration, or breaks off a blocked
// write.
extern std::atomic<bool> stopRequested;

// True while "event.motion.mdmode" is exactly "on".
extern std::atomic<bool> motionOnly;

// The endpoint: sets up, writes the status line, reads parameters from argv
// and the query string, writes encoder settings, pumps pictures, tears down.
// Returns 0 after a normal end, 1 when the output buffer cannot be had (the
// fixed 500 response has been written then).
int stream_main(int argc, char** argv);

// For channel 1 to 4, the configuration camera that serves it according to
// "slave.chn_order" (read afresh; 0 when the field is missing or empty); 1 for
// every other channel.
int camera_for_channel(int32_t channel);

// Catches SIGTERM, SIGHUP and SIGINT from the start of the process, before
// the request is decoded: a stop request then breaks the decoding off (which
// releases what it built) or, once decoded, ends the stream before its first
// part, instead of killing the process with its upload files in place.
// stream_main installs the same handlers when they are not in place yet.
void stream_catch_stop_signals();

// SIGPIPE handler: raises stopRequested. SIGTERM, SIGHUP and SIGINT do the
// same, and also break off a blocked write.
void on_sigpipe(int signalNumber);

// Listener of the four stream-3 codec keys: raises stopRequested whatever the
// new value, and breaks off a write of the pump that is blocked.
void on_codec_change(const char* key, const char* value);

// Listener of "event.motion.mdmode": motionOnly becomes (value is exactly "on").
void on_motion_mode(const char* key, const char* value);

// Allocation seam of the 64 KiB output buffer. The allocator returns memory
// that free() releases, or null to play an allocation failure; installing
// null restores malloc. Meant for tests.
using StreamBufferAllocator = void* (*)(std::size_t bytes);
void stream_set_buffer_allocator(StreamBufferAllocator allocator);
