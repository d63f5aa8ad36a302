// Load and abuse of stream.cgi behind a real web server with devctl
// simulate as the device: many viewers at once, clients that leave at any
// moment, a codec change under load, and malformed requests. Each test is
// bounded in clients and time, and ends by checking that nothing is left:
// no stream.cgi of the device, no temporary file, no descriptor of the
// server's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client.h"
#include "jpeg_check.h"
#include "served_device.h"

namespace quadcam::abuse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webtest::decode_jpeg;
using webtest::Decoded;
using webtest::eventually;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFramesPerSecond = 10;

std::string stream_request(const std::string& query) {
    return "GET /cgi-bin/stream.cgi?" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// Checks every part as a viewer of channel (0: the rotation) sees it: the
// head of its mode with the channel tags in order, one whole JPEG stream
// (SOI to EOI) that libjpeg decodes without a warning at the simulator's
// size, and with sei=on the encoder segment of the right camera with frame
// numbers that only grow, so no part holds another camera's or an older
// picture.
class PartChecker {
public:
    PartChecker(int channel, bool sei) : channel_(channel), sei_(sei) {}

    void operator()(std::string_view head, std::string_view body) {
        ++parts_;
        const int index = channel_ == 0 ? next_ : channel_ - 1;
        const std::string expected = channel_ == 0 ? "Content-Type: image/jpeg\r\nETag: Channel=" +
                                                         std::to_string(index + 1)
                                                   : std::string("Content-Type: image/jpeg");
        if (channel_ == 0) next_ = (next_ + 1) % 4;
        if (head != expected) return fault("part head \"" + std::string(head) + "\", not \"" + expected + "\"");
        if (body.size() < 4 || body.substr(0, 2) != "\xFF\xD8" || body.substr(body.size() - 2) != "\xFF\xD9") {
            return fault("part is not one JPEG stream from SOI to EOI");
        }
        if (sei_) {
            EncoderTag tag = encoder_tag(body);
            if (!tag.valid) return fault("no encoder segment with sei=on");
            if (tag.camera != index + 1) {
                return fault("camera " + std::to_string(tag.camera) + " on channel " +
                             std::to_string(index + 1));
            }
            if (seen_[index] && tag.frameNumber <= lastFrame_[index]) {
                return fault("frame " + std::to_string(tag.frameNumber) + " after " +
                             std::to_string(lastFrame_[index]) + " on channel " + std::to_string(index + 1));
            }
            seen_[index] = true;
            lastFrame_[index] = tag.frameNumber;
        } else if (body.substr(2, 2) != "\xFF\xE0") {
            return fault("the encoder segment was not cut");
        }
        Decoded decoded = decode_jpeg(body);
        if (!decoded.ok) return fault("undecodable picture: " + decoded.error);
        if (decoded.warnings != 0) return fault("picture decodes with warnings");
        if (decoded.width != kWidth || decoded.height != kHeight) return fault("picture of another size");
        ++clean_;
    }

    long parts() const { return parts_; }
    long clean() const { return clean_; }
    long faults() const { return faults_; }
    const std::vector<std::string>& messages() const { return messages_; }

private:
    void fault(std::string message) {
        ++faults_;
        if (messages_.size() < 5) messages_.push_back("part " + std::to_string(parts_) + ": " + message);
    }

    int channel_;
    bool sei_;
    int next_ = 0;
    bool seen_[4] = {};
    uint32_t lastFrame_[4] = {};
    long parts_ = 0;
    long clean_ = 0;
    long faults_ = 0;
    std::vector<std::string> messages_;
};

// One client that watches a stream.
struct Viewer {
    Viewer(int channelNumber, bool withSei)
        : channel(channelNumber),
          sei(withSei),
          checker(channelNumber, withSei),
          reader([this](std::string_view head, std::string_view body) { checker(head, body); }) {}

    std::string query() const { return "ch=" + std::to_string(channel) + (sei ? "&sei=on" : ""); }

    // Reads and checks the stream until it ends or deadline passes.
    void watch(int port, Clock::time_point deadline) {
        Connection connection;
        if (!connection.open(port) || !connection.send_all(stream_request(query()))) {
            failure = "cannot send the request";
            return;
        }
        std::string bytes;
        while (Clock::now() < deadline) {
            bytes.clear();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            Connection::Read r = connection.read_some(bytes, std::min<std::chrono::milliseconds>(left, 1s));
            if (r == Connection::Read::kData) {
                reader.feed(bytes);
                partsSeen.store(reader.parts());
            } else if (r == Connection::Read::kEnd) {
                ended = true;
                return;
            } else if (r == Connection::Read::kError) {
                failure = "read error";
                return;
            }
        }
    }

    int channel;
    bool sei;
    PartChecker checker;
    MultipartReader reader;
    std::atomic<long> partsSeen{0};
    bool ended = false;
    std::string failure;
};

constexpr char kStreamHead[] = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n";

// Everything a test may leave behind, taken when the server is idle and
// compared when it is idle again.
class Load : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"busybox", "curl"}) {
            if (!webtest::have_program(program)) GTEST_SKIP() << program << " is not installed";
        }
        std::string error;
        ASSERT_TRUE(device_.start("busybox", kFramesPerSecond, &error)) << error;
        descriptors_ = device_.settledDescriptors();
        if (!device_.privateTmp())
            std::printf("no private /tmp: temporary files are told ours by their marker\n");
    }

    void expect_nothing_left(const std::string& marker = "\x01no-marker\x01") {
        EXPECT_TRUE(eventually([&] { return device_.cgiProcesses().empty(); }, 60s))
            << device_.cgiProcesses().size() << " stream.cgi processes stayed";
        EXPECT_TRUE(eventually([&] { return device_.serverDescriptors() <= descriptors_; }, 30s))
            << "server descriptors " << device_.serverDescriptors() << ", " << descriptors_ << " before";
        EXPECT_EQ(device_.temporaryFiles(marker), std::vector<std::string>{});
    }

    ServedDevice device_;
    int descriptors_ = 0;
};

