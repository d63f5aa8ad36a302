// stream.cgi behind each web server web/serve runs (busybox httpd, lighttpd,
// Apache with mod_cgi and with mod_cgid, nginx with fcgiwrap, mini_httpd),
// fed by devctl simulate, read by clients we did not write: curl, ffmpeg,
// libjpeg-turbo and headless Chromium with the viewer page.
#include "harness.h"
#include "jpeg_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>


#include "frame_source.h"

namespace quadcam::webtest {
namespace {

constexpr char kBusyboxHead[] =
    "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n\r\n";

struct Part {
    std::string head;  // header lines without the final empty line
    std::string body;
};

struct Response {
    std::string head;  // status line and header lines, up to the empty line
    std::vector<Part> parts;
};

// Splits what curl -i printed. The last part is dropped: the client's time
// limit may have cut it.
Response split_response(const std::string& bytes) {
    Response response;
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return response;
    response.head = bytes.substr(0, end + 2);
    // The first delimiter's CRLF ended the head; every part starts with one.
    const std::string body = "\r\n" + bytes.substr(end + 4);
    const std::string delimiter = "\r\n--fbdr\r\n";
    size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        size_t next = body.find(delimiter, at + delimiter.size());
        if (next == std::string::npos) break;
        std::string part = body.substr(at + delimiter.size(), next - at - delimiter.size());
        size_t headEnd = part.find("\r\n\r\n");
        if (headEnd == std::string::npos) break;
        response.parts.push_back({part.substr(0, headEnd), part.substr(headEnd + 4)});
        at = next;
    }
    return response;
}

std::string head_line_with(const std::string& head, const std::string& prefix) {
    size_t at = head.find("\r\n" + prefix);
    if (at == std::string::npos) return "";
    size_t end = head.find("\r\n", at + 2);
    return head.substr(at + 2, end - at - 2);
}

// Expects every part to be a picture that libjpeg decodes cleanly at the
// simulator's size.
void expect_clean_pictures(const std::vector<Part>& parts, int width, int height) {
    for (size_t i = 0; i < parts.size(); ++i) {
        Decoded d = decode_jpeg(parts[i].body);
        EXPECT_TRUE(d.ok) << "part " << i << ": " << d.error;
        EXPECT_EQ(d.warnings, 0) << "part " << i;
        EXPECT_EQ(d.width, width) << "part " << i;
        EXPECT_EQ(d.height, height) << "part " << i;
    }
}

std::string stream_url(Device& device, const std::string& query, const std::string& script = "stream.cgi") {
    return device.url("/cgi-bin/" + script + "?" + query);
}

// Fetches a stream for a bounded time; curl ends with 28 at its time limit.
Response fetch(Device& device, const std::string& query, int seconds = 3,
               const std::string& script = "stream.cgi") {
    RunResult r = run(
        {"curl", "-s", "-i", "-N", "--max-time", std::to_string(seconds), stream_url(device, query, script)},
        std::chrono::seconds(seconds + 30));
    EXPECT_EQ(r.status, 28) << r.errors;
    return split_response(r.output);
}

// What a server needs, and what it does with the program's head.
struct ServerCase {
    const char* name;                   // web/serve --server
    std::vector<std::string> programs;  // must be installed
    const char* script;                 // the name under /cgi-bin/ that streams
    bool passesHead;                    // the client gets the program's head byte for byte
    bool capsBodies;                    // web/'s configuration refuses bodies over 4 MiB
};

const ServerCase kServers[] = {
    // busybox httpd and mini_httpd have no setting for a body cap.
    {"busybox", {"busybox"}, "stream.cgi", true, false},
    {"lighttpd", {"lighttpd"}, "stream.cgi", false, true},
    // Apache and mini_httpd parse the head of every CGI but an nph- one.
    {"apache-prefork", {"apache2", "setpriv"}, "nph-stream.cgi", true, true},
    {"apache-event", {"apache2", "setpriv"}, "nph-stream.cgi", true, true},
    {"nginx", {"nginx", "fcgiwrap", "unshare", "setpriv"}, "stream.cgi", false, true},
    {"mini-httpd", {"mini_httpd"}, "nph-stream.cgi", true, false},
};

const ServerCase& server_case(const std::string& name) {
    for (const ServerCase& c : kServers) {
        if (name == c.name) return c;
    }
    return kServers[0];
}

constexpr int kWidth = 320;
constexpr int kHeight = 180;

// Served by one web server (the parameter), with a device of its own.
class Served : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        for (const std::string& program : server_.programs) {
            if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
        std::string error;
        ASSERT_TRUE(device_.runAs(cgi_user(GetParam()), &error)) << error;
        // Motion everywhere unless a test turns it off for a camera.
        ASSERT_TRUE(device_.startSimulator({"--size", "320x180", "--fps", "10", "--motion", "on"}, &error))
            << error;
        ASSERT_TRUE(device_.startServer(GetParam(), &error)) << error;
    }

