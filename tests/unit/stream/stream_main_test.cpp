// The endpoint from start to end against the fake device: set-up and
// teardown order, parameters, encoder settings, the 500 path and listeners.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream_fixture.h"

namespace quadcam::test {
namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;
using Writes = std::vector<std::pair<std::string, std::string>>;

const std::string kStatusLine = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n";
// The final CRLF that ends the last part, then the closing delimiter.
const std::string kStreamEnd = "\r\n--fbdr--\r\n";

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class Endpoint : public StreamTest {
protected:
    // Runs stream_main with args after the program name; returns its result.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "stream.cgi");
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::size_t descriptorsBefore = open_descriptors();
        CapturedStdout capture;
        if (nonBlocking_) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        int result = stream_main(static_cast<int>(args.size()), argv.data());
        output_ = capture.finish();
        EXPECT_EQ(open_descriptors(), descriptorsBefore + 1) << "only the capture file stays open";
        return result;
    }
    bool logged(const std::string& line) const {
        const auto& lines = fake::log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string output_;
    bool nonBlocking_ = false;
};

Writes all_cameras(const std::string& setting, const std::string& value) {
    Writes writes;
    for (int camera = 1; camera <= 4; ++camera) {
        writes.emplace_back("encode.cam" + std::to_string(camera) + ".stream3." + setting, value);
    }
    return writes;
}

Writes camera(int number, const std::string& setting, const std::string& value) {
    return {{"encode.cam" + std::to_string(number) + ".stream3." + setting, value}};
}

Writes operator+(Writes a, const Writes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Endpoint, TypicalRequestConfiguresCameraAndStreamsItsChannel) {
    fake::set_config("slave.chn_order", "1,3,2,4");
    fake::set_query(Parameters{{"ch", "2"}, {"fps", "10"}, {"quality", "9"}});
    auto picture = make_app2_picture(1000, 16);
    fake::queue_picture(77, picture);
    EXPECT_EQ(run({}), 0);

    EXPECT_EQ(fake::config_writes(), camera(3, "frame_rate", "10") + camera(3, "quality", "mid"));
    ASSERT_FALSE(fake::reads().empty());
    EXPECT_EQ(fake::reads()[0].streamId, 5);
    EXPECT_EQ(output_, kStatusLine + picture_part(bytes_of(picture, 0, 2) + bytes_of(picture, 22)) + kStreamEnd);
    EXPECT_EQ(fake::log_lines(), (std::vector<std::string>{"ch:2\n", "fps:10\n", "sFPS:10\n", "quality:9\n",
                                                           "sQuality:9\n", "channel:2\n"}));
}

TEST_F(Endpoint, AttachesListensAndDetachesInOrder) {
    fake::set_query(Parameters{{"ch", "1"}});
    EXPECT_EQ(run({}), 0);
    std::vector<std::string> expected = {
        "FrameSourceInit",
        "confhub_initial",
        "confhub_listen encode.cam1.stream3.codec",
        "confhub_listen encode.cam2.stream3.codec",
        "confhub_listen encode.cam3.stream3.codec",
        "confhub_listen encode.cam4.stream3.codec",
        "confhub_listen event.motion.mdmode",
        "confhub_get event.motion.mdmode",
        "qcgireq_parse 4",
        "query_free",
        "confhub_release",
        "FrameSourceExit",
    };
    EXPECT_EQ(fake::calls(), expected);
    EXPECT_TRUE(fake::query_released());
}

TEST_F(Endpoint, NullQueryListEndsRightAfterTheHeader) {
    fake::queue_picture(1, make_picture(30, 0, 0, 0));
    EXPECT_EQ(run({"ch=2&fps=10&quality=9", "sei=on"}), 0);
    EXPECT_EQ(output_, kStatusLine + kStreamEnd);
    EXPECT_TRUE(fake::config_writes().empty());
    EXPECT_TRUE(fake::reads().empty());
    EXPECT_FALSE(logged("channel:2\n"));
    EXPECT_TRUE(logged("argv_1:ch=2&fps=10&quality=9\n"));
    EXPECT_TRUE(logged("argv_2:sei=on\n"));
    EXPECT_EQ(fake::calls().back(), "FrameSourceExit");
}

void* no_buffer(std::size_t) { return nullptr; }

TEST_F(Endpoint, WithoutOutputBufferAnswersFixed500AndStaysAttached) {
    stream_set_buffer_allocator(no_buffer);
    fake::set_query(Parameters{{"fps", "10"}});
    fake::queue_picture(1, make_picture(30, 0, 0, 0));
    EXPECT_EQ(run({"fps=5"}), 1);
    const std::string expected =
        "HTTP/1.0 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html; "
        "charset=ISO-8859-1\r\n\r\n<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD>\r\n<BODY><H1>500 "
        "Internal Server Error</H1>\r\nInternal Server Error\r\n</BODY></HTML>\r\n";
    EXPECT_EQ(expected.size(), 244u);
    EXPECT_EQ(output_, expected);
    EXPECT_TRUE(stopRequested.load());
    EXPECT_TRUE(fake::reads().empty());
    EXPECT_TRUE(fake::config_writes().empty());
    const auto& calls = fake::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "confhub_release"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "FrameSourceExit"), 0);
}

