// Generic clients read stream.cgi through lighttpd, as viewers would: Firefox
// ESR and Chromium (an <img> of the stream), VLC, GStreamer, ffmpeg, OpenCV
// and aiohttp. Each must decode pictures of one channel and of the rotation;
// with motion-only mode on, the ones that stop at a "no motion" text part
// must decode pictures when they ask for nomotion=jpeg.
#include "harness.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quadcam::webtest {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
// Pictures each player must decode; a browser shows one.
constexpr int kFrames = 8;
const std::string kPython = "/usr/bin/python3";  // Debian's, with cv2 and aiohttp

// What a client made of a stream: pictures decoded, and what it said.
struct Seen {
    int pictures = 0;
    std::string said;
};

class Clients;
using Reader = std::function<Seen(Clients&, const std::string& query)>;

struct ClientCase {
    const char* name;
    std::vector<std::string> programs;  // must be installed
    Reader read;
    int minimum;  // pictures it must decode
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class Clients : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("lighttpd")) GTEST_SKIP() << "lighttpd is not installed";
        std::string error;
        ASSERT_TRUE(device_.startSimulator({"--size", "320x180", "--fps", "10", "--motion", "on"}, &error))
            << error;
        ASSERT_TRUE(device_.startServer("lighttpd", &error)) << error;
        // Clients keep their scratch files (profiles, caches) in here.
        tmp_ = device_.workDir() + "/tmp";
        fs::create_directories(tmp_);
    }

public:
    std::string url(const std::string& query) const { return device_.url("/cgi-bin/stream.cgi?" + query); }

    // The client's environment: its own HOME and TMPDIR under the work directory.
    std::map<std::string, std::string> env(const std::string& name) {
        const std::string home = tmp_ + "/" + name;
        fs::create_directories(home);
        return {{"HOME", home}, {"TMPDIR", home}, {"XDG_RUNTIME_DIR", home}};
    }

    // A page with an <img> of the stream, in the document root.
    std::string page(const std::string& query) {
        const std::string name = "img-" + std::to_string(pages_++) + ".html";
        std::ofstream out(device_.workDir() + "/root/" + name);
        out << "<!doctype html><html><body style=\"margin:0;background:#fff\"><img width=\"" << kWidth
            << "\" height=\"" << kHeight << "\" src=\"/cgi-bin/stream.cgi?" << query << "\"></body></html>\n";
        return device_.url("/" + name);
    }

    // 1 when the screenshot shows a picture where the <img> is: the
    // simulator's scene has thousands of colours, an empty or broken image a few.
    Seen screenshot_shows_picture(const std::string& shot, const RunResult& browser) {
        Seen seen{0, browser.output + browser.errors};
        RunResult r = run(
            {kPython, CLIENTS_SCRIPT, "colors", shot, std::to_string(kWidth), std::to_string(kHeight)},
            std::chrono::seconds(30));
        seen.said += r.output + r.errors;
        const auto at = r.output.find("colors=");
        if (browser.status == 0 && at != std::string::npos && std::stoi(r.output.substr(at + 7)) > 1000)
            seen.pictures = 1;
        return seen;
    }

    // Motion-only mode on, camera's scene still; waits until the simulator
    // applied both.
    void stillScene(int camera) {
        const std::string key = "sim.cam" + std::to_string(camera) + ".motion";
        ASSERT_EQ(device_.devctl({"set", key, "off"}).status, 0);
        ASSERT_EQ(device_.devctl({"set", "event.motion.mdmode", "on"}).status, 0);
        const std::string line = "applied motion cam" + std::to_string(camera) + "=off";
        ASSERT_TRUE(eventually([&] { return device_.simulatorLog().find(line) != std::string::npos; }));
        // Pictures from before the switch leave the ring within a second.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    Device device_;
    std::string tmp_;
    int pages_ = 0;
    int runs_ = 0;
};

// The width and height of a PNG file, from its header (0 x 0 when it is none).
std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
    const std::string bytes = read_file(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto word = [&](size_t at) {
        return uint32_t{static_cast<unsigned char>(bytes[at])} << 24 |
               uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16 |
               uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8 |
               uint32_t{static_cast<unsigned char>(bytes[at + 3])};
    };
    return {word(16), word(20)};
}

Seen read_with_ffmpeg(Clients& c, const std::string& query) {
    RunResult r = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "mpjpeg", "-i", c.url(query), "-frames:v",
                       std::to_string(kFrames), "-f", "framecrc", "-"},
                      std::chrono::seconds(60), c.env("ffmpeg"));
    Seen seen{0, r.errors};
    if (r.status != 0) return seen;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        // framecrc: one line per decoded frame, with its size in bytes (w * h * 1.5).
        if (r.output[at] != '#' &&
            r.output.substr(at, end - at).find(std::to_string(kWidth * kHeight * 3 / 2)) != std::string::npos) {
            ++seen.pictures;
        }
        at = end + 1;
    }
    return seen;
}