    std::string streamUrl(const std::string& query) { return stream_url(device_, query, server_.script); }
    Response fetchStream(const std::string& query, int seconds = 3) {
        return fetch(device_, query, seconds, server_.script);
    }

    // Runs the viewer check in Chromium; extra are its options.
    void checkViewer(const std::string& name, const std::vector<std::string>& extra) {
        if (!have_program("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
        if (!have_program("node") || !have_program("npm")) GTEST_SKIP() << "node and npm are needed";
        const std::string nodeDir = WEB_TEST_NODE_DIR;
        // Both servers' tests may get here at once: one installs, the other waits.
        RunResult install = run(
            {"flock", nodeDir + "/.install-lock", "sh", "-c",
             "cd \"$1\" && { test -d node_modules/playwright-core || npm ci --no-audit --no-fund; }", "sh",
             nodeDir},
            std::chrono::minutes(5), {{"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"}});
        ASSERT_EQ(install.status, 0) << "npm ci failed:\n" << install.output << install.errors;
        const std::string shot = std::string(QUADCAM_BINARY_DIR) + "/viewer-" + GetParam() + "-" + name + ".png";
        std::vector<std::string> argv = {"node", nodeDir + "/viewer_check.mjs", device_.url("/"), shot};
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunResult r = run(argv, std::chrono::minutes(3), {{"QUADCAM_DEVICE_DIR", device_.deviceDir()}});
        EXPECT_EQ(r.status, 0) << r.output << r.errors << "\nserver log:\n" << device_.serverLog();
    }

    const ServerCase& server_ = server_case(GetParam());
    Device device_;
};

TEST_P(Served, CurlSeesTheHeadAndChannelTaggedPartsOfTheRotation) {
    Response response = fetchStream("ch=0");
    if (server_.passesHead) {
        // busybox, and Apache and mini_httpd for an nph- CGI, pass the CGI's head on untouched.
        EXPECT_EQ(response.head + "\r\n", kBusyboxHead);
    } else if (GetParam() == "nginx") {
        // nginx takes the "Status:" line the configuration asks for and writes its own head.
        EXPECT_EQ(response.head.substr(0, response.head.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_EQ(head_line_with(response.head, "Content-Type:"),
                  "Content-Type: multipart/x-mixed-replace;boundary=fbdr");
        EXPECT_EQ(head_line_with(response.head, "Transfer-Encoding:"), "Transfer-Encoding: chunked");
        EXPECT_EQ(head_line_with(response.head, "Server: ").rfind("Server: nginx/", 0), 0u);
        EXPECT_EQ(response.head.find("Status:"), std::string::npos);
    } else {
        // lighttpd parses the CGI's head and writes its own.
        EXPECT_EQ(response.head.substr(0, response.head.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_EQ(head_line_with(response.head, "Content-Type:"),
                  "Content-Type: multipart/x-mixed-replace;boundary=fbdr");
        EXPECT_EQ(head_line_with(response.head, "Transfer-Encoding:"), "Transfer-Encoding: chunked");
        EXPECT_NE(head_line_with(response.head, "Date: "), "");
        EXPECT_EQ(head_line_with(response.head, "Server: ").rfind("Server: lighttpd/", 0), 0u);
    }
    ASSERT_GE(response.parts.size(), 8u);
    for (size_t i = 0; i < response.parts.size(); ++i) {
        EXPECT_EQ(response.parts[i].head,
                  "Content-Type: image/jpeg\r\nETag: Channel=" + std::to_string(i % 4 + 1))
            << "part " << i;
        // Without sei=on the encoder's segment is cut: the JFIF segment follows SOI.
        EXPECT_EQ(response.parts[i].body.substr(0, 4), "\xFF\xD8\xFF\xE0") << "part " << i;
    }
    expect_clean_pictures(response.parts, kWidth, kHeight);
}

TEST_P(Served, SeiOnPassesTheEncoderSegmentAndThePictureStillDecodes) {
    Response response = fetchStream("ch=3&sei=on");
    ASSERT_GE(response.parts.size(), 3u);
    for (size_t i = 0; i < response.parts.size(); ++i) {
        const std::string& body = response.parts[i].body;
        EXPECT_EQ(response.parts[i].head, "Content-Type: image/jpeg") << "part " << i;
        ASSERT_GE(body.size(), 6u);
        EXPECT_EQ(body.substr(0, 4), "\xFF\xD8\xFF\xE2") << "part " << i;
        const int length = static_cast<unsigned char>(body[4]) << 8 | static_cast<unsigned char>(body[5]);
        EXPECT_TRUE(length == 9 || length == 16) << "part " << i << ": segment length " << length;
    }
    expect_clean_pictures(response.parts, kWidth, kHeight);
}

TEST_P(Served, MotionlessPicturesBecomeNoMotionPartsOnTheirChannel) {
    ASSERT_EQ(device_.devctl({"set", "sim.cam3.motion", "off"}).status, 0);
    ASSERT_EQ(device_.devctl({"set", "event.motion.mdmode", "on"}).status, 0);
    ASSERT_TRUE(
        eventually([&] { return device_.simulatorLog().find("applied motion cam3=off") != std::string::npos; }));
    // Pictures published before the setting took hold may still be in the
    // ring: from the first "no motion" part on, channel 3 has no picture.
    Response response = fetchStream("ch=0", 4);
    ASSERT_GE(response.parts.size(), 12u);
    size_t first = response.parts.size();
    for (size_t i = 0; i < response.parts.size(); ++i) {
        const Part& part = response.parts[i];
        const std::string tag = "ETag: Channel=" + std::to_string(i % 4 + 1);
        if (part.head == "Content-Type: text/plain\r\n" + tag) {
            EXPECT_EQ(i % 4, 2u) << "part " << i;
            EXPECT_EQ(part.body, "no motion") << "part " << i;
            first = std::min(first, i);
        } else {
            EXPECT_EQ(part.head, "Content-Type: image/jpeg\r\n" + tag) << "part " << i;
            EXPECT_FALSE(i > first && i % 4 == 2) << "part " << i << " is a picture after a no-motion part";
        }
    }
    EXPECT_LT(first, response.parts.size()) << "no \"no motion\" part";
}

TEST_P(Served, FfmpegReadsTheMultipartStreamAndDecodesEveryPicture) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    for (const std::string query : {"ch=2", "ch=2&sei=on", "ch=0"}) {
        RunResult r = run({"ffmpeg", "-nostdin", "-v", "warning", "-f", "mpjpeg", "-i", streamUrl(query),
                           "-frames:v", "12", "-f", "framecrc", "-"},
                          std::chrono::seconds(90));
        EXPECT_EQ(r.status, 0) << query << ": " << r.errors;
        EXPECT_EQ(r.errors, "") << query;
        int frames = 0;
        size_t at = 0;
        while (at < r.output.size()) {
            size_t end = r.output.find('\n', at);
            if (end == std::string::npos) end = r.output.size();
            if (r.output[at] != '#' && end > at) ++frames;
            at = end + 1;
        }
        EXPECT_EQ(frames, 12) << query;
    }
}

TEST_P(Served, FrameRateAskedByAStreamReachesTheSimulatorForTheMappedCamera) {
    // The same order with a space after a comma, which the endpoint reads
    // past: the simulator must show camera 3 on channel 2 then too.
    for (auto [order, fps] : {std::pair{"1, 3,2,4", "6"}, {"1,3,2,4", "7"}}) {
        SCOPED_TRACE(order);
        ASSERT_EQ(device_.devctl({"set", "slave.chn_order", order}).status, 0);
        const std::string applied = std::string("applied chn_order=") + order +
                                    " (channels 1-4 show cameras 1,3,2,4)";
        ASSERT_TRUE(eventually([&] { return device_.simulatorLog().find(applied) != std::string::npos; }))
            << device_.simulatorLog();
        Response response = fetchStream(std::string("ch=2&fps=") + fps, 2);
        EXPECT_GE(response.parts.size(), 2u);
        const std::string rate = std::string("applied frame_rate cam3=") + fps + "\n";
        EXPECT_TRUE(eventually([&] { return device_.simulatorLog().find(rate) != std::string::npos; }))
            << device_.simulatorLog();
        EXPECT_EQ(device_.devctl({"get", "encode.cam3.stream3.frame_rate"}).output, std::string(fps) + "\n");
        EXPECT_EQ(device_.devctl({"get", "encode.cam2.stream3.frame_rate"}).output, "10\n");
    }
}

TEST_P(Served, QualityAskedByTheRotationReachesEveryCamera) {
    Response response = fetchStream("ch=0&quality=3", 2);
    EXPECT_FALSE(response.parts.empty());
    for (int camera = 1; camera <= 4; ++camera) {
        const std::string line = "applied quality cam" + std::to_string(camera) + "=low (jpeg quality 40)\n";
        EXPECT_TRUE(eventually([&] { return device_.simulatorLog().find(line) != std::string::npos; })) << line;
    }
}

TEST_P(Served, TwentyConcurrentClientsGetPicturesAndLeaveNoCgiBehind) {
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<Process>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Process>());
        const std::string out = device_.workDir() + "/client-" + std::to_string(i);
        ASSERT_TRUE(clients.back()->start(
            {"curl", "-s", "-i", "-N", "--max-time", "5", "-o", out, streamUrl("ch=" + std::to_string(i % 5))},
            {}, out + ".log"));
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(clients[i]->wait(std::chrono::seconds(60)), 28) << "client " << i;
        Response response = split_response(read_file(device_.workDir() + "/client-" + std::to_string(i)));
        EXPECT_GE(response.parts.size(), 2u) << "client " << i;
        expect_clean_pictures(response.parts, kWidth, kHeight);
    }
    EXPECT_TRUE(eventually([&] { return cgi_processes(device_.deviceDir()).empty(); }, std::chrono::seconds(30)))
        << cgi_processes(device_.deviceDir()).size() << " stream.cgi processes stayed";
}

TEST_P(Served, ProgramsFixed500ReachesTheClientAsA500) {
    std::string error;
    // The same program, without memory for its output buffer.
    const std::string script = std::string(server_.passesHead ? "nph-" : "") + "no-buffer.cgi";
    ASSERT_TRUE(device_.addPreloadedCgi(script, NO_OUTPUT_BUFFER_LIBRARY, &error)) << error;
    RunResult r = run({"curl", "-s", "-i", "--max-time", "20", device_.url("/cgi-bin/" + script + "?ch=1")},
                      std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.errors << "\nserver log:\n" << device_.serverLog();
    const std::string body =
        "<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD>\r\n<BODY><H1>500 Internal Server "
        "Error</H1>\r\n"
        "Internal Server Error\r\n</BODY></HTML>\r\n";
    if (server_.passesHead) {
        EXPECT_EQ(r.output,
                  "HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html; "
                  "charset=ISO-8859-1\r\n\r\n" +
                      body);
    } else {
        EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(head_line_with(r.output, "Content-Type:"), "Content-Type: text/html; charset=ISO-8859-1");
        EXPECT_NE(r.output.find(body), std::string::npos) << r.output;
    }
}

TEST_P(Served, BodyOverTheCapIsRefusedBeforeAnyProgramRuns) {
    if (!server_.capsBodies) GTEST_SKIP() << GetParam() << " has no setting for a body cap";
    // A URL-encoded body one byte over 4 MiB, and one at the cap.
    const std::string over = device_.workDir() + "/over.body";
    const std::string at = device_.workDir() + "/at.body";
    for (const auto& [path, size] : {std::pair{over, (4u << 20) + 1}, std::pair{at, 4u << 20}}) {
        std::ofstream(path, std::ios::binary) << "a=" << std::string(size - 2, 'b');
    }
    auto post = [&](const std::string& path) {
        // No "Expect: 100-continue": the first status line is the answer.
        return run({"curl", "-s", "-i", "-N", "--max-time", "5", "-H", "Expect:", "-H",
                    "Content-Type: application/x-www-form-urlencoded", "--data-binary", "@" + path,
                    streamUrl("ch=1")},
                   std::chrono::seconds(60));
    };
    RunResult refused = post(over);
    EXPECT_EQ(refused.output.substr(refused.output.find(' ') + 1, 3), "413")
        << refused.output.substr(0, 200) << "\nserver log:\n"
        << device_.serverLog();
    RunResult taken = post(at);
    EXPECT_EQ(taken.output.substr(taken.output.find(' ') + 1, 3), "200") << taken.output.substr(0, 200);
    EXPECT_TRUE(
        eventually([&] { return cgi_processes(device_.deviceDir()).empty(); }, std::chrono::seconds(30)));
}

// web/serve keeps the server's own files (its configuration, pid file,
// sockets, upload and temporary files) in state/ under the document root:
// none of them may be served.
TEST_P(Served, TheServersStateFilesAreNotServed) {
    const std::string state = device_.workDir() + "/root/state";
    std::vector<std::string> names;
    std::error_code noState;  // a server that keeps no state has none
    for (const auto& entry : std::filesystem::directory_iterator(state, noState)) {
        names.push_back(entry.path().filename().string());
    }
    names.push_back("");
    for (const std::string& name : names) {
        RunResult r = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                           device_.url("/state/" + name)},
                          std::chrono::seconds(30));
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_TRUE(r.output == "403" || r.output == "404") << "/state/" << name << " answered " << r.output;
    }
}

// A stream stops at once when the server is stopped or its client leaves;
// then nothing the server started for this device is left.
TEST_P(Served, StoppingTheServerWithOneKillLeavesNothingOnceTheClientIsGone) {
    Process client;
    const std::string out = device_.workDir() + "/client";
    ASSERT_TRUE(
        client.start({"curl", "-s", "-N", "--max-time", "4", "-o", out, streamUrl("ch=1")}, {}, out + ".log"));
    ASSERT_TRUE(eventually([&] { return read_file(out).size() > 20000; }, std::chrono::seconds(20)));
    EXPECT_FALSE(cgi_processes(device_.deviceDir()).empty());
    EXPECT_NE(device_.server().stop(SIGTERM, std::chrono::seconds(20)), -1) << "the server did not stop";
    EXPECT_NE(client.wait(std::chrono::seconds(30)), -1);
    const pid_t simulator = device_.simulator().pid();
    auto others = [&] {
        std::vector<pid_t> left = device_processes(device_.deviceDir());
        left.erase(std::remove(left.begin(), left.end(), simulator), left.end());
        return left;
    };
    EXPECT_TRUE(eventually([&] { return others().empty(); }, std::chrono::seconds(15)))
        << others().size() << " processes stayed";
}

// The viewer page asks for cgi-bin/stream.cgi and cgi-bin/snapshot.cgi: the
// servers that serve those names.
class Viewer : public Served {};

// One picture per request, whole, with its length and no caching; the
// private segment is cut unless sei=on, as in the stream.
TEST_P(Viewer, SnapshotIsOneWholePictureCutAsInTheStream) {
    for (const std::string query : {"ch=2", "ch=3&sei=on", ""}) {
        RunResult r = run(
            {"curl", "-s", "-i", "--max-time", "20", device_.url("/cgi-bin/snapshot.cgi?" + query)},
            std::chrono::seconds(40));
        ASSERT_EQ(r.status, 0) << query << ": " << r.errors;
        const size_t end = r.output.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << query;
        const std::string head = r.output.substr(0, end + 2);
        const std::string body = r.output.substr(end + 4);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK") << query;
        EXPECT_EQ(head_line_with(head, "Content-Type:"), "Content-Type: image/jpeg") << query;
        EXPECT_EQ(head_line_with(head, "Cache-Control:"), "Cache-Control: no-store") << query;
        EXPECT_EQ(head_line_with(head, "Content-Length:"), "Content-Length: " + std::to_string(body.size()))
            << query;
        EXPECT_EQ(head_line_with(head, "Transfer-Encoding:"), "") << query;
        EXPECT_EQ(head_line_with(head, "Status:"), "") << query;
        const bool sei = query.find("sei=on") != std::string::npos;
        EXPECT_EQ(body.substr(0, 4), sei ? "\xFF\xD8\xFF\xE2" : "\xFF\xD8\xFF\xE0") << query;
        expect_clean_pictures({{"", body}}, kWidth, kHeight);
    }
    RunResult bad = run({"curl", "-s", "-i", "--max-time", "20", device_.url("/cgi-bin/snapshot.cgi?ch=7")},
                        std::chrono::seconds(40));
    EXPECT_EQ(bad.output.substr(0, bad.output.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(bad.output.substr(bad.output.find("\r\n\r\n") + 4), "ch must be 1, 2, 3 or 4\n");
    EXPECT_TRUE(
        eventually([&] { return cgi_processes(device_.deviceDir(), "snapshot/snapshot.cgi").empty(); }, 10s));
}

TEST_P(Viewer, ChromiumShowsChangingPicturesInEveryTile) { checkViewer("all", {}); }

TEST_P(Viewer, ChromiumShowsAStillInEveryTileBeforeItsStream) { checkViewer("stills", {"--stills-first"}); }

TEST_P(Viewer, ChromiumShowsNoMotionOnItsRotationTile) {
    ASSERT_EQ(device_.devctl({"set", "sim.cam2.motion", "off"}).status, 0);
    ASSERT_EQ(device_.devctl({"set", "event.motion.mdmode", "on"}).status, 0);
    checkViewer("nomotion", {"--no-motion-tile", "2"});
}

TEST_P(Viewer, ChromiumApplyReopensTheStreamsWithSeiAndAFrameRateTheSimulatorApplies) {
    checkViewer("apply", {"--apply-fps", "4"});
    for (int camera = 1; camera <= 4; ++camera) {
        const std::string line = "applied frame_rate cam" + std::to_string(camera) + "=4\n";
        EXPECT_NE(device_.simulatorLog().find(line), std::string::npos) << line;
    }
}

TEST_P(Viewer, ChromiumShowsAnEndedStreamAndReconnects) {
    checkViewer("reconnect", {"--codec-switch", built("tools/devctl")});
}

std::string test_name(const ::testing::TestParamInfo<std::string>& param) {
    std::string name = param.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Servers, Served,
                         ::testing::Values("busybox", "lighttpd", "apache-prefork", "apache-event", "nginx",
                                           "mini-httpd"),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Servers, Viewer, ::testing::Values("busybox", "lighttpd"), test_name);

// A web server in front of a device that publishes nothing.
class SilentDevice : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string program = GetParam() == "busybox" ? "busybox" : "lighttpd";
        if (!have_program(program) || !have_program("curl")) GTEST_SKIP() << program << " and curl are needed";
        std::string error;
        ASSERT_TRUE(device_.startServer(GetParam(), &error)) << error;
    }
    Device device_;
};

TEST_P(SilentDevice, SnapshotAnswers503WithAShortText) {
    RunResult r = run({"curl", "-s", "-i", "--max-time", "20", device_.url("/cgi-bin/snapshot.cgi?ch=1")},
                      std::chrono::seconds(40));
    ASSERT_EQ(r.status, 0) << r.errors;
    const std::string head = r.output.substr(0, r.output.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(head_line_with(head, "Content-Type:"), "Content-Type: text/plain; charset=us-ascii");
    EXPECT_EQ(head_line_with(head, "Cache-Control:"), "Cache-Control: no-store");
    EXPECT_EQ(r.output.substr(head.size() + 2), "no picture from channel 1 within 2 s\n");
    EXPECT_TRUE(
        eventually([&] { return cgi_processes(device_.deviceDir(), "snapshot/snapshot.cgi").empty(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Servers, SilentDevice, ::testing::Values("busybox", "lighttpd"),
                         [](const auto& param) { return param.param; });

// The simulator on its own, and with footage, read through busybox.
class Simulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("busybox") || !have_program("curl")) GTEST_SKIP() << "busybox and curl are needed";
    }
    Device device_;
};

TEST_F(Simulator, StopsCleanlyOnSigterm) {
    std::string error;
    ASSERT_TRUE(device_.startSimulator({"--quiet"}, &error)) << error;
    EXPECT_EQ(device_.simulator().stop(SIGTERM), 0);
    EXPECT_NE(device_.devctl({"log"}).output.find("simulate: stopped after"), std::string::npos);
}

// Newest sequence number on an encoder stream of the device in
// QUADCAM_DEVICE_DIR, or -1 when it has none.
int32_t newest_sequence(int streamId) {
    unsigned char descriptor[kFrameDescriptorBytes] = {};
    if (FrameSourceRead(streamId, kFrameReadNewest, -1, descriptor) != 0) return -1;
    int32_t status = 0, sequence = 0;
    std::memcpy(&status, descriptor + kFrameDescStatusOffset, sizeof status);
    std::memcpy(&sequence, descriptor + kFrameDescSequenceOffset, sizeof sequence);
    return status == 0 ? sequence : -1;
}

TEST_F(Simulator, CameraWhoseCodecIsNotMjpegStopsPublishing) {
    std::string error;
    ASSERT_TRUE(device_.startSimulator({"--fps", "20"}, &error)) << error;
    ASSERT_EQ(device_.devctl({"set", "encode.cam4.stream3.codec", "h264"}).status, 0);
    ASSERT_TRUE(eventually(
        [&] { return device_.simulatorLog().find("applied codec cam4=h264 (stopped)") != std::string::npos; }));
    ::setenv("QUADCAM_DEVICE_DIR", device_.deviceDir().c_str(), 1);
    ASSERT_EQ(FrameSourceInit(), 0);
    // The log line comes before the simulator's next picture: channel 4's
    // newest picture now stays what it is while channel 1 goes on.
    const int32_t stopped = newest_sequence(11);
    const int32_t running = newest_sequence(2);
    EXPECT_TRUE(eventually([&] { return newest_sequence(2) >= running + 10; }));
    EXPECT_EQ(newest_sequence(11), stopped);
    ASSERT_EQ(device_.devctl({"set", "encode.cam4.stream3.codec", "mjpeg"}).status, 0);
    EXPECT_TRUE(eventually([&] { return newest_sequence(11) > stopped; }));
    FrameSourceExit();
    ::unsetenv("QUADCAM_DEVICE_DIR");
}

TEST_F(Simulator, PublishesAFolderOfJpegFiles) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string folder = device_.workDir() + "/footage";
    std::filesystem::create_directories(folder);
    RunResult made = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x96:rate=5",
                          "-frames:v", "8", folder + "/%03d.jpg"},
                         std::chrono::seconds(60));
    ASSERT_EQ(made.status, 0) << made.errors;
    std::string error;
    ASSERT_TRUE(device_.startSimulator({"--folder", folder, "--fps", "20"}, &error)) << error;
    ASSERT_TRUE(device_.startServer("busybox", &error)) << error;
    Response plain = fetch(device_, "ch=1", 2);
    Response whole = fetch(device_, "ch=1&sei=on", 2);
    ASSERT_GE(plain.parts.size(), 4u);
    ASSERT_GE(whole.parts.size(), 4u);
    expect_clean_pictures(plain.parts, 160, 96);
    expect_clean_pictures(whole.parts, 160, 96);
    // The cut picture is the file itself.
    const std::string first = read_file(folder + "/001.jpg");
    bool seen = false;
    for (const Part& part : plain.parts) seen = seen || part.body == first;
    EXPECT_TRUE(seen);
}

TEST_F(Simulator, PublishesAnMjpegStreamFromStandardInput) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string input = device_.workDir() + "/input.mjpeg";
    RunResult made = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "testsrc=size=176x144:rate=5", "-frames:v", "6", "-f", "mjpeg", input},
                         std::chrono::seconds(60));
    ASSERT_EQ(made.status, 0) << made.errors;
    std::string error;
    Process& simulator = device_.simulator();
    // Standard input is the stream; the harness's startSimulator has none, so start it here.
    ASSERT_TRUE(simulator.start({built("tools/devctl"), "simulate", "--stdin-mjpeg"},
                                {{"QUADCAM_DEVICE_DIR", device_.deviceDir()}},
                                device_.workDir() + "/simulator.log", input));
    ASSERT_TRUE(eventually([&] {
        return device_.simulatorLog().find("simulate: device ") != std::string::npos;
    })) << device_.simulatorLog();
    ASSERT_TRUE(device_.startServer("busybox", &error)) << error;
    Response response = fetch(device_, "ch=4", 2);
    ASSERT_GE(response.parts.size(), 2u);
    expect_clean_pictures(response.parts, 176, 144);
}

}  // namespace
}  // namespace quadcam::webtest
