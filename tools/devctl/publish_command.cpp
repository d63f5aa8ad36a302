// devctl publish: plays files as the encoder's pictures on one encoder
// stream, byte for byte, at a steady rate, once or in a loop.
#include "commands.h"

#include "quadcam/platform/frame_ring.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace devctl {

namespace {

constexpr double kDefaultRate = 25.0;
constexpr double kMaxRate = 1000.0;
constexpr int kStreamCount = quadcam::kEncoderStreamCount;

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

struct Options {
    int stream = -1;
    std::vector<std::string> files;
    double rate = kDefaultRate;
    bool loop = false;
};

bool parse_stream(const char* text, int* stream) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value >= kStreamCount) return false;
    *stream = static_cast<int>(value);
    return true;
}

bool parse_rate(const char* text, double* rate) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0.0) || value > kMaxRate) return false;
    *rate = value;
    return true;
}

// Fills *options from the arguments after "publish"; 0 or an exit status.
int parse(int argc, char** argv, Options* options) {
    bool haveStream = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--loop") {
            options->loop = true;
        } else if (arg == "--rate" || arg.rfind("--rate=", 0) == 0) {
            const char* value = arg == "--rate" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 7;
            if (!value || !parse_rate(value, &options->rate)) {
                return fail("--rate needs a number of pictures a second above 0 and at most %g", kMaxRate);
            }
        } else if (!haveStream) {
            if (!parse_stream(argv[i], &options->stream)) {
                return fail("bad stream number '%s' (encoder streams are 0 to %d)", argv[i], kStreamCount - 1);
            }
            haveStream = true;
        } else {
            options->files.push_back(arg);
        }
    }
    if (!haveStream || options->files.empty()) {
        return fail("usage: devctl publish STREAM FILE... [--rate FPS] [--loop]");
    }
    return 0;
}

// Reads the whole file, or stops once it is past limit bytes. False with
// errno set when it cannot be read.
bool read_file(const std::string& path, uint32_t limit, std::vector<uint8_t>* bytes) {
    quadcam::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    uint8_t chunk[65536];
    while (bytes->size() <= limit) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    return true;
}

// Reads every file before publishing the first, so a bad one stops the
// command before anything reaches the stream.
int load(const Options& options, uint32_t maxBytes, std::vector<std::vector<uint8_t>>* pictures) {
    for (const std::string& file : options.files) {
        std::vector<uint8_t> bytes;
        if (!read_file(file, maxBytes, &bytes)) {
            return fail("cannot read %s: %s", file.c_str(), std::strerror(errno));
        }
        if (bytes.size() > maxBytes) {
            return fail("%s is larger than a picture on this stream may be (%u bytes)", file.c_str(), maxBytes);
        }
        if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
            std::fprintf(stderr,
                         "devctl: warning: %s does not begin with a JPEG start-of-image marker; "
                         "publishing it anyway\n",
                         file.c_str());
        }
        pictures->push_back(std::move(bytes));
    }
    return 0;
}

void add_nanoseconds(timespec* at, long long nanoseconds) {
    long long total = at->tv_nsec + nanoseconds;
    at->tv_sec += static_cast<time_t>(total / 1000000000LL);
    at->tv_nsec = static_cast<long>(total % 1000000000LL);
}

// Sleeps until the absolute time at; false when a stop signal came first.
bool wait_until(const timespec& at) {
    while (!g_stop) {
        int r = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (r == 0) return !g_stop;
        if (r != EINTR) return false;
    }
    return false;
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the pacing sleep must end when a stop signal arrives.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int cmd_publish(int argc, char** argv) {
    Options options;
    if (int status = parse(argc, argv, &options)) return status;
    std::string error;
    auto writer = quadcam::FrameRingWriter::open(options.stream, &error);
    if (!writer) return fail("%s", error.c_str());
    std::vector<std::vector<uint8_t>> pictures;
    if (int status = load(options, writer->maxPictureBytes(), &pictures)) return status;

    install_stop_handlers();
    const auto period = static_cast<long long>(1e9 / options.rate);
    timespec due{};
    ::clock_gettime(CLOCK_MONOTONIC, &due);
    bool first = true;
    do {
        for (const auto& picture : pictures) {
            if (!first && !wait_until(due)) return kExitOk;
            first = false;
            writer->publish(picture);
            add_nanoseconds(&due, period);
        }
    } while (options.loop && !g_stop);
    return kExitOk;
}

}  // namespace devctl
