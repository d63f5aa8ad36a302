#pragma once
// Device frame source, as the firmware's library offers it: the encoded
// pictures of every encoder stream, by sequence number. Declarations only;
// the firmware's library (or our stand-in in platform/frame_source) provides
// them at link time.

#include <cstdint>

extern "C" {

// The area a caller hands to FrameSourceRead. Fields the program reads are
// little-endian 32-bit words at fixed offsets; the data address is as wide as
// a pointer and must be read with memcpy (it is not aligned on 64-bit hosts).
constexpr int kFrameDescriptorBytes = 260;
constexpr int kFrameDescStatusOffset = 0;
constexpr int kFrameDescSequenceOffset = 4;
constexpr int kFrameDescSizeOffset = 16;
constexpr int kFrameDescDataOffset = 20;

// Read modes.
constexpr int kFrameReadNewest = 0;    // sequence -1: the newest picture
constexpr int kFrameReadSequence = 1;  // the picture with the given sequence number

// Result of FrameSourceRead for a picture that has been overwritten.
constexpr int kFrameOverwritten = -3;

// Attach to the frame source. Returns 0 on success, -1 on failure.
int FrameSourceInit(void);

// Asks encoder stream streamId for a picture (mode and sequence as above) and
// fills the 260-byte descriptor. Returns 0 when it answered (status 0 in the
// descriptor: a picture is delivered, valid until the caller's next read),
// kFrameOverwritten when that picture is gone, any other value when nothing
// can be had now.
int FrameSourceRead(int streamId, int mode, int32_t sequence, void* descriptor);

// Detach.
void FrameSourceExit(void);
}
