// snapshot.cgi's endpoint: waits a bounded time for the newest picture of
// the channel's encoder stream and answers it whole, with a CGI head
// ("Status:" and header lines) that the web server turns into its own.
#include "snapshot.h"

#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "frame_source.h"
#include "model.h"
#include "picture.h"

namespace quadcam::snapshot {
namespace {

using Clock = std::chrono::steady_clock;

constexpr useconds_t kNotReadyWaitMicros = 5000;

struct Picture {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
};

uint32_t descriptor_word(const unsigned char* descriptor, int offset) {
    uint32_t word;
    std::memcpy(&word, descriptor + offset, sizeof word);
    return le32toh(word);
}

// A picture that a client can take for image/jpeg: it starts with the
// start-of-image marker (an encoder switched to another codec delivers
// something else on the same stream).
bool is_jpeg(const Picture& picture) {
    return picture.size >= 2 && picture.data[0] == 0xFF && picture.data[1] == 0xD8;
}

// Asks for the newest picture of streamId until one comes or kPictureWait
// has passed. The picture stays valid until the next read of the stream.
bool wait_for_picture(int streamId, unsigned char* descriptor, Picture* picture) {
    const Clock::time_point deadline = Clock::now() + kPictureWait;
    while (true) {
        int result = FrameSourceRead(streamId, kFrameReadNewest, -1, descriptor);
        if (result == 0 && descriptor_word(descriptor, kFrameDescStatusOffset) == 0) {
            std::memcpy(&picture->data, descriptor + kFrameDescDataOffset, sizeof picture->data);
            picture->size = descriptor_word(descriptor, kFrameDescSizeOffset);
            if (is_jpeg(*picture)) return true;
        }
        if (Clock::now() >= deadline) return false;
        ::usleep(kNotReadyWaitMicros);
    }
}

bool finish() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

// A short text answer; the text never carries request input.
bool answer_text(const char* status, const char* text) {
    std::printf(
        "Status: %s\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Length: %zu\r\n"
        "Cache-Control: no-store\r\n\r\n%s",
        status, std::strlen(text), text);
    return finish();
}

bool answer_picture(const Picture& picture, bool seiPassThrough) {
    const stream::PictureBody body = stream::picture_body(picture.data, picture.size, seiPassThrough);
    std::printf(
        "Status: 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %u\r\nCache-Control: no-store\r\n\r\n",
        static_cast<unsigned>(body.bytes()));
    std::fwrite(body.head, 1, body.headBytes, stdout);
    std::fwrite(body.rest, 1, body.restBytes, stdout);
    return finish();
}

bool answer_no_picture(int32_t channel) {
    char text[64];
    std::snprintf(
        text, sizeof text, "no picture from channel %d within %lld s\n", static_cast<int>(channel),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPictureWait).count()));
    return answer_text("503 Service Unavailable", text);
}

// A client that leaves makes a write fail (EPIPE) instead of ending the
// process; the web server may hand over a non-blocking descriptor.
void prepare_output() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags != -1) fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace
}  // namespace quadcam::snapshot

int snapshot_main(int, char**) {
    using namespace quadcam::snapshot;
    prepare_output();
    const SnapshotRequest request = read_snapshot_request();
    if (!request.valid) return answer_text("400 Bad Request", "ch must be 1, 2, 3 or 4\n") ? 0 : 1;

    FrameSourceInit();
    alignas(std::max_align_t) unsigned char descriptor[kFrameDescriptorBytes] = {};
    Picture picture;
    const int streamId = quadcam::device::encoder_stream_for(request.channel - 1);
    // The picture is written from the frame source's memory, so the source
    // stays attached until the response is out.
    bool written = wait_for_picture(streamId, descriptor, &picture)
                       ? answer_picture(picture, request.seiPassThrough)
                       : answer_no_picture(request.channel);
    FrameSourceExit();
    return written ? 0 : 1;
}
