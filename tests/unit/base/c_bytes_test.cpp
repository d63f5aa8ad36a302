// The byte classes answer as the C locale does even after the program has set
// a locale whose classes differ (Latin-1, where 0xE4 is a letter). The locale
// is compiled with localedef into a private directory (LOCPATH).
#include "c_bytes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cctype>
#include <clocale>
#include <string>

#include "support/make_locale.h"
#include "support/scratch_dir.h"

namespace {

constexpr char kLocale[] = "de_DE.ISO-8859-1";

struct Classes {
    bool space, digit, alpha, alnum;
    int hex;
};

Classes c_library_classes(int byte) {
    int hex = -1;
    if (std::isxdigit(byte)) hex = std::isdigit(byte) ? byte - '0' : std::tolower(byte) - 'a' + 10;
    return {std::isspace(byte) != 0, std::isdigit(byte) != 0, std::isalpha(byte) != 0, std::isalnum(byte) != 0,
            hex};
}

TEST(CBytes, ClassesAreTheCLocalesUnderAnyLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    std::array<Classes, 256> expected{};
    for (int byte = 0; byte < 256; ++byte) expected[byte] = c_library_classes(byte);

    quadcam::test::ScratchDir locales;
    ASSERT_TRUE(locales.made());
    const bool made = quadcam::test::make_locale(locales.path(), "de_DE", "ISO-8859-1") == kLocale;
#ifdef QUADCAM_TARGET_TRIPLE
    if (!made) GTEST_SKIP() << "localedef cannot make " << kLocale << " here";
#endif
    ASSERT_TRUE(made) << "localedef cannot make " << kLocale << ": install the locales package";
    ::setenv("LOCPATH", locales.c_str(), 1);
    const bool inForce = std::setlocale(LC_ALL, kLocale) != nullptr && std::isalpha(0xE4) != 0;
    // Compared before the "C" locale comes back, so that nothing depends on it.
    std::array<Classes, 256> ours{};
    for (int byte = 0; byte < 256; ++byte) {
        ours[byte] = {quadcam::is_space(byte), quadcam::is_digit(byte), quadcam::is_alpha(byte),
                      quadcam::is_alnum(byte), quadcam::hex_digit_value(byte)};
    }
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    // The locale was in force: the C library itself called 0xE4 a letter.
    ASSERT_TRUE(inForce);

    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(ours[byte].space, expected[byte].space);
        EXPECT_EQ(ours[byte].digit, expected[byte].digit);
        EXPECT_EQ(ours[byte].alpha, expected[byte].alpha);
        EXPECT_EQ(ours[byte].alnum, expected[byte].alnum);
        EXPECT_EQ(ours[byte].hex, expected[byte].hex);
        EXPECT_EQ(quadcam::kHexDigitValues[byte], expected[byte].hex);
    }
    // A plain char above 0x7F (negative where char is signed) is the same byte.
    EXPECT_FALSE(quadcam::is_alpha(static_cast<char>(0xE4)));
    const char text[] = " \t\r\n\v\fx";
    EXPECT_EQ(quadcam::skip_space(text), text + 6);
}

}  // namespace
