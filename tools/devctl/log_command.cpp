// devctl log: prints the device's diagnostic log, and with -f follows it as
// it grows until interrupted.
#include "commands.h"

#include "device_dir.h"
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

constexpr const char* kLogName = "log";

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

// Prints what the log gained. A log replaced by a new file is finished and
// the new one read from its start; one truncated in place is read again
// from its start.
void follow_file(const std::string& path, UniqueFd* log) {
    if (!log->valid()) log->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!log->valid()) return;
    struct stat held {}, named {};
    const bool replaced = ::stat(path.c_str(), &named) == 0 && ::fstat(log->get(), &held) == 0 &&
                          (held.st_ino != named.st_ino || held.st_dev != named.st_dev);
    drain(log->get());
    if (replaced) {
        log->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (log->valid()) drain(log->get());
    } else if (::fstat(log->get(), &held) == 0 && ::lseek(log->get(), 0, SEEK_CUR) > held.st_size) {
        ::lseek(log->get(), 0, SEEK_SET);
        drain(log->get());
    }
}

int follow(const std::string& dir, UniqueFd log) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!signals.valid() || !changes.valid() ||
        ::inotify_add_watch(changes.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        return fail("cannot follow %s/%s: %s", dir.c_str(), kLogName, std::strerror(errno));
    }
    const std::string path = dir + "/" + kLogName;
    follow_file(path, &log);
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
        follow_file(path, &log);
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
    if (!device_ready()) return kExitError;
    const std::string dir = quadcam::device_dir();
    const std::string path = dir + "/" + kLogName;
    UniqueFd log(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!log.valid() && errno != ENOENT) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    if (keepFollowing) return follow(dir, std::move(log));
    if (log.valid() && !drain(log.get())) return fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return kExitOk;
}

}  // namespace devctl
