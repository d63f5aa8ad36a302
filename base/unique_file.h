#pragma once
// A move-only owner of a stdio stream.

#include <cstdio>
#include <utility>

#include "unique_fd.h"

namespace quadcam {

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* file) : file_(file) {}
    UniqueFile(UniqueFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) reset(std::exchange(other.file_, nullptr));
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { reset(); }

    // fopen(path, mode); invalid on failure, with errno set by fopen.
    static UniqueFile open(const char* path, const char* mode) { return UniqueFile(std::fopen(path, mode)); }

    // A stream on fd (fdopen); invalid on failure, and fd is closed then.
    static UniqueFile adopt(UniqueFd fd, const char* mode) {
        FILE* file = ::fdopen(fd.get(), mode);
        if (file != nullptr) (void)fd.release();
        return UniqueFile(file);
    }

    FILE* get() const { return file_; }
    bool valid() const { return file_ != nullptr; }

    // Closes the stream now and reports whether fclose succeeded: buffered
    // bytes reach the file only here, so a full disk may show nowhere else.
    // True when nothing is held.
    bool close() { return file_ == nullptr || std::fclose(std::exchange(file_, nullptr)) == 0; }

    // Closes the stream held (if any), ignoring the result, and takes file.
    void reset(FILE* file = nullptr) {
        if (file_ != nullptr) std::fclose(file_);
        file_ = file;
    }

    // Gives the stream up without closing it.
    [[nodiscard]] FILE* release() { return std::exchange(file_, nullptr); }

private:
    FILE* file_ = nullptr;
};

}  // namespace quadcam
