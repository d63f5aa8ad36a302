#pragma once
// A move-only owner of a new private file: created in a given directory from
// an mkstemp template, removed again when the owner goes unless it is kept.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "unique_fd.h"

namespace quadcam {

class TempFile {
public:
    // Room for the directory, a '/', the template and the terminator.
    static constexpr size_t kPathBytes = 256;

    TempFile() = default;
    TempFile(TempFile&& other) noexcept { take(other); }
    TempFile& operator=(TempFile&& other) noexcept {
        if (this != &other) {
            (void)remove();
            take(other);
        }
        return *this;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { (void)remove(); }

    // Creates directory/nameTemplate, whose last six characters are "XXXXXX"
    // as mkstemp wants them, with mode 0600 whatever the umask, open for
    // reading and writing and closed on exec. Invalid on failure, with errno
    // set (ENAMETOOLONG when the path does not fit); no file is left then.
    static TempFile create(const char* directory, const char* nameTemplate) {
        TempFile made;
        const size_t directoryLength = std::strlen(directory);
        const size_t templateLength = std::strlen(nameTemplate);
        const bool slash = directoryLength > 0 && directory[directoryLength - 1] != '/';
        if (directoryLength + slash + templateLength >= kPathBytes) {
            errno = ENAMETOOLONG;
            return made;
        }
        std::memcpy(made.path_, directory, directoryLength);
        if (slash) made.path_[directoryLength] = '/';
        std::memcpy(made.path_ + directoryLength + slash, nameTemplate, templateLength + 1);
        made.fd_.reset(::mkostemp(made.path_, O_CLOEXEC));
        if (!made.fd_.valid()) {
            made.path_[0] = '\0';
            return made;
        }
        made.owned_ = true;
        // mkstemp's 0600 is narrowed by the umask; the owner must be able to
        // write and read the file back.
        if (::fchmod(made.fd_.get(), 0600) != 0) {
            const int error = errno;
            (void)made.remove();
            errno = error;
        }
        return made;
    }

    // Whether a file was made (and not removed or given up since).
    bool valid() const { return path_[0] != '\0'; }
    // Its path; "" when invalid.
    const char* path() const { return path_; }
    // Its open descriptor; -1 after close(), take_fd() or when invalid.
    int fd() const { return fd_.get(); }

    // Closes the descriptor; the file stays as long as this owner (or kept).
    // False when close fails.
    bool close() {
        if (!fd_.valid()) return true;
        return ::close(fd_.release()) == 0;
    }

    // Hands the descriptor over (to fdopen, say); the file is still removed
    // with this owner unless kept.
    [[nodiscard]] UniqueFd take_fd() { return std::move(fd_); }

    // The file outlives this owner; path() stays readable.
    void keep() { owned_ = false; }

    // Gives the file up: it is neither removed nor closed, and the
    // descriptor (-1 when already closed) is the caller's now.
    [[nodiscard]] int release() {
        owned_ = false;
        path_[0] = '\0';
        return fd_.release();
    }

    // Closes the descriptor and removes the file now unless it is kept.
    // False when unlink fails.
    bool remove() {
        fd_.reset();
        bool removed = true;
        if (owned_) removed = ::unlink(path_) == 0;
        owned_ = false;
        path_[0] = '\0';
        return removed;
    }

private:
    void take(TempFile& other) {
        std::memcpy(path_, other.path_, kPathBytes);
        fd_ = std::move(other.fd_);
        owned_ = std::exchange(other.owned_, false);
        other.path_[0] = '\0';
    }

    char path_[kPathBytes] = {};
    UniqueFd fd_;
    bool owned_ = false;
};

}  // namespace quadcam