// Half the viewers watch the rotation, the others one channel each; half
// of each with sei=on.
std::vector<std::unique_ptr<Viewer>> make_viewers(int count) {
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < count; ++i)
        viewers.push_back(std::make_unique<Viewer>(i % 2 == 0 ? 0 : i / 2 % 4 + 1, i % 4 < 2));
    return viewers;
}

void report(const char* what, const std::vector<std::unique_ptr<Viewer>>& viewers) {
    long parts = 0;
    long clean = 0;
    for (const auto& v : viewers) {
        parts += v->checker.parts();
        clean += v->checker.clean();
    }
    std::printf("%s: %zu viewers, %ld parts checked, %ld clean pictures\n", what, viewers.size(), parts, clean);
}

TEST_F(Load, FiftyViewersForAMinuteGetWholePicturesInOrder) {
    constexpr int kViewers = 50;
    auto viewers = make_viewers(kViewers);
    const Clock::time_point deadline = Clock::now() + 60s;
    std::vector<std::thread> threads;
    for (auto& viewer : viewers)
        threads.emplace_back([&, v = viewer.get()] { v->watch(device_.port(), deadline); });
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < kViewers; ++i) {
        const Viewer& v = *viewers[i];
        SCOPED_TRACE("viewer " + std::to_string(i) + " (" + v.query() + ")");
        EXPECT_EQ(v.failure, "");
        EXPECT_FALSE(v.ended) << "the stream ended while the client watched";
        EXPECT_EQ(v.reader.head(), kStreamHead);
        // A viewer that was held gets pictures all through the minute.
        EXPECT_GE(v.checker.parts(), 20);
        EXPECT_EQ(v.checker.faults(), 0) << testing::PrintToString(v.checker.messages());
    }
    report("viewers for a minute", viewers);
    viewers.clear();
    expect_nothing_left();
}

