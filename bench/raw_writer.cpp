// bench_raw_writer: the limit for the streaming benchmarks. It sends the same
// bytes stream.cgi sends for one channel (status line, content type, then one
// part per picture with the private segment cut out) from memory, with one
// write per part, as fast as the reader takes them or at a given rate. It
// ends when the reader goes away.
//
// usage: bench_raw_writer PICTURE [FPS]   (no FPS or 0: unthrottled)
// As a CGI under a web server: QUERY_STRING "picture=PATH[&fps=N]".
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// What the pump sends of a picture: the private APP2 segment after the
// start-of-image marker is dropped.
std::string sent_bytes(const std::string& picture) {
    if (picture.size() >= 6 && static_cast<unsigned char>(picture[2]) == 0xFF &&
        static_cast<unsigned char>(picture[3]) == 0xE2) {
        size_t length = static_cast<unsigned char>(picture[4]) << 8 | static_cast<unsigned char>(picture[5]);
        if (length != 0 && length + 6 <= picture.size())
            return picture.substr(0, 2) + picture.substr(length + 6);
    }
    return picture;
}

// The value of key in a query string of plain key=value pairs, or "".
std::string query_value(const char* query, const std::string& key) {
    std::string text = query ? query : "";
    std::string prefix = key + "=";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0)
            return text.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return "";
}

bool write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* query = std::getenv("QUERY_STRING");
    std::string path = argc > 1 ? argv[1] : query_value(query, "picture");
    double fps = std::atof(argc > 2 ? argv[2] : query_value(query, "fps").c_str());
    if (path.empty()) {
        std::fprintf(stderr, "usage: bench_raw_writer PICTURE [FPS]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::ifstream in(path, std::ios::binary);
    std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string part = "\r\n--fbdr\r\nContent-Type: image/jpeg\r\n\r\n" + sent_bytes(picture);
    if (!write_all("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=fbdr\r\n")) return 0;

    const int64_t period = fps > 0 ? static_cast<int64_t>(1e9 / fps) : 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (write_all(part)) {
        if (period == 0) continue;
        int64_t ns = next.tv_nsec + period;
        next.tv_sec += static_cast<time_t>(ns / 1000000000);
        next.tv_nsec = static_cast<long>(ns % 1000000000);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return 0;
}
