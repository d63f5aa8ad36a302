// The query-string parser stand-in and the endpoint's parameter rules on a
// fuzzed QUERY_STRING (the input up to its first NUL). The parsed list is
// checked against a model of the splitting and decoding; the same text then
// goes through the endpoint's query walk and, as the web server may pass a
// query without '=' on the command line, through its argument reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/fuzz_check.h"
#include "c_bytes.h"
#include "confhub.h"
#include "params.h"
#include "qdecoder.h"

// The parameter rules log through the bus; nothing here needs the lines.
extern "C" int confhub_printf(const char*, ...) { return 0; }
extern "C" int confhub_get(const char*, char* buffer, int capacity) {
    if (capacity > 0) buffer[0] = '\0';
    return 0;
}

namespace {

constexpr size_t kLongestQuery = quadcam::fuzz::EnvVariable::kLongestValue;

std::string decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && quadcam::hex_digit_value(text[i + 1]) >= 0 &&
                   quadcam::hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(quadcam::hex_digit_value(text[i + 1]) * 16 +
                                     quadcam::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    // What the walk hands out are C strings.
    return out.c_str();
}

std::vector<std::pair<std::string, std::string>> model(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        size_t end = query.find('&');
        std::string_view segment = query.substr(0, end);
        query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
        if (segment.empty()) continue;
        size_t equals = segment.find('=');
        pairs.emplace_back(decoded(segment.substr(0, equals)),
                           equals == std::string_view::npos ? "" : decoded(segment.substr(equals + 1)));
    }
    return pairs;
}

// A decimal written by "%d", or nothing.
bool is_decimal_or_empty(const char* text) {
    if (*text == '\0') return true;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= INT32_MIN && value <= INT32_MAX && std::to_string(value) == text;
}

void check_params(const quadcam::stream::StreamParams& params) {
    FUZZ_CHECK(is_decimal_or_empty(params.frameRateText));
    FUZZ_CHECK(is_decimal_or_empty(params.qualityText));
    std::string_view profile = params.qualityProfile;
    FUZZ_CHECK(profile.empty() || profile == "low" || profile == "mid" || profile == "high");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string query(reinterpret_cast<const char*>(data), size);
    query = query.c_str();
    if (query.size() > kLongestQuery) return 0;
    static quadcam::fuzz::EnvVariable variable("QUERY_STRING");
    variable.set(query);

    qcgi_list* list = qcgireq_parse(nullptr, kQcgiQueryString);
    FUZZ_CHECK(list != nullptr);
    auto expected = model(query);
    qcgi_cursor cursor{};
    size_t index = 0;
    while (list->getnext(list, &cursor, nullptr, 1) != 0) {
        FUZZ_CHECK(index < expected.size());
        FUZZ_CHECK(expected[index].first == cursor.name && expected[index].second == cursor.value);
        std::free(cursor.name);
        std::free(cursor.value);
        ++index;
    }
    FUZZ_CHECK(index == expected.size());

    quadcam::stream::StreamParams fromQuery;
    quadcam::stream::apply_query_list(fromQuery, list);
    check_params(fromQuery);
    list->free(list);

    quadcam::stream::StreamParams fromArgument;
    quadcam::stream::apply_argument(fromArgument, 1, query.c_str());
    check_params(fromArgument);
    return 0;
}
