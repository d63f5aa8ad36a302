// The byte classes answer as the C locale does even after the program has set
// a locale whose classes differ (Latin-1, where 0xE4 is a letter). The locale
// is compiled with localedef into a private directory (LOCPATH).
#include "c_bytes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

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

class CBytesTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quadcam-bytes-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        std::error_code error;
        std::filesystem::remove_all(directory_, error);
    }

    std::string directory_;
};

TEST_F(CBytesTest, ClassesAreTheCLocalesUnderAnyLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    std::array<Classes, 256> expected{};
    for (int byte = 0; byte < 256; ++byte) expected[byte] = c_library_classes(byte);

    const std::string command =
        "localedef -i de_DE -f ISO-8859-1 " + directory_ + "/" + kLocale + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    const bool made = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#ifdef QUADCAM_TARGET_TRIPLE
    if (!made) GTEST_SKIP() << "localedef cannot make " << kLocale << " here";
#endif
    ASSERT_TRUE(made) << "localedef cannot make " << kLocale << ": install the locales package"
                      << " (scripts/bootstrap test)";
    ::setenv("LOCPATH", directory_.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, kLocale), nullptr);
    // The locale is in force: the C library itself now calls 0xE4 a letter.
    ASSERT_NE(std::isalpha(0xE4), 0);

    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(quadcam::is_space(byte), expected[byte].space);
        EXPECT_EQ(quadcam::is_digit(byte), expected[byte].digit);
        EXPECT_EQ(quadcam::is_alpha(byte), expected[byte].alpha);
        EXPECT_EQ(quadcam::is_alnum(byte), expected[byte].alnum);
        EXPECT_EQ(quadcam::hex_digit_value(byte), expected[byte].hex);
        EXPECT_EQ(quadcam::kHexDigitValues[byte], expected[byte].hex);
    }
    // A plain char above 0x7F (negative where char is signed) is the same byte.
    EXPECT_FALSE(quadcam::is_alpha(static_cast<char>(0xE4)));
    const char text[] = " \t\r\n\v\fx";
    EXPECT_EQ(quadcam::skip_space(text), text + 6);
}

}  // namespace
