// application/x-www-form-urlencoded decoding: a query string or a request
// body, as a counted byte range, into form entries.
#include "request.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "decoders.h"
#include "entry_store.h"
#include "environment_fields.h"

namespace {

int hex_value(char c) { return req_hex_digit[static_cast<unsigned char>(c)]; }

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of word equals byte.
constexpr bool holds_byte(uint64_t word, unsigned char byte) {
    const uint64_t x = word ^ (kEveryByte * byte);
    return ((x - kEveryByte) & ~x & kHighBits) != 0;
}

// Eight bytes that unescaping copies as they are and that hold no NUL, the
// byte that ends a value's string length.
constexpr bool plain_word(uint64_t word) {
    return !(holds_byte(word, '%') || holds_byte(word, '+') || holds_byte(word, '\0'));
}

// The bytes that unescaping does not copy as they are, and NUL.
constexpr auto kSpecialByte = [] {
    std::array<bool, 256> special{};
    special['%'] = special['+'] = special['\0'] = true;
    return special;
}();

struct Unescaped {
    char* end;            // the terminator behind the decoded bytes
    size_t stringLength;  // decoded bytes before the first NUL
};

// Unescapes the n bytes at source into target (room for n + 1 bytes; target
// may be source itself, since the output never runs ahead of the input) and
// terminates it. Escapes are not validated (a non-digit counts as 0); an
// escape cut short by the end of the range yields nothing; decoded bytes are
// never examined again, so "%2541" gives "%41". Runs of plain bytes are
// copied eight at a time.
Unescaped unescape(const char* source, size_t n, char* target) {
    char* const start = target;
    char* firstNul = nullptr;
    size_t in = 0;
    // Decoding in place, the plain bytes before the first escape already
    // stand where they belong: they are only passed over.
    if (target == source) {
        while (in < n && !kSpecialByte[static_cast<unsigned char>(source[in])]) ++in;
        target += in;
    }
    while (in < n) {
        uint64_t word;
        while (n - in >= sizeof word) {
            std::memcpy(&word, source + in, sizeof word);
            if (!plain_word(word)) break;
            std::memcpy(target, &word, sizeof word);
            target += sizeof word;
            in += sizeof word;
        }
        if (in == n) break;
        char c = source[in];
        if (c == '+') {
            c = ' ';
            in += 1;
        } else if (c == '%') {
            if (n - in < 3) break;
            c = static_cast<char>(hex_value(source[in + 1]) * 16 + hex_value(source[in + 2]));
            in += 3;
        } else {
            in += 1;
        }
        if (c == '\0' && firstNul == nullptr) firstNul = target;
        *target++ = c;
    }
    *target = '\0';
    return {target, static_cast<size_t>((firstNul != nullptr ? firstNul : target) - start)};
}

// A complete record of one pair in the entries' store. A name or value
// decoded in place (into its own bytes, which nameInPlace or valueInPlace
// allows) stays where it is; one that is not is decoded behind the record,
// terminated, in a piece sized by the encoded lengths, which unescaping
// never exceeds, and trimmed to what decoding left. Null when no memory can
// be had (nothing of the pair is kept then, and the input is untouched).
FormEntry* make_entry(const char* name, size_t nameBytes, bool nameInPlace, const char* value, size_t valueBytes,
                      bool valueInPlace) {
    const size_t textBytes = (nameInPlace ? 0 : nameBytes + 1) + (valueInPlace ? 0 : valueBytes + 1);
    auto* piece = static_cast<char*>(req_store_allocate(sizeof(FormEntry) + textBytes));
    if (piece == nullptr) return nullptr;
    char* cursor = piece + sizeof(FormEntry);
    char* nameText = nameInPlace ? const_cast<char*>(name) : cursor;
    char* nameEnd = unescape(name, nameBytes, nameText).end;
    if (!nameInPlace) cursor = nameEnd + 1;
    char* valueText = valueInPlace ? const_cast<char*>(value) : cursor;
    Unescaped decoded = unescape(value, valueBytes, valueText);
    if (!valueInPlace) cursor = decoded.end + 1;
    req_store_trim(piece, static_cast<size_t>(cursor - piece));
    return new (piece) FormEntry{nameText,     valueText,    static_cast<int32_t>(decoded.stringLength),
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

// The pairs of length bytes at data into records appended in input order;
// inPlace: data is writable and stays allocated as long as the entries, so
// names and values are decoded where they stand, each terminated where its
// '=' or '&' stood, and a value that runs to the end in the spare byte
// behind the data when there is one (spareByte), else into the store.
// Without inPlace every name and value is decoded into the store.
ParseResult decode_pairs(const char* data, int32_t length, bool inPlace, bool spareByte) {
    if (length <= 0) return PARSE_OK;
    FormEntry** tail = list_end();
    const char* end = data + length;
    const char* pos = data;
    while (true) {
        // Only '=' ends a name: a '&' before it is part of the name.
        auto* equals = static_cast<const char*>(std::memchr(pos, '=', static_cast<size_t>(end - pos)));
        if (equals == nullptr) return PARSE_OK;
        const char* valueStart = equals + 1;
        auto* ampersand = static_cast<const char*>(
            std::memchr(valueStart, '&', static_cast<size_t>(end - valueStart)));
        const char* valueEnd = ampersand != nullptr ? ampersand : end;

        FormEntry* entry = make_entry(pos, static_cast<size_t>(equals - pos), inPlace, valueStart,
                                      static_cast<size_t>(valueEnd - valueStart),
                                      inPlace && (ampersand != nullptr || spareByte));
        if (entry == nullptr) return PARSE_NO_MEMORY;
        *tail = entry;
        tail = &entry->next;

        if (ampersand == nullptr || ampersand + 1 == end) return PARSE_OK;
        pos = ampersand + 1;
    }
}

}  // namespace

ParseResult req_parse_urlencoded(const char* data, int32_t length) {
    return decode_pairs(data, length, false, false);
}

// As req_parse_urlencoded, but decodes each name and value over its own
// bytes in body, which must stay allocated (in the entries' store) as long as
// the entries; with spareByte it holds length + 1 bytes, the last one spare.
// The records point into body.
ParseResult req_parse_urlencoded_body(char* body, int32_t length, bool spareByte) {
    return decode_pairs(body, length, true, spareByte);
}
