// Set-Cookie writers.
#include "request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "captured_output.h"
#include "response_internal.h"

namespace {

// Checks the exact Set-Cookie lines the string and integer writers produce, and that bad arguments
// or a failing output give a negative result. The SetCookie fixture replaces the global clock with
// a fixed one and captures the output, so expiry dates can be compared as text. Tests that need
// another moment install their own clock over it, and the fixture's destructor puts the default
// back.
template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& caseInfo) {
    return caseInfo.param.label;
}

// 2025-01-05 13:04:09 UTC.
constexpr time_t kSundayNoon = 1736082249;

time_t fixed_clock() { return kSundayNoon; }

// Captures requestEnv.output in memory with the clock fixed at kSundayNoon.
class SetCookie : public testing::Test {
protected:
    SetCookie() { req_set_clock(fixed_clock); }
    // Null selects the default clock again. The clock is global, so a fixed one left behind would
    // reach later tests.
    ~SetCookie() override { req_set_clock(nullptr); }
    std::string written() { return output_.written(); }

    CapturedOutput output_;
};

TEST_F(SetCookie, WritesDomainFirstAndPathLast) {
    const std::string line =
        "Set-Cookie: id=abc; domain=cam.test; expires=Sun, 05-Jan-2025 14:04:09 GMT; "
        "path=/view\r\n";
    // 3600 seconds move 13:04:09 to 14:04:09. The returned count includes the single CRLF, with no
    // blank line after it.
    EXPECT_EQ(req_set_cookie_string("id", "abc", 3600, "/view", "cam.test"), static_cast<int>(line.size()));
    EXPECT_EQ(written(), line);
}

TEST_F(SetCookie, ZeroTimeToLiveExpiresNow) {
    req_set_cookie_string("id", "v", 0, "/", "d");
    EXPECT_EQ(written(), "Set-Cookie: id=v; domain=d; expires=Sun, 05-Jan-2025 13:04:09 GMT; path=/\r\n");
}

TEST_F(SetCookie, NegativeTimeToLiveIsInThePast) {
    // One day, hour, minute and second back, 90061 seconds in all, so every field of the time and
    // the weekday must change.
    req_set_cookie_string("id", "v", -(86400 + 3600 + 60 + 1), "/", "d");
    EXPECT_EQ(written(), "Set-Cookie: id=v; domain=d; expires=Sat, 04-Jan-2025 12:03:08 GMT; path=/\r\n");
}

TEST_F(SetCookie, IntegerValueInDecimal) {
    req_set_cookie_integer("n", -42, 0, "/", "d");
    // The magnitude 2147483648 does not fit in int32_t, so a writer that simply negated the value
    // would overflow.
    req_set_cookie_integer("m", INT32_MIN, 0, "/", "d");
    EXPECT_EQ(written(),
              "Set-Cookie: n=-42; domain=d; expires=Sun, 05-Jan-2025 13:04:09 GMT; path=/\r\n"
              "Set-Cookie: m=-2147483648; domain=d; expires=Sun, 05-Jan-2025 13:04:09 GMT; "
              "path=/\r\n");
}

TEST_F(SetCookie, EmptyPathAndDomainKeepTheirAttributes) {
    req_set_cookie_string("id", "", 0, "", "");
    EXPECT_EQ(written(), "Set-Cookie: id=; domain=; expires=Sun, 05-Jan-2025 13:04:09 GMT; path=\r\n");
}

time_t early_clock() { return -30628191477; }  // 0999-06-07 01:02:03 UTC

TEST_F(SetCookie, YearHasFourDigits) {
    // A year below 1000 must be padded to "0999", and the time itself is negative, being before
    // 1970.
    req_set_clock(early_clock);
    req_set_cookie_string("id", "v", 0, "/", "d");
    EXPECT_EQ(written(), "Set-Cookie: id=v; domain=d; expires=Fri, 07-Jun-0999 01:02:03 GMT; path=/\r\n");
}

// 2038-01-19 03:00:00 UTC, 848 seconds before a 32-bit time_t runs out.
time_t before_2038_clock() { return 2147482800; }

TEST_F(SetCookie, ExpiryAfterJanuary2038IsWritten) {
    req_set_clock(before_2038_clock);
    const std::string line = "Set-Cookie: id=v; domain=d; expires=Tue, 19-Jan-2038 04:00:00 GMT; path=/\r\n";
    // The sum, 2147486400, is 2753 past the largest 32-bit value, so the addition needs a 64-bit
    // time_t.
    EXPECT_EQ(req_set_cookie_string("id", "v", 3600, "/", "d"), static_cast<int>(line.size()));
    EXPECT_EQ(written(), line);
}

TEST_F(SetCookie, DefaultClockIsCurrentTime) {
    req_set_clock(nullptr);
    // The writer reads the clock between before and after, so the range check below holds even if
    // a second ticks over meanwhile.
    const time_t before = std::time(nullptr);
    req_set_cookie_string("id", "v", 3600, "/", "d");
    const time_t after = std::time(nullptr);
    const std::string line = written();
    struct tm date {};
    const size_t at = line.find("expires=");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(strptime(line.c_str() + at + 8, "%a, %d-%b-%Y %H:%M:%S GMT", &date), nullptr);
    // timegm reads the fields as UTC, matching the GMT in the text; mktime would apply the local
    // time zone.
    const time_t expiry = timegm(&date);
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, after + 3600);
}

struct InjectionCase {
    const char* label;
    const char* name;
    const char* value;
    const char* path;
    const char* domain;
};

void PrintTo(const InjectionCase& c, std::ostream* out) { *out << c.label; }

// Uses WithParamInterface because SetCookie already derives from testing::Test, and TestWithParam
// would bring in a second copy of that base.
class SetCookieInjection : public SetCookie, public testing::WithParamInterface<InjectionCase> {};

TEST_P(SetCookieInjection, LineBreakInArgumentWritesNothing) {
    const InjectionCase& c = GetParam();
    EXPECT_LT(req_set_cookie_string(c.name, c.value, 60, c.path, c.domain), 0);
    EXPECT_EQ(written(), "");
}

// Each row spoils one argument and keeps the other three valid, so a missing check on any one of
// them shows by name.
INSTANTIATE_TEST_SUITE_P(Arguments, SetCookieInjection,
                         testing::Values(InjectionCase{"CrInName", "id\r", "v", "/", "d"},
                                         InjectionCase{"LfInValue", "id", "v\nSet-Cookie: admin=1", "/", "d"},
                                         InjectionCase{"CrLfInPath", "id", "v", "/\r\n\r\n<html>", "d"},
                                         InjectionCase{"LfInDomain", "id", "v", "/", "d\n"}),
                         label_of<InjectionCase>);

TEST_F(SetCookie, IntegerCookieRefusesLineBreakInName) {
    EXPECT_LT(req_set_cookie_integer("n\r\nX: y", 1, 0, "/", "d"), 0);
    EXPECT_EQ(written(), "");
}

// Installs its own output and so does without the fixture. The date does not matter, since only
// the sign is checked.
TEST(SetCookieFailure, FailedWriteIsNegative) {
    FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
    std::setvbuf(full, nullptr, _IONBF, 0);
    requestEnv.output = full;
    EXPECT_LT(req_set_cookie_string("id", "v", 0, "/", "d"), 0);
    requestEnv.output = nullptr;
    std::fclose(full);
}

}  // namespace
