// The URL-encoded decoder on arbitrary bytes, as a query string (copied) and
// as a request body (decoded where it lies), checked against a plain model of
// the encoding: which pairs make records, and the bytes of each name and
// value after unescaping.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../common/fuzz_check.h"
#include "alloc.h"
#include "c_bytes.h"
#include "decoders.h"
#include "entry_store.h"
#include "request.h"

namespace {

// As the decoder's table has it: 0 for a byte that is no hexadecimal digit.
int digit(unsigned char c) { return std::max(quadcam::hex_digit_value(c), 0); }

std::string unescaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '+') {
            out += ' ';
            i += 1;
        } else if (text[i] == '%') {
            if (text.size() - i < 3) break;
            out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

struct Pair {
    std::string name;
    std::string value;
};

// Only '=' ends a name; only '&' ends a value; a trailing stretch without
// '=' makes nothing.
std::vector<Pair> model(std::string_view input) {
    std::vector<Pair> pairs;
    size_t pos = 0;
    while (pos < input.size()) {
        size_t equals = input.find('=', pos);
        if (equals == std::string_view::npos) break;
        size_t ampersand = input.find('&', equals + 1);
        size_t valueEnd = ampersand == std::string_view::npos ? input.size() : ampersand;
        pairs.push_back({unescaped(input.substr(pos, equals - pos)),
                         unescaped(input.substr(equals + 1, valueEnd - equals - 1))});
        if (ampersand == std::string_view::npos) break;
        pos = ampersand + 1;
    }
    return pairs;
}

// The list holds exactly the model's pairs, in order.
void check_entries(const std::vector<Pair>& expected) {
    size_t index = 0;
    for (const FormEntry* entry = requestEnv.entries; entry != nullptr; entry = entry->next, ++index) {
        FUZZ_CHECK(index < expected.size());
        const Pair& pair = expected[index];
        // Both buffers hold the decoded bytes, NULs included, and a terminator.
        FUZZ_CHECK(std::memcmp(entry->name, pair.name.c_str(), pair.name.size() + 1) == 0);
        FUZZ_CHECK(std::memcmp(entry->value, pair.value.c_str(), pair.value.size() + 1) == 0);
        FUZZ_CHECK(entry->valueLength == static_cast<int32_t>(std::strlen(pair.value.c_str())));
        FUZZ_CHECK(entry->fileName[0] == '\0' && entry->contentType[0] == '\0');
        FUZZ_CHECK(entry->tempFileName[0] == '\0');
    }
    FUZZ_CHECK(index == expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (req_fill_hex_table(), true);
    (void)ready;
    if (size > 1 << 20) return 0;
    const auto* text = reinterpret_cast<const char*>(data);
    FUZZ_CHECK(req_parse_urlencoded(text, static_cast<int32_t>(size)) == PARSE_OK);

    std::vector<Pair> expected = model({text, size});
    check_entries(expected);
    quadcam::fuzz::release_and_check();

    // A request body is decoded over its own bytes, in a block of exactly
    // the body's length, with and without the one spare byte the decoder
    // may then use.
    for (bool spareByte : {false, true}) {
        auto* body = static_cast<char*>(req_malloc(size + (spareByte ? 1 : 0)));
        FUZZ_CHECK(body != nullptr);
        if (size > 0) std::memcpy(body, data, size);
        FUZZ_CHECK(req_store_adopt(body));
        FUZZ_CHECK(req_parse_urlencoded_body(body, static_cast<int32_t>(size), spareByte) == PARSE_OK);
        check_entries(expected);
        quadcam::fuzz::release_and_check();
    }
    return 0;
}
