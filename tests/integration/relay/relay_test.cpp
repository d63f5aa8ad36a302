// The relay path: the simulated device behind busybox httpd, relay/start in
// front of it, and 200 viewers reading through the relay. The device must
// serve one stream per channel however many watch, the viewers must get
// whole pictures, and a codec change on the device, which ends the device's
// streams, must reach the viewers as a gap and not as an end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hls_viewers.h"
#include "served_device.h"
#include "viewers.h"

namespace quadcam::relaytest {
namespace {

using namespace std::chrono_literals;
using webtest::built;
using webtest::eventually;
using webtest::read_file;
using webtest::source;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFramesPerSecond = 10;
constexpr int kViewers = 200;
const std::vector<int> kChannels = {1, 2};

bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port p with p + 1 ... p + extra free as well, a moment ago.
int free_ports(int extra) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = webtest::free_port();
        bool all = true;
        for (int i = 1; i <= extra; ++i) all = all && port + i < 65536 && port_free(port + i);
        if (all) return port;
    }
    return 0;
}

// The channel a stream.cgi serves, from its query string (0 when unknown).
int channel_of(pid_t pid) {
    const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
        const std::string entry = environ.substr(at, environ.find('\0', at) - at);
        if (entry.rfind("QUERY_STRING=", 0) != 0) continue;
        const size_t ch = entry.find("ch=");
        return ch == std::string::npos ? 0 : std::atoi(entry.c_str() + ch + 3);
    }
    return 0;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
}

// Whether pid is gone (or only a zombie waiting to be reaped).
bool gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// relay/start in the foreground. Its work directory is under the system's
// temporary directory, not the build tree: as root the relay runs as
// nobody, which may not reach a clone in root's home. Removed at the end.
class Relay {
public:
    Relay() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quadcam-relay-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) work_ = pattern;
        if (!work_.empty()) ::chmod(work_.c_str(), 0711);
    }
    ~Relay() {
        stop();
        std::error_code ignored;
        if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
    }

    bool start(const std::string& mode, const std::vector<std::string>& urls, std::string* error) {
        port_ = free_ports(static_cast<int>(urls.size()));
        std::vector<std::string> argv = {source("relay/start"), "--mode", mode,          "--port",
                                         std::to_string(port_), "--work", work_ + "/run"};
        argv.insert(argv.end(), urls.begin(), urls.end());
        if (work_.empty() || port_ == 0 || !process_.start(argv, {}, work_ + "/relay.log")) {
            *error = "cannot start relay/start";
            return false;
        }
        return true;
    }
    // SIGTERM; the relay's exit status (see webtest::Process::stop).
    int stop() { return process_.running() ? process_.stop(SIGTERM, 30s) : 0; }
    bool running() { return process_.running(); }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    std::string log() const {
        std::string all = read_file(work_ + "/relay.log");
        for (const auto& entry : std::filesystem::directory_iterator(work_ + "/run", ignored_)) {
            if (entry.path().extension() == ".log") {
                all += "\n== " + entry.path().filename().string() + "\n" + read_file(entry.path().string());
            }
        }
        return all;
    }
    const std::string& work() const { return work_; }

private:
    std::string work_;
    webtest::Process process_;
    int port_ = 0;
    mutable std::error_code ignored_;
};

// Processes below ancestor: what the relay started and has not yet ended.
std::vector<pid_t> descendants(pid_t ancestor) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t self = static_cast<pid_t>(std::atoi(name.c_str()));
        pid_t pid = self;
        for (int depth = 0; depth < 16 && pid > 1; ++depth) {
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            int parent = 0;
            if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) != 1)
                break;
            if (parent == ancestor) {
                found.push_back(self);
                break;
            }
            pid = parent;
        }
    }
    return found;
}

// Whether a stream.cgi still serves its stream. At the end it shuts its
// output down and closes it before it detaches from the device, and the
// relay may connect again in between: a process without standard output is
// one that has finished.
bool serving(pid_t pid) {
    struct stat output {};
    return ::stat(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), &output) == 0;
}

// Samples of the device's streams (stream.cgi processes that serve), by
// channel.
struct DeviceWatch {
    struct Sample {
        Clock::time_point at;
        std::map<int, std::vector<pid_t>> byChannel;
    };
    std::vector<Sample> samples;

