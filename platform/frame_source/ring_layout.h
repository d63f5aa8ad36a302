#pragma once
// Layout of an encoder stream's ring file, shared by the writer and the
// readers. The mapped file is the only shared object. Once a ring is in use
// (its magic is written last), its control words (the header's, the slot
// headers', the leases, the index) are accessed through std::atomic_ref; the
// picture bytes are not: they are copied with plain memcpy inside the slot's
// seqlock window (copy_in and copy_out below), and what keeps readers from
// handing out half a picture is the seqlock check after a copy, or a pin
// that keeps the producer off the slot.
//
// File: an 8192-byte header area, then slotCount slots of slotStride bytes.
// Header area: the 32-byte Header, the reader area (a waiter count and the
// leases, one cache line each) in the rest of its first page, and in the
// second page the index: for every sequence number s, entry s % kIndexEntries
// names the slot the producer put picture s in.
// Slot: a 64-byte slot header, then slotBytes bytes of picture and kTailPad
// bytes that the producer zeroes after every picture.
// A slot is guarded by a seqlock: odd while the writer fills it. A reader
// either copies the picture out and keeps the copy only if the counter did
// not move, or pins the slot through a lease of its own and hands out the
// slot's memory itself: the producer never rewrites a pinned slot, it puts
// the next picture in the oldest slot that nobody pins.
//
// Pinning is a handshake of two sequentially consistent steps on each side:
// the reader stores the slot in its lease, then loads the seqlock; the
// producer stores the seqlock odd, then loads the leases. At least one of
// them sees the other's store: either the producer finds the pin (and puts
// the seqlock back, the picture untouched) or the reader finds the slot odd
// or holding another picture (and lets the pin go).
#include "quadcam/platform/frame_ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace quadcam::ring {

inline constexpr uint32_t kMagic = 0x52464351;  // "QCFR" in file byte order
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kHeaderBytes = 8192;
inline constexpr uint32_t kSlotHeaderBytes = 64;
// Zeroed bytes after every picture in its slot, so a reader that peeks at a
// fixed offset of a very short picture reads zeros, not an older picture.
inline constexpr uint32_t kTailPad = 16;

inline constexpr uint32_t kDefaultSlots = 16;
inline constexpr uint32_t kDefaultSlotBytes = 1u << 20;
inline constexpr uint32_t kMinSlots = 2;
inline constexpr uint32_t kMaxSlots = 1024;
inline constexpr uint32_t kMaxSlotBytes = 64u << 20;
inline constexpr uint64_t kMaxRingBytes = 1ull << 30;

inline constexpr int kStreamCount = kEncoderStreamCount;

// Leases: at most this many readers of a ring pin slots at a time, and never
// more than half the slots, so the producer always has slots to write and a
// ring keeps at least half its pictures for readers that follow it. Readers
// without a lease copy pictures out.
inline constexpr uint32_t kMaxLeases = 48;
inline constexpr uint32_t kReaderAreaOffset = 64;
inline constexpr uint32_t kLeaseOffset = 1024;
inline constexpr uint32_t kLeaseStride = 64;
inline constexpr uint32_t kIndexOffset = 4096;
inline constexpr uint32_t kIndexEntries = 1024;

struct Header {
    uint32_t magic;  // written last when a ring is made
    uint32_t version;
    uint32_t headerBytes;
    uint32_t slotCount;
    uint32_t slotBytes;     // picture capacity of a slot, a multiple of 8
    uint32_t slotStride;    // slot header plus picture area, a multiple of 64
    uint32_t nextSequence;  // sequence number the next picture gets; survives producer restarts
    uint32_t wakeWord;      // bumped after every picture; a futex word for readers that wait
};

// Written by readers, read by the producer.
struct ReaderArea {
    uint32_t waiters;  // readers asleep on wakeWord, or about to be
};

