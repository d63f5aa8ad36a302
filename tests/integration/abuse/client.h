#pragma once
// A plain loopback HTTP client for the load and abuse tests: raw requests,
// bounded reads, a close at any moment (with FIN or RST), and an incremental
// reader of the multipart/x-mixed-replace stream that hands over each part
// as soon as the next one begins, so an hour of pictures needs no more
// memory than one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quadcam::abuse {

// One TCP connection to 127.0.0.1; closed on destruction.
class Connection {
public:
    enum class Read { kData, kEnd, kTimeout, kError };

    Connection() = default;
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A receiveBufferBytes above 0 sets the socket's receive buffer before
    // the connection is made, as a client on a small device has it.
    bool open(int port, int receiveBufferBytes = 0);
    // Sends all bytes; false when the peer is gone (no SIGPIPE).
    bool send_all(std::string_view bytes);
    // No more bytes from us: the server reads the end of the request body.
    void shut_write();
    // Appends what arrives within timeout to into.
    Read read_some(std::string& into, std::chrono::milliseconds timeout);
    // Closes with a reset instead of an orderly FIN, as a crashed client does.
    void reset();
    void close();
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The stream as parts. The head ends at the first empty line (the CGI's own
// head, which ends without one, gets it from the first part's CRLF); every
// part then starts with CRLF "--fbdr" CRLF and ends where the next begins.
class MultipartReader {
public:
    using PartHandler = std::function<void(std::string_view head, std::string_view body)>;

    explicit MultipartReader(PartHandler onPart) : onPart_(std::move(onPart)) {}

    void feed(std::string_view bytes);
    bool has_head() const { return headDone_; }
    // Status line and header lines, each ending in CRLF.
    const std::string& head() const { return head_; }
    // Bytes behind the last delimiter: the part still arriving, or at the
    // end of the stream the last part with what followed it. Before the
    // first delimiter: what followed the head.
    std::string tail() const { return inParts_ ? buffer_.substr(scanFrom_) : buffer_; }
    long parts() const { return parts_; }
    // The closing delimiter has arrived: no part follows.
    bool closed() const { return closed_; }

private:
    void take_parts();

    PartHandler onPart_;
    std::string buffer_;
    std::string head_;
    bool headDone_ = false;
    bool inParts_ = false;  // the first delimiter has been seen
    bool closed_ = false;
    size_t scanFrom_ = 0;  // start of the current part, behind its delimiter
    long parts_ = 0;
};

// What the simulator's encoder segment says about a picture sent with
// sei=on: FF D8 FF E2, length, "QC", camera, motion flag, 24-bit frame number.
struct EncoderTag {
    bool valid = false;
    int segmentLength = 0;
    int camera = 0;
    uint32_t frameNumber = 0;
};

EncoderTag encoder_tag(std::string_view picture);

}  // namespace quadcam::abuse