// The head as the web server's configuration asks for it: only the exact
// value "status" of QUADCAM_CGI_HEAD turns the status line into a "Status:"
// line, for the stream and for the 500 response alike.
struct CgiHeadCase {
    const char* name;
    const char* value;  // null: not set
    bool statusHeader;
};

void PrintTo(const CgiHeadCase& c, std::ostream* os) { *os << c.name; }

class CgiHead : public Endpoint, public ::testing::WithParamInterface<CgiHeadCase> {
protected:
    void SetUp() override {
        Endpoint::SetUp();
        if (GetParam().value != nullptr) ::setenv("QUADCAM_CGI_HEAD", GetParam().value, 1);
    }
    void TearDown() override {
        ::unsetenv("QUADCAM_CGI_HEAD");
        Endpoint::TearDown();
    }
};

TEST_P(CgiHead, ShapesTheStreamHead) {
    fake::set_query(Parameters{{"ch", "1"}});
    auto picture = make_picture(30, 0, 0, 0);
    fake::queue_picture(1, picture);
    EXPECT_EQ(run({}), 0);
    const std::string head = GetParam().statusHeader
                                 ? "Status: 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n"
                                 : kStatusLine;
    EXPECT_EQ(output_, head + picture_part(bytes_of(picture)) + kStreamEnd);
}

TEST_P(CgiHead, ShapesTheFixed500Response) {
    stream_set_buffer_allocator(no_buffer);
    fake::set_query(Parameters{});
    EXPECT_EQ(run({}), 1);
    const std::string rest =
        " 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html; "
        "charset=ISO-8859-1\r\n\r\n<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD>\r\n<BODY><H1>500 "
        "Internal Server Error</H1>\r\nInternal Server Error\r\n</BODY></HTML>\r\n";
    EXPECT_EQ(output_, (GetParam().statusHeader ? "Status:" : "HTTP/1.0") + rest);
}

const CgiHeadCase kCgiHeadCases[] = {
    {"Unset", nullptr, false},      {"Empty", "", false},         {"Status", "status", true},
    {"UpperCase", "STATUS", false}, {"Longer", "status ", false}, {"OtherWord", "nph", false},
};

