// Reader side of the frame source stand-in. Each encoder stream's ring is
// mapped on first use: the whole file read-only, and its header area
// writable for the reader's lease and the waiter count. With a lease, a
// delivered picture is the slot's own memory, pinned until this process's
// next read of the stream, and the producer writes around it; a reader that
// found no free lease copies the picture out of its slot under the slot's
// seqlock into a per-stream buffer of its own instead. Either way the
// producer may lap the ring freely and never waits for a reader.
// One thread per process reads (as the endpoint does); there is no locking.
#include "frame_source.h"

#include "frame_source/ring_layout.h"
#include "frame_source/ring_wake.h"
#include "mapping.h"
#include "quadcam/platform/device_dir.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using quadcam::Mapping;
using quadcam::UniqueFd;
using quadcam::ring::field;
using quadcam::ring::Header;
using quadcam::ring::kTailPad;
using quadcam::ring::SlotHeader;

constexpr int kNotReady = -1;
constexpr int kRefused = -2;  // bad arguments, or a ring this code does not understand
// Newest-picture reads that lose the race with the producer this many times
// in a row report not-ready rather than spin.
constexpr int kNewestAttempts = 8;
// A read that finds nothing ready sleeps this long at most for the producer's
// next picture before it reports not-ready: longer than the gap between
// pictures at any usual frame rate, so a picture is read as soon as it is
// published, and short enough that a caller's own stop conditions (a flag set
// by another thread) are looked at again soon. A caught signal ends it early.
constexpr int kPictureWaitMillis = 100;

struct StreamView {
    Mapping map;                       // the whole ring file, read-only
    Mapping control;                   // its header area, writable: waiter count and leases
    quadcam::ring::Geometry geometry;  // the ring's shape as mapped; bounds every slot access
    UniqueFd file;                     // open while mapped: it holds the lease's lock
    int lease = -1;                    // the lease this process holds on the ring, or -1
    bool pinning = false;              // the lease pins the slot last delivered
    dev_t device = 0;
    ino_t inode = 0;
    unsigned char* buffer = nullptr;  // grows only; freed by FrameSourceExit
    size_t bufferBytes = 0;
    int64_t lastNewest = -1;  // sequence of the last newest-picture delivery
    uint32_t wakeSeen = 0;    // the ring's wake word before the last read looked at it
    // Every picture moves the wake word and the next sequence number by one
    // each, so their difference only changes when something else woke the
    // readers (a producer that replaced the ring). Checking the ring file is
    // needed then, and after a wait that saw no change at all.
    uint32_t wakeOffset = 0;
    bool checkFile = true;

    Header* header() const { return map.as<Header>(); }
    quadcam::ring::Lease* lease_record() const {
        return quadcam::ring::lease_at(control.as<Header>(), static_cast<uint32_t>(lease));
    }
};

struct Source {
    std::string dir;
    bool dirReady = false;
    StreamView streams[quadcam::ring::kStreamCount];
};

Source* g_source = nullptr;

// A forked child shares its parent's open ring files, and so their lease
// locks, but not its leases: it forgets them and closes its copies of the
// files, so that only the parent keeps its locks alive. The child reads on
// by copying, or with a lease of its own once it maps a ring afresh.
void forget_leases_in_child() {
    if (!g_source) return;
    for (StreamView& view : g_source->streams) {
        view.lease = -1;
        view.pinning = false;
        view.file.reset();
    }
}

Source& source() {
    if (!g_source) {
        static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_leases_in_child) == 0;
        (void)registered;
        g_source = new Source;
    }
    return *g_source;
}

// Lets the slot pinned for the last delivery go.
void unpin(StreamView& view) {
    if (!view.pinning) return;
    field(view.lease_record()->pinned).store(0, std::memory_order_release);
    view.pinning = false;
}

// Takes a free lease of the ring: one whose byte no live reader has locked.
// Without one (all taken, or no such locks here) the view copies pictures.
void take_lease(StreamView& view) {
    const uint32_t count = quadcam::ring::lease_count(view.geometry.slotCount);
    for (uint32_t k = 0; k < count; ++k) {
        struct flock claim {};
        claim.l_type = F_WRLCK;
        claim.l_whence = SEEK_SET;
        claim.l_start = static_cast<off_t>(quadcam::ring::lease_offset(k));
        claim.l_len = 1;
        if (::fcntl(view.file.get(), F_OFD_SETLK, &claim) == 0) {
            view.lease = static_cast<int>(k);
            // A pin left by a reader that ended is void now.
            field(view.lease_record()->pinned).store(0, std::memory_order_seq_cst);
            return;
        }
        if (errno != EAGAIN && errno != EACCES) return;
    }
}

