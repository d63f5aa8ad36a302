// The request's cookie header (HTTP_COOKIE) read as name=value pairs.
#include "request.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "alloc.h"
#include "c_bytes.h"
#include "c_numbers.h"
#include "name_index.h"

namespace {

// Room for a value of at most 255 bytes and its terminator.
constexpr size_t kIntegerWorkBytes = 256;

// Headers of more pairs than this are searched through the cookie index.
size_t cookieIndexThreshold = 16;
long cookieComparisons = 0;

// The C locale's whitespace; bytes above 127 never count.
using quadcam::skip_space;

// Value of the first pair named exactly name, or null, by a walk of the
// header. The header's very first byte starts a pair as it stands; later
// pairs start after a ';' and the whitespace behind it. A pair without '='
// never matches.
const char* walk_to_cookie(const char* name) {
    const char* pair = requestEnv.httpCookie;
    while (*pair != '\0') {
        size_t matched = 0;
        while (name[matched] != '\0' && pair[matched] == name[matched]) ++matched;
        ++cookieComparisons;
        if (name[matched] == '\0' && pair[matched] == '=') return pair + matched + 1;
        const char* separator = std::strchr(pair + matched, ';');
        if (separator == nullptr) return nullptr;
        pair = skip_space(separator + 1);
    }
    return nullptr;
}

// A pair's name: its bytes up to its '=', which the value follows.
struct CookieKey {
    std::string_view name;
    size_t position;
    const char* value;
};

// A long header is searched through an index made by its first lookup: the
// name of every pair that has one (bytes up to a '=' before any ';'), sorted
// by name and, within a name, by position. It belongs to the header text it
// was made for and goes with the release step.
struct CookieIndex {
    const char* header;
    CookieKey* keys;
    size_t count;
};

CookieIndex cookieIndex{};

bool key_before(const CookieKey& a, const CookieKey& b) {
    ++cookieComparisons;
    return a.name != b.name ? a.name < b.name : a.position < b.position;
}

// Calls visit(key) for every pair that a walk could match by a name without
// ';' or '=', in header order; returns the number of pair starts.
template <typename Visit>
size_t for_each_pair(const char* header, Visit visit) {
    size_t pairs = 0;
    for (const char* pair = header; *pair != '\0';) {
        ++pairs;
        const size_t nameLength = std::strcspn(pair, "=;");
        if (pair[nameLength] == '=') visit(std::string_view(pair, nameLength), pair + nameLength + 1);
        const char* separator = std::strchr(pair + nameLength, ';');
        if (separator == nullptr) break;
        pair = skip_space(separator + 1);
    }
    return pairs;
}

// The index of the current header; null when the header has few pairs or no
// memory can be had for it: lookups then walk the header.
const CookieIndex* cookie_index() {
    const char* header = requestEnv.httpCookie;
    if (cookieIndex.header == header && cookieIndex.keys != nullptr) return &cookieIndex;
    req_cookie_index_release();
    const size_t pairs = for_each_pair(header, [](std::string_view, const char*) {});
    if (pairs <= cookieIndexThreshold) return nullptr;
    auto* keys = static_cast<CookieKey*>(req_malloc(pairs * sizeof(CookieKey)));
    if (keys == nullptr) return nullptr;
    size_t count = 0;
    for_each_pair(header, [keys, &count](std::string_view name, const char* value) {
        keys[count] = CookieKey{name, count, value};
        ++count;
    });
    std::sort(keys, keys + count, key_before);
    cookieIndex = CookieIndex{header, keys, count};
    return &cookieIndex;
}

// Value of the first pair named exactly name, or null. A name with ';' or
// '=' in it can match across what the index takes for a pair's end: it is
// always looked for by a walk.
const char* find_cookie(const char* name) {
    const CookieIndex* index = std::strpbrk(name, ";=") == nullptr ? cookie_index() : nullptr;
    if (index == nullptr) return walk_to_cookie(name);
    const CookieKey wanted{name, 0, nullptr};
    const CookieKey* found = std::lower_bound(index->keys, index->keys + index->count, wanted, key_before);
    if (found == index->keys + index->count || found->name != wanted.name) return nullptr;
    return found->value;
}

size_t value_length(const char* value) { return std::strcspn(value, ";"); }

}  // namespace

void req_cookie_index_release() {
    req_free(cookieIndex.keys);
    cookieIndex = CookieIndex{};
}

void req_cookie_index_threshold(size_t pairs) { cookieIndexThreshold = pairs; }

long req_cookie_comparisons() { return cookieComparisons; }

void req_cookie_comparisons_reset() { cookieComparisons = 0; }

FormResult req_cookie_string(const char* name, char* buffer, int32_t limit) {
    const char* value = find_cookie(name);
    if (value == nullptr) {
        if (limit >= 1) buffer[0] = '\0';
        return FORM_NOT_FOUND;
    }
    const size_t length = value_length(value);
    if (limit <= 0) return length == 0 ? FORM_OK : FORM_TRUNCATED;
    const size_t copied = std::min(length, static_cast<size_t>(limit) - 1);
    std::memcpy(buffer, value, copied);
    buffer[copied] = '\0';
    return copied < length ? FORM_TRUNCATED : FORM_OK;
}

FormResult req_cookie_integer(const char* name, int32_t* out, int32_t defaultValue) {
    const char* value = find_cookie(name);
    const size_t length = value == nullptr ? 0 : value_length(value);
    if (value == nullptr || length >= kIntegerWorkBytes) {
        *out = defaultValue;
        return value == nullptr ? FORM_NOT_FOUND : FORM_TRUNCATED;
    }
    char work[kIntegerWorkBytes];
    std::memcpy(work, value, length);
    work[length] = '\0';
    *out = req_c_integer(work);
    return FORM_OK;
}

FormResult req_cookie_names(char*** out) {
    const char* header = requestEnv.httpCookie;
    // Every listed name ends at its own '=', so this many slots always leave
    // the closing null in place.
    const size_t slots = static_cast<size_t>(std::count(header, header + std::strlen(header), '=')) + 1;
    auto** names = static_cast<char**>(req_malloc(slots * sizeof(char*)));
    *out = nullptr;
    if (names == nullptr) return FORM_NO_MEMORY;
    std::fill_n(names, slots, nullptr);
    size_t used = 0;
    for (const char* pair = skip_space(header); *pair != '\0'; pair = skip_space(pair)) {
        const char* equals = std::strchr(pair, '=');
        if (equals == nullptr) break;
        if (equals != pair) {
            const size_t length = static_cast<size_t>(equals - pair);
            auto* copy = static_cast<char*>(req_malloc(length + 1));
            if (copy == nullptr) {
                req_string_array_free(names);
                return FORM_NO_MEMORY;
            }
            std::memcpy(copy, pair, length);
            copy[length] = '\0';
            names[used++] = copy;
        }
        const char* separator = std::strchr(equals, ';');
        if (separator == nullptr) break;
        pair = separator + 1;
    }
    *out = names;
    return FORM_OK;
}