Seen read_with_gstreamer(Clients& c, const std::string& query) {
    // The caps filter holds only for decoded pictures of the simulator's size;
    // fakesink ends the pipeline after kFrames of them.
    RunResult r = run({"gst-launch-1.0", "-q", "souphttpsrc", "location=" + c.url(query), "!", "multipartdemux",
                       "!", "jpegdec", "!", "video/x-raw,width=320,height=180", "!", "fakesink",
                       "num-buffers=" + std::to_string(kFrames), "sync=false"},
                      std::chrono::seconds(60), c.env("gstreamer"));
    return {r.status == 0 ? kFrames : 0, r.output + r.errors};
}

Seen read_with_opencv(Clients& c, const std::string& query) {
    RunResult r = run({kPython, CLIENTS_SCRIPT, "opencv", c.url(query), std::to_string(kFrames)},
                      std::chrono::seconds(60), c.env("opencv"));
    bool whole = r.output.find("shape=(180, 320, 3)") != std::string::npos;
    return {r.status == 0 && whole ? kFrames : 0, r.output + r.errors};
}

// VLC decodes into its scene filter, which writes every picture as a PNG
// file. VLC refuses to run as root: then it runs as nobody.
Seen read_with_vlc(Clients& c, const std::string& query) {
    // A directory of its own for each stream.
    const auto env = c.env("vlc-" + std::to_string(c.runs_++));
    const std::string dir = env.at("HOME");
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) return {0, "no user nobody"};
        ::chmod(c.device_.workDir().c_str(), 0711);
        ::chmod((c.device_.workDir() + "/tmp").c_str(), 0711);
        if (::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            return {0, "cannot give " + dir + " to nobody"};
        argv = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    }
    argv.insert(argv.end(),
                {"cvlc", "--no-dbus", "--ignore-config", "--intf", "dummy", "--aout", "dummy", "--vout", "dummy",
                 "--video-filter=scene", "--scene-path=" + dir, "--scene-format=png", "--scene-ratio=1",
                 "--scene-prefix=picture-", "--play-and-exit", c.url(query)});
    Process vlc;
    if (!vlc.start(argv, env, dir + "/vlc.log")) return {0, "cannot start cvlc"};
    auto pictures = [&] {
        int count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            // VLC's decoder rounds the height up to whole 16-line blocks.
            if (entry.path().extension() != ".png") continue;
            auto [width, height] = png_size(entry.path().string());
            if (width == kWidth && (height == kHeight || height == 192)) ++count;
        }
        return count;
    };
    // A stream has no end: VLC plays until it has written enough pictures
    // (or its input ended), then it is stopped.
    eventually([&] { return pictures() >= kFrames || !vlc.running(); }, std::chrono::seconds(30));
    vlc.stop(SIGTERM, std::chrono::seconds(10));
    Seen seen{pictures(), read_file(dir + "/vlc.log")};
    return seen;
}

Seen read_with_firefox(Clients& c, const std::string& query) {
    auto env = c.env("firefox-" + std::to_string(c.runs_++));  // a fresh profile and screenshot
    const std::string shot = env.at("HOME") + "/shot.png";
    env["MOZ_HEADLESS"] = "1";
    // A profile directory that does not exist makes Firefox wait for one.
    fs::create_directories(env.at("HOME") + "/profile");
    RunResult r = run({"firefox-esr", "--headless", "--no-remote", "--profile", env.at("HOME") + "/profile",
                       "--window-size=400,300", "--screenshot", shot, c.page(query)},
                      std::chrono::seconds(90), env);
    return c.screenshot_shows_picture(shot, r);
}

Seen read_with_chromium(Clients& c, const std::string& query) {
    auto env = c.env("chromium-" + std::to_string(c.runs_++));  // a fresh profile and screenshot
    const std::string shot = env.at("HOME") + "/shot.png";
    RunResult r = run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                       "--user-data-dir=" + env.at("HOME") + "/profile", "--window-size=400,300",
                       "--virtual-time-budget=3000", "--screenshot=" + shot, c.page(query)},
                      std::chrono::seconds(90), env);
    return c.screenshot_shows_picture(shot, r);
}

bool have_python_module(const std::string& module) {
    return run({kPython, "-c", "import " + module}, std::chrono::seconds(30)).status == 0;
}

bool skip_unless_installed(const ClientCase& c, std::string* missing) {
    for (const std::string& program : c.programs) {
        if (program.rfind("python3-", 0) == 0) {
            if (!have_python_module(program.substr(8))) *missing = program;
        } else if (!have_program(program)) {
            *missing = program;
        }
        if (!missing->empty()) return true;
    }
    return false;
}