// Lets the ring go: the pin, the lease (its lock goes with the file) and both mappings.
void detach(StreamView& view) {
    unpin(view);
    view.lease = -1;
    view.control.reset();
    view.map.reset();
    view.file.reset();
}

void put_le32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The part of the descriptor this source fills: the words up to and with the
// data address. The rest of the caller's area is left as it is.
constexpr size_t kFilledDescriptorBytes = kFrameDescDataOffset + sizeof(const unsigned char*);
static_assert(kFilledDescriptorBytes <= kFrameDescriptorBytes);

int not_delivered(void* descriptor, int result) {
    auto* d = static_cast<unsigned char*>(descriptor);
    std::memset(d, 0, kFilledDescriptorBytes);
    put_le32(d + kFrameDescStatusOffset, 1);
    return result;
}

void deliver(void* descriptor, uint32_t sequence, uint32_t size, const unsigned char* data) {
    auto* d = static_cast<unsigned char*>(descriptor);
    std::memset(d, 0, kFilledDescriptorBytes);
    put_le32(d + kFrameDescSequenceOffset, sequence);
    put_le32(d + kFrameDescSizeOffset, size);
    std::memcpy(d + kFrameDescDataOffset, &data, sizeof data);
}

bool resolve_dir(Source& s) {
    if (s.dirReady) return true;
    std::string error;
    if (!quadcam::ensure_device_dir(&error)) return false;
    s.dir = quadcam::device_dir();
    s.dirReady = true;
    return true;
}

// Maps the ring of streamId. Returns 0 when mapped, kNotReady when there is
// no ring (yet), kRefused for a ring this code does not understand.
int attach(Source& s, int streamId, StreamView& view) {
    const std::string path = quadcam::ring::ring_path(s.dir, streamId);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size == 0) {
        return kNotReady;
    }
    if (static_cast<uint64_t>(info.st_size) < quadcam::ring::kHeaderBytes) return kRefused;
    Mapping map = Mapping::shared(fd.get(), static_cast<size_t>(info.st_size), PROT_READ);
    if (!map.valid()) return kNotReady;
    auto* h = map.as<Header>();
    quadcam::ring::Geometry geometry;
    if (field(h->magic).load(std::memory_order_acquire) != quadcam::ring::kMagic ||
        !quadcam::ring::read_geometry(*h, static_cast<uint64_t>(info.st_size), &geometry)) {
        return kRefused;
    }
    Mapping control = Mapping::shared(fd.get(), quadcam::ring::kHeaderBytes, PROT_READ | PROT_WRITE);
    if (!control.valid()) return kNotReady;
    view.map = std::move(map);
    view.control = std::move(control);
    view.geometry = geometry;
    view.file = std::move(fd);
    view.lease = -1;
    view.pinning = false;
    take_lease(view);
    view.device = info.st_dev;
    view.inode = info.st_ino;
    view.wakeOffset = field(h->wakeWord).load(std::memory_order_acquire) -
                      field(h->nextSequence).load(std::memory_order_acquire);
    view.checkFile = false;
    return 0;
}

// After a read found nothing new: whether the ring file may have been
// replaced since the last look, going by the wake word. Records what it saw.
bool may_be_replaced(StreamView& view) {
    Header& h = *view.header();
    const uint32_t offset = field(h.wakeWord).load(std::memory_order_acquire) -
                            field(h.nextSequence).load(std::memory_order_acquire);
    const bool check = view.checkFile || offset != view.wakeOffset;
    view.wakeOffset = offset;
    view.checkFile = false;
    return check;
}

// After a read found nothing new: when the ring file has been replaced or
// removed (a producer reshaped it), drops the mapping so that the current
// file is mapped next. The picture buffer stays. True when dropped.
bool drop_if_replaced(Source& s, int streamId, StreamView& view) {
    struct stat info {};
    const std::string path = quadcam::ring::ring_path(s.dir, streamId);
    if (::stat(path.c_str(), &info) == 0 && info.st_ino == view.inode && info.st_dev == view.device) {
        return false;
    }
    detach(view);
    return true;
}

bool reserve(StreamView& view, size_t size) {
    if (size + kTailPad <= view.bufferBytes) return true;
    size_t want = std::max(view.bufferBytes * 2, size + kTailPad);
    auto* grown = static_cast<unsigned char*>(std::realloc(view.buffer, want));
    if (!grown) return false;
    view.buffer = grown;
    view.bufferBytes = want;
    return true;
}

enum class Copy { Done, Gone, Busy, NoMemory };

// The slot the ring's index names for sequence, and its index in *index;
// null when it names none. The slot's own header decides whether it holds
// that picture.
SlotHeader* slot_for(const StreamView& view, uint32_t sequence, uint32_t* index) {
    *index = field(*quadcam::ring::index_entry(view.header(), sequence)).load(std::memory_order_acquire);
    return quadcam::ring::slot_at(view.header(), view.geometry, *index);
}