// How a client leaves.
enum class Leave {
    kAtConnect,        // before sending anything
    kInRequestLine,    // half a request line
    kAfterRequest,     // the request sent, nothing read
    kAfterHead,        // once the response head arrived
    kAfterParts,       // after one to three parts
    kResetMidPicture,  // in the middle of a picture, with a reset
    kInUploadBody,     // in the middle of a multipart upload
    kCount,
};

constexpr char kMarker[] = "ABUSE-UPLOAD-MARKER";

std::string upload_request(size_t dataBytes) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    body += kMarker;
    body += std::string(dataBytes, 'u');
    body += "\r\n--XyZ--\r\n";
    return "POST /cgi-bin/stream.cgi?ch=1 HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads into reader until it holds parts parts (or the head, for 0), the
// stream ends, or ten seconds pass.
bool read_until(Connection& connection, MultipartReader& reader, long parts) {
    const Clock::time_point deadline = Clock::now() + 10s;
    std::string bytes;
    while (Clock::now() < deadline) {
        if (reader.has_head() && reader.parts() >= parts) return true;
        bytes.clear();
        if (connection.read_some(bytes, 500ms) == Connection::Read::kData) {
            reader.feed(bytes);
        } else if (!connection.is_open()) {
            return false;
        }
    }
    return false;
}

// One client that leaves as leave says; true when it got as far as it meant to.
bool leave_at(int port, Leave leave, std::mt19937& random) {
    Connection connection;
    if (!connection.open(port)) return false;
    const std::string query = "ch=" + std::to_string(random() % 5) + (random() % 2 ? "&sei=on" : "");
    const std::string request = stream_request(query);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    MultipartReader reader([](std::string_view, std::string_view) {});
    switch (leave) {
        case Leave::kAtConnect: return true;
        case Leave::kInRequestLine: return connection.send_all(request.substr(0, 1 + random() % 20));
        case Leave::kAfterRequest: return connection.send_all(request);
        case Leave::kAfterHead: return connection.send_all(request) && read_until(connection, reader, 0);
        case Leave::kAfterParts:
            return connection.send_all(request) && read_until(connection, reader, 1 + random() % 3);
        case Leave::kResetMidPicture: {
            bool got = connection.send_all(request) && read_until(connection, reader, 1);
            std::string some;
            connection.read_some(some, 200ms);
            connection.reset();
            return got;
        }
        case Leave::kInUploadBody: {
            const std::string upload = upload_request(200 * 1024);
            const size_t cut = upload.find(kMarker) + sizeof kMarker + random() % (150 * 1024);
            bool sent = connection.send_all(upload.substr(0, cut));
            if (random() % 2) connection.reset();
            return sent;
        }
        case Leave::kCount: break;
    }
    return false;
}

