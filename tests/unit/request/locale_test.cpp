// Numbers of the request layer read in the C locale even after the program
// has set a locale whose decimal separator is ','. The locale is compiled
// with localedef into a private directory (LOCPATH), so nothing on the
// machine changes; its sources come with Debian's locales package.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "entry_store.h"
#include "request.h"
#include "support/make_locale.h"
#include "support/scratch_dir.h"

namespace {

constexpr char kLocale[] = "de_DE.UTF-8";

class CommaLocale : public testing::Test {
protected:
    // The locale's directory lives only while the locale is made and loaded
    // once: the C library keeps a locale it has loaded and sets it again
    // from memory, so a run killed later leaves nothing below /tmp.
    static void SetUpTestSuite() {
        const quadcam::test::ScratchDir locales("locale");
        if (!locales.made()) return;
        directory_ = locales.path();
        made_ = quadcam::test::make_locale(directory_, "de_DE", "UTF-8") == kLocale;
        if (!made_) return;
        ::setenv("LOCPATH", directory_.c_str(), 1);
        made_ = std::setlocale(LC_ALL, kLocale) != nullptr;
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }

    void SetUp() override {
#ifdef QUADCAM_TARGET_TRIPLE
        if (!made_) GTEST_SKIP() << "localedef cannot make " << kLocale << " here";
#endif
        ASSERT_TRUE(made_) << "localedef cannot make " << kLocale << ": install the locales package"
                           << " (scripts/bootstrap test)";
        ::setenv("LOCPATH", directory_.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, kLocale), nullptr);
        // The locale is in force: the C library itself now reads "1.5" as 1.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        ASSERT_EQ(std::strtod("1.5", nullptr), 1.0);
        requestEnv.entries = nullptr;
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        requestEnv.entries = nullptr;
        req_store_release();
    }

    static void add(const char* name, const std::string& value) {
        const auto length = static_cast<int32_t>(value.size());
        FormEntry* entry = req_store_entry(EntryTexts{name, value, false, length, "", "", ""});
        ASSERT_NE(entry, nullptr);
        FormEntry** link = &requestEnv.entries;
        while (*link != nullptr) link = &(*link)->next;
        *link = entry;
    }

    static inline std::string directory_;
    static inline bool made_ = false;
};

struct LocaleCase {
    const char* value;
    FormResult integerResult;
    int32_t integer;
    FormResult doubleResult;
    double number;
};

TEST_F(CommaLocale, FormAndCookieNumbersReadAsInTheCLocale) {
    const LocaleCase cases[] = {
        {"1.5", FORM_OK, 1, FORM_OK, 1.5},       {"1,5", FORM_OK, 1, FORM_OK, 1.0},  // the comma ends the number
        {"-0.25e2", FORM_OK, 0, FORM_OK, -25.0}, {" \t.5", FORM_NOT_NUMERIC, -7, FORM_OK, 0.5},
        {"1.000.000", FORM_OK, 1, FORM_OK, 1.0},  // no grouping either
        {"0x1.8p1", FORM_OK, 0, FORM_OK, 3.0},   {"2147483648", FORM_OK, INT32_MAX, FORM_OK, 2147483648.0},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.value);
        req_store_release();
        requestEnv.entries = nullptr;
        add("n", c.value);
        int32_t integer = 0;
        EXPECT_EQ(req_form_integer("n", &integer, -7), c.integerResult);
        EXPECT_EQ(integer, c.integer);
        double number = 0;
        EXPECT_EQ(req_form_double("n", &number, -7.5), c.doubleResult);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(req_form_double_bounded("n", &number, 0.0, 10.0, -7.5),
                  c.number < 0.0 || c.number > 10.0 ? FORM_OUT_OF_RANGE : c.doubleResult);

        const std::string cookie = std::string("other=9; n=") + c.value;
        requestEnv.httpCookie = const_cast<char*>(cookie.c_str());
        EXPECT_EQ(req_cookie_integer("n", &integer, -7), FORM_OK);
        EXPECT_EQ(integer, c.integer == -7 ? 0 : c.integer);
        requestEnv.httpCookie = const_cast<char*>("");
    }
}

}  // namespace
