// The built stream.cgi run as a web server runs it, against the real device
// stand-ins in a private device directory: pictures are published into the
// frame rings from here and the configuration is changed through the bus.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "confhub.h"
#include "quadcam/platform/frame_ring.h"
#include "support/cgi_process.h"
#include "support/private_device.h"

namespace quadcam::test {
namespace {

const std::string kStatusLine = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n";
const std::string kPictureHeader = "\r\n--fbdr\r\nContent-Type: image/jpeg\r\n\r\n";
const std::string kNoMotionPart = "\r\n--fbdr\r\nContent-Type: text/plain\r\n\r\nno motion";

std::string tagged_header(int channel) {
    return "\r\n--fbdr\r\nContent-Type: image/jpeg\r\nETag: Channel=" + std::to_string(channel) + "\r\n\r\n";
}

// A JPEG-shaped picture with an APP2 segment of the given length; seed makes
// pictures of different streams tell apart.
std::vector<uint8_t> app2_picture(std::size_t size, uint16_t segmentLength, uint8_t seed = 0) {
    std::vector<uint8_t> picture(size);
    for (std::size_t i = 0; i < size; ++i) picture[i] = static_cast<uint8_t>(i * 13 + seed);
    const uint8_t head[6] = {
        0xFF, 0xD8, 0xFF, 0xE2, static_cast<uint8_t>(segmentLength >> 8), static_cast<uint8_t>(segmentLength)};
    std::copy(head, head + 6, picture.begin());
    return picture;
}

std::string text_of(const std::vector<uint8_t>& bytes, std::size_t from = 0) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

std::string cut_of(const std::vector<uint8_t>& picture, uint16_t segmentLength) {
    return text_of(picture).substr(0, 2) + text_of(picture, segmentLength + 6u);
}

class StreamProcess : public PrivateDevice {
protected:
    StreamProcess() : PrivateDevice("stream-test") {}

    void SetUp() override {
        PrivateDevice::SetUp();
        if (HasFatalFailure()) return;
        set("slave.chn_order", "1,2,3,4");
        set("event.motion.mdmode", "off");
        for (int camera = 1; camera <= 4; ++camera) {
            set("encode.cam" + std::to_string(camera) + ".stream3.codec", "mjpeg");
        }
    }

    void TearDown() override {
        cgi_.reset();
        writers_.clear();
        PrivateDevice::TearDown();
    }

    void set(const std::string& key, const std::string& value) {
        ASSERT_EQ(confhub_set(key.c_str(), value.c_str()), 0) << key;
    }

    std::string get(const std::string& key) {
        char value[256] = {};
        if (confhub_get(key.c_str(), value, sizeof value) != 0) return "<unset>";
        return value;
    }

    void publish(int streamId, const std::vector<uint8_t>& picture) {
        auto& writer = writers_[streamId];
        if (!writer) {
            std::string error;
            writer = FrameRingWriter::open(streamId, &error);
            ASSERT_NE(writer, nullptr) << error;
        }
        ASSERT_GE(writer->publish(picture), 0);
    }