TEST_F(Load, FiveHundredClientsLeavingAtRandomMomentsLeaveNothingBehind) {
    constexpr int kThreads = 25;
    constexpr int kClientsPerThread = 20;
    std::atomic<int> asPlanned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(20261231u + static_cast<unsigned>(t));
            for (int c = 0; c < kClientsPerThread; ++c) {
                auto leave = static_cast<Leave>(random() % static_cast<unsigned>(Leave::kCount));
                if (leave_at(device_.port(), leave, random)) ++asPlanned;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("clients leaving at random: %d of %d got as far as planned\n", asPlanned.load(),
                kThreads * kClientsPerThread);
    EXPECT_GT(asPlanned.load(), kThreads * kClientsPerThread / 2);
    expect_nothing_left(kMarker);

    // And the server still serves.
    Viewer after(1, true);
    after.watch(device_.port(), Clock::now() + 3s);
    EXPECT_GE(after.checker.parts(), 1);
    EXPECT_EQ(after.checker.faults(), 0) << testing::PrintToString(after.checker.messages());
}

TEST_F(Load, CodecChangeEndsFiftyStreamsEachWithItsClosingDelimiter) {
    constexpr int kViewers = 50;
    auto viewers = make_viewers(kViewers);
    const Clock::time_point deadline = Clock::now() + 90s;
    std::vector<std::thread> threads;
    for (auto& viewer : viewers)
        threads.emplace_back([&, v = viewer.get()] { v->watch(device_.port(), deadline); });
    const bool allWatching = eventually(
        [&] {
            for (const auto& v : viewers) {
                if (v->partsSeen.load() < 1) return false;
            }
            return true;
        },
        60s);
    EXPECT_TRUE(allWatching) << "not every viewer got a picture";
    EXPECT_EQ(device_.devctl({"set", "encode.cam2.stream3.codec", "h264"}).status, 0);
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < kViewers; ++i) {
        const Viewer& v = *viewers[i];
        SCOPED_TRACE("viewer " + std::to_string(i) + " (" + v.query() + ")");
        EXPECT_EQ(v.failure, "");
        EXPECT_TRUE(v.ended) << "the stream did not end";
        EXPECT_EQ(v.checker.faults(), 0) << testing::PrintToString(v.checker.messages());
        // The closing delimiter follows the last part, so the reader took
        // that part whole (and the checker saw it) before the end.
        EXPECT_TRUE(v.reader.closed());
        EXPECT_EQ(v.reader.tail(), "\r\n");
    }
    report("viewers through a codec change", viewers);
    viewers.clear();
    expect_nothing_left();
}

// ---- malformed requests -----------------------------------------------------

// What the client must see. kStream: the stream's head and a clean part;
// kNothing: the connection closes without a byte; kStatus: the server's own
// answer of that status, with nothing of the CGI in it.
struct Outcome {
    enum Kind { kStream, kNothing, kStatus } kind;
    int status = 0;
};

constexpr Outcome kStreams{Outcome::kStream};
constexpr Outcome kNothing{Outcome::kNothing};
constexpr Outcome status(int code) { return {Outcome::kStatus, code}; }

struct MalformedCase {
    const char* label;
    std::string (*request)();
    bool endsInput;  // the client shuts its side after the request
    Outcome busybox;
    Outcome lighttpd;
};

const char kUrlencoded[] =
    "POST /cgi-bin/stream.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n";
const char kMultipart[] =
    "POST /cgi-bin/stream.cgi HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n";

std::string upload_body() {
    return std::string("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n") +
           kMarker + std::string(20000, 'm') + "\r\n--XyZ--\r\n";
}

const MalformedCase kMalformed[] = {
    {"UrlencodedBodyShorterThanDeclared",
     [] { return std::string(kUrlencoded) + "Content-Length: 10\r\n\r\na=1"; }, true, kNothing, kNothing},
    {"UrlencodedBodyLongerThanDeclared",
     [] { return std::string(kUrlencoded) + "Content-Length: 2\r\n\r\na=1&b=2"; }, false, kStreams, kStreams},
    {"UrlencodedWithoutLength", [] { return std::string(kUrlencoded) + "\r\na=1"; }, false, kStreams,
     status(411)},
    {"NegativeLength", [] { return std::string(kUrlencoded) + "Content-Length: -5\r\n\r\na=1"; }, true,
     status(400), status(400)},
    {"HugeLength", [] { return std::string(kUrlencoded) + "Content-Length: 99999999999\r\n\r\na=1"; }, true,
     status(400), status(413)},
    {"BinaryJunk", [] { return std::string("\x00\xff\x13garbage\x01\x02\r\n\r\n", 21); }, true, status(400),
     status(400)},
    {"EndlessHeaderLine",
     [] { return "GET /cgi-bin/stream.cgi HTTP/1.0\r\nX-Junk: " + std::string(1 << 20, 'a'); }, true, kStreams,
     status(431)},
    {"ThousandsOfHeaderLines",
     [] {
         std::string request = "GET /cgi-bin/stream.cgi HTTP/1.0\r\n";
         for (int i = 0; i < 5000; ++i) request += "X-Line: " + std::to_string(i) + "\r\n";
         return request + "\r\n";
     },
     false, status(413), status(431)},
    {"MultipartUploadCutShort",
     [] {
         std::string body = upload_body();
         return std::string(kMultipart) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, 5000);
     },
     true, kNothing, kNothing},
    {"MultipartDeclaredShorterThanBody",
     [] { return std::string(kMultipart) + "Content-Length: 5000\r\n\r\n" + upload_body(); }, true, kNothing,
     status(500)},
    {"MultipartBinaryJunk",
     [] { return std::string(kMultipart) + "Content-Length: 9\r\n\r\n" + std::string("\x00\x01junk!!!", 9); },
     false, kStreams, kStreams},
    {"MultipartEndlessPartHeaderLine",
     [] {
         std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a" + std::string(1 << 20, 'h');
         return std::string(kMultipart) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
     },
     false, kStreams, kStreams},
};

