// The digit table of URL-encoded escapes.
#include "request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexTable, MapsHexDigitsAndZeroesEverythingElse) {
    req_fill_hex_table();
    const std::string digits = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
        // Adding 32 turns an upper-case letter into its lower-case form: 'F' (70) becomes 'f'
        // (102), found at index 15, while 'G' becomes 'g', is not found and expects 0.
        int lower = (byte >= 'A' && byte <= 'Z') ? byte + 32 : byte;
        size_t at = byte == 0 ? std::string::npos : digits.find(static_cast<char>(lower));
        int expected = at == std::string::npos ? 0 : static_cast<int>(at);
        EXPECT_EQ(req_hex_digit[byte], expected) << "byte " << byte;
    }
}

}  // namespace
