#include "pump.h"

#include <endian.h>
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "confhub.h"
#include "frame_source.h"
#include "model.h"
#include "picture.h"
#include "stream.h"

namespace quadcam::stream {
namespace {

constexpr int kChannels = 4;
constexpr useconds_t kNotReadyWaitMicros = 5000;
constexpr uint16_t kNoMotionSegmentLength = 9;
// Start-of-image marker (2 bytes), APP2 marker (2 bytes), segment length (2 bytes).
constexpr uint32_t kPictureHeadBytes = 6;
// A stop request lets a part that is on its way finish for this long, so a
// viewer that reads keeps a whole last picture; a client that reads nothing
// is given up after it.
constexpr int kStopGraceMillis = 300;
// A turn of the loop (a read and the send before it) that took this long
// waited for its picture (the frame source keeps the stream paced), or for a
// slow client; one that found its picture ready takes microseconds. Read on
// the coarse clock (cheaper, a few milliseconds fine), so only waits of a tick
// or more count.
constexpr int64_t kWaitedTurnMicros = 1000;

int64_t coarse_micros() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

struct ChannelCursor {
    bool resync = false;
    int32_t nextSequence = 0;
};

struct PartHeader {
    char text[96];
    std::size_t length;
};

// Part headers are formatted once per stream, not per picture; index 0 serves
// the single-channel mode, whose parts carry no tag.
struct PartHeaders {
    PartHeader picture[kChannels];
    PartHeader noMotion[kChannels];
};

void format_header(PartHeader& header, const char* format, int channelNumber) {
    int length = std::snprintf(header.text, sizeof header.text, format, kBoundary, channelNumber);
    header.length = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof header.text - 1) : 0;
}

PartHeaders make_part_headers(bool rotation) {
    PartHeaders headers{};
    for (int index = 0; index < kChannels; ++index) {
        if (rotation) {
            format_header(headers.picture[index],
                          "\r\n--%s\r\nContent-Type: image/jpeg\r\nETag: Channel=%d\r\n\r\n", index + 1);
            format_header(headers.noMotion[index],
                          "\r\n--%s\r\nContent-Type: text/plain\r\nETag: Channel=%d\r\n\r\nno motion",
                          index + 1);
        } else {
            format_header(headers.picture[index], "\r\n--%s\r\nContent-Type: image/jpeg\r\n\r\n", 0);
            format_header(headers.noMotion[index], "\r\n--%s\r\nContent-Type: text/plain\r\n\r\nno motion", 0);
        }
    }
    return headers;
}

struct Picture {
    const unsigned char* data;
    uint32_t size;
};

uint32_t descriptor_word(const unsigned char* descriptor, int offset) {
    uint32_t word;
    std::memcpy(&word, descriptor + offset, sizeof word);
    return le32toh(word);
}

Picture descriptor_picture(const unsigned char* descriptor) {
    Picture picture{};
    std::memcpy(&picture.data, descriptor + kFrameDescDataOffset, sizeof picture.data);
    picture.size = descriptor_word(descriptor, kFrameDescSizeOffset);
    return picture;
}

// One line per picture that is shorter than its own layout says.
void log_short_picture(int channelIndex, uint32_t size) {
    confhub_printf("chn:%d short picture(%u bytes)\n", channelIndex, static_cast<unsigned>(size));
}

// The pieces of one part (header, picture bytes around a cut segment),
// sent together: with one writev straight to the output's descriptor when it
// has one (its stdio buffer is empty between parts), else through stdio.
class PartOutput {
public:
    PartOutput(std::FILE* out, int stalledWriteMillis)
        : out_(out), fd_(::fileno(out)), stalledWriteMillis_(stalledWriteMillis) {}

    // The next bytes added lose their first count bytes (which have gone out
    // already).
    void skip(std::size_t count) { skip_ = count; }

    void add(const void* bytes, std::size_t count) {
        if (skip_ != 0) {
            std::size_t dropped = std::min(skip_, count);
            bytes = static_cast<const unsigned char*>(bytes) + dropped;
            count -= dropped;
            skip_ -= dropped;
        }
        if (count == 0) return;
        pieces_[count_++] = {const_cast<void*>(bytes), count};
    }