struct MalformedParam {
    std::string server;
    MalformedCase item;
};

void PrintTo(const MalformedParam& param, std::ostream* os) { *os << param.server << " " << param.item.label; }

class Malformed : public ::testing::TestWithParam<MalformedParam> {
protected:
    void SetUp() override {
        const std::string program = GetParam().server;
        if (!webtest::have_program(program)) GTEST_SKIP() << program << " is not installed";
        std::string error;
        ASSERT_TRUE(device_.start(program, kFramesPerSecond, &error)) << error;
        descriptors_ = device_.settledDescriptors();
    }
    ServedDevice device_;
    int descriptors_ = 0;
};

TEST_P(Malformed, EndsWithItsDocumentedAnswerAndLeavesNothing) {
    const MalformedCase& item = GetParam().item;
    const Outcome expected = GetParam().server == "busybox" ? item.busybox : item.lighttpd;
    Connection connection;
    ASSERT_TRUE(connection.open(device_.port()));
    // A server may answer and close before taking the whole request.
    connection.send_all(item.request());
    if (item.endsInput) connection.shut_write();

    std::string response;
    PartChecker checker(0, false);
    MultipartReader reader([&](std::string_view head, std::string_view body) { checker(head, body); });
    bool ended = false;
    const Clock::time_point deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !(expected.kind == Outcome::kStream && reader.parts() >= 1)) {
        std::string bytes;
        Connection::Read r = connection.read_some(bytes, 500ms);
        if (r == Connection::Read::kData) {
            response += bytes;
            if (expected.kind == Outcome::kStream) reader.feed(bytes);
        } else if (r != Connection::Read::kTimeout) {
            ended = true;
            break;
        }
    }
    connection.close();

    switch (expected.kind) {
        case Outcome::kStream:
            EXPECT_EQ(reader.head().substr(0, 17), "HTTP/1.0 200 OK\r\n");
            EXPECT_NE(reader.head().find("Content-Type: multipart/x-mixed-replace;boundary=fbdr\r\n"),
                      std::string::npos)
                << reader.head();
            EXPECT_GE(reader.parts(), 1);
            EXPECT_EQ(checker.faults(), 0) << testing::PrintToString(checker.messages());
            break;
        case Outcome::kNothing:
            EXPECT_TRUE(ended) << "the connection stayed open";
            EXPECT_EQ(response, "");
            break;
        case Outcome::kStatus:
            EXPECT_TRUE(ended) << "the connection stayed open";
            EXPECT_EQ(response.size() >= 12 ? response.substr(9, 3) : "", std::to_string(expected.status))
                << response.substr(0, 80);
            EXPECT_EQ(response.find("fbdr"), std::string::npos) << "CGI output in the server's answer";
            break;
    }
    EXPECT_TRUE(eventually([&] { return device_.cgiProcesses().empty(); }, 30s))
        << device_.cgiProcesses().size() << " stream.cgi processes stayed";
    EXPECT_TRUE(eventually([&] { return device_.serverDescriptors() <= descriptors_; }, 30s))
        << "server descriptors " << device_.serverDescriptors() << ", " << descriptors_ << " before";
    EXPECT_EQ(device_.temporaryFiles(kMarker), std::vector<std::string>{});
}

