// Producer side of the ring (layout in ring_layout.h). One writer per stream,
// enforced with an flock on the ring file; readers never take a lock.
#include "quadcam/platform/frame_ring.h"

#include "frame_source/ring_layout.h"
#include "frame_source/ring_wake.h"
#include "mapping.h"
#include "quadcam/platform/device_dir.h"
#include "scope_exit.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quadcam {

namespace {

using ring::field;
using ring::Geometry;
using ring::Header;
using ring::SlotHeader;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads a positive decimal number from the environment; 0 when unset or unusable.
uint32_t env_number(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    return (*end == '\0' && value <= UINT32_MAX) ? static_cast<uint32_t>(value) : 0;
}

bool geometry_valid(RingGeometry g, std::string* error) {
    if (g.slots != 0 && (g.slots < ring::kMinSlots || g.slots > ring::kMaxSlots)) {
        *error = "ring slots must be between " + std::to_string(ring::kMinSlots) + " and " +
                 std::to_string(ring::kMaxSlots);
        return false;
    }
    if (g.slotBytes > ring::kMaxSlotBytes) {
        *error = "ring slot size must be at most " + std::to_string(ring::kMaxSlotBytes) + " bytes";
        return false;
    }
    return true;
}

// Whether the reader holding lease k of the ring file fd is still there:
// its lock on the lease's byte lives as long as it does. When the kernel
// cannot say, the lease counts as held.
bool lease_held(int fd, uint32_t k) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(ring::lease_offset(k));
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

class RingWriter final : public FrameRingWriter {
public:
    // The geometry is the one this producer made or checked the ring with;
    // it writes by that shape alone, whatever the header says later.
    RingWriter(UniqueFd fd, Mapping map, Geometry geometry)
        : fd_(std::move(fd)), map_(std::move(map)), geometry_(geometry) {
        header_ = map_.as<Header>();
        next_ = field(header_->nextSequence).load(std::memory_order_relaxed);
        leases_ = ring::lease_count(geometry_.slotCount);
        // Oldest first: empty slots, then by the sequence each holds.
        order_.resize(geometry_.slotCount);
        for (uint32_t i = 0; i < geometry_.slotCount; ++i) order_[i] = i;
        auto held = [this](uint32_t i) {
            uint32_t sequence =
                field(ring::slot_at(header_, geometry_, i)->sequence).load(std::memory_order_relaxed);
            return sequence == UINT32_MAX ? -1 : static_cast<int64_t>(sequence);
        };
        std::stable_sort(order_.begin(), order_.end(),
                         [&](uint32_t a, uint32_t b) { return held(a) < held(b); });
    }

    int32_t publish(std::span<const uint8_t> picture) override {
        if (picture.size() > geometry_.slotBytes || next_ >= static_cast<uint32_t>(INT32_MAX)) {
            return -1;
        }
        const uint32_t sequence = next_;
        const auto size = static_cast<uint32_t>(picture.size());
        // The oldest slot nobody pins takes the picture. Half the slots at
        // most are pinned, so one is found on the first pass unless readers
        // keep pinning the very slots tried; the passes are bounded all the
        // same, so the producer never waits for readers.
        for (int pass = 0; pass < 4; ++pass) {
            for (size_t at = 0; at < order_.size(); ++at) {
                const uint32_t index = order_[at];
                if (pinned(index)) continue;
                SlotHeader* slot = ring::slot_at(header_, geometry_, index);
                auto lock = field(slot->seqlock);
                const uint32_t even = lock.load(std::memory_order_relaxed);
                lock.store(even + 1, std::memory_order_seq_cst);
                if (pinned(index)) {
                    // A reader pinned it meanwhile; nothing was written.
                    lock.store(even, std::memory_order_release);
                    continue;
                }
                // Readers that see any byte of the new picture also see the odd count.
                std::atomic_thread_fence(std::memory_order_release);
                unsigned char* area = ring::slot_data(slot);
                ring::copy_in(area, picture.data(), size);
                std::memset(area + size, 0, ring::kTailPad);
                // Until the count is even again the slot still names the
                // picture it held: only the count tells a reader it changed.
                field(slot->sequence).store(sequence, std::memory_order_relaxed);
                field(slot->size).store(size, std::memory_order_relaxed);
                lock.store(even + 2, std::memory_order_release);
                field(*ring::index_entry(header_, sequence)).store(index, std::memory_order_release);
                order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
                order_.push_back(index);
                next_ = sequence + 1;
                field(header_->nextSequence).store(next_, std::memory_order_release);
                ring::advance_and_wake(&ring::reader_area(header_)->waiters, &header_->wakeWord);
                return static_cast<int32_t>(sequence);
            }
        }
        return -1;
    }

