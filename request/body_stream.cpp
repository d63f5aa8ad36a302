// The multipart parser's view of the request body: a stream bounded by the
// declared CONTENT_LENGTH with a small putback ring, and the boundary scan
// that moves a part's data into its sink.
#include "request.h"

#include <string.h>
#include <algorithm>
#include <cassert>
#include <cstring>

#include "alloc.h"
#include "body_scan.h"
#include "buffered_input.h"

namespace {

constexpr int kRingMask = kPutbackRingBytes - 1;
static_assert((kPutbackRingBytes & kRingMask) == 0, "ring indexes wrap by masking");

constexpr size_t kFirstValueBytes = 256;
// How far a scan looks for the boundary byte by byte before it searches the
// rest of the buffered bytes for the whole pattern.
constexpr size_t kNearBytes = 256;

int ring_held(const BodyStream* stream) { return (stream->writePos - stream->readPos) & kRingMask; }

// Body bytes still to be taken from input, asked only while the ring is
// empty: consumed then is exactly what input has given. Counting each byte as
// it is delivered, ring bytes included, keeps a read that drains the ring
// within the declared length.
long long input_left(const BodyStream* stream) {
    return static_cast<long long>(requestEnv.contentLength) - stream->consumed;
}

// The next body byte, or -1 at the end of the input or of the declared length.
inline int next_byte(BodyStream* stream) {
    int c;
    if (ring_held(stream) != 0) {
        c = stream->ring[stream->readPos];
        stream->readPos = (stream->readPos + 1) & kRingMask;
    } else {
        if (input_left(stream) <= 0) return -1;
        c = getc_unlocked(requestEnv.input);
        if (c == EOF) return -1;
    }
    ++stream->consumed;
    return c;
}

// How a run of data taken from the input's buffer ended.
struct RunEnd {
    enum Kind {
        kInputEnded,    // the input or the declared length ended
        kStoreFailed,   // the sink could not store a byte: failure tells how
        kStartByte,     // a byte that may begin the pattern was taken
        kWholePattern,  // the whole pattern was taken
        kRunStored,     // the buffered bytes went to the sink: more may follow
    };
    Kind kind;
    ParseResult failure = PARSE_OK;
};

// Fills the empty buffer of in by reading one byte, then hands the byte back:
// the C library keeps it at the front of the refilled buffer, so the next
// window starts with it. False at the end of the input.
bool refill(FILE* in) {
    const int c = getc_unlocked(in);
    if (c == EOF) return false;
    ungetc(c, in);
    return true;
}

// Where a scan puts the bytes ahead of the boundary.
class Sink {
public:
    Sink(FILE* file, ScanBuffer* memory) : file_(file), memory_(file == nullptr ? memory : nullptr) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // False when the memory buffer cannot be had (PARSE_NO_MEMORY).
    bool open() {
        if (memory_ == nullptr || memory_->data != nullptr) return true;
        memory_->data = static_cast<char*>(req_malloc(kFirstValueBytes));
        if (memory_->data == nullptr) return false;
        memory_->capacity = kFirstValueBytes;
        return true;
    }

    // Stores one byte; PARSE_OK, or the failure that ends the scan.
    ParseResult deliver(int c) {
        auto byte = static_cast<unsigned char>(c);
        size_t stored = 0;
        return deliver_run(&byte, 1, &stored);
    }

    // Stores n bytes, as n single-byte deliveries would: the memory buffer
    // doubles exactly where a byte would leave no room for the terminator.
    // PARSE_OK, or the failure that ends the scan; *stored counts the bytes
    // stored before it.
    ParseResult deliver_run(const unsigned char* bytes, size_t n, size_t* stored) {
        *stored = 0;
        if (file_ != nullptr) {
            // A write that fails (a full disk) must not pass for a complete upload.
            size_t written = std::fwrite(bytes, 1, n, file_);
            count_ += static_cast<int>(written);
            *stored = written;
            return written == n ? PARSE_OK : PARSE_IO;
        }
        if (memory_ == nullptr) return PARSE_OK;
        while (*stored < n) {
            // Always keep room for the terminator behind the data.
            size_t room = memory_->capacity - 1 - static_cast<size_t>(count_);
            if (room == 0) {
                auto* grown = static_cast<char*>(req_realloc(memory_->data, memory_->capacity * 2));
                if (grown == nullptr) return PARSE_NO_MEMORY;
                memory_->data = grown;
                memory_->capacity *= 2;
                continue;
            }
            size_t take = std::min(room, n - *stored);
            std::memcpy(memory_->data + count_, bytes + *stored, take);
            count_ += static_cast<int>(take);
            *stored += take;
        }
        return PARSE_OK;
    }

    int count() const { return count_; }

