#pragma once
// Shared by the platform tests: a private device directory per test, running
// devctl as a child process, and bounded waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "confhub.h"
#include "frame_source.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace quadcam::test {

inline constexpr auto kPatience = std::chrono::seconds(20);

// Each test gets its own device: a fresh scratch directory in
// QUADCAM_DEVICE_DIR, attached afresh, removed afterwards.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        ::setenv("QUADCAM_DEVICE_DIR", dir_.c_str(), 1);
        ASSERT_EQ(confhub_initial(), 0);
        ASSERT_EQ(FrameSourceInit(), 0);
    }
    void TearDown() override {
        confhub_release();
        FrameSourceExit();
        ::unsetenv("QUADCAM_DEVICE_DIR");
    }
    ScratchDir scratch_{"platform"};
    const std::string& dir_ = scratch_.path();
};

inline std::string devctl_path() { return std::string(QUADCAM_BINARY_DIR) + "/tools/devctl"; }

// A program with this process's environment and standard output and
// standard error on pipes.
inline Launch with_pipes(const std::vector<std::string>& args) {
    Launch launch;
    launch.argv = args;
    launch.inheritEnvironment = true;
    launch.in = Stdio::inherit();
    launch.err = Stdio::pipe();
    return launch;
}

// Runs devctl (or the program given in its place) with args to its end.
inline Ran run_devctl(const std::vector<std::string>& args, const std::string& program = devctl_path()) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(with_pipes(all), kPatience);
}

// Values delivered to a listener, collected for the test thread.
class Inbox {
public:
    void push(std::string value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        arrived_.notify_all();
    }
    // Waits until at least count values arrived (bounded); returns them all.
    std::vector<std::string> wait(size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kPatience, [&] { return values_.size() >= count; });
        return values_;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> values_;
};

}  // namespace quadcam::test
