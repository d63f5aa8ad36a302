#include "stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "confhub.h"
#include "frame_source.h"
#include "params.h"
#include "picture.h"
#include "pump.h"
#include "qdecoder.h"

std::atomic<bool> stopRequested{false};
std::atomic<bool> motionOnly{false};

// The signal handler and the bus's own thread share these with the pump.
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

using quadcam::stream::StreamParams;

constexpr std::size_t kOutputBufferBytes = 65536;
constexpr std::size_t kKeyBytes = 256;
constexpr std::size_t kValueBytes = 256;
constexpr char kMotionModeKey[] = "event.motion.mdmode";

constexpr std::string_view kInternalErrorResponse =
    "HTTP/1.0 500 Internal Server Error\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html; charset=ISO-8859-1\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD>\r\n"
    "<BODY><H1>500 Internal Server Error</H1>\r\n"
    "Internal Server Error\r\n"
    "</BODY></HTML>\r\n";
static_assert(kInternalErrorResponse.size() == 244);

StreamBufferAllocator bufferAllocator = nullptr;

struct ConfigKey {
    char text[kKeyBytes];
};

ConfigKey camera_key(const char* format, int camera) {
    ConfigKey key{};
    std::snprintf(key.text, sizeof key.text, format, camera);
    return key;
}

void install_sigpipe_handler() {
    struct sigaction action{};
    action.sa_handler = on_sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

// The web server may hand over a non-blocking descriptor; a long response
// must block on a slow client instead of failing a write.
void make_output_blocking() {
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags != -1) fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

void watch_configuration() {
    for (int camera = 1; camera <= 4; ++camera) {
        confhub_listen(camera_key("encode.cam%d.stream3.codec", camera).text, on_codec_change);
    }
    confhub_listen(kMotionModeKey, on_motion_mode);
    char mode[kValueBytes] = {};
    confhub_get(kMotionModeKey, mode, sizeof mode);
    mode[sizeof mode - 1] = '\0';
    on_motion_mode(kMotionModeKey, mode);
}

void end_connection() {
    shutdown(STDOUT_FILENO, SHUT_RDWR);
    close(STDOUT_FILENO);
}

int answer_internal_error() {
    stopRequested.store(true);
    std::fwrite(kInternalErrorResponse.data(), 1, kInternalErrorResponse.size(), stdout);
    std::fflush(stdout);
    end_connection();
    return 1;
}

// Writes value under format's key for every camera of the request: all four
// for the rotation, else the one that serves the channel.
void write_camera_setting(int32_t channel, const char* format, const char* value) {
    if (channel == 0) {
        for (int camera = 1; camera <= 4; ++camera) confhub_set(camera_key(format, camera).text, value);
    } else {
        confhub_set(camera_key(format, camera_for_channel(channel)).text, value);
    }
}

bool is_positive_setting(const char* text) {
    return text[0] != '\0' && std::strcmp(text, "0") != 0 && quadcam::stream::parse_int32(text) > 0;
}

void write_encoder_settings(const StreamParams& params) {
    if (is_positive_setting(params.frameRateText)) {
        write_camera_setting(params.channel, "encode.cam%d.stream3.frame_rate", params.frameRateText);
    }
    if (params.qualityProfile[0] != '\0') {
        write_camera_setting(params.channel, "encode.cam%d.stream3.quality", params.qualityProfile);
    }
}

void run_pump(const StreamParams& params) {
    bool oneChannel = params.channel >= 1 && params.channel <= 4;
    int channelIndex = oneChannel ? params.channel - 1 : 0;
    stream_pump(params.channel, params.seiPassThrough, quadcam::stream::encoder_stream_for(channelIndex),
                channelIndex);
}

}  // namespace

void on_sigpipe(int) { stopRequested.store(true); }

void on_codec_change(const char*, const char*) { stopRequested.store(true); }

void on_motion_mode(const char*, const char* value) {
    motionOnly.store(value != nullptr && std::strcmp(value, "on") == 0);
}

void stream_set_buffer_allocator(StreamBufferAllocator allocator) { bufferAllocator = allocator; }

int stream_main(int argc, char** argv) {
    install_sigpipe_handler();
    make_output_blocking();
    FrameSourceInit();
    confhub_initial();
    watch_configuration();

    char* buffer = static_cast<char*>(bufferAllocator != nullptr ? bufferAllocator(kOutputBufferBytes)
                                                                 : std::malloc(kOutputBufferBytes));
    // Without the buffer the bus and the frame source stay attached until the
    // process ends.
    if (buffer == nullptr) return answer_internal_error();
    std::setvbuf(stdout, buffer, _IOFBF, kOutputBufferBytes);

    // No empty line here: the first part's leading CRLF, or the final CRLF,
    // ends the header block.
    std::fprintf(stdout, "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=%s\r\n",
                 quadcam::stream::kBoundary);
    std::fflush(stdout);

    StreamParams params;
    for (int position = 1; position < argc; ++position) {
        if (argv[position] != nullptr) quadcam::stream::apply_argument(params, position, argv[position]);
    }
    qcgi_list* query = qcgireq_parse(nullptr, kQcgiQueryString);
    if (query != nullptr) {
        quadcam::stream::apply_query_list(params, query);
        confhub_printf("channel:%d\n", static_cast<int>(params.channel));
        write_encoder_settings(params);
        run_pump(params);
        query->free(query);
    }

    // The final CRLF ends the last part; the closing delimiter after it tells
    // every multipart reader that the last part is whole.
    std::fprintf(stdout, "\r\n--%s--\r\n", quadcam::stream::kBoundary);
    std::fflush(stdout);
    // The stream must not refer to the buffer once it is freed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    end_connection();
    std::free(buffer);
    confhub_release();
    FrameSourceExit();
    return 0;
}