    // Moves input bytes into the sink up to the first place where pattern may
    // begin, and takes the byte there, or the whole pattern when the bytes
    // buffered on input hold it. Only while the ring is empty. The buffered
    // bytes are searched and stored a run at a time; an input that shows no
    // buffer is read a byte at a time.
    RunEnd take_run(BodyStream* stream, const unsigned char* pattern, int patternLength) {
        while (true) {
            if (input_left(stream) <= 0) return {RunEnd::kInputEnded};
            BufferedBytes view = req_body_window(stream);
            if (view.size == 0) {
                if (!refill(requestEnv.input)) return {RunEnd::kInputEnded};
                view = req_body_window(stream);
            }
            if (view.size == 0) {
                const int c = next_byte(stream);
                if (c < 0) return {RunEnd::kInputEnded};
                if (c == pattern[0]) return {RunEnd::kStartByte};
                if (ParseResult r = deliver(c); r != PARSE_OK) return {RunEnd::kStoreFailed, r};
                continue;
            }
            const RunEnd end = scan_window(stream, view, pattern, patternLength);
            if (end.kind != RunEnd::kRunStored) return end;
        }
    }

    // The first byte of bytes[0, n) at which pattern may begin: the whole
    // pattern is there, or the bytes up to n match its start. Null when there
    // is none. A start byte whose pattern fails within the n bytes cannot
    // begin the boundary, so it belongs to the data run. Whole occurrences
    // can only start before the last patternLength - 1 bytes, and any of them
    // comes before a start cut off by the end.
    static const unsigned char* find_candidate(const unsigned char* bytes, size_t n,
                                               const unsigned char* pattern, int patternLength) {
        const unsigned char* end = bytes + n;
        const auto length = static_cast<size_t>(patternLength);
        // The data of a short field ends within the first bytes: a plain
        // search there costs less than setting up memmem.
        const unsigned char* near = bytes + std::min(n, kNearBytes);
        for (const unsigned char* at = bytes; at < near; ++at) {
            at = static_cast<const unsigned char*>(std::memchr(at, pattern[0], static_cast<size_t>(near - at)));
            if (at == nullptr) break;
            if (std::memcmp(at, pattern, std::min(length, static_cast<size_t>(end - at))) == 0) return at;
        }
        const unsigned char* tail = near;
        if (static_cast<size_t>(end - near) >= length) {
            if (void* whole = ::memmem(near, static_cast<size_t>(end - near), pattern, length)) {
                return static_cast<const unsigned char*>(whole);
            }
            tail = end - (length - 1);
        }
        for (const unsigned char* at = tail; at < end; ++at) {
            at = static_cast<const unsigned char*>(std::memchr(at, pattern[0], static_cast<size_t>(end - at)));
            if (at == nullptr) return nullptr;
            if (std::memcmp(at, pattern, static_cast<size_t>(end - at)) == 0) return at;
        }
        return nullptr;
    }

    // Stores the bytes of view up to the first place where pattern may begin
    // and takes them as read, with the byte found there, or the whole
    // pattern when view holds all of it.
    RunEnd scan_window(BodyStream* stream, BufferedBytes view, const unsigned char* pattern, int patternLength) {
        const unsigned char* hit = find_candidate(view.data, view.size, pattern, patternLength);
        const size_t run = hit != nullptr ? static_cast<size_t>(hit - view.data) : view.size;
        size_t stored = 0;
        if (ParseResult r = deliver_run(view.data, run, &stored); r != PARSE_OK) {
            // A failed store has taken the byte it failed on, as a single
            // delivery would have.
            req_body_take_window(stream, stored + 1);
            return {RunEnd::kStoreFailed, r};
        }
        if (hit == nullptr) {
            req_body_take_window(stream, run);
            return {RunEnd::kRunStored};
        }
        const auto length = static_cast<size_t>(patternLength);
        if (view.size - run >= length) {
            req_body_take_window(stream, run + length);
            return {RunEnd::kWholePattern};
        }
        req_body_take_window(stream, run + 1);
        return {RunEnd::kStartByte};
    }

    // Terminates the bytes in the memory buffer.
    void finish() {
        if (memory_ != nullptr) memory_->data[count_] = '\0';
    }

private:
    FILE* file_;
    ScanBuffer* memory_;
    int count_ = 0;
};

ParseResult fail_scan(ParseResult code, char** outBuffer, int* outLength) {
    if (outLength != nullptr) *outLength = 0;
    if (outBuffer != nullptr) *outBuffer = nullptr;
    return code;
}

// Moves bytes into sink until pattern has been read whole: the data is
// everything ahead of the pattern's first occurrence. Whole runs up to the
// next place where the pattern may begin go to the sink at once; from there
// the scan goes byte by byte.
ParseResult scan_to_pattern(BodyStream* stream, Sink& sink, const unsigned char* pattern, int patternLength) {
    int matched = 0;
    while (true) {
        int c = 0;
        if (matched == 0 && ring_held(stream) == 0) {
            const RunEnd end = sink.take_run(stream, pattern, patternLength);
            if (end.kind == RunEnd::kInputEnded) return PARSE_IO;
            if (end.kind == RunEnd::kStoreFailed) return end.failure;
            if (end.kind == RunEnd::kWholePattern) return PARSE_OK;
            c = pattern[0];
        } else {
            c = next_byte(stream);
            if (c < 0) return PARSE_IO;
        }
        if (c == pattern[matched]) {
            if (++matched == patternLength) return PARSE_OK;
            continue;
        }
        if (matched == 0) {
            if (ParseResult r = sink.deliver(c); r != PARSE_OK) return r;
            continue;
        }
        // The failed match may hide the start of the real boundary: give up
        // only its first byte and read the rest of it again.
        if (ParseResult r = sink.deliver(pattern[0]); r != PARSE_OK) return r;
        auto byte = static_cast<unsigned char>(c);
        req_body_putback(stream, &byte, 1);
        req_body_putback(stream, pattern + 1, matched - 1);
        matched = 0;
    }
}

}  // namespace

