#include "pump.h"

#include <endian.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "confhub.h"
#include "frame_source.h"
#include "picture.h"
#include "stream.h"

namespace quadcam::stream {
namespace {

constexpr int kChannels = 4;
constexpr useconds_t kNotReadyWaitMicros = 5000;
constexpr uint16_t kNoMotionSegmentLength = 9;
// Start-of-image marker (2 bytes), APP2 marker (2 bytes), segment length (2 bytes).
constexpr uint32_t kPictureHeadBytes = 6;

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
            format_header(headers.noMotion[index], "\r\n--%s\r\nContent-Type: text/plain\r\n\r\nno motion",
                          0);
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
    explicit PartOutput(std::FILE* out) : out_(out), fd_(::fileno(out)) {}

    void add(const void* bytes, std::size_t count) {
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
        while (count > 0) {
            ssize_t written = ::writev(fd_, piece, count);
            // A caught signal (the client gone, the server stopping us) ends
            // the stream as a failed stdio write would.
            if (written < 0) return false;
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

private:
    std::FILE* out_;
    int fd_;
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
// picture while motionOnly is on, else the picture itself.
void add_part(PartOutput& out, const PartHeaders& headers, int headerIndex, const Picture& picture,
              bool seiPassThrough, int channelIndex) {
    if (picture.size < kPictureHeadBytes) {
        // Too short to carry a segment length: it goes out as it came.
        add_picture_part(out, headers.picture[headerIndex], picture, seiPassThrough, channelIndex);
        return;
    }
    uint16_t segmentLength = static_cast<uint16_t>(picture.data[4] << 8 | picture.data[5]);
    if (segmentLength == kNoMotionSegmentLength && motionOnly.load()) {
        const PartHeader& part = headers.noMotion[headerIndex];
        out.add(part.text, part.length);
        return;
    }
    add_picture_part(out, headers.picture[headerIndex], picture, seiPassThrough, channelIndex);
}

}  // namespace

void pump_frames(std::FILE* out, const PumpStart& start) {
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
    PartOutput part(out);

    while (!stopRequested.load()) {
        if (rotation) streamId = encoder_stream_for(channelIndex);
        ChannelCursor& cursor = cursors[channelIndex];
        int result = cursor.resync ? FrameSourceRead(streamId, kFrameReadNewest, -1, descriptor)
                                   : FrameSourceRead(streamId, kFrameReadSequence, cursor.nextSequence, descriptor);
        if (result == kFrameOverwritten) {
            confhub_printf("chn:%d frameoverwite(%d)\n", channelIndex, static_cast<int>(cursor.nextSequence));
            cursor.resync = true;
        } else if (result != 0 || descriptor_word(descriptor, kFrameDescStatusOffset) != 0) {
            // Nothing ready: ask the same channel again, so a rotation waits here.
            ::usleep(kNotReadyWaitMicros);
        } else {
            cursor.resync = false;
            cursor.nextSequence = static_cast<int32_t>(descriptor_word(descriptor, kFrameDescSequenceOffset) + 1);
            add_part(part, headers, rotation ? channelIndex : 0, descriptor_picture(descriptor),
                     start.seiPassThrough, channelIndex);
            if (rotation) channelIndex = (channelIndex + 1) % kChannels;
        }
        // A write error (the client gone) shows at the latest here; glibc may
        // drop the buffer on a failed write, so the error flag counts too.
        bool sent = part.send();
        // Parts sent straight to the descriptor leave the stdio buffer empty:
        // nothing to flush then, and only the error flag (a failed head) to
        // look at.
        if (!sent || (::fileno(out) < 0 && std::fflush(out) != 0) || std::ferror(out)) {
            stopRequested.store(true);
            break;
        }
    }
}

}  // namespace quadcam::stream

void stream_pump(int32_t channel, bool seiPassThrough, int streamId, int channelIndex) {
    quadcam::stream::pump_frames(stdout, {channel, seiPassThrough, streamId, channelIndex});
}