// Copies the picture with sequence number `sequence` out of its slot.
// Gone: the slot holds another picture, or was rewritten during the copy.
// Busy: the producer is writing that slot now.
Copy copy_picture(StreamView& view, uint32_t sequence, uint32_t* size) {
    uint32_t index = 0;
    SlotHeader* slot = slot_for(view, sequence, &index);
    if (!slot) return Copy::Gone;
    const uint32_t before = field(slot->seqlock).load(std::memory_order_acquire);
    if (before % 2 != 0) return Copy::Busy;
    const uint32_t held = field(slot->sequence).load(std::memory_order_relaxed);
    const uint32_t bytes = field(slot->size).load(std::memory_order_relaxed);
    if (held != sequence || bytes > view.geometry.slotBytes) return Copy::Gone;
    if (!reserve(view, bytes)) return Copy::NoMemory;
    quadcam::ring::copy_out(view.buffer, quadcam::ring::slot_data(slot), bytes);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (field(slot->seqlock).load(std::memory_order_relaxed) != before) return Copy::Gone;
    std::memset(view.buffer + bytes, 0, kTailPad);
    *size = bytes;
    return Copy::Done;
}

// Pins the slot that holds picture `sequence` through the view's lease (the
// reader's half of the handshake in ring_layout.h): the pin is stored, then
// the seqlock looked at. Done: the slot is pinned and holds the whole picture,
// which stays as it is until unpin.
Copy pin_picture(StreamView& view, uint32_t sequence, uint32_t* size, const unsigned char** data) {
    uint32_t index = 0;
    SlotHeader* slot = slot_for(view, sequence, &index);
    if (!slot) return Copy::Gone;
    auto pin = field(view.lease_record()->pinned);
    pin.store(index + 1, std::memory_order_seq_cst);
    view.pinning = true;
    const uint32_t lock = field(slot->seqlock).load(std::memory_order_seq_cst);
    if (lock % 2 != 0) {
        unpin(view);
        return Copy::Busy;
    }
    const uint32_t held = field(slot->sequence).load(std::memory_order_relaxed);
    const uint32_t bytes = field(slot->size).load(std::memory_order_relaxed);
    if (held != sequence || bytes > view.geometry.slotBytes) {
        unpin(view);
        return Copy::Gone;
    }
    *size = bytes;
    *data = quadcam::ring::slot_data(slot);
    return Copy::Done;
}

// Picture `sequence`, pinned where it lies when the view has a lease, else copied.
Copy fetch_picture(StreamView& view, uint32_t sequence, uint32_t* size, const unsigned char** data) {
    if (view.lease >= 0) return pin_picture(view, sequence, size, data);
    Copy result = copy_picture(view, sequence, size);
    *data = view.buffer;
    return result;
}

int read_newest(StreamView& view, void* descriptor, uint32_t* delivered) {
    Header& h = *view.header();
    for (int attempt = 0; attempt < kNewestAttempts; ++attempt) {
        const uint32_t next = field(h.nextSequence).load(std::memory_order_acquire);
        if (next == 0) return not_delivered(descriptor, kNotReady);
        uint32_t size = 0;
        const unsigned char* data = nullptr;
        Copy result = fetch_picture(view, next - 1, &size, &data);
        if (result == Copy::Done) {
            deliver(descriptor, next - 1, size, data);
            *delivered = next - 1;
            return 0;
        }
        if (result == Copy::NoMemory) break;
    }
    return not_delivered(descriptor, kNotReady);
}

int read_sequence(StreamView& view, int32_t sequence, void* descriptor) {
    Header& h = *view.header();
    const uint32_t next = field(h.nextSequence).load(std::memory_order_acquire);
    const auto wanted = static_cast<uint32_t>(sequence);
    if (wanted >= next) return not_delivered(descriptor, kNotReady);
    if (next - wanted > view.geometry.slotCount) return not_delivered(descriptor, kFrameOverwritten);
    uint32_t size = 0;
    const unsigned char* data = nullptr;
    switch (fetch_picture(view, wanted, &size, &data)) {
        case Copy::Done: deliver(descriptor, wanted, size, data); return 0;
        case Copy::NoMemory: return not_delivered(descriptor, kNotReady);
        case Copy::Busy:
        case Copy::Gone:
            // The picture was complete (its sequence is below next), so a slot
            // that is busy or holds something else means it has been overwritten.
            break;
    }
    return not_delivered(descriptor, kFrameOverwritten);
}

