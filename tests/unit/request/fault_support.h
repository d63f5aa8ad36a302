#pragma once
// Support of the fault-injection tests: a private /tmp (a tmpfs of a chosen
// size in a mount namespace of this process alone, so that every temporary
// file in it is ours and a full disk hurts no one else), a leak check that
// can run in the middle of a test, and counts of what a request leaves
// behind.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUADCAM_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUADCAM_LEAK_CHECK 1
#endif
#endif
#ifdef QUADCAM_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace quadcam::test {

// While alive, /tmp is a new tmpfs mounted with options (such as
// "size=64k") that only this process sees; the destructor returns the
// process to its own mount namespace and working directory. Needs root and
// a single-threaded process; ok() tells whether it worked, reason() why not.
class PrivateTmp {
public:
    explicit PrivateTmp(const char* options) {
        if (::geteuid() != 0) {
            reason_ = "needs root for a private mount namespace";
            return;
        }
        originalNamespace_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        workingDirectory_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (originalNamespace_ < 0 || workingDirectory_ < 0) {
            reason_ = std::string("cannot keep the current namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            reason_ = std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        // Private propagation first, or the tmpfs would appear in the
        // namespace everyone else uses.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            reason_ = std::string("cannot mount a private tmpfs on /tmp: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;
    ~PrivateTmp() {
        if (mounted_) ::umount2("/tmp", MNT_DETACH);
        // Joining a mount namespace moves the working directory to its root.
        if (entered_) {
            if (::setns(originalNamespace_, CLONE_NEWNS) == 0) (void)::fchdir(workingDirectory_);
        }
        if (originalNamespace_ >= 0) ::close(originalNamespace_);
        if (workingDirectory_ >= 0) ::close(workingDirectory_);
    }

    bool ok() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    int originalNamespace_ = -1;
    int workingDirectory_ = -1;
    bool entered_ = false;
    bool mounted_ = false;
    std::string reason_;
};

// Names of the layer's temporary files ("/tmp/cgic...") that exist now.
inline std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/tmp")) {
        while (const dirent* item = ::readdir(dir)) {
            if (std::strncmp(item->d_name, "cgic", 4) == 0) names.push_back(std::string("/tmp/") + item->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

// Size of the file at path, or -1 when there is none.
inline long long file_size(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

inline int open_descriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* item = ::readdir(dir)) count += item->d_name[0] != '.';
        ::closedir(dir);
    }
    return count - 1;  // the directory stream's own
}

// Whether blocks allocated so far are no longer reachable. Only a build with
// LeakSanitizer can tell; elsewhere this reports none, and can_check_leaks()
// says so.
inline bool can_check_leaks() {
#ifdef QUADCAM_LEAK_CHECK
    return true;
#else
    return false;
#endif
}
inline bool leaks_found() {
#ifdef QUADCAM_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// Fills the file system of /tmp until a write fails, so that no data block
// is left; inodes remain, so empty files can still be created.
inline bool fill_tmp(const char* path = "/tmp/ballast") {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char kBlock[4096] = {};
    while (::write(fd, kBlock, sizeof kBlock) > 0) {
    }
    while (::write(fd, kBlock, 1) > 0) {
    }
    bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

}  // namespace quadcam::test