std::vector<MalformedParam> malformed_params() {
    std::vector<MalformedParam> params;
    for (const char* server : {"busybox", "lighttpd"}) {
        for (const MalformedCase& item : kMalformed) params.push_back({server, item});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Requests, Malformed, ::testing::ValuesIn(malformed_params()),
                         [](const auto& param) { return param.param.server + "_" + param.param.item.label; });

// ---- no stream outlives its client ----------------------------------------

// How the device and the clients play a stream whose client goes away.
enum class Departure {
    kSilentChannel,            // ch=4 of a camera that never publishes
    kRotationOnSilentChannel,  // ch=0, waiting on that camera
    kRefusedDeviceDirectory,   // the device directory opened to others
    kDeadProducer,             // the simulator killed after it published
    kUploadsClientLeaves,      // a POST of 2,000 uploads, the client leaves
    kUploadsStopSignal,        // the same, stream.cgi sent SIGTERM while watched
};

struct DepartureCase {
    const char* label;
    Departure departure;
    const char* query;
};

const DepartureCase kDepartures[] = {
    {"SilentChannel", Departure::kSilentChannel, "ch=4"},
    {"RotationWaitingOnSilentChannel", Departure::kRotationOnSilentChannel, "ch=0"},
    {"RefusedDeviceDirectory", Departure::kRefusedDeviceDirectory, "ch=1"},
    {"DeadProducer", Departure::kDeadProducer, "ch=2"},
    {"UploadsClientLeaves", Departure::kUploadsClientLeaves, "ch=1"},
    {"UploadsStopSignal", Departure::kUploadsStopSignal, "ch=1"},
};

constexpr int kUploadCount = 2000;

std::string many_uploads_request(const std::string& query) {
    std::string body;
    for (int i = 0; i < kUploadCount; ++i) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"a" +
                std::to_string(i) + "\"\r\n\r\n" + kMarker + "\r\n";
    }
    body += "--XyZ--\r\n";
    return "POST /cgi-bin/stream.cgi?" + query +
           " HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct ServedParam {
    std::string server;
    DepartureCase item;
};

void PrintTo(const ServedParam& param, std::ostream* os) { *os << param.server << " " << param.item.label; }

// What a server holds when idle, taken before the clients come.
class Departures : public ::testing::TestWithParam<ServedParam> {
protected:
    void SetUp() override {
        const std::string program = GetParam().server;
        if (!webtest::have_program(program)) GTEST_SKIP() << program << " is not installed";
        // Camera 4 is off before the simulator starts, so its ring stays empty.
        ASSERT_EQ(device_.devctl({"set", "encode.cam4.stream3.codec", "h264"}).status, 0);
        std::string error;
        ASSERT_TRUE(device_.start(program, kFramesPerSecond, &error)) << error;
        descriptors_ = device_.settledDescriptors();
        children_ = device_.serverChildren();
    }
    void TearDown() override {
        if (refused_) ::chmod(device_.deviceDir().c_str(), 0700);
    }

