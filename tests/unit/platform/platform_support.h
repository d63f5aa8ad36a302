#pragma once
// Shared by the platform tests: a private device directory per test, running
// devctl as a child process, and bounded waits.

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace quadcam::test {

inline constexpr auto kPatience = std::chrono::seconds(20);

inline void remove_tree(const std::string& path) {
    ::nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Each test gets its own device: a fresh mkdtemp directory in
// QUADCAM_DEVICE_DIR, attached afresh, removed afterwards.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quadcam-platform-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("QUADCAM_DEVICE_DIR", dir_.c_str(), 1);
        ASSERT_EQ(confhub_initial(), 0);
        ASSERT_EQ(FrameSourceInit(), 0);
    }
    void TearDown() override {
        confhub_release();
        FrameSourceExit();
        remove_tree(dir_);
        ::unsetenv("QUADCAM_DEVICE_DIR");
    }
    std::string dir_;
};

inline std::string devctl_path() { return std::string(QUADCAM_BINARY_DIR) + "/tools/devctl"; }

// A child process with standard output and standard error on pipes.
class Child {
public:
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    explicit Child(const std::vector<std::string>& args) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    bool started() const { return pid_ > 0; }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Reads both pipes until stdout holds `text` (or stderr does, when
    // fromStderr), end of file on both, or the deadline. True when found.
    bool wait_for_output(const std::string& text, bool fromStderr = false) {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        const std::string& where = fromStderr ? err : out;
        while (where.find(text) == std::string::npos) {
            if (!pump(deadline)) return where.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads to end of file and waits for the exit. Returns the exit status,
    // 256 + signal when killed, or -1 when it did not end in time.
    int finish() {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (pump(deadline)) {
        }
        int status = 0;
        while (true) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
    }

    std::string out, err;

private:
    // One poll round; false at end of file on both pipes or the deadline.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
        drain(fds[0], &out_, &out);
        drain(fds[1], &err_, &err);
        return true;
    }
    static void drain(const pollfd& p, int* fd, std::string* into) {
        if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char chunk[4096];
        ssize_t n = ::read(*fd, chunk, sizeof chunk);
        if (n > 0) {
            into->append(chunk, static_cast<size_t>(n));
        } else {
            ::close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

struct Ran {
    int status;
    std::string out, err;
};

// Runs devctl (or the program given in its place) with args to its end.
inline Ran run_devctl(const std::vector<std::string>& args, const std::string& program = devctl_path()) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    Child child(all);
    int status = child.finish();
    return {status, child.out, child.err};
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
