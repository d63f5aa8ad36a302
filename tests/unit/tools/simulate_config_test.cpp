// What the simulator reads from its command line and from the device
// configuration.
#include "simulate_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/channel_order_cases.h"

namespace quadcam::test {
namespace {

using sim::Motion;

// The simulator's path: a channel shows the camera that the endpoint writes
// the channel's settings to, or nothing when there is no such camera.
class SimulatorChannelOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SimulatorChannelOrder, ShowsTheCameraTheEndpointConfigures) {
    const OrderCase& c = GetParam();
    const auto shown = sim::channel_cameras(c.order);
    for (int channel = 1; channel <= 4; ++channel) {
        const int camera = c.cameras[channel - 1];
        EXPECT_EQ(shown[channel - 1], camera >= 1 && camera <= 4 ? camera : 0) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(Simulate, SimulatorChannelOrder, ::testing::ValuesIn(kChannelOrderCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The options in one line, as the table below spells them.
std::string describe(const sim::Options& o) {
    const char* const motionNames[] = {"auto", "on", "off"};  // in the order of Motion
    std::string cameras;
    for (int camera = 1; camera <= 4; ++camera) {
        if (o.cameraEnabled[camera - 1]) cameras += (cameras.empty() ? "" : ",") + std::to_string(camera);
    }
    return std::to_string(o.width) + "x" + std::to_string(o.height) + " fps=" + std::to_string(o.frameRate) +
           " cameras=" + cameras + " motion=" + motionNames[static_cast<int>(o.motion)] +
           (o.quiet ? " quiet" : "") + (o.folder.empty() ? "" : " folder=" + o.folder) +
           (o.stdinMjpeg ? " stdin" : "");
}

const std::string kDefaults = "640x360 fps=10 cameras=1,2,3,4 motion=auto";
const std::string kBadValue = "devctl simulate: bad or missing value for ";

struct OptionsCase {
    const char* name;
    std::vector<const char*> arguments;  // after "simulate"
    int status;
    std::string options;  // describe() of the result when status is 0
    std::string message;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class SimulateOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(SimulateOptions, ReadTheCommandLine) {
    const OptionsCase& c = GetParam();
    std::vector<char*> argv{const_cast<char*>("simulate")};
    for (const char* argument : c.arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    sim::Options options;
    std::string message;
    EXPECT_EQ(sim::parse_options(static_cast<int>(argv.size()) - 1, argv.data(), &options, &message), c.status);
    EXPECT_EQ(message, c.message);
    if (c.status == 0) {
        EXPECT_EQ(describe(options), c.options);
    }
}

const OptionsCase kOptionsCases[] = {
    {"NoneKeepTheDefaults", {}, 0, kDefaults, ""},
    {"EveryValue",
     {"--size", "320x240", "--fps", "120", "--cameras", "3,1,3", "--motion", "on", "--quiet"},
     0,
     "320x240 fps=120 cameras=1,3 motion=on quiet",
     ""},
    {"SizeLimits", {"--size", "16x4096"}, 0, "16x4096 fps=10 cameras=1,2,3,4 motion=auto", ""},
    {"FolderAndMotionOff",
     {"--folder", "/pictures", "--motion", "off"},
     0,
     "640x360 fps=10 cameras=1,2,3,4 motion=off folder=/pictures",
     ""},
    {"StdinMjpeg", {"--stdin-mjpeg"}, 0, kDefaults + " stdin", ""},
    {"HelpAfterOtherOptions", {"--fps", "5", "-h", "--bogus"}, -1, "", sim::kUsage},
    {"SizeBelowTheSmallest", {"--size", "15x360"}, 2, "", kBadValue + "--size\n"},
    {"SizeWithoutHeight", {"--size", "640"}, 2, "", kBadValue + "--size\n"},
    {"FrameRateAboveTheMost", {"--fps", "121"}, 2, "", kBadValue + "--fps\n"},
    {"FrameRateZero", {"--fps", "0"}, 2, "", kBadValue + "--fps\n"},
    {"FrameRateMissing", {"--fps"}, 2, "", kBadValue + "--fps\n"},
    {"CameraFive", {"--cameras", "1,5"}, 2, "", kBadValue + "--cameras\n"},
    {"EmptyCameraList", {"--cameras", ""}, 2, "", kBadValue + "--cameras\n"},
    {"UnknownMotion", {"--motion", "On"}, 2, "", kBadValue + "--motion\n"},
    {"EmptyFolder", {"--folder", ""}, 2, "", kBadValue + "--folder\n"},
    {"FolderAndStdinExcludeEachOther",
     {"--stdin-mjpeg", "--folder", "/pictures"},
     2,
     "",
     "devctl simulate: --folder and --stdin-mjpeg exclude each other\n"},
    {"UnknownOptionShowsTheUsage",
     {"--colour"},
     2,
     "",
     std::string("devctl simulate: unknown option '--colour'\n") + sim::kUsage},
};

INSTANTIATE_TEST_SUITE_P(Simulate, SimulateOptions, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The per-camera settings the simulator follows in the configuration.
TEST(SimulateSettings, FrameRateIsAWholeNumberCappedAtTheMost) {
    struct Row {
        const char* text;
        std::optional<int> perSecond;
        bool capped;
    };
    const Row rows[] = {
        {"10", 10, false},      {"0010", 10, false},    {"120", 120, false}, {"121", 120, true},
        {"1000000", 120, true}, {"1000001", {}, false}, {"0", {}, false},    {"", {}, false},
        {"12.5", {}, false},    {" 7", {}, false},      {"-5", {}, false},   {"7x", {}, false},
    };
    for (const Row& row : rows) {
        const std::optional<sim::FrameRate> rate = sim::parse_frame_rate(row.text);
        ASSERT_EQ(rate.has_value(), row.perSecond.has_value()) << '"' << row.text << '"';
        if (rate) {
            EXPECT_EQ(rate->perSecond, *row.perSecond) << row.text;
            EXPECT_EQ(rate->capped, row.capped) << row.text;
        }
    }
}

TEST(SimulateSettings, QualityProfileGivesTheJpegQuality) {
    for (auto [profile, quality] :
         {std::pair{"low", 40}, {"mid", 70}, {"high", 90}, {"Mid", 0}, {"mid ", 0}, {"", 0}, {"9", 0}}) {
        EXPECT_EQ(sim::jpeg_quality_of(profile), quality) << '"' << profile << '"';
    }
}

TEST(SimulateSettings, MotionIsOneOfThreeWords) {
    EXPECT_EQ(sim::parse_motion("auto"), Motion::Auto);
    EXPECT_EQ(sim::parse_motion("on"), Motion::On);
    EXPECT_EQ(sim::parse_motion("off"), Motion::Off);
    for (const char* text : {"", "ON", "on ", "yes"}) EXPECT_EQ(sim::parse_motion(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quadcam::test
