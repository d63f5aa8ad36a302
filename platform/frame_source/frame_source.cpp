// Reader side of the frame source stand-in. Each encoder stream's ring is
// mapped read-only on first use; a delivered picture is copied out of its slot
// under the slot's seqlock into a per-stream buffer of this process, which is
// what the descriptor points at, so the producer may lap the ring freely.
// One thread per process reads (as the endpoint does); there is no locking.
#include "frame_source.h"

#include "device_dir.h"
#include "frame_source/ring_layout.h"
#include "frame_source/ring_wake.h"
#include "mapping.h"
#include "unique_fd.h"

#include <fcntl.h>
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
using quadcam::ring::SlotHeader;

constexpr int kNotReady = -1;
constexpr int kRefused = -2;  // bad arguments, or a ring this code does not understand
// Bytes kept zeroed past every delivered picture, so a reader that peeks at
// a fixed offset of a very short picture reads zeros, not stale bytes.
constexpr size_t kTailPad = 16;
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
    Mapping map;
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

    Header* header() const { return static_cast<Header*>(map.get()); }
};

struct Source {
    std::string dir;
    bool dirReady = false;
    StreamView streams[quadcam::ring::kStreamCount];
};

Source* g_source = nullptr;

Source& source() {
    if (!g_source) g_source = new Source;
    return *g_source;
}

void put_le32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

int not_delivered(void* descriptor, int result) {
    auto* d = static_cast<unsigned char*>(descriptor);
    std::memset(d, 0, kFrameDescriptorBytes);
    put_le32(d + kFrameDescStatusOffset, 1);
    return result;
}

void deliver(void* descriptor, uint32_t sequence, uint32_t size, const unsigned char* data) {
    auto* d = static_cast<unsigned char*>(descriptor);
    std::memset(d, 0, kFrameDescriptorBytes);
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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 ||
        info.st_size == 0) {
        return kNotReady;
    }
    if (static_cast<uint64_t>(info.st_size) < quadcam::ring::kHeaderBytes) return kRefused;
    Mapping map = Mapping::shared(fd.get(), static_cast<size_t>(info.st_size), PROT_READ);
    if (!map.valid()) return kNotReady;
    auto* h = static_cast<Header*>(map.get());
    if (field(h->magic).load(std::memory_order_acquire) != quadcam::ring::kMagic ||
        !quadcam::ring::header_usable(*h, static_cast<uint64_t>(info.st_size))) {
        return kRefused;
    }
    view.map = std::move(map);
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
    view.map.reset();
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

// Copies the picture with sequence number `sequence` out of its slot.
// Gone: the slot holds another picture, or was rewritten during the copy.
// Busy: the producer is writing that slot now.
Copy copy_picture(StreamView& view, uint32_t sequence, uint32_t* size) {
    const Header& h = *view.header();
    auto* slot = quadcam::ring::slot_at(view.map.get(), h, sequence % h.slotCount);
    const uint32_t before = field(slot->seqlock).load(std::memory_order_acquire);
    if (before % 2 != 0) return Copy::Busy;
    const uint32_t held = field(slot->sequence).load(std::memory_order_relaxed);
    const uint32_t bytes = field(slot->size).load(std::memory_order_relaxed);
    if (held != sequence || bytes > h.slotBytes) return Copy::Gone;
    if (!reserve(view, bytes)) return Copy::NoMemory;
    quadcam::ring::copy_out(view.buffer, quadcam::ring::slot_data(slot), bytes);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (field(slot->seqlock).load(std::memory_order_relaxed) != before) return Copy::Gone;
    std::memset(view.buffer + bytes, 0, kTailPad);
    *size = bytes;
    return Copy::Done;
}

int read_newest(StreamView& view, void* descriptor, uint32_t* delivered) {
    Header& h = *view.header();
    for (int attempt = 0; attempt < kNewestAttempts; ++attempt) {
        const uint32_t next = field(h.nextSequence).load(std::memory_order_acquire);
        if (next == 0) return not_delivered(descriptor, kNotReady);
        uint32_t size = 0;
        Copy result = copy_picture(view, next - 1, &size);
        if (result == Copy::Done) {
            deliver(descriptor, next - 1, size, view.buffer);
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
    if (next - wanted > h.slotCount) return not_delivered(descriptor, kFrameOverwritten);
    uint32_t size = 0;
    switch (copy_picture(view, wanted, &size)) {
    case Copy::Done:
        deliver(descriptor, wanted, size, view.buffer);
        return 0;
    case Copy::NoMemory:
        return not_delivered(descriptor, kNotReady);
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
// the descriptor holds status 0, the sequence, the size and the address of a
// copy that stays unchanged until this process's next read of the same stream.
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
    if (!resolve_dir(s)) return not_delivered(descriptor, kRefused);
    StreamView& view = s.streams[streamId];
    try {
        int result = read_current(s, streamId, view, mode, sequence, descriptor);
        // Nothing there yet: wait for the producer's next picture rather than
        // have the caller poll.
        if (result == kNotReady && view.map.valid()) {
            quadcam::ring::wait_for_change(&view.header()->wakeWord, view.wakeSeen, kPictureWaitMillis);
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

// Detaches: unmaps every ring and frees the picture copies. Pointers handed
// out before are invalid afterwards.
void FrameSourceExit(void) {
    if (!g_source) return;
    for (StreamView& view : g_source->streams) std::free(view.buffer);
    delete g_source;
    g_source = nullptr;
}

}  // extern "C"
