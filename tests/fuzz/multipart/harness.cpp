// The multipart parser fed through the body stream, with a fuzzed boundary
// and declared length. Input layout:
//   2 bytes   boundary length (little-endian, at most 1013: what fits behind
//             "boundary=" in the 1023-character content type)
//   n bytes   boundary (cut at its first white space or NUL, as the
//             environment capture cuts it)
//   1 byte    declared-length mode in bits 0-1: 0 exact, 1 shorter,
//             2 longer, 3 raw; bits 2-7, when not 0, the size of a stream
//             buffer (1 to 63 bytes) for a second parse of the same body,
//             which must give what the C library's own buffering gave:
//             short inputs so cross the stream's refills at every offset
//   4 bytes   little-endian value for the mode
//   rest      the body on requestEnv.input
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../common/fuzz_check.h"
#include "c_bytes.h"
#include "request.h"

namespace {

constexpr size_t kLongestBoundary = 1013;

struct Reader {
    const uint8_t* at;
    size_t left;

    bool take(void* out, size_t n) {
        if (left < n) return false;
        std::memcpy(out, at, n);
        at += n;
        left -= n;
        return true;
    }
};

int32_t declared_length(uint8_t mode, uint32_t value, size_t bodySize) {
    auto body = static_cast<int64_t>(bodySize);
    switch (mode % 4) {
        case 0: return static_cast<int32_t>(body);
        case 1: return static_cast<int32_t>(body - (value & 0xffff));
        case 2: return static_cast<int32_t>(body + (value & 0xffff));
        default: return static_cast<int32_t>(value);
    }
}

// The entries as text: every field, and each upload's file contents.
std::string entry_summary() {
    std::string summary;
    for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
        const bool upload = e->tempFileName[0] != '\0';
        // A field's value holds valueLength bytes; an upload's is empty.
        const std::string value = upload ? std::string(e->value)
                                         : std::string(e->value, static_cast<size_t>(e->valueLength));
        summary += std::string(e->name) + '\0' + value + '\0' + std::to_string(e->valueLength) + '\0' +
                   e->fileName + '\0' + e->contentType + '\0';
        if (upload) {
            FILE* file = std::fopen(e->tempFileName, "rb");
            FUZZ_CHECK(file != nullptr);
            char chunk[4096];
            size_t got = 0;
            while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) summary.append(chunk, got);
            std::fclose(file);
        }
        summary += '\n';
    }
    return summary;
}

struct ParseOutcome {
    ParseResult result;
    long position;  // bytes taken from the input
    std::string entries;
};

// Parses body, declared as declared bytes, through a stream with a buffer of
// bufferBytes (0: the C library's own), checks the result and releases it.
ParseOutcome parse(const std::string& body, char* boundary, int32_t declared, size_t bufferBytes) {
    // fmemopen refuses an empty buffer; a body of one byte declared empty
    // reads the same as none.
    static const char kOneByte[1] = {'-'};
    FILE* input = body.empty() ? fmemopen(const_cast<char*>(kOneByte), 1, "rb")
                               : fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
    FUZZ_CHECK(input != nullptr);
    static char streamBuffer[64];
    if (bufferBytes != 0) FUZZ_CHECK(std::setvbuf(input, streamBuffer, _IOFBF, bufferBytes) == 0);

    requestEnv.input = input;
    requestEnv.multipartBoundary = boundary;
    requestEnv.contentLength = declared;
    requestEnv.entries = nullptr;
    ParseOutcome outcome;
    outcome.result = req_parse_multipart();
    FUZZ_CHECK(outcome.result == PARSE_OK || outcome.result == PARSE_IO);
    // Never a byte beyond the declared length, and none at all for a
    // negative one.
    outcome.position = std::ftell(input);
    FUZZ_CHECK(outcome.position >= 0 && outcome.position <= (declared > 0 ? declared : 0));
    quadcam::fuzz::check_entry_list();
    outcome.entries = entry_summary();
    quadcam::fuzz::release_and_check();
    std::fclose(input);
    requestEnv.input = nullptr;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader reader{data, size};
    uint16_t boundaryLength = 0;
    if (!reader.take(&boundaryLength, 2) || boundaryLength > kLongestBoundary) return 0;
    static char boundary[kLongestBoundary + 1];
    if (!reader.take(boundary, boundaryLength)) return 0;
    boundary[boundaryLength] = '\0';
    for (char* c = boundary; *c != '\0'; ++c) {
        if (quadcam::is_space(*c)) *c = '\0';
    }
    uint8_t mode = 0;
    uint32_t value = 0;
    if (!reader.take(&mode, 1) || !reader.take(&value, 4)) return 0;

    std::string body(reinterpret_cast<const char*>(reader.at), reader.left);
    int32_t declared = declared_length(mode, value, body.size());
    if (body.empty() && declared > 0) declared = 0;

    // Whatever the stream's buffering, the parse takes the same bytes and
    // gives the same entries.
    const ParseOutcome plain = parse(body, boundary, declared, 0);
    if (const size_t bufferBytes = mode >> 2; bufferBytes != 0) {
        const ParseOutcome small = parse(body, boundary, declared, bufferBytes);
        FUZZ_CHECK(small.result == plain.result);
        FUZZ_CHECK(small.position == plain.position);
        FUZZ_CHECK(small.entries == plain.entries);
    }
    return 0;
}
