// The built snapshot.cgi run as a web server runs it, against the real device
// stand-ins in a private device directory: pictures are published into the
// frame rings from here.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "confhub.h"
#include "quadcam/platform/frame_ring.h"
#include "support/cgi_process.h"
#include "support/private_device.h"

namespace quadcam::test {
namespace {

using namespace std::chrono_literals;

std::string picture_head(std::size_t length) {
    return "Status: 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: no-store\r\n\r\n";
}

std::string text_answer(const std::string& status, const std::string& text) {
    return "Status: " + status +
           "\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nCache-Control: no-store\r\n\r\n" + text;
}

// A JPEG-shaped picture whose APP2 segment length is segmentLength (no APP2
// marker at all when segmentLength is 0); seed tells pictures apart.
std::string picture(std::size_t size, uint16_t segmentLength, uint8_t seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + seed);
    const unsigned char app2[6] = {0xFF,
                                   0xD8,
                                   0xFF,
                                   0xE2,
                                   static_cast<unsigned char>(segmentLength >> 8),
                                   static_cast<unsigned char>(segmentLength)};
    const unsigned char app0[4] = {0xFF, 0xD8, 0xFF, 0xE0};
    if (segmentLength != 0) {
        std::copy(app2, app2 + 6, bytes.begin());
    } else {
        std::copy(app0, app0 + 4, bytes.begin());
    }
    return bytes;
}

class SnapshotProcess : public PrivateDevice {
protected:
    SnapshotProcess() : PrivateDevice("snapshot-test") {}

    void TearDown() override {
        cgi_.reset();
        writers_.clear();
        PrivateDevice::TearDown();
    }

    void publish(int streamId, const std::string& bytes) {
        auto& writer = writers_[streamId];
        if (!writer) {
            std::string error;
            writer = FrameRingWriter::open(streamId, &error);
            ASSERT_NE(writer, nullptr) << error;
        }
        ASSERT_GE(writer->publish(std::vector<uint8_t>(bytes.begin(), bytes.end())), 0);
    }

