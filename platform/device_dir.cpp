#include "quadcam/platform/device_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quadcam {

namespace {

constexpr const char* kDefaultDeviceDir = "/tmp/quadcam-device";

std::string describe(const std::string& path, const char* what) {
    return "device directory " + path + ": " + what;
}

}  // namespace

// Returns QUADCAM_DEVICE_DIR when set and not empty, else the default path.
// Read afresh on every call so that a process (or a test) may switch devices.
std::string device_dir() {
    const char* fromEnv = std::getenv("QUADCAM_DEVICE_DIR");
    return (fromEnv && *fromEnv) ? std::string(fromEnv) : std::string(kDefaultDeviceDir);
}

// Creates the directory with mode 0700 when it is missing, then checks that it
// is a real directory (not a symbolic link someone planted in /tmp), owned by
// this user and closed to group and others. Returns true when it may be used;
// false with a one-line reason in *error (when error is not null).
bool ensure_device_dir(std::string* error) {
    std::string scratch;
    std::string& message = error ? *error : scratch;
    const std::string path = device_dir();
    struct stat info {};
    // Usually the directory is there: look first, make it only when missing.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT || (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) {
            message = describe(path, "cannot be created: ") + std::strerror(errno);
            return false;
        }
        if (::lstat(path.c_str(), &info) != 0) {
            message = describe(path, "cannot be examined: ") + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        message = describe(path, "is not a directory (symbolic links are refused)");
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        message = describe(path, "is owned by another user (uid ") + std::to_string(info.st_uid) +
                  "); refusing to use it";
        return false;
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        message = describe(path, "is open to group or others (mode ") + mode +
                  "); it must be private (chmod 700)";
        return false;
    }
    return true;
}

}  // namespace quadcam
