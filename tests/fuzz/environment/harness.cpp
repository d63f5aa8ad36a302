// The entry's capture of the CGI environment and its form-input dispatch.
// Input: CONTENT_TYPE, CONTENT_LENGTH and REQUEST_METHOD separated by NUL
// bytes, then the rest, which is both the body on requestEnv.input and
// (up to its first NUL) QUERY_STRING. Checked: the content type is cut at
// 1023 characters and its first ';', the boundary matches a model of the
// parameter walk, CONTENT_LENGTH converts as a saturated base-10 strtol, and
// decoding never reads past the declared length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/fuzz_check.h"
#include "c_bytes.h"
#include "request.h"

namespace {

constexpr size_t kLongestValue = quadcam::fuzz::EnvVariable::kLongestValue;

// Splits off the text up to the next NUL (or the end).
std::string_view next_field(std::string_view& input) {
    size_t nul = input.find('\0');
    std::string_view field = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
    return field;
}

bool begins_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        char b = prefix[i];
        if ((a >= 'A' && a <= 'Z') || (a >= 'a' && a <= 'z')) {
            if ((a | 0x20) != (b | 0x20)) return false;
        } else if (a != b) {
            return false;
        }
    }
    return true;
}

// The boundary: after some ';' and the white space behind it, "boundary="
// in any case, then everything up to white space or the end.
std::string expected_boundary(std::string_view kept) {
    size_t semicolon = kept.find(';');
    while (semicolon != std::string_view::npos) {
        size_t start = semicolon + 1;
        while (start < kept.size() && quadcam::is_space(kept[start])) ++start;
        std::string_view rest = kept.substr(start);
        if (begins_nocase(rest, "boundary=")) {
            rest.remove_prefix(9);
            size_t end = 0;
            while (end < rest.size() && !quadcam::is_space(rest[end])) ++end;
            return std::string(rest.substr(0, end));
        }
        semicolon = kept.find(';', start);
    }
    return {};
}

int32_t expected_length(const std::string& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static quadcam::fuzz::EnvVariable contentType("CONTENT_TYPE");
    static quadcam::fuzz::EnvVariable contentLength("CONTENT_LENGTH");
    static quadcam::fuzz::EnvVariable method("REQUEST_METHOD");
    static quadcam::fuzz::EnvVariable query("QUERY_STRING");
    static const bool ready = (req_fill_hex_table(), true);
    (void)ready;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string typeText(next_field(input).substr(0, kLongestValue));
    std::string lengthText(next_field(input).substr(0, kLongestValue));
    contentType.set(typeText);
    contentLength.set(lengthText);
    method.set(next_field(input));
    std::string body(input);
    query.set(std::string_view(body.c_str()));

    req_capture_environment();
    std::string_view kept = std::string_view(typeText).substr(0, kContentTypeBytes - 1);
    FUZZ_CHECK(requestEnv.contentType == requestEnv.contentTypeBuffer);
    FUZZ_CHECK(kept.substr(0, kept.find(';')) == requestEnv.contentType);
    const char* bufferEnd = requestEnv.contentTypeBuffer + kContentTypeBytes;
    std::string boundary = expected_boundary(kept);
    FUZZ_CHECK(boundary == requestEnv.multipartBoundary);
    if (!boundary.empty()) {
        FUZZ_CHECK(requestEnv.multipartBoundary > requestEnv.contentTypeBuffer);
        FUZZ_CHECK(requestEnv.multipartBoundary + boundary.size() < bufferEnd);
    }
    FUZZ_CHECK(requestEnv.contentLength == expected_length(lengthText));

    static const char kOneByte[1] = {'\0'};
    FILE* stream = body.empty() ? fmemopen(const_cast<char*>(kOneByte), 1, "rb")
                                : fmemopen(body.data(), body.size(), "rb");
    FUZZ_CHECK(stream != nullptr);
    requestEnv.input = stream;
    int32_t declared = requestEnv.contentLength;
    ParseResult result = req_decode_form_input();
    FUZZ_CHECK(result == PARSE_OK || result == PARSE_IO);
    long position = std::ftell(stream);
    FUZZ_CHECK(position >= 0 && position <= (declared > 0 ? declared : 0));
    if (req_equal_nocase(requestEnv.requestMethod, "get")) {
        FUZZ_CHECK(result == PARSE_OK);
        FUZZ_CHECK(requestEnv.contentLength == static_cast<int32_t>(std::strlen(requestEnv.queryString)));
    }
    quadcam::fuzz::check_entry_list();
    quadcam::fuzz::release_and_check();
    std::fclose(stream);
    requestEnv.input = nullptr;
    return 0;
}
