/*
 * Simulates a crowd of HLS players in one process. The run method splits the viewers among
 * threads, and each pass calls round, which fetches the playlist, then the segments this viewer
 * still lacks, and updates its tally. Viewers share only the stop flag and the mutex-guarded map
 * of saved first copies. While run is busy, another thread may call stop, lastSegmentOf and saved;
 * tallies has to wait until run has returned.
 */
#include "hls_viewers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quadcam::relaytest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kViewersPerThread = 10;

// GET path over HTTP/1.0; the body of a 200 answer, false otherwise.
bool http_get(int port, const std::string& path, std::string* body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE and kill the whole
    // test process.
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const Clock::time_point deadline = Clock::now() + 10s;
    while (ok && Clock::now() < deadline) {
        pollfd item{fd, POLLIN, 0};
        // The one-second wait lets the loop look at the deadline again even when the server sends
        // nothing.
        if (::poll(&item, 1, 1000) <= 0) continue;
        char chunk[65536];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // The request is HTTP/1.0 without keep-alive, so the server's close marks the end of the
        // body.
        if (got == 0) break;
        if (got < 0 && errno != EINTR) ok = false;
        if (got > 0) reply.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    const size_t headEnd = reply.find("\r\n\r\n");
    // The status follows the eight characters of "HTTP/1.1", so " 200 " is expected at offset 8.
    if (!ok || headEnd == std::string::npos || reply.compare(8, 5, " 200 ") != 0) return false;
    *body = reply.substr(headEnd + 4);
    return true;
}

// The number in "name-N.ts" (-1 when there is none).
long segment_number(const std::string& name) {
    const size_t dash = name.rfind('-');
    const size_t dot = name.rfind(".ts");
    // For "ch1-12.ts" the dash is at 3 and the dot at 6, giving 12; "ch1-.ts" has no digits
    // between them and gives -1.
    if (dash == std::string::npos || dot == std::string::npos || dot <= dash + 1) return -1;
    return std::atol(name.substr(dash + 1, dot - dash - 1).c_str());
}

}  // namespace

struct HlsSwarm::Viewer {
    HlsTally tally;
    // Atomic, unlike the tally, because lastSegmentOf reads it while the viewer's thread is still
    // fetching.
    std::atomic<long> lastSegment{-1};
    std::set<std::string> fetched;
};

HlsSwarm::HlsSwarm(int port, std::string path, int count, std::string saveDir)
    : port_(port), path_(std::move(path)), saveDir_(std::move(saveDir)) {
    // "/hls/ch1.m3u8" becomes "/hls/", to which round appends the segment names as the playlist
    // lists them.
    directory_ = path_.substr(0, path_.rfind('/') + 1);
    for (int i = 0; i < count; ++i) viewers_.push_back(std::make_unique<Viewer>());
}

HlsSwarm::~HlsSwarm() = default;

long HlsSwarm::lastSegmentOf(int i) const { return viewers_[static_cast<size_t>(i)]->lastSegment.load(); }

std::vector<HlsTally> HlsSwarm::tallies() const {
    std::vector<HlsTally> out;
    for (const auto& v : viewers_) out.push_back(v->tally);
    return out;
}

std::map<long, std::string> HlsSwarm::saved() const {
    std::lock_guard<std::mutex> lock(savedMutex_);
    return saved_;
}

void HlsSwarm::round(Viewer& v) {
    auto fault = [&](const std::string& message) {
        // Every fault is counted, but only the first message is kept.
        if (v.tally.faults++ == 0) v.tally.firstFault = message;
    };
    std::string playlist;
    if (!http_get(port_, path_, &playlist)) return fault("no playlist");
    ++v.tally.playlists;
    if (playlist.rfind("#EXTM3U", 0) != 0) return fault("not a playlist: " + playlist.substr(0, 40));
    if (playlist.find("#EXT-X-ENDLIST") != std::string::npos) v.tally.endList = true;
    std::istringstream lines(playlist);
    std::string line;
    while (std::getline(lines, line) && !stopping_.load()) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#' || v.fetched.count(line)) continue;
        std::string segment;
        // A segment that slid out of the playlist meanwhile is gone: not a fault.
        if (!http_get(port_, directory_ + line, &segment)) continue;
        // Marked before the checks below, so a malformed segment counts as one fault and is not
        // fetched again; a failed fetch stays unmarked and is retried while listed.
        v.fetched.insert(line);
        // MPEG-TS packets are 188 bytes long and start with the sync byte 0x47, which is 'G'.
        if (segment.empty() || segment.size() % 188 != 0 || segment[0] != 'G') {
            fault(line + " is not MPEG-TS (" + std::to_string(segment.size()) + " bytes)");
            continue;
        }
        ++v.tally.segments;
        const long number = segment_number(line);
        if (number > v.tally.lastSegment) {
            v.tally.lastSegment = number;
            v.lastSegment.store(number);
        }
        // Held through the write, so viewers on other threads neither write the same segment twice
        // nor see its path in saved() before the file is closed.
        std::lock_guard<std::mutex> lock(savedMutex_);
        if (number >= 0 && !saved_.count(number)) {
            const std::string file = saveDir_ + "/" + line;
            std::ofstream(file, std::ios::binary) << segment;
            saved_[number] = file;
        }
    }
}

void HlsSwarm::run(Clock::time_point deadline) {
    std::vector<std::thread> threads;
    // With 25 viewers the threads start at 0, 10 and 20, the last taking five. Each viewer belongs
    // to one thread, so its tally and fetched set need no lock.
    for (size_t first = 0; first < viewers_.size(); first += kViewersPerThread) {
        threads.emplace_back([this, first, deadline] {
            // The deadline is checked only between passes, so run can return somewhat after it;
            // stop also takes effect between segments.
            while (!stopping_.load() && Clock::now() < deadline) {
                for (size_t i = first; i < std::min(first + kViewersPerThread, viewers_.size()); ++i) {
                    round(*viewers_[i]);
                }
                std::this_thread::sleep_for(500ms);
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace quadcam::relaytest