// One reader's lease, held by an open-file-description lock (F_OFD_SETLK)
// on the lease's first byte of the ring file: the kernel lets it go when the
// reader ends, however it ends, and the producer asks the kernel whether a
// pin is still held before it respects it.
struct Lease {
    uint32_t pinned;  // slot index + 1 of the slot pinned, 0 for none
};

struct SlotHeader {
    uint32_t seqlock;   // odd while the slot is being written
    uint32_t sequence;  // sequence number of the picture held (as int32)
    uint32_t size;      // picture bytes
    uint32_t reserved;
};

static_assert(sizeof(Header) <= kReaderAreaOffset);
static_assert(kReaderAreaOffset + sizeof(ReaderArea) <= kLeaseOffset);
static_assert(kLeaseOffset + kMaxLeases * kLeaseStride <= kIndexOffset);
static_assert(sizeof(Lease) <= kLeaseStride && kLeaseStride % 64 == 0);
static_assert(kIndexOffset + kIndexEntries * sizeof(uint32_t) <= kHeaderBytes);
static_assert(kIndexEntries >= kMaxSlots);
static_assert(sizeof(SlotHeader) <= kSlotHeaderBytes);

// One file layout for every process that maps a ring, whatever its ABI: a
// 64-bit devctl writes what 32-bit ARM readers read. Only 32-bit words,
// no padding, nothing as wide as a pointer or a long.
static_assert(std::is_standard_layout_v<Header> && std::is_trivially_copyable_v<Header>);
static_assert(std::is_standard_layout_v<SlotHeader> && std::is_trivially_copyable_v<SlotHeader>);
static_assert(sizeof(Header) == 32 && alignof(Header) == 4);
static_assert(offsetof(Header, magic) == 0 && offsetof(Header, slotStride) == 20 &&
              offsetof(Header, nextSequence) == 24 && offsetof(Header, wakeWord) == 28);
static_assert(sizeof(SlotHeader) == 16 && alignof(SlotHeader) == 4);
static_assert(offsetof(SlotHeader, seqlock) == 0 && offsetof(SlotHeader, sequence) == 4 &&
              offsetof(SlotHeader, size) == 8);
static_assert(sizeof(ReaderArea) == 4 && sizeof(Lease) == 4);

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
// Slot headers and picture areas start on 64-byte boundaries of a mapping
// that starts on a page, so every field access through atomic_ref is aligned.
static_assert(kHeaderBytes % 64 == 0 && kSlotHeaderBytes % 64 == 0);
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(Header));

inline std::atomic_ref<uint32_t> field(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

inline uint32_t stride_for(uint32_t slotBytes) { return (kSlotHeaderBytes + slotBytes + kTailPad + 63u) & ~63u; }

inline uint64_t file_bytes(uint32_t slotCount, uint32_t slotStride) {
    return kHeaderBytes + static_cast<uint64_t>(slotCount) * slotStride;
}

// The shape of a ring as one process found it when it mapped the file, with
// the length it mapped. The header lives in memory that any process may
// write, so nothing is ever located through its live fields: slot indices,
// offsets and sizes are all bounded by this private copy, which
// read_geometry proved to fit the mapping.
struct Geometry {
    uint32_t slotCount = 0;
    uint32_t slotBytes = 0;
    uint32_t slotStride = 0;
    uint64_t mappedBytes = 0;
};

// Copies the layout that header h gives into *out when it describes a ring
// this code can read within mappedBytes. Every field is loaded once, so the
// values checked are the values used.
inline bool read_geometry(Header& h, uint64_t mappedBytes, Geometry* out) {
    const uint32_t version = field(h.version).load(std::memory_order_relaxed);
    const uint32_t headerBytes = field(h.headerBytes).load(std::memory_order_relaxed);
    const Geometry g{field(h.slotCount).load(std::memory_order_relaxed),
                     field(h.slotBytes).load(std::memory_order_relaxed),
                     field(h.slotStride).load(std::memory_order_relaxed), mappedBytes};
    if (version != kVersion || headerBytes != kHeaderBytes || g.slotCount < kMinSlots ||
        g.slotCount > kMaxSlots || g.slotBytes % 8 != 0 || g.slotBytes > kMaxSlotBytes ||
        g.slotStride != stride_for(g.slotBytes) || file_bytes(g.slotCount, g.slotStride) > mappedBytes) {
        return false;
    }
    *out = g;
    return true;
}

// True while the live header still says what the copy says: no field that
// describes the layout has changed since the ring was mapped. Nothing but
// damage changes them; a producer reshapes a ring by replacing the file.
inline bool geometry_intact(Header& h, const Geometry& g) {
    auto word = [](uint32_t& w) { return field(w).load(std::memory_order_relaxed); };
    return word(h.magic) == kMagic && word(h.version) == kVersion && word(h.headerBytes) == kHeaderBytes &&
           word(h.slotCount) == g.slotCount && word(h.slotBytes) == g.slotBytes &&
           word(h.slotStride) == g.slotStride;
}

// The record of type T at offset bytes into the ring whose mapping starts
// with header (what Mapping::as<Header>() gives).
template <class T>
inline T* record_at(Header* header, uint64_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(header) + offset);
}

