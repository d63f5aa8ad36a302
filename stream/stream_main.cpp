#include "stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "confhub.h"
#include "frame_source.h"
#include "model.h"
#include "params.h"
#include "picture.h"
#include "pump.h"
#include "qdecoder.h"

std::atomic<bool> stopRequested{false};
std::atomic<bool> motionOnly{false};

// The signal handler and the bus's own thread share these with the pump.
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

using quadcam::device::kMotionModeKey;
using quadcam::device::stream_setting_key;
using quadcam::device::StreamSetting;
using quadcam::stream::StreamParams;

constexpr std::size_t kOutputBufferBytes = 65536;
constexpr std::size_t kValueBytes = quadcam::device::kConfigTextBytes;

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

// Set by the web server's configuration for a host that parses a CGI's head
// (nginx with fcgiwrap, h2o, Python's http.server): "status" makes the head
// start with a "Status:" line instead of the status line, so that the host
// answers with the program's own status.
constexpr char kCgiHeadVariable[] = "QUADCAM_CGI_HEAD";

StreamBufferAllocator bufferAllocator = nullptr;

// Stop requests from the web server (lighttpd ends a CGI whose client has
// gone with SIGTERM) and from a terminal.
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
// Breaks off a blocked write: sent to the program's thread by a codec change,
// and by the write-check timer.
constexpr int kWakeSignal = SIGALRM;
// How often a write blocked on a client that reads nothing is broken off, so
// that the pump looks at the stop flag and at how long it has stood still.
constexpr long kWriteCheckMicros = 250000;
// How long the end of the response may wait for a slow client.
constexpr int kEndGraceMillis = 500;

// The thread that runs the pump. The bus calls its listeners from a thread of
// its own, and the kernel may hand a stop signal to that thread; only a
// signal to the pump's thread breaks off its blocked write.
pthread_t pumpThread;
std::atomic<bool> pumpThreadKnown{false};

void wake_pump_thread(int signalNumber) {
    int savedErrno = errno;
    if (pumpThreadKnown.load() && !pthread_equal(pthread_self(), pumpThread)) {
        pthread_kill(pumpThread, signalNumber);
    }
    errno = savedErrno;
}

void on_wake_signal(int signalNumber) { wake_pump_thread(signalNumber); }

// Whether the stop signals' handler is in place (the process entry installs
// it first thing); it stays for the rest of the process.
bool stopSignalsCaught = false;

// Raised once the request is decoded and the stream begins.
std::atomic<bool> requestDecoded{false};

// A stop request while the request is decoded: a read it breaks off ends the
// decoding, but one that comes while the decoder is busy with bytes it has
// already read would be lost until the body's end. The body's input becomes
// /dev/null, so the decoding ends at the next read as for a body that ends
// short.
void end_request_input() {
    int savedErrno = errno;
    int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullInput > STDIN_FILENO) {
        dup2(nullInput, STDIN_FILENO);
        close(nullInput);
    }
    errno = savedErrno;
}

void on_stop_signal(int signalNumber) {
    stopRequested.store(true);
    if (!requestDecoded.load()) end_request_input();
    wake_pump_thread(signalNumber);
}

// No SA_RESTART: a write or a wait for pictures that a signal breaks off
// returns, and the pump sees the stop flag. The handlers stay for the rest of
// the process, so a stop request during the release step lets it finish.
void install_signal_handlers() {
    pumpThread = pthread_self();
    pumpThreadKnown.store(true);
    if (!stopSignalsCaught) stream_catch_stop_signals();
    struct sigaction action {};
    action.sa_handler = on_sigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = on_wake_signal;
    sigaction(kWakeSignal, &action, nullptr);
}

// Whether the write-check timer runs; the pump turns it off while it waits
// for pictures and on for its writes.
bool writeChecksOn = false;

void set_write_checks(bool on) {
    writeChecksOn = on;
    itimerval timer{};
    if (on) timer.it_interval = timer.it_value = {0, kWriteCheckMicros};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// The web server may hand over a non-blocking descriptor; a long response
// must block on a slow client instead of failing a write.
void make_output_blocking() {
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags != -1) fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
}

// A host that hands over the connection itself (an nph- CGI under
// mini_httpd) may leave it corked, which holds parts back until several fill
// a segment. Every part goes out in one write, so each may leave at once:
// such a connection is uncorked, with Nagle off. One that is not corked is
// left as the host set it (Nagle off costs a small part's CPU twice over at
// full speed).
void uncork_output() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(STDOUT_FILENO, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return;
    int corked = 0;
    socklen_t size = sizeof corked;
    if (getsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_CORK, &corked, &size) != 0 || corked == 0) return;
    int off = 0, on = 1;
    setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool cgi_status_head() {
    const char* head = std::getenv(kCgiHeadVariable);
    return head != nullptr && std::strcmp(head, "status") == 0;
}

void watch_configuration() {
    for (int camera = 1; camera <= 4; ++camera) {
        confhub_listen(stream_setting_key(StreamSetting::Codec, camera).text, on_codec_change);
    }
    confhub_listen(kMotionModeKey, on_motion_mode);
    char mode[kValueBytes] = {};
    confhub_get(kMotionModeKey, mode, sizeof mode);
    mode[sizeof mode - 1] = '\0';
    on_motion_mode(kMotionModeKey, mode);
}

