#pragma once
// Snapshot endpoint: one current picture of one channel as a plain
// image/jpeg response, for clients that poll for stills (thumbnails, NVRs,
// home-automation systems) instead of holding a stream open.

#include <chrono>
#include <cstdint>

namespace quadcam::snapshot {

// How long the endpoint waits for the channel's encoder stream to hold a
// picture before it answers 503.
constexpr std::chrono::milliseconds kPictureWait{2000};

// The request's parameters, from the decoded form entries.
struct SnapshotRequest {
    bool valid = false;           // ch was absent (channel 1) or exactly 1, 2, 3 or 4
    int32_t channel = 1;          // 1 to 4 when valid
    bool seiPassThrough = false;  // sei was exactly "on"
};

// Reads ch and sei from the request layer's form entries (query string or
// URL-encoded body; the first entry of a name counts).
SnapshotRequest read_snapshot_request();

}  // namespace quadcam::snapshot

// The endpoint, called by req_run: answers 200 with the picture, 400 for a
// bad ch, 503 when no picture came within kPictureWait. Returns 0, or 1 when
// the response could not be written whole (the client left).
int snapshot_main(int argc, char** argv);