    uint32_t maxPictureBytes() const override { return geometry_.slotBytes; }
    uint32_t slotCount() const override { return geometry_.slotCount; }

private:
    // Whether a live reader pins the slot (sequentially consistent loads,
    // the producer's half of the pinning handshake).
    bool pinned(uint32_t index) const {
        for (uint32_t k = 0; k < leases_; ++k) {
            if (field(ring::lease_at(header_, k)->pinned).load(std::memory_order_seq_cst) == index + 1 &&
                lease_held(fd_.get(), k)) {
                return true;
            }
        }
        return false;
    }

    UniqueFd fd_;  // holds the producer's flock
    Mapping map_;
    Geometry geometry_;
    Header* header_ = nullptr;
    uint32_t next_ = 0;
    uint32_t leases_ = 0;
    std::vector<uint32_t> order_;  // slot indices, the oldest picture first
};

// A slot left odd by a producer that died while writing it is closed again,
// marked as holding no picture.
void repair_slots(Header* h, const Geometry& g) {
    for (uint32_t i = 0; i < g.slotCount; ++i) {
        SlotHeader* slot = ring::slot_at(h, g, i);
        auto lock = field(slot->seqlock);
        uint32_t count = lock.load(std::memory_order_relaxed);
        if (count % 2 == 0) continue;
        field(slot->sequence).store(UINT32_MAX, std::memory_order_relaxed);
        field(slot->size).store(0, std::memory_order_relaxed);
        lock.store(count + 1, std::memory_order_release);
    }
}

// Maps the existing ring of fd when it is usable, reporting its shape in
// *shape, its next sequence in *carry and in *fits whether it is (for
// nonzero fields) shaped as asked. Invalid when there is no usable ring.
Mapping map_existing(int fd, RingGeometry wanted, Geometry* shape, uint32_t* carry, bool* fits) {
    *fits = false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) < sizeof(Header)) return {};
    Mapping map = Mapping::shared(fd, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE);
    if (!map.valid()) return {};
    auto* h = map.as<Header>();
    if (field(h->magic).load(std::memory_order_acquire) != ring::kMagic ||
        !ring::read_geometry(*h, static_cast<uint64_t>(info.st_size), shape)) {
        return {};
    }
    *carry = field(h->nextSequence).load(std::memory_order_relaxed);
    *fits = !(wanted.slots && wanted.slots != shape->slotCount) &&
            !(wanted.slotBytes && ring::stride_for((wanted.slotBytes + 7u) & ~7u) != shape->slotStride);
    return map;
}

// Readers asleep on a ring that has just been replaced wake up and find the
// new file.
void wake_readers_of(Mapping& replaced) {
    auto* h = replaced.as<Header>();
    field(h->wakeWord).fetch_add(1, std::memory_order_release);
    ring::wake_all(&h->wakeWord);
}

// Gives the first bytes of the ring file fd (named path) file-system blocks
// of their own. A ring is written through a shared mapping, and on a file
// system that has run out of space (a full tmpfs) the first store into a
// page without a block kills the producer with SIGBUS; with the blocks taken
// here, a ring that does not fit is an error when it is opened instead.
// Where the file system cannot allocate ahead, a new ring (fresh, so that
// no other process maps it yet) is written full of zeros; an existing one is
// left as it is.
bool reserve_ring(int fd, uint64_t bytes, bool fresh, const std::string& path, std::string* error) {
    int failure = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    if ((failure == EOPNOTSUPP || failure == ENOSYS) && !fresh) return true;
    if ((failure == EOPNOTSUPP || failure == ENOSYS) && ::ftruncate(fd, 0) == 0) {
        static const char zeros[65536] = {};
        failure = 0;
        for (uint64_t done = 0; done < bytes && failure == 0;) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, bytes - done));
            const ssize_t n = ::write(fd, zeros, chunk);
            if (n > 0) done += static_cast<uint64_t>(n);
            else if (n < 0 && errno != EINTR) failure = errno;
        }
    }
    if (failure == 0) return true;
    *error = "cannot reserve " + std::to_string(bytes) + " bytes for " + path + ": " + std::strerror(failure) +
             " (QUADCAM_RING_SLOTS and QUADCAM_SLOT_BYTES make a ring smaller)";
    return false;
}

