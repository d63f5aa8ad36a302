#include "quadcam/platform/log_store.h"

#include "log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quadcam {

namespace {

// flock, again when a signal interrupts the wait. False when the lock is not had.
bool take(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

UniqueFd open_lock(const std::string& dir) {
    return UniqueFd(::open((dir + "/" + kLogLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

}  // namespace

// Makes file_ the file that path names now, opening (or creating) it when
// this writer has none yet or another writer has rotated the one it held.
// Caller holds the lock shared. False when it cannot be opened.
bool LogWriter::open_current(const std::string& path) {
    struct stat named {};
    if (file_.valid() && ::stat(path.c_str(), &named) == 0 && named.st_dev == device_ &&
        named.st_ino == inode_) {
        return true;
    }
    file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    struct stat held {};
    if (!file_.valid() || ::fstat(file_.get(), &held) != 0) {
        file_.reset();
        return false;
    }
    device_ = held.st_dev;
    inode_ = held.st_ino;
    return true;
}

// Renames the log this writer appended to, unless another writer did so
// first (then `log` is another file, or not yet there).
void LogWriter::rotate(const std::string& path, const std::string& oldPath) {
    if (!take(lock_.get(), LOCK_EX)) return;
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_ &&
        named.st_size > kLogRotateBytes) {
        ::rename(path.c_str(), oldPath.c_str());
    }
    ::flock(lock_.get(), LOCK_UN);
    file_.reset();
}

bool LogWriter::append(const std::string& dir, std::string_view line) {
    if (!lock_.valid() || lockOwner_ != ::getpid()) {
        lock_ = open_lock(dir);
        lockOwner_ = ::getpid();
    }
    const std::string path = dir + "/" + kLogFileName;
    for (bool rotated = false;; rotated = true) {
        // Without a lock file (none can be made) lines are still appended;
        // only rotation needs the lock.
        const bool locked = lock_.valid() && take(lock_.get(), LOCK_SH);
        if (!open_current(path)) {
            if (locked) ::flock(lock_.get(), LOCK_UN);
            return false;
        }
        // A log past the bound is rotated before anyone writes more into it:
        // every writer that finds it so asks for the lock exclusively, so
        // the shared holds end soon and the rename is not held up for long.
        struct stat held {};
        if (locked && !rotated && ::fstat(file_.get(), &held) == 0 && held.st_size > kLogRotateBytes) {
            ::flock(lock_.get(), LOCK_UN);
            rotate(path, dir + "/" + kOldLogFileName);
            continue;
        }
        // O_APPEND puts each write whole at the end, so lines of concurrent
        // processes never interleave.
        const ssize_t n = ::write(file_.get(), line.data(), line.size());
        if (locked) ::flock(lock_.get(), LOCK_UN);
        return n == static_cast<ssize_t>(line.size());
    }
}

void LogWriter::close() {
    file_.reset();
    lock_.reset();
}

int log_open_generations(const std::string& dir, UniqueFd* older, UniqueFd* current) {
    UniqueFd lock = open_lock(dir);
    const bool locked = lock.valid() && take(lock.get(), LOCK_SH);
    int failure = 0;
    for (auto [name, fd] : {std::pair{kOldLogFileName, older}, std::pair{kLogFileName, current}}) {
        fd->reset(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd->valid() && errno != ENOENT) failure = errno;
    }
    if (locked) ::flock(lock.get(), LOCK_UN);
    return failure;
}

}  // namespace quadcam
