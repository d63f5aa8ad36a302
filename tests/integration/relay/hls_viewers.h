#pragma once
// Many HLS viewers: each fetches the playlist over and over and every
// segment in it that it has not had yet, as a player does. The first copy
// of each segment is kept in a directory for ffprobe.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quadcam::relaytest {

struct HlsTally {
    long playlists = 0;
    long segments = 0;      // segments fetched whole, each a run of MPEG-TS packets
    long lastSegment = -1;  // highest segment number fetched
    bool endList = false;   // a playlist said the stream had ended
    long faults = 0;
    std::string firstFault;
};

class HlsSwarm {
public:
    // count viewers of http://127.0.0.1:port/path (a .m3u8 in the same
    // directory as its segments); first copies of segments go to saveDir.
    HlsSwarm(int port, std::string path, int count, std::string saveDir);
    ~HlsSwarm();

    // Fetches until deadline or stop(), from threads of its own.
    void run(std::chrono::steady_clock::time_point deadline);
    void stop() { stopping_.store(true); }

    // Highest segment number viewer i has fetched (-1: none yet).
    long lastSegmentOf(int i) const;
    int count() const { return static_cast<int>(viewers_.size()); }
    std::vector<HlsTally> tallies() const;
    // Segment number -> file with its first copy.
    std::map<long, std::string> saved() const;

private:
    struct Viewer;
    void round(Viewer& v);

    int port_;
    std::string path_;
    std::string directory_;  // of the playlist, ending in '/'
    std::string saveDir_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
    mutable std::mutex savedMutex_;
    std::map<long, std::string> saved_;
    std::atomic<bool> stopping_{false};
};

}  // namespace quadcam::relaytest
