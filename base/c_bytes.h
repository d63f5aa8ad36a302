#pragma once
// The byte classes of the C locale, whatever locale the process runs in:
// what isspace, isdigit, isalpha and isxdigit answer under "C". Each takes a
// byte as char, unsigned char or int alike (an int outside 0-255 is taken
// modulo 256).

#include <array>
#include <cstdint>

namespace quadcam {

// Space, tab, LF, vertical tab, form feed, CR.
constexpr bool is_space(unsigned char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

constexpr bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// The ASCII letters only.
constexpr bool is_alpha(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

constexpr bool is_alnum(unsigned char byte) { return is_digit(byte) || is_alpha(byte); }

// The value of a hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'); -1 for any
// other byte.
constexpr int hex_digit_value(unsigned char byte) {
    if (is_digit(byte)) return byte - '0';
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    return -1;
}

// hex_digit_value of every byte, for decoders that look one up per byte.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
    std::array<int8_t, 256> values{};
    for (int byte = 0; byte < 256; ++byte) values[byte] = static_cast<int8_t>(hex_digit_value(byte));
    return values;
}();

// The first byte at or after at that is not white space.
constexpr const char* skip_space(const char* at) {
    while (is_space(*at)) ++at;
    return at;
}

}  // namespace quadcam
