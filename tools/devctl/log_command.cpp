// devctl log: prints the device's diagnostic log (the older generation
// first), and with -f follows it as it grows, across rotations, until
// interrupted.
#include "commands.h"

#include "quadcam/platform/device_dir.h"
#include "quadcam/platform/log_store.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace devctl {

namespace {

using quadcam::UniqueFd;

constexpr const char* kLogName = quadcam::kLogFileName;

// Copies what fd holds from its current offset to standard output.
bool drain(int fd) {
    char chunk[16384];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(STDOUT_FILENO, chunk + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Prints what the log gained. A log replaced by a new file (a writer rotated
// it to log.1, the writers' lock keeps any line from landing there later)
// is finished and the new one read from its start; when log.1 is neither of
// the two, the log was rotated more than once since the last look and log.1
// is a generation not yet printed at all: it comes in between. A log
// truncated in place is read again from its start.
void follow_file(const std::string& dir, UniqueFd* log) {
    const std::string path = dir + "/" + kLogName;
    if (!log->valid()) log->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!log->valid()) return;
    struct stat held {
    }, named{};
    const bool replaced = ::stat(path.c_str(), &named) == 0 && ::fstat(log->get(), &held) == 0 &&
                          !same_file(held, named);
    drain(log->get());
    if (replaced) {
        UniqueFd older(::open((dir + "/" + quadcam::kOldLogFileName).c_str(), O_RDONLY | O_CLOEXEC));
        struct stat between {};
        if (older.valid() && ::fstat(older.get(), &between) == 0 && !same_file(between, held) &&
            !same_file(between, named)) {
            drain(older.get());
        }
        log->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (log->valid()) drain(log->get());
    } else if (::fstat(log->get(), &held) == 0 && ::lseek(log->get(), 0, SEEK_CUR) > held.st_size) {
        ::lseek(log->get(), 0, SEEK_SET);
        drain(log->get());
    }
}

// SIGINT and SIGTERM, the signals that end `log -f` with status 0.
sigset_t stop_signals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    return stopSignals;
}

// The stop signals are blocked by cmd_log before the history is read, so one
// that comes while it is printed waits on the signalfd instead of killing us.
int follow(const std::string& dir, UniqueFd log) {
    const sigset_t stopSignals = stop_signals();
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!signals.valid() || !changes.valid() ||
        ::inotify_add_watch(changes.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        return fail("cannot follow %s/%s: %s", dir.c_str(), kLogName, std::strerror(errno));
    }
    follow_file(dir, &log);
    pollfd fds[2] = {{changes.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail("cannot follow the log: %s", std::strerror(errno));
        }
        if (fds[1].revents) return kExitOk;
        alignas(inotify_event) char events[4096];
        while (::read(changes.get(), events, sizeof events) > 0) {
        }
        follow_file(dir, &log);
    }
}

}  // namespace

int cmd_log(int argc, char** argv) {
    bool keepFollowing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0 || std::strcmp(argv[i], "--follow") == 0) {
            keepFollowing = true;
        } else {
            return fail("usage: devctl log [-f]");
        }
    }
    if (keepFollowing) {
        const sigset_t stopSignals = stop_signals();
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    }
    if (!device_ready()) return kExitError;
    const std::string dir = quadcam::device_dir();
    UniqueFd older, log;
    if (int failure = quadcam::log_open_generations(dir, &older, &log)) {
        return fail("cannot read the log in %s: %s", dir.c_str(), std::strerror(failure));
    }
    // The older generation, then the log being written: the whole history kept.
    for (const UniqueFd* generation : {&older, &log}) {
        if (generation->valid() && !drain(generation->get())) {
            return fail("cannot read the log in %s: %s", dir.c_str(), std::strerror(errno));
        }
    }
    if (keepFollowing) return follow(dir, std::move(log));
    return kExitOk;
}

}  // namespace devctl