// Slot index of the ring that header starts, or null for an index the ring
// does not have.
inline SlotHeader* slot_at(Header* header, const Geometry& g, uint32_t index) {
    if (index >= g.slotCount) return nullptr;
    const uint64_t offset = kHeaderBytes + static_cast<uint64_t>(index) * g.slotStride;
    if (offset + g.slotStride > g.mappedBytes) return nullptr;
    return record_at<SlotHeader>(header, offset);
}

inline unsigned char* slot_data(SlotHeader* slot) {
    return reinterpret_cast<unsigned char*>(slot) + kSlotHeaderBytes;
}

inline ReaderArea* reader_area(Header* header) { return record_at<ReaderArea>(header, kReaderAreaOffset); }

// Leases a ring of slotCount slots offers.
inline uint32_t lease_count(uint32_t slotCount) {
    return slotCount / 2 < kMaxLeases ? slotCount / 2 : kMaxLeases;
}

// File offset of lease k: where it lives and the byte its holder locks.
inline uint32_t lease_offset(uint32_t k) { return kLeaseOffset + k * kLeaseStride; }

inline Lease* lease_at(Header* header, uint32_t k) { return record_at<Lease>(header, lease_offset(k)); }

// The index entry of sequence: the slot the producer last put a picture
// with that entry in. A reader trusts it only after the slot's own header
// says it holds that sequence.
inline uint32_t* index_entry(Header* header, uint32_t sequence) {
    return record_at<uint32_t>(header, kIndexOffset) + sequence % kIndexEntries;
}

// The ring file of streamId inside the device directory dir.
inline std::string ring_path(const std::string& dir, int streamId) {
    return dir + "/stream-" + std::to_string(streamId) + ".ring";
}

// The picture bytes of a slot are copied with plain memcpy, at memory speed,
// inside the slot's seqlock window: the producer moves the seqlock to odd
// before it writes and back to even after (release), a reader takes it
// before its copy (acquire) and looks again after an acquire fence. A copy
// that raced with a write sees the seqlock moved and is thrown away unused,
// so only bytes proven whole ever leave the frame source. (Word-by-word
// atomic copies would say the same to the compiler, at a fraction of the
// speed, and as exclusive 64-bit loads on 32-bit ARM.)

// Copies n bytes into a slot's picture area; the caller holds the slot's
// seqlock odd meanwhile.
inline void copy_in(unsigned char* area, const unsigned char* from, uint32_t n) { std::memcpy(area, from, n); }

// Copies n bytes out of a slot's picture area; the caller validates the copy
// with the seqlock afterwards.
inline void copy_out(unsigned char* to, const unsigned char* area, uint32_t n) { std::memcpy(to, area, n); }

}  // namespace quadcam::ring