    // Waits until nothing of the clients is left; returns the seconds it took,
    // or a negative number when something stayed for 10 s.
    double seconds_until_nothing_left() {
        const Clock::time_point begin = Clock::now();
        const bool clean = eventually(
            [&] {
                return device_.cgiProcesses().empty() && device_.serverChildren() <= children_ &&
                       device_.serverDescriptors() <= descriptors_ && device_.temporaryFiles(kMarker).empty();
            },
            10s);
        EXPECT_TRUE(clean) << device_.cgiProcesses().size() << " stream.cgi, " << device_.serverChildren()
                           << " server children (" << children_ << " before), server descriptors "
                           << device_.serverDescriptors() << " (" << descriptors_ << " before), "
                           << device_.temporaryFiles(kMarker).size() << " upload files";
        return clean ? std::chrono::duration<double>(Clock::now() - begin).count() : -1;
    }

    ServedDevice device_;
    int descriptors_ = 0;
    int children_ = 0;
    bool refused_ = false;
};

// Ten clients each watch for a second and leave; 10 s later nothing of
// them is left: no stream.cgi, no server child, no server descriptor, no
// upload file. Each got the stream's head at once, pictures or not.
TEST_P(Departures, NothingOfTheClientsIsLeftTenSecondsAfterTheyLeave) {
    constexpr int kClients = 10;
    const DepartureCase& item = GetParam().item;
    const bool uploads = item.departure == Departure::kUploadsClientLeaves ||
                         item.departure == Departure::kUploadsStopSignal;
    if (item.departure == Departure::kRefusedDeviceDirectory) {
        ASSERT_EQ(::chmod(device_.deviceDir().c_str(), 0755), 0);
        refused_ = true;
    }
    if (item.departure == Departure::kDeadProducer) {
        std::this_thread::sleep_for(1s);
        device_.killSimulator();
    }

    struct Client {
        Connection connection;
        std::string bytes;
        bool sent = false;
    };
    std::vector<Client> clients(kClients);
    std::vector<std::thread> threads;
    for (Client& client : clients) {
        threads.emplace_back([&, c = &client] {
            c->sent = c->connection.open(device_.port()) &&
                      c->connection.send_all(uploads ? many_uploads_request(item.query)
                                                     : stream_request(item.query));
            const Clock::time_point until = Clock::now() + 1s;
            while (c->sent && Clock::now() < until) {
                if (c->connection.read_some(c->bytes, 100ms) == Connection::Read::kEnd) break;
            }
        });
    }
    for (auto& thread : threads) thread.join();

    if (item.departure == Departure::kUploadsStopSignal) {
        // As the server's Ctrl-C does: SIGTERM while the clients still watch.
        const std::vector<pid_t> streams = device_.cgiProcesses();
        EXPECT_EQ(streams.size(), static_cast<size_t>(kClients));
        for (pid_t pid : streams) ::kill(pid, SIGTERM);
        for (Client& client : clients) {
            const Clock::time_point until = Clock::now() + 10s;
            while (Clock::now() < until &&
                   client.connection.read_some(client.bytes, 500ms) != Connection::Read::kEnd) {
            }
        }
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(clients[static_cast<size_t>(i)].sent);
        const std::string& bytes = clients[static_cast<size_t>(i)].bytes;
        // The whole head, at once (lighttpd adds lines of its own to it).
        const size_t headEnd = bytes.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos)
            << "no whole head: " << testing::PrintToString(bytes.substr(0, 80));
        EXPECT_EQ(bytes.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        EXPECT_NE(bytes.substr(0, headEnd + 2).find("Content-Type: multipart/x-mixed-replace;boundary=fbdr\r\n"),
                  std::string::npos);
        if (item.departure == Departure::kUploadsStopSignal) {
            EXPECT_GE(bytes.size(), 12u);
            EXPECT_EQ(bytes.substr(bytes.size() - 12), "\r\n--fbdr--\r\n");
        }
    }
    clients.clear();
    const double took = seconds_until_nothing_left();
    std::printf("%s %s: nothing left %.1f s after %d clients left\n", GetParam().server.c_str(), item.label,
                took, kClients);
}