// Builds a new ring beside path and renames it into place, so readers of the
// old one notice the change of file and readers never see a half-made ring.
// On success *fd is the new file, locked, and *shape its geometry.
Mapping build_ring(const std::string& path, RingGeometry g, uint32_t nextSequence, UniqueFd* fd, Geometry* shape,
                   std::string* error) {
    const uint32_t slots = g.slots ? g.slots : ring::kDefaultSlots;
    const uint32_t slotBytes = ((g.slotBytes ? g.slotBytes : ring::kDefaultSlotBytes) + 7u) & ~7u;
    const uint32_t stride = ring::stride_for(slotBytes);
    const uint64_t bytes = ring::file_bytes(slots, stride);
    if (bytes > ring::kMaxRingBytes) {
        *error = "ring of " + std::to_string(bytes) + " bytes is too large";
        return {};
    }
    const std::string temp = path + ".new";
    UniqueFd made(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!made.valid()) {
        *error = os_error("cannot create " + temp);
        return {};
    }
    // Until the rename the half-made ring goes again on any failure.
    ScopeExit removeTemp([&temp] { ::unlink(temp.c_str()); });
    if (::flock(made.get(), LOCK_EX | LOCK_NB) != 0) {
        *error = os_error("cannot create " + temp);
        return {};
    }
    if (!reserve_ring(made.get(), bytes, true, path, error)) return {};
    Mapping map = Mapping::shared(made.get(), static_cast<size_t>(bytes), PROT_READ | PROT_WRITE);
    if (!map.valid()) {
        *error = os_error("cannot map " + temp);
        return {};
    }
    auto* h = map.as<Header>();
    h->version = ring::kVersion;
    h->headerBytes = ring::kHeaderBytes;
    h->slotCount = slots;
    h->slotBytes = slotBytes;
    h->slotStride = stride;
    const Geometry madeShape{slots, slotBytes, stride, bytes};
    for (uint32_t i = 0; i < slots; ++i) ring::slot_at(h, madeShape, i)->sequence = UINT32_MAX;
    field(h->nextSequence).store(nextSequence, std::memory_order_relaxed);
    field(h->magic).store(ring::kMagic, std::memory_order_release);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        *error = os_error("cannot install " + path);
        return {};
    }
    removeTemp.dismiss();
    *fd = std::move(made);
    *shape = madeShape;
    return map;
}

// Opens and locks the ring file at path, making sure the lock is on the file
// that path names now (a producer may have just replaced it).
bool lock_current(const std::string& path, int streamId, UniqueFd* fd, std::string* error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd->reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd->valid()) {
            *error = os_error("cannot open " + path);
            return false;
        }
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
            *error = errno == EWOULDBLOCK
                         ? "encoder stream " + std::to_string(streamId) + " already has a producer"
                         : os_error("cannot lock " + path);
            return false;
        }
        struct stat held {
        }, named{};
        if (::fstat(fd->get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            return true;
        }
    }
    *error = "ring file " + path + " keeps changing";
    return false;
}

}  // namespace

uint32_t frame_ring_next_sequence(int streamId) {
    UniqueFd fd(::open(ring::ring_path(device_dir(), streamId).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 ||
        static_cast<uint64_t>(info.st_size) < ring::kHeaderBytes) {
        return 0;
    }
    const Mapping map = Mapping::shared(fd.get(), ring::kHeaderBytes, PROT_READ);
    if (!map.valid()) return 0;
    return field(map.as<Header>()->nextSequence).load();
}

// Opens the ring with the shape taken from QUADCAM_RING_SLOTS and
// QUADCAM_SLOT_BYTES (unset: keep an existing ring's shape). Null with a
// message in *error on failure.
std::unique_ptr<FrameRingWriter> FrameRingWriter::open(int streamId, std::string* error) {
    return open(streamId, {env_number("QUADCAM_RING_SLOTS"), env_number("QUADCAM_SLOT_BYTES")}, error);
}

// Opens, creates or reshapes the ring of streamId and locks it as its only
// producer. Null with a message in *error for a bad stream number or shape, a
// refused device directory, a stream that already has a producer, or an I/O
// failure.
std::unique_ptr<FrameRingWriter> FrameRingWriter::open(int streamId, RingGeometry geometry, std::string* error) {
    std::string scratch;
    std::string& message = error ? *error : scratch;
    try {
        if (streamId < 0 || streamId >= ring::kStreamCount) {
            message = "encoder stream " + std::to_string(streamId) + " does not exist (0 to " +
                      std::to_string(ring::kStreamCount - 1) + ")";
            return nullptr;
        }
        if (!geometry_valid(geometry, &message) || !ensure_device_dir(&message)) return nullptr;
        const std::string path = ring::ring_path(device_dir(), streamId);
        UniqueFd fd;
        if (!lock_current(path, streamId, &fd, &message)) return nullptr;
        uint32_t carry = 0;
        bool fits = false;
        Geometry shape;
        Mapping map = map_existing(fd.get(), geometry, &shape, &carry, &fits);
        if (fits) {
            // A ring made sparse (by hand, or by an older producer) gets its
            // blocks now, not at the first picture.
            if (!reserve_ring(fd.get(), ring::file_bytes(shape.slotCount, shape.slotStride), false, path,
                              &message)) {
                return nullptr;
            }
            repair_slots(map.as<Header>(), shape);
        } else {
            Mapping replaced = std::move(map);
            map = build_ring(path, geometry, carry, &fd, &shape, &message);
            if (!map.valid()) return nullptr;
            if (replaced.valid()) wake_readers_of(replaced);
        }
        return std::make_unique<RingWriter>(std::move(fd), std::move(map), shape);
    } catch (const std::bad_alloc&) {
        message = "out of memory";
        return nullptr;
    }
}

}  // namespace quadcam