    void take(const abuse::ServedDevice& device) {
        Sample s{Clock::now(), {}};
        for (pid_t pid : device.cgiProcesses()) {
            if (serving(pid)) s.byChannel[channel_of(pid)].push_back(pid);
        }
        samples.push_back(std::move(s));
    }
};

class RelayPath : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"busybox", "vlc", "setpriv"}) {
            if (!webtest::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        std::string error;
        ASSERT_TRUE(device_.start("busybox", kFramesPerSecond, &error)) << error;
    }

    std::string device_url(int channel) const {
        return "http://127.0.0.1:" + std::to_string(device_.port()) +
               "/cgi-bin/stream.cgi?ch=" + std::to_string(channel);
    }

    // Twenty seconds from now, sampling the device every 100 ms: camera 1's
    // codec goes to h264 at 6 s and back to mjpeg at 8 s, which ends every
    // stream of the device twice. beforeChange and atChangeBack run just
    // before the first and just after the second setting.
    template <typename BeforeChange, typename AtChangeBack>
    void run_codec_change(BeforeChange beforeChange, AtChangeBack atChangeBack) {
        from_ = Clock::now();
        change_ = from_ + 6s;
        changeBack_ = from_ + 8s;
        bool changed = false;
        bool changedBack = false;
        while (Clock::now() < from_ + 20s) {
            watch_.take(device_);
            if (!changed && Clock::now() >= change_) {
                beforeChange();
                EXPECT_EQ(device_.devctl({"set", "encode.cam1.stream3.codec", "h264"}).status, 0);
                changed = true;
            }
            if (!changedBack && Clock::now() >= changeBack_) {
                EXPECT_EQ(device_.devctl({"set", "encode.cam1.stream3.codec", "mjpeg"}).status, 0);
                atChangeBack();
                changedBack = true;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // The device: at most one stream per channel at any moment, one and the
    // same before the codec change, exactly one while the viewers watch up to
    // the change, and one again once the relay has reconnected; none for any
    // other channel.
    void expect_one_stream_per_channel(const std::vector<int>& channels) {
        std::map<int, std::set<pid_t>> before;
        std::map<int, std::set<pid_t>> all;
        size_t lateSamples = 0;
        for (const auto& s : watch_.samples) {
            for (const auto& [channel, pids] : s.byChannel) {
                EXPECT_TRUE(std::find(channels.begin(), channels.end(), channel) != channels.end())
                    << "a stream.cgi for channel " << channel;
                EXPECT_LE(pids.size(), 1u)
                    << "channel " << channel << " served " << pids.size() << " times at once, at "
                    << std::chrono::duration<double>(s.at - from_).count() << " s";
                all[channel].insert(pids.begin(), pids.end());
                if (s.at < change_) before[channel].insert(pids.begin(), pids.end());
            }
            // Before the viewers all watch, the relay may still be connecting
            // to the device (no stream yet); from then on until the change, and
            // again once it has reconnected, each channel has exactly one.
            if ((s.at >= from_ && s.at < change_) || s.at > changeBack_ + 5s) {
                for (int channel : channels) {
                    EXPECT_EQ(s.byChannel.count(channel) ? s.byChannel.at(channel).size() : 0u, 1u)
                        << "channel " << channel << " at " << std::chrono::duration<double>(s.at - from_).count()
                        << " s";
                }
                lateSamples += s.at > changeBack_ + 5s;
            }
        }
        EXPECT_GT(lateSamples, 10u);
        for (int channel : channels) {
            EXPECT_EQ(before[channel].size(), 1u)
                << "device streams of channel " << channel << " before the change";
            std::printf("channel %d: %zu device streams over the run (the codec change ends each one twice)\n",
                        channel, all[channel].size());
        }
    }

    abuse::ServedDevice device_;
    DeviceWatch watch_;
    Clock::time_point from_{};
    Clock::time_point change_{};
    Clock::time_point changeBack_{};
};

TEST_F(RelayPath, TwoHundredMjpegViewersShareOneDeviceStreamPerChannelThroughACodecChange) {
    Relay relay;
    std::vector<std::string> urls;
    for (int channel : kChannels) urls.push_back(device_url(channel));
    std::string error;
    ASSERT_TRUE(relay.start("mjpeg", urls, &error)) << error;
    // One port per channel, in the order of the URLs.
    std::vector<Target> targets;
    for (size_t i = 0; i < kChannels.size(); ++i) {
        targets.push_back({relay.port() + static_cast<int>(i), "/ch" + std::to_string(kChannels[i])});
    }
    // VLC opens its HTTP output once the device's stream has begun.
    ASSERT_TRUE(eventually(
        [&] {
            for (const Target& t : targets) {
                if (!accepts(t.port)) return false;
            }
            return true;
        },
        60s))
        << relay.log();

    ViewerSwarm swarm(targets, kViewers, kWidth, kHeight);
    // stop() ends the reading; the deadline only bounds a run that goes wrong.
    std::thread reader([&] { swarm.run(Clock::now() + 90s); });
    const bool allWatching = eventually(
        [&] {
            watch_.take(device_);
            return swarm.watching() == kViewers;
        },
        30s);
    std::vector<long> partsBeforeChange;
    std::vector<long> partsAtChangeBack;
    if (allWatching) {
        run_codec_change(
            [&] {
                for (int i = 0; i < kViewers; ++i) partsBeforeChange.push_back(swarm.partsOf(i));
            },
            [&] {
                for (int i = 0; i < kViewers; ++i) partsAtChangeBack.push_back(swarm.partsOf(i));
            });
    }
    swarm.stop();
    reader.join();
    ASSERT_TRUE(allWatching) << swarm.watching() << " of " << kViewers << " viewers got a picture\n"
                             << relay.log();
    ASSERT_EQ(partsAtChangeBack.size(), static_cast<size_t>(kViewers));
    expect_one_stream_per_channel(kChannels);

    // The viewers: pictures all through, none ended, all back after the change.
    long parts = 0;
    double longestGap = 0;
    const std::vector<ViewerTally> tallies = swarm.tallies();
    for (int i = 0; i < kViewers; ++i) {
        const ViewerTally& t = tallies[static_cast<size_t>(i)];
        SCOPED_TRACE("viewer " + std::to_string(i) + " of " + targets[static_cast<size_t>(t.target)].path);
        EXPECT_TRUE(t.connected);
        EXPECT_FALSE(t.ended) << "the relay ended the stream";
        EXPECT_EQ(t.contentType.rfind("multipart/x-mixed-replace;", 0), 0u) << t.contentType;
        EXPECT_EQ(t.faults, 0) << t.firstFault;
        EXPECT_EQ(t.pictures, t.parts);
        EXPECT_GE(partsBeforeChange[static_cast<size_t>(i)], 10);
        // Ten more pictures in the twelve seconds after the change back: the
        // relay has bridged the device's two stream ends.
        EXPECT_GE(t.parts - partsAtChangeBack[static_cast<size_t>(i)], 10);
        parts += t.parts;
        longestGap = std::max(longestGap, t.longestGapSeconds);
    }
    std::printf("%d viewers through the relay: %ld pictures, longest gap %.2f s\n", kViewers, parts, longestGap);

    // The relay stops on SIGTERM and takes everything it started with it.
    const std::vector<pid_t> started = descendants(relay.pid());
    EXPECT_FALSE(started.empty());
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(eventually([&] { return std::all_of(started.begin(), started.end(), gone); }, 10s))
        << "a process of the relay outlived it";
}

// The same through ffmpeg and nginx's RTMP module: H.264 segments over HTTP.
TEST_F(RelayPath, TwoHundredHlsViewersShareOneDeviceStreamThroughACodecChange) {
    for (const char* program : {"nginx", "ffmpeg", "ffprobe"}) {
        if (!webtest::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (!std::filesystem::exists("/usr/lib/nginx/modules/ngx_rtmp_module.so")) {
        GTEST_SKIP() << "libnginx-mod-rtmp is not installed";
    }
    Relay relay;
    std::string error;
    ASSERT_TRUE(relay.start("hls", {device_url(1)}, &error)) << error;
    const std::string playlist = "/hls/ch1.m3u8";
    ASSERT_TRUE(eventually(
        [&] {
            return webtest::run({"curl", "-sf", "-o", "/dev/null", "-m", "2",
                                 "http://127.0.0.1:" + std::to_string(relay.port()) + playlist},
                                5s)
                       .status == 0;
        },
        60s))
        << relay.log();

    const std::string segments = relay.work() + "/segments";
    std::filesystem::create_directory(segments);
    HlsSwarm swarm(relay.port(), playlist, kViewers, segments);
    std::thread reader([&] { swarm.run(Clock::now() + 90s); });
    const bool allWatching = eventually(
        [&] {
            watch_.take(device_);
            for (int i = 0; i < kViewers; ++i) {
                if (swarm.lastSegmentOf(i) < 0) return false;
            }
            return true;
        },
        30s);
    long lastBeforeChange = -1;
    long lastAtChangeBack = -1;
    if (allWatching) {
        run_codec_change([&] { lastBeforeChange = swarm.lastSegmentOf(0); },
                         [&] {
                             for (int i = 0; i < kViewers; ++i) {
                                 lastAtChangeBack = std::max(lastAtChangeBack, swarm.lastSegmentOf(i));
                             }
                         });
    }
    swarm.stop();
    reader.join();
    ASSERT_TRUE(allWatching) << "not every viewer got a segment\n" << relay.log();
    expect_one_stream_per_channel({1});

    long fetched = 0;
    const std::vector<HlsTally> tallies = swarm.tallies();
    for (int i = 0; i < kViewers; ++i) {
        const HlsTally& t = tallies[static_cast<size_t>(i)];
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_EQ(t.faults, 0) << t.firstFault;
        EXPECT_FALSE(t.endList) << "a playlist ended the stream";
        // Segments of the device's third stream, once the relay had
        // reconnected twice: the change is bridged.
        EXPECT_GE(t.lastSegment, lastAtChangeBack + 3);
        fetched += t.segments;
    }

    // Segments from before and after the change decode, at the device's size.
    const std::map<long, std::string> saved = swarm.saved();
    int probed = 0;
    for (const auto& [number, file] : saved) {
        if (number != lastBeforeChange && number <= lastAtChangeBack + 2) continue;
        const webtest::RunResult probe = webtest::run(
            {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file},
            30s);
        SCOPED_TRACE("segment " + std::to_string(number));
        EXPECT_EQ(probe.status, 0) << probe.errors;
        unsigned width = 0, height = 0, frames = 0;
        char codec[16] = {};
        EXPECT_EQ(std::sscanf(probe.output.c_str(), "%15[^,],%u,%u,%u", codec, &width, &height, &frames), 4)
            << probe.output;
        EXPECT_STREQ(codec, "h264");
        EXPECT_EQ(width, static_cast<unsigned>(kWidth));
        EXPECT_EQ(height, static_cast<unsigned>(kHeight));
        EXPECT_GT(frames, 0u);
        ++probed;
    }
    EXPECT_GE(probed, 4);
    std::printf("%d HLS viewers: %ld segments fetched, %zu distinct, %d decoded by ffprobe\n", kViewers, fetched,
                saved.size(), probed);

    const std::vector<pid_t> started = descendants(relay.pid());
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_TRUE(eventually([&] { return std::all_of(started.begin(), started.end(), gone); }, 10s))
        << "a process of the relay outlived it";
}

// Input that relay/start cannot use safely is refused (status 2) before it
// starts anything or touches anything: addresses and URLs that could close a
// quote or block in VLC's chain or nginx's configuration, and a work
// directory that already holds files, which would be handed to the relay's
// user with everything in it.
TEST(RelayStart, RefusesInputItCannotUseSafely) {
    std::string scratch = (std::filesystem::temp_directory_path() / "quadcam-relay-args-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    const std::string kept = scratch + "/kept";
    std::filesystem::create_directories(kept + "/sub");
    {
        std::FILE* file = std::fopen((kept + "/sub/key").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    struct stat before {};
    ASSERT_EQ(::stat((kept + "/sub/key").c_str(), &before), 0);
    const std::string url = "http://127.0.0.1:1/cgi-bin/stream.cgi?ch=1";
    const std::vector<std::vector<std::string>> refused = {
        {"--work", kept, url},
        {"--work", kept + "/sub/key", url},
        {"--listen", "127.0.0.1}", url},
        {"--listen", "127.0.0.1;", url},
        {"--port", "80a", url},
        {"--mode", "rtsp", url},
        {"http://127.0.0.1:1/x'}"},
        {"http://127.0.0.1:1/x\nevil"},
        {"http://127.0.0.1:1/x\n"},
        {"file:///etc/passwd"},
        {"--work", scratch + "/a b", url},
        {url, "http://127.0.0.1:2/other?ch=1"},
        {},
    };
    for (const std::vector<std::string>& args : refused) {
        std::vector<std::string> argv = {source("relay/start"), "--port", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        const webtest::RunResult result = webtest::run(argv, 20s);
        std::string shown;
        for (const std::string& arg : args) shown += " [" + arg + "]";
        EXPECT_EQ(result.status, 2) << "relay/start" << shown << ": " << result.errors;
        EXPECT_NE(result.errors.find("relay: "), std::string::npos) << shown;
    }
    struct stat after {};
    ASSERT_EQ(::stat((kept + "/sub/key").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid) << "a refused work directory's files changed hands";
    EXPECT_FALSE(std::filesystem::exists(kept + "/home")) << "a refused work directory was written to";
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// The device restarts: web server and simulator gone for three seconds,
// then back on the same port. VLC opens the stream again by itself; its
// viewers wait through the gap and go on.
TEST(RelayRestart, MjpegViewersGoOnWhenTheDeviceComesBack) {
    for (const char* program : {"busybox", "vlc", "setpriv"}) {
        if (!webtest::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    constexpr int kRestartViewers = 50;
    webtest::Device device;
    const std::vector<std::string> simulator = {
        "--size", "320x180", "--fps", std::to_string(kFramesPerSecond), "--motion", "on", "--quiet"};
    std::string error;
    ASSERT_TRUE(device.startSimulator(simulator, &error)) << error;
    ASSERT_TRUE(device.startServer("busybox", &error)) << error;
    Relay relay;
    ASSERT_TRUE(relay.start("mjpeg", {device.url("/cgi-bin/stream.cgi?ch=1")}, &error)) << error;
    ASSERT_TRUE(eventually([&] { return accepts(relay.port()); }, 60s)) << relay.log();

    ViewerSwarm swarm({{relay.port(), "/ch1"}}, kRestartViewers, kWidth, kHeight);
    std::thread reader([&] { swarm.run(Clock::now() + 90s); });
    const bool allWatching = eventually([&] { return swarm.watching() == kRestartViewers; }, 30s);
    std::this_thread::sleep_for(2s);

    // Down: the server, the CGIs it leaves (they end at their next write),
    // and the simulator.
    device.server().stop(SIGTERM, 10s);
    eventually([&] { return webtest::cgi_processes(device.deviceDir()).empty(); }, 10s);
    device.simulator().stop(SIGTERM, 10s);
    std::this_thread::sleep_for(3s);
    std::vector<long> partsWhileDown;
    for (int i = 0; i < kRestartViewers; ++i) partsWhileDown.push_back(swarm.partsOf(i));

    // Up again on the same port.
    EXPECT_TRUE(device.startSimulator(simulator, &error)) << error;
    webtest::Process server;
    const bool serverUp = server.start({source("web/serve"), "--port", std::to_string(device.port()), "--root",
                                        device.workDir() + "/root", "--cgi", built("stream/stream.cgi"),
                                        "--device-dir", device.deviceDir()},
                                       {}, device.workDir() + "/server-again.log") &&
                          eventually([&] { return accepts(device.port()) || !server.running(); }, 20s) &&
                          server.running();
    std::this_thread::sleep_for(10s);
    swarm.stop();
    reader.join();
    ASSERT_TRUE(allWatching) << relay.log();
    if (!serverUp) GTEST_SKIP() << "the device's port was taken while it was down";

    EXPECT_EQ(webtest::cgi_processes(device.deviceDir()).size(), 1u);
    const std::vector<ViewerTally> tallies = swarm.tallies();
    double longestGap = 0;
    for (int i = 0; i < kRestartViewers; ++i) {
        const ViewerTally& t = tallies[static_cast<size_t>(i)];
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_FALSE(t.ended) << "the relay ended the stream";
        EXPECT_EQ(t.faults, 0) << t.firstFault;
        EXPECT_GE(t.parts - partsWhileDown[static_cast<size_t>(i)], 10)
            << "no pictures once the device was back";
        longestGap = std::max(longestGap, t.longestGapSeconds);
    }
    std::printf("%d viewers through a device restart: longest gap %.2f s\n", kRestartViewers, longestGap);
    server.stop(SIGTERM, 10s);
}

}  // namespace
}  // namespace quadcam::relaytest
