// Case-insensitive comparisons of the request layer. Only ASCII letters fold,
// whatever the locale: method names, media types and header parameters are
// ASCII tokens.
#include "request.h"

namespace {

bool is_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }

// Compares the character pair, folding both only when the one from a is a
// letter: then the other may also be the same letter in the other case,
// which in ASCII differs in the 0x20 bit alone.
bool same(unsigned char fromA, unsigned char fromB) {
    return fromA == fromB || (is_letter(fromA) && (fromA ^ 0x20) == fromB);
}

}  // namespace

int req_equal_nocase(const char* a, const char* b) {
    auto* left = reinterpret_cast<const unsigned char*>(a);
    auto* right = reinterpret_cast<const unsigned char*>(b);
    for (; *left != 0; ++left, ++right) {
        if (*right == 0 || !same(*left, *right)) return 0;
    }
    return *right == 0 ? 1 : 0;
}

int req_begins_nocase(const char* string, const char* prefix) {
    auto* text = reinterpret_cast<const unsigned char*>(string);
    auto* start = reinterpret_cast<const unsigned char*>(prefix);
    for (; *start != 0; ++text, ++start) {
        if (*text == 0 || !same(*text, *start)) return 0;
    }
    return 1;
}