BufferedBytes req_body_window(const BodyStream* stream) {
    const long long left = input_left(stream);
    if (ring_held(stream) != 0 || left <= 0) return {nullptr, 0};
    BufferedBytes view = req_buffered_input(requestEnv.input);
    view.size = std::min(view.size, static_cast<size_t>(left));
    return view;
}

void req_body_take_window(BodyStream* stream, size_t n) {
    req_consume_buffered(requestEnv.input, n);
    stream->consumed += static_cast<int>(n);
}

int req_body_read(BodyStream* stream, unsigned char* buffer, int n) {
    if (n <= 0) return 0;
    if (ring_held(stream) == 0 && input_left(stream) <= 0) return -1;
    int delivered = 0;
    while (delivered < n) {
        int c = next_byte(stream);
        if (c < 0) break;
        buffer[delivered++] = static_cast<unsigned char>(c);
    }
    return delivered;
}

void req_body_putback(BodyStream* stream, const unsigned char* bytes, int n) {
    if (n <= 0) return;
    assert(ring_held(stream) + n < kPutbackRingBytes);
    stream->consumed -= n;
    stream->readPos = (stream->readPos - n) & kRingMask;
    for (int k = 0; k < n; ++k) stream->ring[(stream->readPos + k) & kRingMask] = bytes[k];
}

// Moves the body's bytes up to the next "\r\n--" boundary (just "--" boundary
// with first set) into file, else into *memory, else nowhere; then reads the
// two bytes after the boundary and pushes them back when they start with '-'
// (the closing "--"). PARSE_OK: *outLength holds the bytes delivered (0 when
// discarded), terminated in memory. Otherwise *outLength is 0 and memory
// keeps its block; bytes already written stay in file.
ParseResult req_scan_to_boundary(BodyStream* stream, FILE* file, ScanBuffer* memory, int* outLength,
                                 bool first) {
    *outLength = 0;
    Sink sink(file, memory);
    if (!sink.open()) return PARSE_NO_MEMORY;

    char pattern[kPutbackRingBytes];
    const char* boundary = requestEnv.multipartBoundary != nullptr ? requestEnv.multipartBoundary : "";
    const size_t boundaryLength = std::strlen(boundary);
    // A pattern as long as the ring could not be pushed back whole.
    if (boundaryLength >= kPutbackRingBytes - 4) return PARSE_IO;
    std::memcpy(pattern, "\r\n--", 4);
    std::memcpy(pattern + 4, boundary, boundaryLength);
    const int written = static_cast<int>(boundaryLength) + 4;
    int skip = first ? 2 : 0;
    auto* begin = reinterpret_cast<const unsigned char*>(pattern) + skip;

    if (ParseResult r = scan_to_pattern(stream, sink, begin, written - skip); r != PARSE_OK) return r;
    unsigned char after[2];
    if (req_body_read(stream, after, 2) != 2) return PARSE_IO;
    if (after[0] == '-') req_body_putback(stream, after, 2);
    sink.finish();
    *outLength = sink.count();
    return PARSE_OK;
}

ParseResult req_read_to_boundary(BodyStream* stream, FILE* file, char** outBuffer, int* outLength, bool first) {
    const bool toMemory = file == nullptr && outBuffer != nullptr;
    ScanBuffer memory{nullptr, 0};
    int length = 0;
    ParseResult result = req_scan_to_boundary(stream, file, toMemory ? &memory : nullptr, &length, first);
    if (result != PARSE_OK) {
        req_free(memory.data);
        return fail_scan(result, outBuffer, outLength);
    }
    if (toMemory) {
        size_t exact = static_cast<size_t>(length) + 1;
        if (exact < memory.capacity) {
            if (auto* trimmed = static_cast<char*>(req_realloc(memory.data, exact))) memory.data = trimmed;
        }
        *outBuffer = memory.data;
    }
    if (outLength != nullptr) *outLength = length;
    return PARSE_OK;
}