    std::string device_log() {
        std::ifstream file(deviceDir_ + "/log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // Starts stream.cgi for a GET with this query string and arguments.
    void start(const std::string& query, const std::vector<std::string>& args = {}) {
        cgi_ = std::make_unique<CgiProcess>();
        std::map<std::string, std::string> env = {
            {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "GET"},
            {"QUERY_STRING", query},
            {"SERVER_PROTOCOL", "HTTP/1.0"},
            {"SCRIPT_NAME", "/cgi-bin/stream.cgi"},
            {"QUADCAM_DEVICE_DIR", deviceDir_},
        };
        ASSERT_TRUE(cgi_->start(built("stream/stream.cgi"), args, env));
    }

    // Starts stream.cgi for a POST of count one-line uploads, each holding
    // upload_marker().
    // With holdInput the closing boundary is held back and standard input
    // stays open: the program waits in the middle of the body.
    void start_with_uploads(const std::string& query, int count, bool holdInput = false) {
        std::string body;
        for (int i = 0; i < count; ++i) {
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
                    "\"; filename=\"a" + std::to_string(i) + "\"\r\n\r\n" + upload_marker() + "\r\n";
        }
        const std::string closing = "--XyZ--\r\n";
        cgi_ = std::make_unique<CgiProcess>();
        std::map<std::string, std::string> env = {
            {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "POST"},
            {"QUERY_STRING", query},
            {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
            {"CONTENT_LENGTH", std::to_string(body.size() + closing.size())},
            {"SERVER_PROTOCOL", "HTTP/1.0"},
            {"SCRIPT_NAME", "/cgi-bin/stream.cgi"},
            {"QUADCAM_DEVICE_DIR", deviceDir_},
        };
        ASSERT_TRUE(
            cgi_->start(built("stream/stream.cgi"), {}, env, holdInput ? body : body + closing, holdInput));
    }

    // What every upload of this test holds: the device directory's name,
    // which no other test's file holds.
    std::string upload_marker() const { return "upload of " + deviceDir_; }

    // The request layer's temporary files in /tmp that hold this test's uploads.
    int uploads_left() const { return static_cast<int>(request_temp_files("/tmp", upload_marker()).size()); }

    // The next count bytes of the response (fewer only at end or timeout).
    std::string take(std::size_t count) {
        if (pending_.size() < count) pending_ += cgi_->read(count - pending_.size());
        std::string taken = pending_.substr(0, count);
        pending_.erase(0, taken.size());
        return taken;
    }

    std::string rest() { return std::exchange(pending_, {}) + cgi_->readAll(); }

    std::map<int, std::unique_ptr<FrameRingWriter>> writers_;
    std::unique_ptr<CgiProcess> cgi_;
    std::string pending_;
};

TEST_F(StreamProcess, TypicalRequestConfiguresItsCameraAndStreamsItsChannel) {
    set("slave.chn_order", "1,3,2,4");
    auto other = app2_picture(600, 16, 1);
    auto picture = app2_picture(800, 16, 2);
    publish(2, other);
    publish(5, picture);
    start("ch=2&fps=10&quality=9");

    std::string expected = kStatusLine + kPictureHeader + cut_of(picture, 16);
    ASSERT_EQ(take(expected.size()), expected);
    EXPECT_EQ(get("encode.cam3.stream3.frame_rate"), "10");
    EXPECT_EQ(get("encode.cam3.stream3.quality"), "mid");
    EXPECT_EQ(get("encode.cam2.stream3.frame_rate"), "<unset>");
    std::string log = device_log();
    std::size_t at = 0;
    for (const char* line : {"ch:2\n", "fps:10\n", "sFPS:10\n", "quality:9\n", "sQuality:9\n", "channel:2\n"}) {
        std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after offset " << at << " in\n" << log;
        at = found + std::strlen(line);
    }

    auto next = app2_picture(700, 30, 3);
    publish(5, next);
    std::string part = kPictureHeader + cut_of(next, 30);
    EXPECT_EQ(take(part.size()), part);
}

TEST_F(StreamProcess, RotationTagsEachPartWithItsChannel) {
    std::array<std::vector<uint8_t>, 4> pictures;
    for (int index = 0; index < 4; ++index) {
        pictures[static_cast<std::size_t>(index)] = app2_picture(300 + 10 * static_cast<std::size_t>(index), 9,
                                                                 static_cast<uint8_t>(index));
        publish(3 * index + 2, pictures[static_cast<std::size_t>(index)]);
    }
    start("");
    std::string expected = kStatusLine;
    for (int index = 0; index < 4; ++index) {
        expected += tagged_header(index + 1) + cut_of(pictures[static_cast<std::size_t>(index)], 9);
    }
    ASSERT_EQ(take(expected.size()), expected);

    auto again = app2_picture(400, 20, 9);
    publish(2, again);
    std::string fifth = tagged_header(1) + cut_of(again, 20);
    EXPECT_EQ(take(fifth.size()), fifth);
}

TEST_F(StreamProcess, PrivateSegmentIsCutUnlessSeiIsOn) {
    auto picture = app2_picture(1000, 16);
    publish(8, picture);

    start("ch=3");
    std::string cut = kStatusLine + kPictureHeader + cut_of(picture, 16);
    ASSERT_EQ(cut.size() - kStatusLine.size() - kPictureHeader.size(), 980u);
    EXPECT_EQ(take(cut.size()), cut);
    cgi_.reset();
    pending_.clear();

    start("ch=3&sei=on");
    std::string whole = kStatusLine + kPictureHeader + text_of(picture);
    EXPECT_EQ(take(whole.size()), whole);
}

TEST_F(StreamProcess, NoMotionPartsStartAndStopWithTheMotionMode) {
    auto still = app2_picture(500, 9);
    const std::string picturePart = kPictureHeader + cut_of(still, 9);
    publish(2, still);
    start("ch=1");
    ASSERT_EQ(take(kStatusLine.size() + picturePart.size()), kStatusLine + picturePart);

    // The listener runs on the bus's own thread: pictures published before it
    // has seen the change still go out as pictures.
    set("event.motion.mdmode", "on");
    bool sawNoMotion = false;
    for (int attempt = 0; attempt < 500 && !sawNoMotion; ++attempt) {
        publish(2, still);
        std::string header = take(kPictureHeader.size());
        ASSERT_EQ(header.size(), kPictureHeader.size());
        if (header == kNoMotionPart.substr(0, header.size())) {
            ASSERT_EQ(take(kNoMotionPart.size() - header.size()), kNoMotionPart.substr(header.size()));
            sawNoMotion = true;
        } else {
            ASSERT_EQ(header + take(picturePart.size() - header.size()), picturePart);
        }
    }
    ASSERT_TRUE(sawNoMotion);
    publish(2, still);
    ASSERT_EQ(take(kNoMotionPart.size()), kNoMotionPart);

    set("event.motion.mdmode", "off");
    bool sawPicture = false;
    for (int attempt = 0; attempt < 500 && !sawPicture; ++attempt) {
        publish(2, still);
        std::string header = take(kPictureHeader.size());
        ASSERT_EQ(header.size(), kPictureHeader.size());
        if (header == kPictureHeader) {
            ASSERT_EQ(take(picturePart.size() - header.size()), picturePart.substr(header.size()));
            sawPicture = true;
        } else {
            ASSERT_EQ(header + take(kNoMotionPart.size() - header.size()), kNoMotionPart);
        }
    }
    EXPECT_TRUE(sawPicture);
}

TEST_F(StreamProcess, CodecChangeEndsTheStreamWithFinalCrlfAndClosingDelimiter) {
    auto picture = app2_picture(300, 16);
    publish(2, picture);
    start("ch=1");
    std::string first = kStatusLine + kPictureHeader + cut_of(picture, 16);
    ASSERT_EQ(take(first.size()), first);
    set("encode.cam2.stream3.codec", "h264");
    EXPECT_EQ(rest(), "\r\n--fbdr--\r\n");
    EXPECT_EQ(cgi_->wait(), 0);
}

TEST_F(StreamProcess, ClientThatLeavesEndsTheProcessCleanly) {
    auto picture = app2_picture(300, 16);
    publish(2, picture);
    start("ch=1");
    std::string first = kStatusLine + kPictureHeader + cut_of(picture, 16);
    ASSERT_EQ(take(first.size()), first);
    cgi_->closeOutput();
    // The next picture's flush meets the closed pipe.
    publish(2, picture);
    EXPECT_EQ(cgi_->wait(), 0);
}

// A host that hands over the connection itself (mini_httpd with an nph-
// CGI) may have corked it: the program takes the cork off and sends without
// Nagle's delay, so that each part leaves as it is written. The test keeps
// its own descriptor of the same socket to read the options back.
// A TCP connection on standard output that the host corked is uncorked with
// Nagle off, so each part leaves at once; one that is not corked keeps its
// settings.
class TcpOutput : public StreamProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpOutput, IsUncorkedWithNagleOffOnlyWhenCorked) {
    const bool corked = GetParam();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(connection, 0);
    int on = 1;
    if (corked) {
        ASSERT_EQ(::setsockopt(connection, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    }

    auto picture = app2_picture(300, 16);
    publish(2, picture);
    cgi_ = std::make_unique<CgiProcess>();
    Launch launch;
    launch.argv = {built("stream/stream.cgi")};
    launch.env = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                  {"REQUEST_METHOD", "GET"},
                  {"QUERY_STRING", "ch=1"},
                  {"QUADCAM_DEVICE_DIR", deviceDir_}};
    launch.out = Stdio::descriptor(connection);
    ASSERT_TRUE(cgi_->start(launch));
    cgi_->readOutputFrom(client);
    std::string first = kStatusLine + kPictureHeader + cut_of(picture, 16);
    EXPECT_EQ(take(first.size()), first);

    int cork = -1, noDelay = -1;
    socklen_t size = sizeof cork;
    ASSERT_EQ(::getsockopt(connection, IPPROTO_TCP, TCP_CORK, &cork, &size), 0);
    size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(cork, 0);
    EXPECT_EQ(noDelay != 0, corked);
    ::close(connection);
    cgi_->closeOutput();
    // The first part after the client closed draws its reset, a later one
    // meets the closed connection.
    for (int i = 0; i < 5; ++i) {
        publish(2, picture);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(cgi_->wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(StreamProcess, TcpOutput, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Corked" : "NotCorked"; });

// ---- how a stream ends ---------------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class StopSignal : public StreamProcess, public ::testing::WithParamInterface<int> {};

// A web server stops a CGI whose client has gone with SIGTERM, a terminal
// with SIGINT or SIGHUP: the stream ends as it ends for a client that is
// gone, and the release step deletes the uploads.
TEST_P(StopSignal, EndsTheStreamAndDeletesTheUploads) {
    auto picture = app2_picture(300, 16);
    publish(2, picture);
    start_with_uploads("ch=1", 2000);
    std::string first = kStatusLine + kPictureHeader + cut_of(picture, 16);
    ASSERT_EQ(take(first.size()), first);
    EXPECT_EQ(uploads_left(), 2000);
    ::kill(cgi_->pid(), GetParam());
    EXPECT_EQ(rest(), "\r\n--fbdr--\r\n");
    EXPECT_EQ(cgi_->wait(), 0);
    EXPECT_EQ(uploads_left(), 0);
}

// lighttpd takes the whole body before it starts the CGI, so a client that
// leaves while stream.cgi still decodes it brings SIGTERM then: the decoding
// breaks off and releases its uploads, as for a body that ends short.
TEST_P(StopSignal, WhileTheBodyIsDecodedBreaksItOffAndDeletesTheUploads) {
    start_with_uploads("ch=1", 2000, true);
    // The last upload waits for its boundary; the others are whole.
    const Clock::time_point until = Clock::now() + 10s;
    while (uploads_left() < 1999 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GE(uploads_left(), 1999);
    ::kill(cgi_->pid(), GetParam());
    EXPECT_EQ(cgi_->wait(), 255);
    EXPECT_EQ(rest(), "");
    EXPECT_EQ(uploads_left(), 0);
}

// The same stop request, while the decoding is busy with uploads the input
// has already handed over rather than waiting for more: it must not be lost
// until the body's end, which a server holding the input open never sends.
TEST_P(StopSignal, WhileUploadsAreWrittenBreaksTheDecodingOff) {
    start_with_uploads("ch=1", 20000, true);
    const Clock::time_point until = Clock::now() + 20s;
    while (uploads_left() < 500 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(uploads_left(), 500);
    ::kill(cgi_->pid(), GetParam());
    // 255 when the decoding broke off; 0 when the input ended where a part
    // had just ended and the stream then ended on the stop request.
    const int status = cgi_->wait(std::chrono::seconds(30));
    EXPECT_TRUE(status == 255 || status == 0)
        << (status == -1 ? "the stop request was lost" : "stream.cgi ended with " + std::to_string(status));
    EXPECT_EQ(uploads_left(), 0);
}

INSTANTIATE_TEST_SUITE_P(StreamProcess, StopSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& testInfo) { return std::string(sigabbrev_np(testInfo.param)); });

TEST_F(StreamProcess, HeadGoesOutAtOnceAndAStreamWithoutPicturesEndsOnItsOwn) {
    start("ch=1");
    const Clock::time_point begin = Clock::now();
    ASSERT_EQ(take(kStatusLine.size() + 2), kStatusLine + "\r\n");
    EXPECT_LT(Clock::now() - begin, 3s) << "the head waited for a picture";
    EXPECT_EQ(rest(), "--fbdr--\r\n");
    const auto took = Clock::now() - begin;
    std::printf("a stream without pictures ended after %.1f s\n", std::chrono::duration<double>(took).count());
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(cgi_->wait(), 0);
    EXPECT_NE(device_log().find("chn:0 no picture("), std::string::npos) << device_log();
}

TEST_F(StreamProcess, QuietChannelRepeatsItsLastPartSoAClientThatLeftIsNoticed) {
    auto picture = app2_picture(300, 16);
    publish(5, picture);
    start("ch=2");
    const std::string part = kPictureHeader + cut_of(picture, 16);
    ASSERT_EQ(take(kStatusLine.size() + part.size()), kStatusLine + part);
    // No new picture: the same part again, twice.
    EXPECT_EQ(take(part.size()), part);
    EXPECT_EQ(take(part.size()), part);
    cgi_->closeOutput();
    const Clock::time_point left = Clock::now();
    EXPECT_EQ(cgi_->wait(), 0);
    EXPECT_LT(Clock::now() - left, 10s);
}

// A client that reads nothing: the pipe fills and the write blocks. A codec
// change or a stop signal ends the stream at once; without either, the
// write gives up after 30 s without progress.
enum class Unblock { CodecChange, Sigterm, NoProgress };

void PrintTo(Unblock how, std::ostream* os) {
    *os << (how == Unblock::CodecChange ? "codec change" : how == Unblock::Sigterm ? "SIGTERM" : "nothing");
}

class StalledReader : public StreamProcess, public ::testing::WithParamInterface<Unblock> {};

TEST_P(StalledReader, DoesNotHoldTheProcess) {
    publish(2, app2_picture(400000, 16));
    start("ch=1");
    ASSERT_EQ(take(kStatusLine.size()), kStatusLine);
    // The picture is six times what the pipe holds: the write blocks.
    std::this_thread::sleep_for(500ms);
    const Clock::time_point begin = Clock::now();
    switch (GetParam()) {
        case Unblock::CodecChange: set("encode.cam2.stream3.codec", "h264"); break;
        case Unblock::Sigterm: ::kill(cgi_->pid(), SIGTERM); break;
        case Unblock::NoProgress: break;
    }
    EXPECT_EQ(cgi_->wait(60s), 0);
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("the stalled stream ended %.2f s after %s\n", took,
                GetParam() == Unblock::NoProgress ? "it was blocked" : "the stop request");
    if (GetParam() == Unblock::NoProgress) {
        EXPECT_GE(took, 29.0);
        EXPECT_LT(took, 45.0);
        EXPECT_NE(device_log().find("write stalled("), std::string::npos) << device_log();
    } else {
        EXPECT_LT(took, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(StreamProcess, StalledReader,
                         ::testing::Values(Unblock::CodecChange, Unblock::Sigterm, Unblock::NoProgress),
                         [](const auto& testInfo) {
                             switch (testInfo.param) {
                                 case Unblock::CodecChange: return std::string("CodecChange");
                                 case Unblock::Sigterm: return std::string("Sigterm");
                                 case Unblock::NoProgress: return std::string("NoProgressFor30s");
                             }
                             return std::string();
                         });

}  // namespace
}  // namespace quadcam::test