    // Sends the pieces added since the last send; false when a write failed.
    bool send() {
        int count = count_;
        count_ = 0;
        if (fd_ < 0) {
            for (int i = 0; i < count; ++i) std::fwrite(pieces_[i].iov_base, 1, pieces_[i].iov_len, out_);
            return true;
        }
        iovec* piece = pieces_;
        int64_t stalledSince = -1;
        int64_t stoppedSince = -1;
        while (count > 0) {
            ssize_t written = ::writev(fd_, piece, count);
            if (written < 0) {
                // EINTR: a caught signal broke off a write that had moved
                // nothing. Any other error, a stop request past its grace, or
                // a write that has stood still too long ends the stream as a
                // failed stdio write would.
                if (errno != EINTR) return false;
                if (stopRequested.load() ? past_stop_grace(stoppedSince) : stalled_too_long(stalledSince)) {
                    givenUp_ = true;
                    return false;
                }
                continue;
            }
            stalledSince = -1;
            auto left = static_cast<std::size_t>(written);
            while (count > 0 && left >= piece->iov_len) {
                left -= piece->iov_len;
                ++piece;
                --count;
            }
            if (count > 0) {
                piece->iov_base = static_cast<unsigned char*>(piece->iov_base) + left;
                piece->iov_len -= left;
            }
        }
        return true;
    }

    // Whether a send gave up a write that was blocked.
    bool given_up() const { return givenUp_; }

    // Whether pieces wait to be sent.
    bool pending() const { return count_ > 0; }

    // Whether the parts go straight to a descriptor (else through stdio).
    bool direct() const { return fd_ >= 0; }

private:
    // Called each time a write is broken off without progress; the first
    // call starts the clock.
    static bool past_stop_grace(int64_t& stoppedSince) {
        const int64_t now = monotonic_millis();
        if (stoppedSince < 0) stoppedSince = now;
        return now - stoppedSince >= kStopGraceMillis;
    }

    bool stalled_too_long(int64_t& stalledSince) const {
        const int64_t now = monotonic_millis();
        if (stalledSince < 0) stalledSince = now;
        if (now - stalledSince < stalledWriteMillis_) return false;
        confhub_printf("write stalled(%d ms)\n", static_cast<int>(now - stalledSince));
        return true;
    }

    std::FILE* out_;
    int fd_;
    int stalledWriteMillis_;
    std::size_t skip_ = 0;
    bool givenUp_ = false;
    iovec pieces_[3] = {};
    int count_ = 0;
};

// Adds one picture: its part header, then its bytes straight from the frame
// source's memory, less the encoder-private segment unless asked to keep it.
void add_picture_part(PartOutput& out, const PartHeader& header, const Picture& picture, bool seiPassThrough,
                      int channelIndex) {
    out.add(header.text, header.length);
    const PictureBody body = picture_body(picture.data, picture.size, seiPassThrough);
    if (body.tooShort) log_short_picture(channelIndex, picture.size);
    out.add(body.head, body.headBytes);
    out.add(body.rest, body.restBytes);
}

// Adds the part of one delivered picture: a "no motion" part for a still
// picture while motionOnly is on (unless the client asked for the pictures),
// else the picture itself.
void add_part(PartOutput& out, const PartHeaders& headers, int headerIndex, const Picture& picture,
              bool seiPassThrough, int channelIndex, bool noMotionAsPicture) {
    if (picture.size < kPictureHeadBytes) {
        // Too short to carry a segment length: it goes out as it came.
        add_picture_part(out, headers.picture[headerIndex], picture, seiPassThrough, channelIndex);
        return;
    }
    uint16_t segmentLength = static_cast<uint16_t>(picture.data[4] << 8 | picture.data[5]);
    if (segmentLength == kNoMotionSegmentLength && motionOnly.load() && !noMotionAsPicture) {
        const PartHeader& part = headers.noMotion[headerIndex];
        out.add(part.text, part.length);
        return;
    }
    add_picture_part(out, headers.picture[headerIndex], picture, seiPassThrough, channelIndex);
}

// The part sent last, to be sent again while no new picture comes.
struct LastPart {
    bool valid = false;
    int streamId = 0;
    int channelIndex = 0;
    int headerIndex = 0;
    int32_t sequence = 0;
};

// Adds the last part again: its picture is read anew by sequence number (the
// memory of the first read may have been handed back), or, when that one is
// gone, the newest of the same stream. False when neither can be had.
bool add_last_part_again(PartOutput& out, const PartHeaders& headers, const LastPart& last, bool seiPassThrough,
                         bool noMotionAsPicture, unsigned char* descriptor) {
    int result = FrameSourceRead(last.streamId, kFrameReadSequence, last.sequence, descriptor);
    if (result == kFrameOverwritten) result = FrameSourceRead(last.streamId, kFrameReadNewest, -1, descriptor);
    if (result != 0 || descriptor_word(descriptor, kFrameDescStatusOffset) != 0) return false;
    add_part(out, headers, last.headerIndex, descriptor_picture(descriptor), seiPassThrough, last.channelIndex,
             noMotionAsPicture);
    return true;
}

}  // namespace