// One read: maps the ring when needed, then reads. For a newest-picture read
// that delivers, *newest is the sequence number delivered.
int read_once(Source& s, int streamId, StreamView& view, int mode, int32_t sequence, void* descriptor,
              uint32_t* newest) {
    if (!view.map.valid()) {
        if (int refused = attach(s, streamId, view)) return not_delivered(descriptor, refused);
    }
    // A header whose layout changed under this reader is damage (a producer
    // reshapes a ring in a new file): nothing is read from it, and the file
    // is mapped afresh, and checked afresh, by the next read.
    if (!quadcam::ring::geometry_intact(*view.header(), view.geometry)) {
        detach(view);
        return not_delivered(descriptor, kRefused);
    }
    // Taken before the ring is looked at: a picture published after that
    // moves the word, so a wait on the value seen returns at once.
    view.wakeSeen = field(view.header()->wakeWord).load(std::memory_order_acquire);
    return mode == kFrameReadNewest ? read_newest(view, descriptor, newest)
                                    : read_sequence(view, sequence, descriptor);
}

// One read of the ring that path names now: nothing new may mean that a
// producer replaced the ring, and then the current one is read at once.
int read_current(Source& s, int streamId, StreamView& view, int mode, int32_t sequence, void* descriptor) {
    uint32_t newest = 0;
    int result = read_once(s, streamId, view, mode, sequence, descriptor, &newest);
    const bool nothingNew = result == kNotReady || (result == 0 && mode == kFrameReadNewest &&
                                                    static_cast<int64_t>(newest) == view.lastNewest);
    // No picture yet: the wake word tells whether the file needs a look. The
    // same newest picture again tells nothing: the file is looked at.
    if (nothingNew && view.map.valid() && (result != kNotReady || may_be_replaced(view)) &&
        drop_if_replaced(s, streamId, view)) {
        result = read_once(s, streamId, view, mode, sequence, descriptor, &newest);
    }
    if (result == 0 && mode == kFrameReadNewest) view.lastNewest = newest;
    return result;
}

}  // namespace

extern "C" {

// Attaches to the frame source of the device directory named by
// QUADCAM_DEVICE_DIR (read afresh), dropping any earlier attachment. Returns
// 0, or -1 when the directory is refused or cannot be made.
int FrameSourceInit(void) {
    FrameSourceExit();
    return resolve_dir(source()) ? 0 : -1;
}

// Reads a picture of encoder stream streamId: mode kFrameReadNewest (sequence
// -1) the newest one, mode kFrameReadSequence the one numbered sequence. On 0
// the descriptor holds status 0, the sequence, the size and the address of the
// picture (its pinned slot, or a copy), unchanged until this process's next
// read of the same stream.
// Returns kFrameOverwritten when that picture is gone, -1 when there is none
// yet (no ring, an empty ring, a sequence not yet produced, no memory for the
// copy; on a ring, only after waiting up to kPictureWaitMillis for the
// producer's next picture, or until a caught signal), -2 for bad arguments or a ring this code does not understand; the
// descriptor's status is 1 then.
int FrameSourceRead(int streamId, int mode, int32_t sequence, void* descriptor) {
    if (!descriptor) return kRefused;
    if (streamId < 0 || streamId >= quadcam::ring::kStreamCount ||
        (mode != kFrameReadNewest && mode != kFrameReadSequence) ||
        (mode == kFrameReadSequence && sequence < 0)) {
        return not_delivered(descriptor, kRefused);
    }
    Source& s = source();
    // Resolved once per attach; the check stays out of line.
    if (!s.dirReady && !resolve_dir(s)) return not_delivered(descriptor, kRefused);
    StreamView& view = s.streams[streamId];
    // The picture delivered last is the caller's no longer.
    unpin(view);
    try {
        int result = read_current(s, streamId, view, mode, sequence, descriptor);
        // Nothing there yet: wait for the producer's next picture rather than
        // have the caller poll.
        if (result == kNotReady && view.map.valid()) {
            auto* control = view.control.as<Header>();
            quadcam::ring::wait_for_change(&quadcam::ring::reader_area(control)->waiters, &control->wakeWord,
                                           view.wakeSeen, kPictureWaitMillis);
            // A ring whose producer went quiet may have been replaced without
            // a word (the file removed and made anew).
            if (field(view.header()->wakeWord).load(std::memory_order_acquire) == view.wakeSeen) {
                view.checkFile = true;
            }
            result = read_current(s, streamId, view, mode, sequence, descriptor);
        }
        return result;
    } catch (const std::bad_alloc&) {
        return not_delivered(descriptor, kNotReady);
    }
}

// Detaches: lets every pin and lease go, unmaps every ring and frees the
// picture copies. Pointers handed out before are invalid afterwards.
void FrameSourceExit(void) {
    if (!g_source) return;
    for (StreamView& view : g_source->streams) {
        detach(view);
        std::free(view.buffer);
    }
    delete g_source;
    g_source = nullptr;
}

}  // extern "C"
