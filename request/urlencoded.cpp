// application/x-www-form-urlencoded decoding: a query string or a request
// body, as a counted byte range, into form entries.
#include "request.h"

#include <cstring>
#include <new>

#include "entry_store.h"
#include "environment_fields.h"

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
// terminates it; returns the terminator's position. Escapes are not
// validated (a non-digit counts as 0); an escape cut short by the end of the
// range yields nothing; decoded bytes are never examined again, so "%2541"
// gives "%41".
char* unescape(const char* source, size_t n, char* target) {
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
    return target;
}

// A complete record of one pair, laid out in one piece of the entries'
// store: the record, the decoded name and the decoded value, each
// terminated. The piece is sized by the encoded lengths, which unescaping
// never exceeds, and trimmed to what decoding left. Null when no memory can
// be had (nothing of the pair is kept then).
FormEntry* make_entry(const char* name, size_t nameBytes, const char* value, size_t valueBytes) {
    auto* piece = static_cast<char*>(req_store_allocate(sizeof(FormEntry) + nameBytes + valueBytes + 2));
    if (piece == nullptr) return nullptr;
    char* nameText = piece + sizeof(FormEntry);
    char* valueText = unescape(name, nameBytes, nameText) + 1;
    char* valueEnd = unescape(value, valueBytes, valueText);
    req_store_trim(piece, static_cast<size_t>(valueEnd + 1 - piece));
    return new (piece) FormEntry{nameText,     valueText,    static_cast<int32_t>(std::strlen(valueText)),
                                 reqEmptyText, reqEmptyText, reqEmptyText,
                                 nullptr};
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

        FormEntry* entry = make_entry(pos, static_cast<size_t>(equals - pos), valueStart,
                                      static_cast<size_t>(valueEnd - valueStart));
        if (entry == nullptr) return PARSE_NO_MEMORY;
        *tail = entry;
        tail = &entry->next;

        if (ampersand == nullptr || ampersand + 1 == end) return PARSE_OK;
        pos = ampersand + 1;
    }
}
