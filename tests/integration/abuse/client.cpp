/*
 * Runs a raw TCP exchange with a loopback server and cuts a multipart answer into parts. Bytes
 * that read_some appends can go to MultipartReader::feed, which splits off the HTTP head, then
 * looks for the first delimiter. From there take_parts hands over each part whose end has arrived,
 * with scanFrom_ marking where the unfinished one starts. encoder_tag reads camera and frame
 * number from the start of a JPEG.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>


namespace quadcam::abuse {

namespace {

constexpr std::string_view kDelimiter = "\r\n--fbdr\r\n";
constexpr std::string_view kClosingDelimiter = "\r\n--fbdr--";

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

bool Connection::open(int port, int receiveBufferBytes) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (receiveBufferBytes > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

bool Connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may accept only some of the bytes, so the loop drops those and offers the rest.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

void Connection::shut_write() { ::shutdown(fd_, SHUT_WR); }

Connection::Read Connection::read_some(std::string& into, std::chrono::milliseconds timeout) {
    pollfd item{fd_, POLLIN, 0};
    int ready = ::poll(&item, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return Read::kTimeout;
    // A signal counts as a timeout, so kTimeout can come early; a caller with a deadline must keep
    // its own clock.
    if (ready < 0) return errno == EINTR ? Read::kTimeout : Read::kError;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got == 0) return Read::kEnd;
    if (got < 0) return errno == EINTR || errno == EAGAIN ? Read::kTimeout : Read::kError;
    into.append(chunk, static_cast<size_t>(got));
    return Read::kData;
}

void Connection::reset() {
    if (fd_ < 0) return;
    // Linger on with zero seconds makes close drop unsent data and send RST.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void MultipartReader::feed(std::string_view bytes) {
    buffer_.append(bytes);
    if (!headDone_) {
        size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // end + 2 keeps the last header line's CRLF; the empty line's is dropped.
        head_ = buffer_.substr(0, end + 2);
        // Put back the CRLF that begins the first delimiter.
        buffer_ = "\r\n" + buffer_.substr(end + 4);
        headDone_ = true;
    }
    if (!inParts_) {
        size_t first = buffer_.find(kDelimiter);
        if (first == std::string::npos) return;
        scanFrom_ = first + kDelimiter.size();
        inParts_ = true;
    }
    take_parts();
}

void MultipartReader::take_parts() {
    while (!closed_) {
        size_t next = buffer_.find(kDelimiter, scanFrom_);
        size_t closing = buffer_.find(kClosingDelimiter, scanFrom_);
        // npos is the largest size_t, so a delimiter not found loses this comparison. The next
        // feed searches from scanFrom_ again, which catches a delimiter split between two feeds.
        if (closing < next) {
            next = closing;
            closed_ = true;
        }
        if (next == std::string::npos) break;
        // A view into buffer_: the handler must copy what it keeps, since later appends and the
        // erase below move the bytes.
        std::string_view part(buffer_.data() + scanFrom_, next - scanFrom_);
        size_t headEnd = part.find("\r\n\r\n");
        ++parts_;
        if (headEnd == std::string_view::npos) {
            onPart_(part, {});
        } else {
            onPart_(part.substr(0, headEnd), part.substr(headEnd + 4));
        }
        scanFrom_ = next + (closed_ ? kClosingDelimiter.size() : kDelimiter.size());
    }
    // Keep only the part still arriving.
    if (scanFrom_ > 0 && scanFrom_ >= 4096) {
        buffer_.erase(0, scanFrom_);
        scanFrom_ = 0;
    }
}

EncoderTag encoder_tag(std::string_view picture) {
    EncoderTag tag;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(picture[i]); };
    if (picture.size() < 13 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(2) != 0xFF || byte(3) != 0xE2)
        return tag;
    tag.segmentLength = byte(4) << 8 | byte(5);
    // The length counts its own two bytes, so reaching byte 12 takes 2 + 7 = 9. A tag rejected
    // here still carries segmentLength.
    if (tag.segmentLength < 9 || picture[6] != 'Q' || picture[7] != 'C') return tag;
    tag.camera = byte(8);
    // Big-endian: 01 02 03 gives 65536 + 512 + 3 = 66051.
    tag.frameNumber = uint32_t{byte(10)} << 16 | uint32_t{byte(11)} << 8 | byte(12);
    tag.valid = true;
    return tag;
}

}  // namespace quadcam::abuse