// One channel and the rotation, by every client.
class EveryClient : public Clients, public ::testing::WithParamInterface<ClientCase> {
protected:
    void SetUp() override {
        std::string missing;
        if (skip_unless_installed(GetParam(), &missing)) GTEST_SKIP() << missing << " is not installed";
        Clients::SetUp();
    }
};

TEST_P(EveryClient, DecodesPicturesOfOneChannelAndOfTheRotation) {
    for (const std::string query : {"ch=1", "ch=0"}) {
        Seen seen = GetParam().read(*this, query);
        EXPECT_GE(seen.pictures, GetParam().minimum) << query << ":\n" << seen.said;
    }
}

const ClientCase kClients[] = {
    {"firefox", {"firefox-esr", "python3-cv2"}, read_with_firefox, 1},
    {"chromium", {"/usr/bin/chromium", "python3-cv2"}, read_with_chromium, 1},
    {"vlc", {"cvlc", "setpriv"}, read_with_vlc, kFrames},
    {"gstreamer", {"gst-launch-1.0"}, read_with_gstreamer, kFrames},
    {"ffmpeg", {"ffmpeg"}, read_with_ffmpeg, kFrames},
    {"opencv", {"python3-cv2"}, read_with_opencv, kFrames},
};

INSTANTIATE_TEST_SUITE_P(Clients, EveryClient, ::testing::ValuesIn(kClients),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Motion-only mode with one still camera of four: the clients that stop at
// a text part (or, for Chromium, show nothing) decode pictures when they ask
// for the still pictures as JPEG.
class NoMotionJpeg : public EveryClient {};

TEST_P(NoMotionJpeg, DecodesTheRotationWithAStillCameraInMotionOnlyMode) {
    stillScene(2);
    for (const std::string query : {"ch=0&nomotion=jpeg", "ch=2&nomotion=jpeg"}) {
        Seen seen = GetParam().read(*this, query);
        EXPECT_GE(seen.pictures, GetParam().minimum) << query << ":\n" << seen.said;
    }
}

const ClientCase kNeedNoMotionJpeg[] = {
    {"chromium", {"/usr/bin/chromium", "python3-cv2"}, read_with_chromium, 1},
    {"vlc", {"cvlc", "setpriv"}, read_with_vlc, kFrames},
    {"ffmpeg", {"ffmpeg"}, read_with_ffmpeg, kFrames},
    {"opencv", {"python3-cv2"}, read_with_opencv, kFrames},
};

INSTANTIATE_TEST_SUITE_P(Clients, NoMotionJpeg, ::testing::ValuesIn(kNeedNoMotionJpeg),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// aiohttp's MultipartReader reads every part of a stream the device ends (a
// codec change), the last picture whole, and ends at the closing delimiter.
TEST_F(Clients, AiohttpKeepsTheLastPictureOfAStreamTheDeviceEnds) {
    if (!have_python_module("aiohttp") || !have_python_module("cv2"))
        GTEST_SKIP() << "python3-aiohttp and python3-opencv are needed";
    for (const std::string query : {"ch=1", "ch=0"}) {
        if (query == "ch=0") {
            // Camera 1 back on MJPEG, and publishing, for the rotation. The
            // stream ended as soon as the codec key changed, which may be
            // before the simulator looked: a setting back to MJPEG before it
            // did would change nothing it sees.
            ASSERT_TRUE(eventually([&] {
                return device_.simulatorLog().find("applied codec cam1=h264 (stopped)") != std::string::npos;
            }));
            const size_t applied = device_.simulatorLog().size();
            ASSERT_EQ(device_.devctl({"set", "encode.cam1.stream3.codec", "mjpeg"}).status, 0);
            ASSERT_TRUE(eventually([&] {
                return device_.simulatorLog().find("applied codec cam1=mjpeg (publishing)", applied) !=
                       std::string::npos;
            }));
        }
        // After kFrames pictures the reader switches camera 1 to H.264.
        RunResult r = run({kPython, CLIENTS_SCRIPT, "aiohttp", url(query), std::to_string(kFrames),
                           built("tools/devctl"), "set", "encode.cam1.stream3.codec", "h264"},
                          std::chrono::seconds(60), {{"QUADCAM_DEVICE_DIR", device_.deviceDir()}});
        EXPECT_EQ(r.status, 0) << query << ":\n" << r.output << r.errors;
        EXPECT_NE(r.output.find("undecoded=0 last_decodes=True"), std::string::npos)
            << query << ": " << r.output;
    }
}

}  // namespace
}  // namespace quadcam::webtest
