/*
 * Pins down which device directories are accepted: a missing one is created private to the user,
 * while one that is open to others, owned by another user or really a symbolic link is refused
 * with a reason. The fixture only names a path, so a test can first put there the kind of
 * directory it needs. Some tests ask ensure_device_dir directly, others go through the
 * configuration bus and the frame services to see the refusal reach their callers.
 */
#include "quadcam/platform/device_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "confhub.h"
#include "frame_source.h"
#include "platform_support.h"
#include "quadcam/platform/frame_ring.h"

namespace quadcam::test {
namespace {

// Points QUADCAM_DEVICE_DIR at a not yet existing directory inside a
// private scratch directory.
class DeviceDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        device_ = scratch_.path() + "/device";
        ::setenv("QUADCAM_DEVICE_DIR", device_.c_str(), 1);
    }
    // The services are released while the directory still exists: GoogleTest destroys the fixture,
    // and scratch_ with it, only after TearDown.
    void TearDown() override {
        confhub_release();
        FrameSourceExit();
        ::unsetenv("QUADCAM_DEVICE_DIR");
    }
    ScratchDir scratch_{"devdir"};
    std::string device_;
};

TEST_F(DeviceDir, MissingDirectoryIsCreatedPrivate) {
    std::string error;
    ASSERT_TRUE(ensure_device_dir(&error)) << error;
    struct stat info {};
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(::lstat(device_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(DeviceDir, DefaultsWhenVariableIsUnset) {
    ::unsetenv("QUADCAM_DEVICE_DIR");
    EXPECT_EQ(device_dir(), "/tmp/quadcam-device");
}

TEST_F(DeviceDir, DirectoryOpenToOthersIsRefusedByEveryService) {
    ASSERT_EQ(::mkdir(device_.c_str(), 0700), 0);
    // The umask trims the mode given to mkdir, for example 0777 to 0755 under 022; chmod sets it
    // exactly.
    ASSERT_EQ(::chmod(device_.c_str(), 0777), 0);
    std::string error;
    EXPECT_FALSE(ensure_device_dir(&error));
    EXPECT_NE(error.find("open to group or others"), std::string::npos) << error;
    EXPECT_EQ(confhub_initial(), -1);
    EXPECT_EQ(confhub_set("a.b", "1"), -1);
    EXPECT_EQ(FrameSourceInit(), -1);
    EXPECT_EQ(FrameRingWriter::open(2, &error), nullptr);
    struct stat info {};
    EXPECT_NE(::stat((device_ + "/config").c_str(), &info), 0) << "wrote into a refused directory";
}

// A stream on a refused device calls the bus all the time; the web
// server's error log gets the reason once, not a line per call.
TEST_F(DeviceDir, RefusalIsReportedOnStderrOncePerProcess) {
    ASSERT_EQ(::mkdir(device_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(device_.c_str(), 0755), 0);
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    // The report is made once per process, and an earlier test may have used it up here, so the
    // calls run in a child with a stderr of its own.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        int answered = confhub_initial() != -1;
        char buffer[256];
        for (int i = 0; i < 10; ++i) {
            answered += confhub_get("encode.cam1.stream3.codec", buffer, sizeof buffer) != -1;
            answered += confhub_set("encode.cam1.stream3.frame_rate", "10") != -1;
            answered += confhub_listen("encode.cam1.stream3.codec", [](const char*, const char*) {}) != -1;
            answered += confhub_printf("chn:%d frameoverwite(%d)\n", 0, i) != -1;
        }
        confhub_release();
        // Releasing the bus must not bring the report back: this call fails again without a second
        // line.
        answered += confhub_initial() != -1;
        ::_exit(answered == 0 ? 0 : 1);
    }
    ::close(errPipe[1]);
    std::string err;
    char chunk[4096];
    // Reading ends when no write end is open, which is why the parent closed its own first.
    // Draining the pipe before waitpid also keeps the child from blocking on a full one.
    for (ssize_t n; (n = ::read(errPipe[0], chunk, sizeof chunk)) > 0;)
        err.append(chunk, static_cast<size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a call on the refused directory succeeded";
    EXPECT_EQ(err, "confhub: device directory " + device_ +
                       ": is open to group or others (mode 0755); it must be private (chmod 700)\n");
}

TEST_F(DeviceDir, DirectoryOwnedByAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
    ASSERT_EQ(::mkdir(device_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(device_.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(ensure_device_dir(&error));
    EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
    EXPECT_EQ(confhub_initial(), -1);
}

TEST_F(DeviceDir, SymbolicLinkIsRefused) {
    const std::string real = scratch_.path() + "/real";
    // The target is private and owned by the user, so the link itself is the only ground for
    // refusal.
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), device_.c_str()), 0);
    std::string error;
    EXPECT_FALSE(ensure_device_dir(&error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace quadcam::test