    // A request of method with the URL's query and, when contentType is not
    // empty, a body.
    void start(const std::string& query, const std::string& method = "GET", const std::string& contentType = "",
               const std::string& body = "") {
        cgi_ = std::make_unique<CgiProcess>();
        std::map<std::string, std::string> env = {
            {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", method},
            {"QUERY_STRING", query},
            {"SERVER_PROTOCOL", "HTTP/1.1"},
            {"SCRIPT_NAME", "/cgi-bin/snapshot.cgi"},
            {"QUADCAM_DEVICE_DIR", deviceDir_},
        };
        if (!contentType.empty()) {
            env["CONTENT_TYPE"] = contentType;
            env["CONTENT_LENGTH"] = std::to_string(body.size());
        }
        ASSERT_TRUE(cgi_->start(built("snapshot/snapshot.cgi"), {}, env, body));
    }

    // The whole response of a request, and the process's exit status (-1
    // when it did not end by itself).
    std::string answer(const std::string& query, int* status, const std::string& method = "GET",
                       const std::string& contentType = "", const std::string& body = "") {
        start(query, method, contentType, body);
        std::string bytes = cgi_->readAll(20s);
        *status = cgi_->wait(10s);
        return bytes;
    }

    std::map<int, std::unique_ptr<FrameRingWriter>> writers_;
    std::unique_ptr<CgiProcess> cgi_;
};

struct PictureCase {
    const char* name;
    std::string query;
    uint16_t segmentLength;  // 0: a picture without the private segment
    bool whole;              // sent as published
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name << " (" << c.query << ")"; }

class SnapshotPicture : public SnapshotProcess, public ::testing::WithParamInterface<PictureCase> {};

// The newest picture of the channel's encoder stream (channel N reads stream
// 3N - 1 whatever "slave.chn_order" says, as the stream does), cut as the
// stream cuts it, with its exact length in the head.
TEST_P(SnapshotPicture, AnswersTheNewestPictureOfTheChannel) {
    const PictureCase& c = GetParam();
    ASSERT_EQ(confhub_set("slave.chn_order", "1,3,2,4"), 0);
    for (int streamId : {2, 5, 8, 11}) publish(streamId, picture(500, 20, static_cast<uint8_t>(streamId)));
    const int channel = c.query.find("ch=") == std::string::npos ? 1 : c.query[c.query.find("ch=") + 3] - '0';
    const int streamId = 3 * channel - 1;
    const std::string newest = picture(1000, c.segmentLength, 99);
    publish(streamId, newest);

    int status = -1;
    std::string response = answer(c.query, &status);
    const std::string body = c.whole ? newest : newest.substr(0, 2) + newest.substr(c.segmentLength + 6u);
    EXPECT_EQ(response, picture_head(body.size()) + body);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotPicture,
                         ::testing::Values(PictureCase{"SegmentCut", "ch=3", 16, false},
                                           PictureCase{"SeiOnKeepsTheSegment", "ch=3&sei=on", 16, true},
                                           PictureCase{"SeiOtherThanOnCuts", "sei=yes&ch=2", 30, false},
                                           PictureCase{"NoPrivateSegment", "ch=4", 0, true},
                                           PictureCase{"NoChannelMeansChannelOne", "", 9, false},
                                           PictureCase{"FirstChOfTwoCounts", "ch=2&ch=4", 16, false}),
                         [](const ::testing::TestParamInfo<PictureCase>& param) {
                             return std::string(param.param.name);
                         });

struct MethodCase {
    const char* name;
    const char* method;
    const char* query;
    const char* contentType;
    const char* body;
    int channel;  // whose picture the answer must be
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class SnapshotMethod : public SnapshotProcess, public ::testing::WithParamInterface<MethodCase> {};

// The ch of the URL is the channel answered whatever the method: a HEAD or a
// form's POST to snapshot.cgi?ch=3 must not answer channel 1 (the one of no
// ch at all). A ch in a URL-encoded body comes first.
TEST_P(SnapshotMethod, AnswersTheChannelOfTheUrl) {
    const MethodCase& c = GetParam();
    const std::string one = picture(400, 0, 1);
    const std::string three = picture(700, 0, 3);
    publish(2, one);
    publish(8, three);
    int status = -1;
    const std::string response = answer(c.query, &status, c.method, c.contentType, c.body);
    const std::string& expected = c.channel == 3 ? three : one;
    EXPECT_EQ(response, picture_head(expected.size()) + expected);
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotMethod,
    ::testing::Values(
        MethodCase{"Head", "HEAD", "ch=3", "", "", 3},
        MethodCase{"PostOfAnotherField", "POST", "ch=3", "application/x-www-form-urlencoded", "x=1", 3},
        MethodCase{"PostOfAMultipartForm", "POST", "ch=3", "multipart/form-data; boundary=XyZ",
                   "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--XyZ--\r\n", 3},
        MethodCase{"PostOfAnotherType", "POST", "ch=3", "text/plain", "ch=1", 3},
        MethodCase{"BodyChComesFirst", "POST", "ch=3", "application/x-www-form-urlencoded", "ch=1", 1},
        MethodCase{"PostWithoutCh", "POST", "", "application/x-www-form-urlencoded", "x=1", 1}),
    [](const ::testing::TestParamInfo<MethodCase>& param) { return std::string(param.param.name); });

class SnapshotBadChannel : public SnapshotProcess, public ::testing::WithParamInterface<const char*> {};

// Anything but exactly 1 to 4 is refused before the device is asked.
TEST_P(SnapshotBadChannel, AnswersBadRequest) {
    publish(2, picture(300, 16, 1));
    int status = -1;
    EXPECT_EQ(answer(GetParam(), &status), text_answer("400 Bad Request", "ch must be 1, 2, 3 or 4\n"));
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotBadChannel,
                         ::testing::Values("ch=0", "ch=5", "ch=12", "ch=1x", "ch=", "ch=-1", "ch=+2", "ch=%202",
                                           "ch=abc"));

// A channel whose stream holds no picture is waited for 2 s, then refused
// with a short text; the process ends by itself either way.
TEST_F(SnapshotProcess, SilentChannelAnswers503AfterItsBound) {
    for (int streamId : {2, 5, 8}) publish(streamId, picture(300, 16, 1));
    const auto started = std::chrono::steady_clock::now();
    int status = -1;
    std::string response = answer("ch=4", &status);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(response, text_answer("503 Service Unavailable", "no picture from channel 4 within 2 s\n"));
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 15s);
}

TEST_F(SnapshotProcess, PictureThatArrivesWithinTheBoundIsAnswered) {
    start("ch=1");
    std::this_thread::sleep_for(300ms);
    const std::string late = picture(700, 0, 5);
    publish(2, late);
    EXPECT_EQ(cgi_->readAll(20s), picture_head(late.size()) + late);
    EXPECT_EQ(cgi_->wait(10s), 0);
}

// A client that is gone before the answer: the failed write ends the process.
TEST_F(SnapshotProcess, ClientThatLeavesEndsTheProcess) {
    start("ch=4");
    cgi_->closeOutput();
    EXPECT_EQ(cgi_->wait(15s), 1);
}

}  // namespace
}  // namespace quadcam::test
