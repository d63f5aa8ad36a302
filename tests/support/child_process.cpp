/*
 * Runs another program as a child process with chosen arguments, environment and standard streams,
 * and gathers its output and the way it ended. start opens the descriptors and builds the exec's
 * arrays before it forks, then learns over a close-on-exec pipe whether the exec worked. After
 * that, collect moves bytes from the two output pipes into out and err for waitForText and finish,
 * while read takes standard output directly. running reaps the child and records its status; wait,
 * stop and finish depend on it. ended_ guards pid_: once it is set, nothing signals or waits for
 * that process again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace quadcam::test {

namespace {

// Exit codes keep 0 to 255 and signals start above them, so the two cannot be confused: exit(9)
// gives 9, death by SIGKILL (9) gives 265.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status); }

// Leaves -1 behind, so closing the same member twice does nothing the second time.
void close_fd(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// A descriptor the child takes as one standard stream: opened here, before
// the fork, so that the child only duplicates. parentEnd is the pipe end
// this process keeps.
struct Prepared {
    int childEnd = -1;
    int parentEnd = -1;
    bool owned = true;  // childEnd is ours to close after the fork
};

bool prepare(const Stdio& stdio, bool forReading, Prepared* prepared, std::string* why) {
    switch (stdio.kind) {
        // childEnd stays -1, which place() skips: the child keeps the stream this process has.
        case Stdio::Kind::Inherit: return true;
        case Stdio::Kind::Null:
            prepared->childEnd = ::open("/dev/null", (forReading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        // An output file is appended to, not truncated, so earlier contents stay; a new one is
        // created for its owner alone.
        case Stdio::Kind::File:
            prepared->childEnd = forReading ? ::open(stdio.path.c_str(), O_RDONLY | O_CLOEXEC)
                                            : ::open(stdio.path.c_str(),
                                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            break;
        case Stdio::Kind::Descriptor:
            prepared->childEnd = stdio.fd;
            // The caller's descriptor: release() must leave it open.
            prepared->owned = false;
            break;
        case Stdio::Kind::Pipe: {
            int ends[2];
            // Close-on-exec keeps this process's ends out of the program. A child that inherited
            // the write end of its own standard input would never read end of file there.
            if (::pipe2(ends, O_CLOEXEC) != 0) break;
            prepared->childEnd = forReading ? ends[0] : ends[1];
            prepared->parentEnd = forReading ? ends[1] : ends[0];
            break;
        }
    }
    if (prepared->childEnd < 0) {
        *why = (stdio.kind == Stdio::Kind::File ? "cannot open " + stdio.path
                                                : std::string("cannot make a pipe")) +
               ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// In the child, between fork and exec (only async-signal-safe calls): the
// descriptors become 0, 1 and 2. Each is first copied above 2, so that one
// already at a place another takes survives.
void place(int input, int output, int errors) {
    const int from[3] = {input, output, errors};
    int copy[3];
    // With output on 0 and input on 1, a direct dup2(1, 0) would overwrite the output before it
    // was copied. dup2 clears close-on-exec on its target, so 0, 1 and 2 survive the exec while
    // these copies vanish.
    for (int i = 0; i < 3; ++i) copy[i] = from[i] < 0 ? -1 : ::fcntl(from[i], F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i) {
        if (copy[i] >= 0) ::dup2(copy[i], i);
    }
}

}  // namespace

// A name with a slash is returned unchecked, and a bad one shows up only when the exec fails. An
// empty result means not found.
std::string find_program(const std::string& program, const std::string& path) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return program;
    size_t start = 0;
    // The <= lets an empty last element count: for "/bin:" start reaches 5, the size, substr gives
    // "", and the current directory is searched.
    while (start <= path.size()) {
        const size_t colon = path.find(':', start);
        const std::string dir = path.substr(start,
                                            colon == std::string::npos ? std::string::npos : colon - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

ChildProcess::~ChildProcess() {
    closeOutput();
    close_fd(&err_);
    close_fd(&heldInput_);
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
    }
}

// ADD_FAILURE marks the running test as failed without leaving it, so callers still have to check
// what start returned. Setting ended_ keeps the other methods away from pid_.
void ChildProcess::fail(const std::string& why) {
    error_ = why;
    status_ = kNeverStarted;
    ended_ = true;
    ADD_FAILURE() << why;
}

bool ChildProcess::start(const Launch& launch) {
    error_.clear();
    out.clear();
    err.clear();
    if (launch.argv.empty()) {
        fail("no program to start");
        return false;
    }

    std::map<std::string, std::string> variables;
    if (launch.inheritEnvironment) {
        for (char** item = environ; *item != nullptr; ++item) {
            const char* equals = std::strchr(*item, '=');
            // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
            if (equals != nullptr)
                variables[std::string(*item, static_cast<size_t>(equals - *item))] = equals + 1;
        }
    }
    // Comes after the inherited variables so that the launch's own values win.
    for (const auto& [key, value] : launch.env) variables[key] = value;
    // The search uses the PATH the child will get, and this process's PATH only when the child has
    // none.
    const auto pathVariable = variables.find("PATH");
    const char* ownPath = std::getenv("PATH");
    const std::string program = find_program(launch.argv[0], pathVariable != variables.end()
                                                                 ? pathVariable->second
                                                                 : (ownPath ? ownPath : "/usr/bin:/bin"));
    if (program.empty()) {
        fail("cannot start " + launch.argv[0] + ": not found");
        return false;
    }

    std::vector<std::string> argvText = launch.argv, envText;
    for (const auto& [key, value] : variables) envText.push_back(key + "=" + value);
    std::vector<char*> argvPointers, envPointers;
    // Pointers are taken only once the vectors are complete, since a later push_back could move
    // the strings. All of this happens before the fork because the child must not allocate.
    for (auto& item : argvText) argvPointers.push_back(item.data());
    argvPointers.push_back(nullptr);
    for (auto& item : envText) envPointers.push_back(item.data());
    envPointers.push_back(nullptr);

    Prepared input, output, errors;
    std::string why;
    const bool sharedFile = launch.err.kind == Stdio::Kind::File && launch.out.kind == Stdio::Kind::File &&
                            launch.err.path == launch.out.path;
    bool ready = prepare(launch.in, true, &input, &why) && prepare(launch.out, false, &output, &why);
    // Both streams use one open file and so share one offset. Only output owns the descriptor,
    // which is therefore closed once.
    if (ready && sharedFile) {
        errors.childEnd = output.childEnd;
        errors.owned = false;
    } else if (ready) {
        ready = prepare(launch.err, false, &errors, &why);
    }
    // The exec's errno comes back on this pipe; end of file means the exec
    // went through (its write side closes on exec).
    int report[2] = {-1, -1};
    if (ready && ::pipe2(report, O_CLOEXEC) != 0) {
        why = std::string("cannot make a pipe: ") + std::strerror(errno);
        ready = false;
    }
    auto release = [](Prepared& p, bool keepParentEnd) {
        if (p.owned) close_fd(&p.childEnd);
        if (!keepParentEnd) close_fd(&p.parentEnd);
    };
    if (!ready) {
        for (Prepared* p : {&input, &output, &errors}) release(*p, false);
        fail("cannot start " + program + ": " + why);
        return false;
    }

    // The writer thread may meet a reader that left: EPIPE, not a signal.
    if (launch.in.kind == Stdio::Kind::Pipe && !launch.input.empty()) ::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ == 0) {
        // A server starts its CGIs with the default dispositions.
        ::signal(SIGPIPE, SIG_DFL);
        // A signal mask outlives an exec, so signals blocked in the test would otherwise stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        place(input.childEnd, output.childEnd, errors.childEnd);
        ::execve(program.c_str(), argvPointers.data(), envPointers.data());
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved first, because the close below may change errno. That close is needed: while this
    // process held the write side, the read of report[0] could never see end of file.
    const int forkError = errno;
    ::close(report[1]);
    // The child's ends must be closed here too, or the output pipes would not reach end of file
    // when the program exits.
    for (Prepared* p : {&input, &output, &errors}) release(*p, pid_ > 0);
    if (pid_ < 0) {
        ::close(report[0]);
        fail("cannot fork for " + program + ": " + std::strerror(forkError));
        return false;
    }
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The child sent an errno and is exiting, so it is reaped here and never becomes a running
    // process for this object.
    if (got > 0) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close_fd(&input.parentEnd);
        close_fd(&output.parentEnd);
        close_fd(&errors.parentEnd);
        fail("cannot start " + program + ": " + std::strerror(execError));
        return false;
    }

    ended_ = false;
    status_ = kTimedOut;
    out_ = output.parentEnd;
    err_ = errors.parentEnd;
    if (input.parentEnd >= 0) {
        const int writeFd = input.parentEnd;
        // A reader sees end of file only when every write end is closed, so this duplicate holds
        // it off after the writer thread closes its own.
        if (launch.holdInput) heldInput_ = ::dup(writeFd);
        // Detached: a reader that neither reads nor exits (a server's child
        // holding the pipe) must not hold this process up.
        std::thread([writeFd, bytes = launch.input] {
            // The thread owns copies of the descriptor and the bytes, so it may outlive this
            // object. With no bytes the loop is skipped and the close comes at once.
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::write(writeFd, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(writeFd);
        }).detach();
    }
    return true;
}

// May return more than minBytes, since it keeps whatever a read delivers, or less at the deadline
// or end of file. These bytes do not go into out, so waitForText and finish will not see them.
std::string ChildProcess::read(size_t minBytes, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (got.size() < minBytes && out_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void ChildProcess::closeOutput() { close_fd(&out_); }

// One round of polling. True means call again; false means both pipes are closed, time is up or
// poll failed.
bool ChildProcess::collect(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll ignores a negative descriptor and reports no events for it, so a closed stream needs no
    // special case.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    int* ends[2] = {&out_, &err_};
    std::string* into[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
        // A hang-up still leads to a read, because the pipe may hold last bytes; only a read that
        // yields none closes it.
        if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[4096];
        const ssize_t n = ::read(*ends[i], chunk, sizeof chunk);
        if (n > 0) {
            into[i]->append(chunk, static_cast<size_t>(n));
        } else {
            close_fd(ends[i]);
        }
    }
    return true;
}

bool ChildProcess::waitForText(const std::string& text, bool inErrors, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string& where = inErrors ? err : out;
    // Searches everything gathered so far, so text split over two reads is found, as is text that
    // arrived before the call.
    while (where.find(text) == std::string::npos) {
        if (!collect(deadline)) return where.find(text) != std::string::npos;
    }
    return true;
}

// Drains both pipes before waiting, as a program blocked on a full pipe would never exit. One
// timeout covers both: if the pipes close after 300 of 1000 ms, wait gets about 700.
int ChildProcess::finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (collect(deadline)) {
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    return wait(std::max(left, std::chrono::milliseconds(0)));
}

void ChildProcess::signal(int number) {
    // After the child is reaped its number may belong to another process, hence the guard.
    if (!ended_) ::kill(pid_, number);
}

bool ChildProcess::running() {
    if (ended_) return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Otherwise this call reaps it and fills usage_, which
    // can happen only once.
    if (::wait4(pid_, &status, WNOHANG, &usage_) != pid_) return true;
    status_ = decode(status);
    ended_ = true;
    return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // running() is asked before the clock, so even a zero timeout reports the real status of a
    // program that has already ended.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::wait4(pid_, nullptr, 0, &usage_);
            ended_ = true;
            status_ = kTimedOut;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

// A program that ignores the signal is killed by wait at the timeout, and the result is then
// kTimedOut.
int ChildProcess::stop(int number, std::chrono::milliseconds timeout) {
    signal(number);
    return wait(timeout);
}

Ran run_program(Launch launch, std::chrono::milliseconds timeout) {
    // Inherited output would bypass this process and leave ran.out empty, so it becomes a pipe;
    // other choices stand. launch is a copy, so the caller's stays as it was.
    if (launch.out.kind == Stdio::Kind::Inherit) launch.out = Stdio::pipe();
    if (launch.err.kind == Stdio::Kind::Inherit) launch.err = Stdio::pipe();
    ChildProcess child;
    Ran ran;
    if (!child.start(launch)) return ran;
    ran.status = child.finish(timeout);
    ran.out = std::move(child.out);
    ran.err = std::move(child.err);
    return ran;
}

}  // namespace quadcam::test
