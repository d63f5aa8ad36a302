#pragma once
// A move-only owner of an mmap'ed region.

#include <sys/mman.h>

#include <cstddef>
#include <span>
#include <utility>

namespace quadcam {

class Mapping {
public:
    Mapping() = default;
    Mapping(void* address, size_t bytes) : address_(address), bytes_(bytes) {}
    Mapping(Mapping&& other) noexcept
        : address_(std::exchange(other.address_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            reset();
            address_ = std::exchange(other.address_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }

    // Maps bytes of fd shared with the given protection; invalid on failure.
    static Mapping shared(int fd, size_t bytes, int protection) {
        void* address = ::mmap(nullptr, bytes, protection, MAP_SHARED, fd, 0);
        return address == MAP_FAILED ? Mapping() : Mapping(address, bytes);
    }

    bool valid() const { return address_ != nullptr; }
    void* get() const { return address_; }
    size_t bytes() const { return bytes_; }

    // The start of the region seen as a T; null when nothing is mapped or the
    // region is smaller than one T, so a short file never reads past its end.
    template <class T>
    T* as() const {
        return bytes_ >= sizeof(T) ? static_cast<T*>(address_) : nullptr;
    }

    // The whole region as bytes; empty when nothing is mapped.
    std::span<std::byte> span() const { return {static_cast<std::byte*>(address_), bytes_}; }

    void reset() {
        if (address_) ::munmap(address_, bytes_);
        address_ = nullptr;
        bytes_ = 0;
    }

private:
    void* address_ = nullptr;
    size_t bytes_ = 0;
};

}  // namespace quadcam