INSTANTIATE_TEST_SUITE_P(Endpoint, CgiHead, ::testing::ValuesIn(kCgiHeadCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(Endpoint, NoMotionJpegSendsStillPicturesInMotionOnlyMode) {
    fake::set_config("event.motion.mdmode", "on");
    fake::set_query(Parameters{{"ch", "2"}, {"nomotion", "jpeg"}});
    auto still = make_app2_picture(50, 9);
    fake::queue_picture(1, still);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(output_, kStatusLine + picture_part(bytes_of(still, 0, 2) + bytes_of(still, 15)) + kStreamEnd);
    EXPECT_TRUE(logged("nomotion:jpeg\n"));
}

std::size_t requestedBufferBytes = 0;

void* recording_malloc(std::size_t bytes) {
    requestedBufferBytes = bytes;
    return std::malloc(bytes);
}

TEST_F(Endpoint, OutputGoesThroughOne64KiBBuffer) {
    stream_set_buffer_allocator(recording_malloc);
    requestedBufferBytes = 0;
    fake::set_query(Parameters{{"ch", "1"}});
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(requestedBufferBytes, 65536u);
}

TEST_F(Endpoint, SigpipeStopsThePumpAndTeardownRuns) {
    fake::set_query(Parameters{{"ch", "1"}});
    auto picture = make_picture(30, 0, 0, 0);
    fake::queue_picture(1, picture, [] { ::raise(SIGPIPE); });
    fake::queue_picture(2, picture);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(fake::reads().size(), 1u);
    EXPECT_EQ(output_, kStatusLine + picture_part(bytes_of(picture)) + kStreamEnd);
    EXPECT_EQ(fake::calls().back(), "FrameSourceExit");
}

TEST_F(Endpoint, NonBlockingOutputIsMadeBlocking) {
    fake::set_query(Parameters{{"ch", "1"}});
    int flagsWhileStreaming = -1;
    fake::queue_picture(1, make_picture(30, 0, 0, 0),
                        [&] { flagsWhileStreaming = ::fcntl(STDOUT_FILENO, F_GETFL); });
    nonBlocking_ = true;
    EXPECT_EQ(run({}), 0);
    ASSERT_NE(flagsWhileStreaming, -1);
    EXPECT_EQ(flagsWhileStreaming & O_NONBLOCK, 0);
}

TEST_F(Endpoint, CodecChangeEndsTheStreamWithFinalCrlfAndClosingDelimiter) {
    fake::set_query(Parameters{});
    auto picture = make_picture(30, 0, 0, 0);
    fake::queue_picture(1, picture);
    fake::queue_picture(2, picture, [] { fake::fire("encode.cam3.stream3.codec", "h264"); });
    fake::queue_picture(3, picture);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(fake::reads().size(), 2u);
    EXPECT_EQ(output_, kStatusLine + picture_part(bytes_of(picture), 1) + picture_part(bytes_of(picture), 2) +
                           kStreamEnd);
}

TEST_F(Endpoint, MotionModeListenerSwitchesNoMotionPartsMidStream) {
    fake::set_config("event.motion.mdmode", "off");
    fake::set_query(Parameters{{"ch", "4"}});
    auto still = make_app2_picture(50, 9);
    auto stillCut = bytes_of(still, 0, 2) + bytes_of(still, 15);
    fake::queue_picture(1, still);
    fake::queue_picture(2, still, [] { fake::fire("event.motion.mdmode", "on"); });
    fake::queue_picture(3, still);
    fake::queue_picture(4, still, [] { fake::fire("event.motion.mdmode", "off"); });
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(output_, kStatusLine + picture_part(stillCut) + no_motion_part() + no_motion_part() +
                           picture_part(stillCut) + kStreamEnd);
}

TEST_F(Endpoint, QuerySeiOtherThanOnKeepsCommandLinePassThrough) {
    fake::set_query(Parameters{{"sei", "off"}, {"ch", "1"}});
    auto picture = make_app2_picture(100, 16);
    fake::queue_picture(1, picture);
    EXPECT_EQ(run({"sei=on"}), 0);
    EXPECT_EQ(output_, kStatusLine + picture_part(bytes_of(picture)) + kStreamEnd);
}

TEST_F(Endpoint, QuerySeiOnPassesPicturesWhole) {
    fake::set_query(Parameters{{"sei", "on"}, {"ch", "1"}});
    auto picture = make_app2_picture(100, 16);
    fake::queue_picture(1, picture);
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(output_, kStatusLine + picture_part(bytes_of(picture)) + kStreamEnd);
}

// Motion mode at start: only the exact two characters "on" count.
struct MotionModeCase {
    const char* name;
    const char* value;  // null: key unset
    bool motionOnly;
};

void PrintTo(const MotionModeCase& c, std::ostream* os) { *os << c.name; }

class StartMotionMode : public Endpoint, public ::testing::WithParamInterface<MotionModeCase> {};

TEST_P(StartMotionMode, IsOnOnlyForExactlyOn) {
    if (GetParam().value != nullptr) fake::set_config("event.motion.mdmode", GetParam().value);
    fake::set_query(Parameters{{"ch", "1"}});
    fake::queue_picture(1, make_app2_picture(40, 9));
    EXPECT_EQ(run({}), 0);
    bool noMotion = output_.find("no motion") != std::string::npos;
    EXPECT_EQ(noMotion, GetParam().motionOnly);
}

const MotionModeCase kMotionModeCases[] = {
    {"On", "on", true},
    {"Off", "off", false},
    {"UpperCase", "ON", false},
    {"TrailingSpace", "on ", false},
    {"LeadingSpace", " on", false},
    {"Empty", "", false},
    {"Unset", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(Endpoint, StartMotionMode, ::testing::ValuesIn(kMotionModeCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Parameters from the command line and the query string, and what they
// write and stream.
struct ParameterCase {
    const char* name;
    std::vector<std::string> args;
    Parameters query;
    const char* channelOrder;  // null: key unset
    Writes writes;
    int streamId;  // of the first read
    bool tagged;   // rotation mode
};

void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.name; }

class Parameter : public Endpoint, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(Parameter, WritesSettingsAndPicksStream) {
    const ParameterCase& c = GetParam();
    if (c.channelOrder != nullptr) fake::set_config("slave.chn_order", c.channelOrder);
    fake::set_query(c.query);
    fake::queue_picture(1, make_picture(30, 0, 0, 0));
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(fake::config_writes(), c.writes);
    ASSERT_FALSE(fake::reads().empty());
    EXPECT_EQ(fake::reads()[0].streamId, c.streamId);
    EXPECT_EQ(output_.find("ETag: Channel=1\r\n") != std::string::npos, c.tagged);
}

const ParameterCase kParameterCases[] = {
    {"QueryWinsOverCommandLine",
     {"ch=1&fps=5&quality=3"},
     {{"fps", "10"}, {"quality", "20"}, {"ch", "0"}},
     nullptr,
     all_cameras("frame_rate", "10") + all_cameras("quality", "high"),
     2,
     true},
    {"CommandLineAloneApplies",
     {"ch=2&fps=10&quality=9"},
     {},
     "1,2,3,4",
     camera(2, "frame_rate", "10") + camera(2, "quality", "mid"),
     5,
     false},
    {"LaterArgumentWins", {"fps=5", "fps=6"}, {}, nullptr, all_cameras("frame_rate", "6"), 2, true},
    {"QualitySevenIsLow", {}, {{"quality", "7"}}, nullptr, all_cameras("quality", "low"), 2, true},
    {"QualityOneIsLow", {}, {{"quality", "1"}}, nullptr, all_cameras("quality", "low"), 2, true},
    {"QualityEightIsMid", {}, {{"quality", "8"}}, nullptr, all_cameras("quality", "mid"), 2, true},
    {"QualityFourteenIsMid", {}, {{"quality", "14"}}, nullptr, all_cameras("quality", "mid"), 2, true},
    {"QualityFifteenIsHigh", {}, {{"quality", "15"}}, nullptr, all_cameras("quality", "high"), 2, true},
    {"QualityZeroWritesNone", {}, {{"quality", "0"}}, nullptr, {}, 2, true},
    {"NonNumericQualityWritesNone", {}, {{"quality", "best"}}, nullptr, {}, 2, true},
    {"NegativeQualityWritesNone", {}, {{"quality", "-9"}}, nullptr, {}, 2, true},
    {"ZeroQualityKeepsEarlierProfile",
     {"quality=9"},
     {{"quality", "0"}},
     nullptr,
     all_cameras("quality", "mid"),
     2,
     true},
    {"NegativeQualityKeepsEarlierProfile",
     {},
     {{"quality", "20"}, {"quality", "-1"}},
     nullptr,
     all_cameras("quality", "high"),
     2,
     true},
    {"FractionalFrameRateIsTruncated", {}, {{"fps", "12.5"}}, nullptr, all_cameras("frame_rate", "12"), 2, true},
    {"CommandLineFractionalFrameRate", {"fps=12.5"}, {}, nullptr, all_cameras("frame_rate", "12"), 2, true},
    {"FrameRateZeroWritesNone", {}, {{"fps", "0"}}, nullptr, {}, 2, true},
    {"NonNumericFrameRateWritesNone", {}, {{"fps", "fast"}}, nullptr, {}, 2, true},
    {"NegativeFrameRateWritesNone", {"fps=-5"}, {}, nullptr, {}, 2, true},
    {"NoChannelIsRotation", {}, {{"fps", "3"}}, nullptr, all_cameras("frame_rate", "3"), 2, true},
    {"ChannelZeroIsRotation", {}, {{"ch", "0"}, {"fps", "3"}}, nullptr, all_cameras("frame_rate", "3"), 2, true},
    {"ChannelNineUsesCameraOneUntagged",
     {},
     {{"ch", "9"}, {"fps", "4"}, {"quality", "9"}},
     "2,3,4,1",
     camera(1, "frame_rate", "4") + camera(1, "quality", "mid"),
     2,
     false},
    {"ChannelFiveUsesCameraOneUntagged",
     {},
     {{"ch", "5"}, {"fps", "4"}},
     "2,3,4,1",
     camera(1, "frame_rate", "4"),
     2,
     false},
    {"NegativeChannelUsesCameraOneUntagged",
     {},
     {{"ch", "-1"}, {"fps", "4"}},
     "2,3,4,1",
     camera(1, "frame_rate", "4"),
     2,
     false},
    {"ChannelTwoFollowsChannelOrder",
     {},
     {{"ch", "2"}, {"fps", "10"}, {"quality", "9"}},
     "1,3,2,4",
     camera(3, "frame_rate", "10") + camera(3, "quality", "mid"),
     5,
     false},
    {"ChannelFourReadsFourthField",
     {},
     {{"ch", "4"}, {"fps", "10"}},
     "1,3,2,4\n",
     camera(4, "frame_rate", "10"),
     11,
     false},
    {"ChannelWithoutOrderUsesCameraZero",
     {},
     {{"ch", "3"}, {"fps", "10"}},
     nullptr,
     camera(0, "frame_rate", "10"),
     8,
     false},
    {"UpperCaseQueryNameIgnored", {}, {{"CH", "2"}, {"FPS", "10"}}, nullptr, {}, 2, true},
    {"UpperCaseArgumentIgnored", {"CH=2"}, {}, nullptr, {}, 2, true},
    {"OtherQueryNamesIgnored", {}, {{"chan", "2"}, {"fps ", "10"}, {"xfps", "10"}}, nullptr, {}, 2, true},
    {"HugeChannelStaysOutOfRange",
     {},
     {{"ch", "4294967297"}, {"fps", "7"}},
     "2,3,4,1",
     camera(1, "frame_rate", "7"),
     2,
     false},
};

INSTANTIATE_TEST_SUITE_P(Endpoint, Parameter, ::testing::ValuesIn(kParameterCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quadcam::test
