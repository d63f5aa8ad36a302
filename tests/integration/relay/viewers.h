#pragma once
// Many MJPEG viewers on one thread: each is a loopback connection that asks
// for a multipart/x-mixed-replace stream and checks every part it gets (a
// whole JPEG picture that libjpeg decodes cleanly). The relay hands every
// viewer of a channel the same pictures, so each distinct picture is decoded
// once and its verdict reused.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quadcam::relaytest {

using Clock = std::chrono::steady_clock;

// Where a viewer connects: a port on 127.0.0.1 and the path it asks for.
struct Target {
    int port = 0;
    std::string path;
};

// What one viewer saw.
struct ViewerTally {
    int target = 0;           // index into the swarm's targets
    bool connected = false;   // the relay sent the response head
    bool ended = false;       // the relay closed the connection
    std::string contentType;  // of the response
    long parts = 0;           // whole parts
    long pictures = 0;        // parts with a clean picture of the expected size
    long faults = 0;
    std::string firstFault;
    double longestGapSeconds = 0;  // between two parts
};

class ViewerSwarm {
public:
    // count viewers, spread over targets in turn; pictures must be
    // width x height (0 x 0: any size).
    ViewerSwarm(std::vector<Target> targets, int count, int width, int height);
    ~ViewerSwarm();
    ViewerSwarm(const ViewerSwarm&) = delete;
    ViewerSwarm& operator=(const ViewerSwarm&) = delete;

    // Connects every viewer and reads until deadline or stop(). Call from
    // one thread; the counters below may be read from others meanwhile.
    void run(Clock::time_point deadline);
    void stop() { stopping_.store(true); }

    int count() const { return static_cast<int>(viewers_.size()); }
    // Whole parts viewer i has had so far.
    long partsOf(int i) const;
    // Viewers that have had at least one whole part.
    int watching() const;

    // After run().
    std::vector<ViewerTally> tallies() const;

private:
    struct Viewer;
    void onReadable(Viewer& v);
    void takeParts(Viewer& v);
    void checkPart(Viewer& v, const std::string& part);
    void fault(Viewer& v, const std::string& message);

    std::vector<Target> targets_;
    int width_;
    int height_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
    // Hash of a picture's bytes -> it decoded cleanly at the expected size.
    std::unordered_map<size_t, bool> verdicts_;
    std::atomic<bool> stopping_{false};
};

}  // namespace quadcam::relaytest
