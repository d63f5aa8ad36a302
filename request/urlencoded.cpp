// application/x-www-form-urlencoded decoding: a query string or a request
// body, as a counted byte range, into form entries.
#include "request.h"

#include <cstring>

#include "alloc.h"

int req_hex_digit[256];

// Fills req_hex_digit: '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' give 10-15, every
// other byte 0.
void req_fill_hex_table() {
    for (int byte = 0; byte < 256; ++byte) req_hex_digit[byte] = 0;
    for (int digit = 0; digit < 10; ++digit) req_hex_digit['0' + digit] = digit;
    for (int digit = 0; digit < 6; ++digit) {
        req_hex_digit['A' + digit] = 10 + digit;
        req_hex_digit['a' + digit] = 10 + digit;
    }
}

namespace {

int hex_value(char c) { return req_hex_digit[static_cast<unsigned char>(c)]; }

// Unescapes the n bytes at source into target (room for n + 1 bytes) and
// terminates it. Escapes are not validated (a non-digit counts as 0); an
// escape cut short by the end of the range yields nothing; decoded bytes are
// never examined again, so "%2541" gives "%41".
void unescape(const char* source, size_t n, char* target) {
    size_t in = 0;
    while (in < n) {
        char c = source[in];
        if (c == '+') {
            *target++ = ' ';
            in += 1;
        } else if (c == '%') {
            if (n - in < 3) break;
            *target++ =
                static_cast<char>(hex_value(source[in + 1]) * 16 + hex_value(source[in + 2]));
            in += 3;
        } else {
            *target++ = c;
            in += 1;
        }
    }
    *target = '\0';
}

// A new req_malloc buffer holding the unescaped n bytes at source, or null.
char* decode_part(const char* source, size_t n) {
    auto* text = static_cast<char*>(req_malloc(n + 1));
    if (text != nullptr) unescape(source, n, text);
    return text;
}

// A complete record taking over name and value, or null (then nothing of its
// own stays allocated and name and value are still the caller's).
FormEntry* make_entry(char* name, char* value) {
    auto* entry = static_cast<FormEntry*>(req_malloc(sizeof(FormEntry)));
    if (entry == nullptr) return nullptr;
    char* fileName = req_strdup("");
    char* contentType = fileName != nullptr ? req_strdup("") : nullptr;
    char* tempFileName = contentType != nullptr ? req_strdup("") : nullptr;
    if (tempFileName == nullptr) {
        req_free(contentType);
        req_free(fileName);
        req_free(entry);
        return nullptr;
    }
    *entry = FormEntry{name,     value,       static_cast<int32_t>(std::strlen(value)),
                       fileName, contentType, tempFileName,
                       nullptr};
    return entry;
}

// The link that the next record goes into: the list's head, or the next
// field of its last record.
FormEntry** list_end() {
    FormEntry** link = &requestEnv.entries;
    while (*link != nullptr) link = &(*link)->next;
    return link;
}

}  // namespace

// Decodes length bytes at data (NUL bytes included) into records appended to
// requestEnv.entries in input order. A trailing segment without '=' makes no
// record. Returns PARSE_OK, or PARSE_NO_MEMORY when an allocation fails: the
// records of the earlier pairs stay in the list, nothing of the failed pair
// stays allocated.
ParseResult req_parse_urlencoded(const char* data, int32_t length) {
    if (length <= 0) return PARSE_OK;
    FormEntry** tail = list_end();
    const char* end = data + length;
    const char* pos = data;
    while (true) {
        // Only '=' ends a name: a '&' before it is part of the name.
        auto* equals =
            static_cast<const char*>(std::memchr(pos, '=', static_cast<size_t>(end - pos)));
        if (equals == nullptr) return PARSE_OK;
        const char* valueStart = equals + 1;
        auto* ampersand = static_cast<const char*>(
            std::memchr(valueStart, '&', static_cast<size_t>(end - valueStart)));
        const char* valueEnd = ampersand != nullptr ? ampersand : end;

        char* name = decode_part(pos, static_cast<size_t>(equals - pos));
        if (name == nullptr) return PARSE_NO_MEMORY;
        char* value = decode_part(valueStart, static_cast<size_t>(valueEnd - valueStart));
        if (value == nullptr) {
            req_free(name);
            return PARSE_NO_MEMORY;
        }
        FormEntry* entry = make_entry(name, value);
        if (entry == nullptr) {
            req_free(value);
            req_free(name);
            return PARSE_NO_MEMORY;
        }
        *tail = entry;
        tail = &entry->next;

        if (ampersand == nullptr || ampersand + 1 == end) return PARSE_OK;
        pos = ampersand + 1;
    }
}
