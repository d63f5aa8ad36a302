// The multipart parser fed through the body stream, with a fuzzed boundary
// and declared length. Input layout:
//   2 bytes   boundary length (little-endian, at most 1013: what fits behind
//             "boundary=" in the 1023-character content type)
//   n bytes   boundary (cut at its first white space or NUL, as the
//             environment capture cuts it)
//   1 byte    declared-length mode in bits 0-1: 0 exact, 1 shorter,
//             2 longer, 3 raw; bits 2-7 a stream buffer of that many bytes
//             (0: the C library's own), so that short inputs still cross
//             the stream's refills at every offset
//   4 bytes   little-endian value for the mode
//   rest      the body on requestEnv.input
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../common/fuzz_check.h"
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

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int32_t declared_length(uint8_t mode, uint32_t value, size_t bodySize) {
    auto body = static_cast<int64_t>(bodySize);
    switch (mode % 4) {
        case 0: return static_cast<int32_t>(body);
        case 1: return static_cast<int32_t>(body - (value & 0xffff));
        case 2: return static_cast<int32_t>(body + (value & 0xffff));
        default: return static_cast<int32_t>(value);
    }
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
        if (is_space(static_cast<unsigned char>(*c))) *c = '\0';
    }
    uint8_t mode = 0;
    uint32_t value = 0;
    if (!reader.take(&mode, 1) || !reader.take(&value, 4)) return 0;

    // fmemopen refuses an empty buffer; a body of one byte declared empty
    // reads the same as none.
    static const char kOneByte[1] = {'-'};
    std::string body(reinterpret_cast<const char*>(reader.at), reader.left);
    int32_t declared = declared_length(mode, value, body.size());
    FILE* input = body.empty() ? fmemopen(const_cast<char*>(kOneByte), 1, "rb")
                               : fmemopen(body.data(), body.size(), "rb");
    FUZZ_CHECK(input != nullptr);
    static char streamBuffer[64];
    if (const size_t bufferBytes = mode >> 2; bufferBytes != 0) {
        FUZZ_CHECK(std::setvbuf(input, streamBuffer, _IOFBF, bufferBytes) == 0);
    }
    if (body.empty() && declared > 0) declared = 0;

    requestEnv.input = input;
    requestEnv.multipartBoundary = boundary;
    requestEnv.contentLength = declared;
    requestEnv.entries = nullptr;
    ParseResult result = req_parse_multipart();
    FUZZ_CHECK(result == PARSE_OK || result == PARSE_IO);
    // Never a byte beyond the declared length, and none at all for a
    // negative one.
    long position = std::ftell(input);
    FUZZ_CHECK(position >= 0 && position <= (declared > 0 ? declared : 0));
    quadcam::fuzz::check_entry_list();
    quadcam::fuzz::release_and_check();
    std::fclose(input);
    requestEnv.input = nullptr;
    return 0;
}