std::vector<ServedParam> served_params() {
    std::vector<ServedParam> params;
    for (const char* server : {"busybox", "lighttpd"}) {
        for (const DepartureCase& item : kDepartures) params.push_back({server, item});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Servers, Departures, ::testing::ValuesIn(served_params()),
                         [](const auto& param) { return param.param.server + "_" + param.param.item.label; });

// Whether pid sits in a write on every look for half a second.
bool blocked_in_write(pid_t pid) {
    for (int look = 0; look < 5; ++look) {
        const std::string call = webtest::read_file("/proc/" + std::to_string(pid) + "/syscall");
        const std::string number = call.substr(0, call.find(' '));
        if (number != std::to_string(SYS_writev) && number != std::to_string(SYS_write)) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class StalledClient : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!webtest::have_program(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
        std::string error;
        ASSERT_TRUE(device_.start(GetParam(), kFramesPerSecond, &error)) << error;
        descriptors_ = device_.settledDescriptors();
        children_ = device_.serverChildren();
    }

    // Opens a client with a 4 KiB receive buffer that reads nothing, and
    // waits until its stream.cgi is blocked in a write; returns that process.
    // The query asks for many large pictures, so that the buffers on the way
    // (the server's socket may take megabytes) fill in seconds.
    pid_t stall(Connection& connection, const std::string& query) {
        if (!connection.open(device_.port(), 4096) || !connection.send_all(stream_request(query))) return -1;
        pid_t blocked = -1;
        eventually(
            [&] {
                for (pid_t pid : device_.cgiProcesses()) {
                    if (blocked_in_write(pid)) blocked = pid;
                }
                return blocked > 0;
            },
            60s);
        return blocked;
    }

    // Seconds until pid has gone, at most limit.
    static double seconds_until_gone(pid_t pid, std::chrono::seconds limit) {
        const Clock::time_point begin = Clock::now();
        eventually([&] { return ::kill(pid, 0) != 0; }, limit);
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

    ServedDevice device_;
    int descriptors_ = 0;
    int children_ = 0;
};

// A client that stops reading: a codec change ends its stream within a
// second although its write is blocked, and without one the write gives up
// after 30 s without progress.
TEST_P(StalledClient, EndsOnACodecChangeAndAfterThirtySecondsWithoutProgress) {
    Connection first;
    const pid_t codecStream = stall(first, "ch=1&fps=120&quality=15");
    ASSERT_GT(codecStream, 0) << "the stream of a client that reads nothing did not block";
    const Clock::time_point changed = Clock::now();
    EXPECT_EQ(device_.devctl({"set", "encode.cam1.stream3.codec", "h264"}).status, 0);
    eventually([&] { return ::kill(codecStream, 0) != 0; }, 10s);
    const double afterCodec = std::chrono::duration<double>(Clock::now() - changed).count();
    EXPECT_LT(afterCodec, 2.0) << "a blocked stream outlived a codec change";

    Connection second;
    const pid_t stalledStream = stall(second, "ch=2&fps=120&quality=15");
    ASSERT_GT(stalledStream, 0) << "the stream of a client that reads nothing did not block";
    const double afterStall = seconds_until_gone(stalledStream, 60s);
    EXPECT_GE(afterStall, 25.0);
    EXPECT_LT(afterStall, 45.0);
    std::printf("%s: blocked stream gone %.2f s after a codec change, %.1f s after it blocked\n",
                GetParam().c_str(), afterCodec, afterStall);

    first.close();
    second.close();
    EXPECT_TRUE(eventually(
        [&] {
            return device_.cgiProcesses().empty() && device_.serverChildren() <= children_ &&
                   device_.serverDescriptors() <= descriptors_;
        },
        10s))
        << device_.cgiProcesses().size() << " stream.cgi, " << device_.serverChildren() << " server children ("
        << children_ << " before), server descriptors " << device_.serverDescriptors() << " (" << descriptors_
        << " before)";
}

INSTANTIATE_TEST_SUITE_P(Servers, StalledClient, ::testing::Values("busybox", "lighttpd"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace quadcam::abuse
