// The stand-ins on a full file system: a ring that does not fit is refused
// when it is made, a ring that was made is written on without a signal
// after the disk fills, and configuration writes fail without harm. Each
// test runs with a small private tmpfs on /tmp that holds the device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "confhub.h"
#include "frame_source.h"
#include "platform_support.h"
#include "quadcam/platform/frame_ring.h"
#include "unique_fd.h"
#include "unit/request/fault_support.h"

namespace quadcam::test {
namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string value_of(const char* key) {
    char buffer[256] = {};
    return confhub_get(key, buffer, sizeof buffer) == 0 ? buffer : "<unset>";
}

class FullDevice : public ::testing::Test {
protected:
    // A private /tmp of the given size holding a fresh device directory.
    bool mount(const char* options) {
        // The build tree may lie in /tmp, which the private tmpfs hides: devctl
        // is held open first and run through its descriptor.
        devctlFile_ = UniqueFd(::open(devctl_path().c_str(), O_PATH | O_CLOEXEC));
        if (!devctlFile_.valid()) return false;
        devctl_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(devctlFile_.get());
        tmp_ = std::make_unique<PrivateTmp>(options);
        if (!tmp_->ok()) return false;
        char pattern[] = "/tmp/quadcam-full-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return false;
        dir_ = pattern;
        ::setenv("QUADCAM_DEVICE_DIR", dir_.c_str(), 1);
        return confhub_initial() == 0 && FrameSourceInit() == 0;
    }
    void TearDown() override {
        confhub_release();
        FrameSourceExit();
        ::unsetenv("QUADCAM_DEVICE_DIR");
        // Unmounting the private tmpfs takes everything in it along.
        tmp_.reset();
    }
    std::unique_ptr<PrivateTmp> tmp_;
    std::string dir_;
    UniqueFd devctlFile_;
    std::string devctl_;  // runs the built devctl whatever /tmp hides
};

#define MOUNT_OR_SKIP(options) \
    if (!mount(options)) GTEST_SKIP() << "no private /tmp: " << tmp_->reason()

TEST_F(FullDevice, RingThatDoesNotFitIsRefusedWhenItIsMade) {
    MOUNT_OR_SKIP("size=1m");
    std::string error;
    EXPECT_EQ(FrameRingWriter::open(5, {16, 1u << 20}, &error), nullptr);
    EXPECT_NE(error.find("cannot reserve"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_FALSE(exists(dir_ + "/stream-5.ring.new")) << "the half-made ring is left behind";
    // Its blocks are given back: a ring that fits is made next.
    auto writer = FrameRingWriter::open(5, {4, 64u << 10}, &error);
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_EQ(writer->publish(std::vector<uint8_t>(1000, 7)), 0);
}

// The fault this guards against: pages of a sparse ring get their blocks at
// the first store, and on a full tmpfs that store raises SIGBUS.
TEST_F(FullDevice, ReservedRingIsWrittenOnAfterTheDiskFills) {
    MOUNT_OR_SKIP("size=1m");
    std::string error;
    auto writer = FrameRingWriter::open(5, {4, 64u << 10}, &error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(fill_tmp());
    for (int32_t i = 0; i < 12; ++i) {
        ASSERT_EQ(writer->publish(std::vector<uint8_t>(64u << 10, static_cast<uint8_t>(i))), i);
    }
    unsigned char descriptor[kFrameDescriptorBytes];
    ASSERT_EQ(FrameSourceRead(5, kFrameReadSequence, 11, descriptor), 0);
    const unsigned char* data = nullptr;
    std::memcpy(&data, descriptor + kFrameDescDataOffset, sizeof data);
    EXPECT_EQ(data[0], 11);
    EXPECT_EQ(data[(64u << 10) - 1], 11);
}

struct StartCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class FullDeviceStart : public FullDevice, public ::testing::WithParamInterface<StartCase> {};

// The producers of devctl end at once, with the reason, when their default
// rings (16 slots of 1 MiB) do not fit.
TEST_P(FullDeviceStart, ProducerEndsAtStartWithTheReason) {
    MOUNT_OR_SKIP("size=1m");
    std::ofstream(dir_ + "/picture.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xD9", 4);
    std::vector<std::string> args{devctl_};
    for (const std::string& arg : GetParam().args) args.push_back(arg == "FILE" ? dir_ + "/picture.jpg" : arg);
    ChildProcess producer(with_pipes(args));
    ASSERT_TRUE(producer.started());
    EXPECT_EQ(producer.finish(), GetParam().status) << producer.err;
    EXPECT_NE(producer.err.find("cannot reserve"), std::string::npos) << producer.err;
    EXPECT_NE(producer.err.find(std::strerror(ENOSPC)), std::string::npos) << producer.err;
}

INSTANTIATE_TEST_SUITE_P(Devctl, FullDeviceStart,
                         ::testing::Values(StartCase{"Simulate", {"simulate", "--quiet"}, 1},
                                           StartCase{"PublishLoop", {"publish", "2", "FILE", "--loop"}, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FullDevice, ConfigurationWriteFailsCleanlyAndTheStoreStays) {
    MOUNT_OR_SKIP("size=256k");
    ASSERT_EQ(confhub_set("encode.cam1.stream3.codec", "mjpeg"), 0);
    ASSERT_TRUE(fill_tmp());
    EXPECT_EQ(confhub_set("encode.cam1.stream3.codec", "h264"), -1);
    EXPECT_EQ(confhub_set("encode.cam2.stream3.codec", "h264"), -1);
    // A value already stored needs no write and still succeeds.
    EXPECT_EQ(confhub_set("encode.cam1.stream3.codec", "mjpeg"), 0);
    Ran set = run_devctl({"set", "encode.cam1.stream3.codec", "h264"}, devctl_);
    EXPECT_EQ(set.status, 2);
    EXPECT_NE(set.err.find(std::strerror(ENOSPC)), std::string::npos) << set.err;
    EXPECT_EQ(value_of("encode.cam1.stream3.codec"), "mjpeg");
    EXPECT_EQ(value_of("encode.cam2.stream3.codec"), "<unset>");
    EXPECT_FALSE(exists(dir_ + "/config.tmp")) << "a failed write leaves its temporary file";
    // With room again, writes work as before.
    ASSERT_EQ(::unlink("/tmp/ballast"), 0);
    EXPECT_EQ(confhub_set("encode.cam1.stream3.codec", "h264"), 0);
    EXPECT_EQ(value_of("encode.cam1.stream3.codec"), "h264");
}

}  // namespace
}  // namespace quadcam::test