PumpEnd pump_frames(std::FILE* out, const PumpStart& start, const PumpBounds& bounds) {
    const bool rotation = start.channel == 0;
    const PartHeaders headers = make_part_headers(rotation);
    ChannelCursor cursors[kChannels];
    cursors[0].resync = true;
    int channelIndex = start.channelIndex >= 0 && start.channelIndex < kChannels ? start.channelIndex : 0;
    int streamId = start.streamId;
    // The frame source may fill the area through a record of its own (on the
    // device, a C struct with the pointer at offset 20): aligned as malloc
    // would align it, so any such record fits.
    alignas(std::max_align_t) unsigned char descriptor[kFrameDescriptorBytes] = {};
    PartOutput part(out, bounds.stalledWriteMillis);
    if (start.headEnded) part.skip(2);
    LastPart last;
    // Since when no picture has come (the start, or the first empty read
    // after a picture); -1 right after a picture.
    int64_t quietSince = monotonic_millis();
    bool writeChecksOn = bounds.writeChecks != nullptr;
    int64_t turnStart = bounds.writeChecks ? coarse_micros() : 0;

    while (!stopRequested.load()) {
        if (rotation) streamId = device::encoder_stream_for(channelIndex);
        ChannelCursor& cursor = cursors[channelIndex];
        int result = cursor.resync
                         ? FrameSourceRead(streamId, kFrameReadNewest, -1, descriptor)
                         : FrameSourceRead(streamId, kFrameReadSequence, cursor.nextSequence, descriptor);
        bool turnWaited = false;
        if (bounds.writeChecks) {
            const int64_t now = coarse_micros();
            turnWaited = now - turnStart >= kWaitedTurnMicros;
            turnStart = now;
        }
        if (result == kFrameOverwritten) {
            confhub_printf("chn:%d frameoverwite(%d)\n", channelIndex, static_cast<int>(cursor.nextSequence));
            cursor.resync = true;
        } else if (result != 0 || descriptor_word(descriptor, kFrameDescStatusOffset) != 0) {
            // Nothing ready: ask the same channel again, so a rotation waits
            // here. A quiet stream repeats its last part now and then, or
            // ends when it never had one, so that a client that has gone is
            // noticed.
            const int64_t now = monotonic_millis();
            if (quietSince < 0) quietSince = now;
            const int64_t quiet = now - quietSince;
            bool endQuietStream = false;
            if (!last.valid) {
                endQuietStream = quiet >= bounds.firstPictureMillis;
            } else if (quiet >= bounds.repeatAfterMillis) {
                endQuietStream = !add_last_part_again(part, headers, last, start.seiPassThrough,
                                                      start.noMotionAsPicture, descriptor);
                quietSince = now;
            }
            if (endQuietStream) {
                confhub_printf("chn:%d no picture(%d ms)\n", channelIndex, static_cast<int>(quiet));
                stopRequested.store(true);
                break;
            }
            ::usleep(kNotReadyWaitMicros);
        } else {
            cursor.resync = false;
            const uint32_t sequence = descriptor_word(descriptor, kFrameDescSequenceOffset);
            cursor.nextSequence = static_cast<int32_t>(sequence + 1);
            last = {true, streamId, channelIndex, rotation ? channelIndex : 0, static_cast<int32_t>(sequence)};
            quietSince = -1;
            add_part(part, headers, last.headerIndex, descriptor_picture(descriptor), start.seiPassThrough,
                     channelIndex, start.noMotionAsPicture);
            if (rotation) channelIndex = (channelIndex + 1) % kChannels;
        }
        // Every write may block, so the checks are on for it; off again after
        // a part that was waited for, since the next one most likely is too.
        if (bounds.writeChecks && part.pending() && !writeChecksOn) {
            bounds.writeChecks(true);
            writeChecksOn = true;
        }
        // A write error (the client gone) shows at the latest here; glibc may
        // drop the buffer on a failed write, so the error flag counts too.
        bool sent = part.send();
        // Parts sent straight to the descriptor leave the stdio buffer empty:
        // nothing to flush then, and only the error flag (a failed head) to
        // look at. Only this thread writes to out, so the flag is read
        // without taking the stream's lock.
        if (!sent || (!part.direct() && std::fflush(out) != 0) || ::ferror_unlocked(out)) {
            stopRequested.store(true);
            break;
        }
        if (turnWaited && writeChecksOn) {
            bounds.writeChecks(false);
            writeChecksOn = false;
        }
    }
    return {last.valid, part.given_up()};
}

}  // namespace quadcam::stream