// Writes the end of the response: the final CRLF, which ends the last part,
// and the closing delimiter, which tells every multipart reader that the last
// part is whole. Without a part the final CRLF is the one that went out with
// the head. The parts went out on the descriptor, so stdout's buffer is empty
// and the bytes go there too. A slow client gets them past the breaks of the
// write-check timer for a while; a client whose write the pump gave up reads
// nothing, so it gets none (its last part is cut anyway).
void write_response_end(const quadcam::stream::PumpEnd& end) {
    if (end.writeGivenUp) return;
    std::fflush(stdout);
    char text[32];
    int length = std::snprintf(text, sizeof text, "%s--%s--\r\n", end.partSent ? "\r\n" : "",
                               quadcam::stream::kBoundary);
    const char* next = text;
    std::size_t left = length > 0 ? static_cast<std::size_t>(length) : 0;
    const int64_t deadline = quadcam::stream::monotonic_millis() + kEndGraceMillis;
    while (left > 0) {
        ssize_t written = write(STDOUT_FILENO, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        } else if (written == 0 || errno != EINTR || quadcam::stream::monotonic_millis() >= deadline) {
            return;
        }
    }
}

void end_connection() {
    shutdown(STDOUT_FILENO, SHUT_RDWR);
    close(STDOUT_FILENO);
}

int answer_internal_error() {
    stopRequested.store(true);
    std::string_view response = kInternalErrorResponse;
    if (cgi_status_head()) {
        // The same response with a "Status:" line in place of the status line.
        std::fputs("Status:", stdout);
        response.remove_prefix(response.find(' '));
    }
    std::fwrite(response.data(), 1, response.size(), stdout);
    std::fflush(stdout);
    end_connection();
    return 1;
}

// Writes value as setting of every camera of the request: all four for the
// rotation, else the one that serves the channel.
void write_camera_setting(int32_t channel, StreamSetting setting, const char* value) {
    if (channel == 0) {
        for (int camera = 1; camera <= 4; ++camera) confhub_set(stream_setting_key(setting, camera).text, value);
    } else {
        confhub_set(stream_setting_key(setting, camera_for_channel(channel)).text, value);
    }
}

bool is_positive_setting(const char* text) {
    return text[0] != '\0' && std::strcmp(text, "0") != 0 && quadcam::stream::parse_int32(text) > 0;
}

void write_encoder_settings(const StreamParams& params) {
    if (is_positive_setting(params.frameRateText)) {
        write_camera_setting(params.channel, StreamSetting::FrameRate, params.frameRateText);
    }
    if (params.qualityProfile[0] != '\0') {
        write_camera_setting(params.channel, StreamSetting::Quality, params.qualityProfile);
    }
}

quadcam::stream::PumpEnd run_pump(const StreamParams& params) {
    bool oneChannel = params.channel >= 1 && params.channel <= 4;
    int channelIndex = oneChannel ? params.channel - 1 : 0;
    quadcam::stream::PumpBounds bounds;
    bounds.writeChecks = set_write_checks;
    // The head went out with its closing CRLF, which is the first part's leading one.
    return quadcam::stream::pump_frames(stdout,
                                        {params.channel, params.seiPassThrough,
                                         quadcam::device::encoder_stream_for(channelIndex), channelIndex,
                                         params.noMotionAsPicture, true},
                                        bounds);
}

}  // namespace

void stream_catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kStopSignals) sigaction(signalNumber, &action, nullptr);
    stopSignalsCaught = true;
}

void on_sigpipe(int) { stopRequested.store(true); }

void on_codec_change(const char*, const char*) {
    stopRequested.store(true);
    wake_pump_thread(kWakeSignal);
}

void on_motion_mode(const char*, const char* value) {
    motionOnly.store(value != nullptr && std::strcmp(value, "on") == 0);
}

void stream_set_buffer_allocator(StreamBufferAllocator allocator) { bufferAllocator = allocator; }

int stream_main(int argc, char** argv) {
    requestDecoded.store(true);
    install_signal_handlers();
    make_output_blocking();
    uncork_output();
    FrameSourceInit();
    confhub_initial();
    watch_configuration();

    char* buffer = static_cast<char*>(bufferAllocator != nullptr ? bufferAllocator(kOutputBufferBytes)
                                                                 : std::malloc(kOutputBufferBytes));
    // Without the buffer the bus and the frame source stay attached until the
    // process ends.
    if (buffer == nullptr) return answer_internal_error();
    std::setvbuf(stdout, buffer, _IOFBF, kOutputBufferBytes);
    set_write_checks(true);

    // The first part's leading CRLF, or the final CRLF, is the empty line
    // that ends the header block. It goes out with the head, so that a server
    // that holds a CGI's output until its head is complete (lighttpd) passes
    // the head on at once; the pump leaves it off the first part.
    std::fprintf(stdout, "%s 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=%s\r\n\r\n",
                 cgi_status_head() ? "Status:" : "HTTP/1.0", quadcam::stream::kBoundary);
    std::fflush(stdout);

    quadcam::stream::PumpEnd pumpEnd;
    StreamParams params;
    for (int position = 1; position < argc; ++position) {
        if (argv[position] != nullptr) quadcam::stream::apply_argument(params, position, argv[position]);
    }
    qcgi_list* query = qcgireq_parse(nullptr, kQcgiQueryString);
    if (query != nullptr) {
        quadcam::stream::apply_query_list(params, query);
        confhub_printf("channel:%d\n", static_cast<int>(params.channel));
        write_encoder_settings(params);
        pumpEnd = run_pump(params);
        query->free(query);
    }

    // The end of the response may block on a slow client as a part may.
    if (!writeChecksOn) set_write_checks(true);
    write_response_end(pumpEnd);
    // The stream must not refer to the buffer once it is freed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    end_connection();
    set_write_checks(false);
    std::free(buffer);
    confhub_release();
    FrameSourceExit();
    return 0;
}
