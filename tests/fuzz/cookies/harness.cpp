// The cookie readers and the name list on a fuzzed HTTP_COOKIE. Input: the
// cookie header, a NUL, then the name to look up. Both readers are checked
// against a model of the pair search, at buffer limits around the value's
// length, and the name list against a model of its walk.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/fuzz_check.h"
#include "c_bytes.h"
#include "request.h"

namespace {

// The value of the first pair named exactly name: pairs start at the
// header's first byte and after each ';' and its white space.
std::optional<std::string> expected_value(std::string_view header, std::string_view name) {
    size_t pair = 0;
    while (pair < header.size()) {
        size_t matched = 0;
        while (matched < name.size() && pair + matched < header.size() &&
               header[pair + matched] == name[matched]) {
            ++matched;
        }
        if (matched == name.size() && pair + matched < header.size() && header[pair + matched] == '=') {
            std::string_view rest = header.substr(pair + matched + 1);
            return std::string(rest.substr(0, rest.find(';')));
        }
        // The search for the next pair starts where the comparison stopped.
        size_t semicolon = header.find(';', pair + matched);
        if (semicolon == std::string_view::npos) return std::nullopt;
        pair = semicolon + 1;
        while (pair < header.size() && quadcam::is_space(header[pair])) ++pair;
    }
    return std::nullopt;
}

// Names up to each '=', white space skipped before every pair; a pair
// without '=' runs on into the next; an empty name is not listed.
std::vector<std::string> expected_names(std::string_view header) {
    std::vector<std::string> names;
    size_t at = 0;
    while (true) {
        while (at < header.size() && quadcam::is_space(header[at])) ++at;
        if (at >= header.size()) break;
        size_t equals = header.find('=', at);
        if (equals == std::string_view::npos) break;
        if (equals != at) names.emplace_back(header.substr(at, equals - at));
        size_t semicolon = header.find(';', equals);
        if (semicolon == std::string_view::npos) break;
        at = semicolon + 1;
    }
    return names;
}

// Reads the cookie into a heap buffer of exactly limit bytes (so that a
// write past it is caught) and checks text and result.
void check_string_reader(const char* name, const std::optional<std::string>& value, int32_t limit) {
    auto buffer = std::make_unique<char[]>(limit > 0 ? static_cast<size_t>(limit) : 1);
    buffer[0] = '\x7f';
    FormResult result = req_cookie_string(name, buffer.get(), limit);
    if (limit <= 0) FUZZ_CHECK(buffer[0] == '\x7f');
    if (!value) {
        FUZZ_CHECK(result == FORM_NOT_FOUND);
        if (limit >= 1) FUZZ_CHECK(buffer[0] == '\0');
        return;
    }
    bool fits = value->size() < static_cast<size_t>(limit > 0 ? limit : 0) || value->empty();
    FUZZ_CHECK(result == (fits ? FORM_OK : FORM_TRUNCATED));
    if (limit < 1) return;
    size_t kept = std::min(value->size(), static_cast<size_t>(limit) - 1);
    FUZZ_CHECK(std::memcmp(buffer.get(), value->data(), kept) == 0 && buffer[kept] == '\0');
}

void check_integer_reader(const char* name, const std::optional<std::string>& value) {
    int32_t out = 0;
    FormResult result = req_cookie_integer(name, &out, -77);
    if (!value) {
        FUZZ_CHECK(result == FORM_NOT_FOUND && out == -77);
    } else if (value->size() > 255) {
        FUZZ_CHECK(result == FORM_TRUNCATED && out == -77);
    } else {
        long long number = std::strtoll(value->c_str(), nullptr, 10);
        number = std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, number));
        FUZZ_CHECK(result == FORM_OK && out == number);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string header(input.substr(0, nul));
    std::string name(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
    name = name.c_str();
    requestEnv.httpCookie = header.data();

    std::optional<std::string> value = expected_value(header, name);
    int32_t length = value ? static_cast<int32_t>(value->size()) : 0;
    for (int32_t limit : {-1, 0, 1, 2, length, length + 1, length + 2, 64}) {
        check_string_reader(name.c_str(), value, limit);
    }
    check_integer_reader(name.c_str(), value);

    char** names = nullptr;
    FUZZ_CHECK(req_cookie_names(&names) == FORM_OK && names != nullptr);
    std::vector<std::string> expected = expected_names(header);
    size_t count = 0;
    for (; names[count] != nullptr; ++count) {
        FUZZ_CHECK(count < expected.size() && expected[count] == names[count]);
    }
    FUZZ_CHECK(count == expected.size());
    req_string_array_free(names);
    // Every listed name looked up in turn, as a program showing all cookies
    // does: a long header is then searched through its index.
    for (const std::string& listed : expected) {
        check_string_reader(listed.c_str(), expected_value(header, listed), 64);
    }
    // The header goes away: the release step drops its index.
    req_free_resources();
    static char kEmpty[] = "";
    requestEnv.httpCookie = kEmpty;
    return 0;
}
