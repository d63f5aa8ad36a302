#pragma once
// Layout of an encoder stream's ring file, shared by the writer and the
// readers. Every field that both sides touch is accessed through
// std::atomic_ref, so the mapped file is the only shared object and the
// memory model, not luck, keeps readers from seeing half a picture.
//
// File: a 4096-byte header page, then slotCount slots of slotStride bytes.
// Slot: a 64-byte slot header, then slotBytes bytes of picture.
// A slot is guarded by a seqlock: odd while the writer fills it; a reader
// copies the picture out and keeps the copy only if the counter did not move.

#include "frame_source/frame_ring.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace quadcam::ring {

inline constexpr uint32_t kMagic = 0x52464351;  // "QCFR" in file byte order
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderBytes = 4096;
inline constexpr uint32_t kSlotHeaderBytes = 64;

inline constexpr uint32_t kDefaultSlots = 16;
inline constexpr uint32_t kDefaultSlotBytes = 1u << 20;
inline constexpr uint32_t kMinSlots = 2;
inline constexpr uint32_t kMaxSlots = 1024;
inline constexpr uint32_t kMaxSlotBytes = 64u << 20;
inline constexpr uint64_t kMaxRingBytes = 1ull << 30;

inline constexpr int kStreamCount = kEncoderStreamCount;

struct Header {
    uint32_t magic;          // written last when a ring is made
    uint32_t version;
    uint32_t headerBytes;
    uint32_t slotCount;
    uint32_t slotBytes;      // picture capacity of a slot, a multiple of 8
    uint32_t slotStride;     // slot header plus picture area, a multiple of 64
    uint32_t nextSequence;   // sequence number the next picture gets; survives producer restarts
    uint32_t wakeWord;       // bumped after every picture; a futex word for readers that wait
};

struct SlotHeader {
    uint32_t seqlock;   // odd while the slot is being written
    uint32_t sequence;  // sequence number of the picture held (as int32)
    uint32_t size;      // picture bytes
    uint32_t reserved;
};

static_assert(sizeof(Header) <= kHeaderBytes);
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

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
// Slot headers and picture areas start on 64-byte boundaries of a mapping
// that starts on a page, so every field access through atomic_ref is aligned.
static_assert(kHeaderBytes % 64 == 0 && kSlotHeaderBytes % 64 == 0);
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(Header));

inline std::atomic_ref<uint32_t> field(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

inline uint32_t stride_for(uint32_t slotBytes) {
    return (kSlotHeaderBytes + slotBytes + 63u) & ~63u;
}

inline uint64_t file_bytes(uint32_t slotCount, uint32_t slotStride) {
    return kHeaderBytes + static_cast<uint64_t>(slotCount) * slotStride;
}

// True when a header describes a ring this code can read within fileBytes.
inline bool header_usable(const Header& h, uint64_t fileBytes) {
    return h.version == kVersion && h.headerBytes == kHeaderBytes && h.slotCount >= kMinSlots &&
           h.slotCount <= kMaxSlots && h.slotBytes % 8 == 0 && h.slotBytes <= kMaxSlotBytes &&
           h.slotStride == stride_for(h.slotBytes) &&
           file_bytes(h.slotCount, h.slotStride) <= fileBytes;
}

inline SlotHeader* slot_at(void* base, const Header& h, uint32_t index) {
    return reinterpret_cast<SlotHeader*>(static_cast<unsigned char*>(base) + kHeaderBytes +
                                         static_cast<uint64_t>(index) * h.slotStride);
}

inline unsigned char* slot_data(SlotHeader* slot) {
    return reinterpret_cast<unsigned char*>(slot) + kSlotHeaderBytes;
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
