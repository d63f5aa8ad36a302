#include "viewers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "jpeg_check.h"

namespace quadcam::relaytest {

namespace {

// A part larger than this means the stream lost its delimiters.
constexpr size_t kMaxBuffered = 8u << 20;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        char b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The value of header name in a block of CRLF-ended lines ("" when absent).
std::string header_value(std::string_view block, std::string_view name) {
    size_t at = 0;
    while (at < block.size()) {
        size_t end = block.find("\r\n", at);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(at, end - at);
        if (starts_with_nocase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        at = end + 2;
    }
    return "";
}

// The boundary parameter of a multipart content type ("" when absent).
std::string boundary_of(const std::string& contentType) {
    size_t at = contentType.find("boundary=");
    if (at == std::string::npos) return "";
    std::string value = contentType.substr(at + 9);
    value = value.substr(0, value.find(';'));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

struct ViewerSwarm::Viewer {
    int fd = -1;
    ViewerTally tally;
    std::atomic<long> partsSeen{0};
    std::string request;
    size_t requestSent = 0;
    std::string buffer;
    bool headDone = false;
    bool inParts = false;   // the first delimiter has been seen
    std::string delimiter;  // CRLF "--" boundary
    Clock::time_point lastPart{};
};

ViewerSwarm::ViewerSwarm(std::vector<Target> targets, int count, int width, int height)
    : targets_(std::move(targets)), width_(width), height_(height) {
    for (int i = 0; i < count; ++i) {
        auto v = std::make_unique<Viewer>();
        v->tally.target = i % static_cast<int>(targets_.size());
        v->request = "GET " + targets_[v->tally.target].path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        viewers_.push_back(std::move(v));
    }
}

ViewerSwarm::~ViewerSwarm() {
    for (auto& v : viewers_) {
        if (v->fd >= 0) ::close(v->fd);
    }
}

long ViewerSwarm::partsOf(int i) const { return viewers_[static_cast<size_t>(i)]->partsSeen.load(); }

int ViewerSwarm::watching() const {
    return static_cast<int>(
        std::count_if(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->partsSeen.load() > 0; }));
}

std::vector<ViewerTally> ViewerSwarm::tallies() const {
    std::vector<ViewerTally> out;
    for (const auto& v : viewers_) out.push_back(v->tally);
    return out;
}

void ViewerSwarm::fault(Viewer& v, const std::string& message) {
    if (v.tally.faults++ == 0) v.tally.firstFault = "part " + std::to_string(v.tally.parts) + ": " + message;
}

void ViewerSwarm::run(Clock::time_point deadline) {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
        for (auto& v : viewers_) fault(*v, "no epoll");
        return;
    }
    for (size_t i = 0; i < viewers_.size(); ++i) {
        Viewer& v = *viewers_[i];
        v.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(targets_[static_cast<size_t>(v.tally.target)].port));
        if (v.fd < 0 || (::connect(v.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno != EINPROGRESS)) {
            fault(v, std::string("cannot connect: ") + std::strerror(errno));
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, v.fd, &event);
    }

    epoll_event events[256];
    while (!stopping_.load() && Clock::now() < deadline) {
        const int n = ::epoll_wait(poller, events, 256, 100);
        for (int k = 0; k < n; ++k) {
            Viewer& v = *viewers_[events[k].data.u64];
            if (v.fd < 0) continue;
            if ((events[k].events & EPOLLOUT) && v.requestSent < v.request.size()) {
                ssize_t sent = ::send(v.fd, v.request.data() + v.requestSent, v.request.size() - v.requestSent,
                                      MSG_NOSIGNAL);
                if (sent > 0) v.requestSent += static_cast<size_t>(sent);
                if (v.requestSent == v.request.size()) {
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.u64 = events[k].data.u64;
                    ::epoll_ctl(poller, EPOLL_CTL_MOD, v.fd, &event);
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    fault(v, std::string("cannot send the request: ") + std::strerror(errno));
                    ::close(v.fd);
                    v.fd = -1;
                    continue;
                }
            }
            if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) onReadable(v);
        }
    }
    ::close(poller);
    for (auto& v : viewers_) {
        if (v->fd >= 0) ::close(v->fd);
        v->fd = -1;
    }
}

void ViewerSwarm::onReadable(Viewer& v) {
    char chunk[65536];
    while (true) {
        ssize_t got = ::recv(v.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            v.buffer.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (got < 0) fault(v, std::string("read error: ") + std::strerror(errno));
        v.tally.ended = true;
        ::close(v.fd);
        v.fd = -1;
        break;
    }
    takeParts(v);
    if (v.buffer.size() > kMaxBuffered) {
        fault(v, "no delimiter in " + std::to_string(v.buffer.size()) + " bytes");
        v.buffer.clear();
    }
}

void ViewerSwarm::takeParts(Viewer& v) {
    if (!v.headDone) {
        const size_t end = v.buffer.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const std::string head = v.buffer.substr(0, end + 2);
        v.buffer.erase(0, end + 4);
        v.headDone = true;
        v.tally.connected = true;
        if (head.rfind("HTTP/1.", 0) != 0 || head.substr(8, 5) != " 200 ") {
            fault(v, "status line " + head.substr(0, head.find("\r\n")));
        }
        v.tally.contentType = header_value(std::string_view(head).substr(head.find("\r\n") + 2), "Content-Type");
        const std::string boundary = boundary_of(v.tally.contentType);
        if (boundary.empty()) fault(v, "no boundary in \"" + v.tally.contentType + "\"");
        v.delimiter = "\r\n--" + (boundary.empty() ? std::string("\x01none\x01") : boundary);
        // The body may begin with the delimiter without its CRLF.
        v.buffer.insert(0, "\r\n");
    }
    size_t consumed = 0;
    while (true) {
        const size_t at = v.buffer.find(v.delimiter, consumed);
        if (at == std::string::npos) break;
        // Anything before the first delimiter is the preamble.
        if (v.inParts) checkPart(v, v.buffer.substr(consumed, at - consumed));
        v.inParts = true;
        // The delimiter line ends in CRLF (or "--" at the close).
        const size_t lineEnd = v.buffer.find("\r\n", at + v.delimiter.size());
        if (lineEnd == std::string::npos) {
            consumed = at;
            v.inParts = false;  // read the delimiter again with its line
            break;
        }
        consumed = lineEnd + 2;
    }
    v.buffer.erase(0, consumed);
}

void ViewerSwarm::checkPart(Viewer& v, const std::string& part) {
    const Clock::time_point now = Clock::now();
    if (v.tally.parts > 0) {
        v.tally.longestGapSeconds = std::max(v.tally.longestGapSeconds,
                                             std::chrono::duration<double>(now - v.lastPart).count());
    }
    v.lastPart = now;
    ++v.tally.parts;
    v.partsSeen.store(v.tally.parts);

    const size_t headEnd = part.find("\r\n\r\n");
    if (headEnd == std::string::npos) return fault(v, "part without a head");
    const std::string_view head = std::string_view(part).substr(0, headEnd + 2);
    const std::string_view body = std::string_view(part).substr(headEnd + 4);
    if (header_value(head, "Content-Type") != "image/jpeg")
        return fault(v, "part head \"" + std::string(head) + "\"");
    const std::string length = header_value(head, "Content-Length");
    if (!length.empty() && length != std::to_string(body.size())) {
        return fault(v, "Content-Length " + length + " for " + std::to_string(body.size()) + " bytes");
    }
    // VLC's MJPEG demuxer cuts a picture at the device's boundary line and
    // keeps the CRLF in front of it, so its parts end in EOI CRLF.
    std::string_view picture = body;
    if (picture.size() >= 2 && picture.substr(picture.size() - 2) == "\r\n") picture.remove_suffix(2);
    if (picture.size() < 4 || picture.substr(0, 2) != "\xFF\xD8" ||
        picture.substr(picture.size() - 2) != "\xFF\xD9") {
        return fault(v, "part is not one JPEG stream from SOI to EOI");
    }
    const size_t key = std::hash<std::string_view>{}(picture);
    auto known = verdicts_.find(key);
    if (known == verdicts_.end()) {
        const webtest::Decoded decoded = webtest::decode_jpeg(picture);
        const bool good = decoded.ok && decoded.warnings == 0 &&
                          (width_ == 0 || (decoded.width == width_ && decoded.height == height_));
        known = verdicts_.emplace(key, good).first;
        if (!good) {
            return fault(v, decoded.ok ? "picture " + std::to_string(decoded.width) + "x" +
                                             std::to_string(decoded.height) + " with " +
                                             std::to_string(decoded.warnings) + " warnings"
                                       : "undecodable picture: " + decoded.error);
        }
    }
    if (!known->second) return fault(v, "a picture that did not decode cleanly before");
    ++v.tally.pictures;
}

}  // namespace quadcam::relaytest
