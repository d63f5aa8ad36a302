#pragma once
// Runs a program as a child process for a test: a chosen environment,
// standard input from bytes, a file or a descriptor, standard output and
// error on pipes, files or descriptors. A program that never started (no
// such file, not executable, exec refused) is a test failure and has its
// own status, never an exit status the program could have given.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quadcam::test {

// wait() and finish() of a program that never started, and of one that
// did not end in time (it is then killed). Exit statuses are 0 to 255, a
// death by signal is 256 + the signal number.
inline constexpr int kNeverStarted = -2;
inline constexpr int kTimedOut = -1;

// Where one of the child's standard streams comes from or goes to.
struct Stdio {
    enum class Kind { Inherit, Null, Pipe, File, Descriptor };
    Kind kind = Kind::Inherit;
    std::string path;  // File: read, or appended to (made owner-only)
    int fd = -1;       // Descriptor: duplicated, stays the caller's

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, {}, -1}; }
    static Stdio pipe() { return {Kind::Pipe, {}, -1}; }
    static Stdio file(std::string path) { return {Kind::File, std::move(path), -1}; }
    static Stdio descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

struct Launch {
    // argv[0] is the program: a path, or a name looked up on PATH.
    std::vector<std::string> argv;
    // The child's environment: exactly env, or this process's environment
    // with env set over it.
    std::map<std::string, std::string> env;
    bool inheritEnvironment = false;
    // A Pipe standard input carries input, then end of file (unless
    // holdInput keeps it open for the life of the ChildProcess); a writer
    // thread feeds it, so a large input cannot deadlock with the output.
    Stdio in = Stdio::pipe();
    std::string input;
    bool holdInput = false;
    Stdio out = Stdio::pipe();
    // A File with the same path as out shares out's descriptor.
    Stdio err = Stdio::inherit();
};

class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const Launch& launch) { start(launch); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills a child still running and reaps it.
    ~ChildProcess();

    // Starts the program. False, with a GoogleTest failure and the reason
    // in error(), when it could not be started; wait() then gives
    // kNeverStarted.
    bool start(const Launch& launch);
    bool started() const { return pid_ > 0; }  // and ran the program
    const std::string& error() const { return error_; }
    // The running child's process id; -1 before the start and once it ended
    // (its id may then be another process's).
    pid_t pid() const { return ended_ ? -1 : pid_; }

    // The read side of a Pipe standard output (-1 otherwise or once closed).
    int outputFd() const { return out_; }
    // Reads standard output until at least minBytes more have arrived, end
    // of file, or the timeout; returns what was read.
    std::string read(size_t minBytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read(SIZE_MAX, timeout);
    }
    // Closes standard output's read side: the reader leaves.
    void closeOutput();
    // From now on read() and closeOutput() use fd, which this object then
    // owns: the peer of a socket given as standard output, say.
    void readOutputFrom(int fd) {
        closeOutput();
        out_ = fd;
    }

    // Reads both Pipe outputs into out and err until the one chosen
    // holds text, both reach end of file, or the timeout. True when found.
    bool waitForText(const std::string& text, bool inErrors = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads both Pipe outputs to end of file, then waits for the exit.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string out, err;

    void signal(int number);
    // True while the child has not exited (reaps it when it has).
    bool running();
    // Waits for the exit: its status, kTimedOut (the child is then
    // killed) or kNeverStarted. Once ended, gives the same status again.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends number, then waits as wait() does.
    int stop(int number, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The ended child's resource use (peak resident set and CPU times).
    const rusage& usage() const { return usage_; }

private:
    bool collect(std::chrono::steady_clock::time_point deadline);
    void fail(const std::string& why);

    pid_t pid_ = -1;
    int status_ = kNeverStarted;
    bool ended_ = true;
    int out_ = -1, err_ = -1, heldInput_ = -1;
    rusage usage_{};
    std::string error_;
};

// Runs launch to its end (killed after timeout), both outputs collected.
struct Ran {
    int status = kNeverStarted;
    std::string out, err;
};
Ran run_program(Launch launch, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The program's path: itself when it holds a '/', else found on path
// (a PATH value); "" when there is none.
std::string find_program(const std::string& program, const std::string& path);

}  // namespace quadcam::test
