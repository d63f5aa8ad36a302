// Cookie header readers.
#include "request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "alloc.h"

namespace {

template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& caseInfo) {
    return caseInfo.param.label;
}

// Installs a cookie header as requestEnv.httpCookie for one scope.
class CookieHeader {
public:
    explicit CookieHeader(std::string header) : header_(std::move(header)) {
        requestEnv.httpCookie = header_.data();
    }
    CookieHeader(const CookieHeader&) = delete;
    CookieHeader& operator=(const CookieHeader&) = delete;
    ~CookieHeader() { requestEnv.httpCookie = nullptr; }

private:
    std::string header_;
};

constexpr char kUntouched = '#';

// ---- text reader ---------------------------------------------------------

struct LookupCase {
    const char* label;
    std::string header;
    const char* name;
    int32_t limit;
    FormResult result;
    const char* delivered;  // null: the buffer is not written at all
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.label; }

class CookieString : public testing::TestWithParam<LookupCase> {};

TEST_P(CookieString, FindsAndCopiesValue) {
    const LookupCase& c = GetParam();
    CookieHeader header(c.header);
    std::string buffer(32, kUntouched);
    EXPECT_EQ(req_cookie_string(c.name, buffer.data(), c.limit), c.result);
    if (c.delivered == nullptr) {
        EXPECT_EQ(buffer, std::string(32, kUntouched));
    } else {
        EXPECT_EQ(std::string(buffer.c_str()), c.delivered);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Search, CookieString,
    testing::Values(LookupCase{"EmptyHeader", "", "a", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"NameIsPrefixOfCookie", "session=abc", "sess", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"CookieIsPrefixOfName", "sess=abc", "session", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"AfterSemicolonAndBlanks", "a=1; \t b=2", "b", 16, FORM_OK, "2"},
                    LookupCase{"AfterSemicolonAndLineBreaks", "a=1;\r\n\v\fb=2", "b", 16, FORM_OK, "2"},
                    LookupCase{"HighByteIsNotWhitespace",
                               "a=1;\xA0"
                               "b=2",
                               "b", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"LeadingSpaceBelongsToFirstName", " a=1", "a", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"LeadingSpaceNameFound", " a=1", " a", 16, FORM_OK, "1"},
                    LookupCase{"SpaceBeforeEqualsIsName", "a =1", "a", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"SpaceBeforeEqualsFound", "a =1", "a ", 16, FORM_OK, "1"},
                    LookupCase{"CaseMatters", "A=1", "a", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"FirstOfTwo", "a=1; a=2", "a", 16, FORM_OK, "1"},
                    LookupCase{"EqualsInsideValue", "a=x=y; b=2", "a", 16, FORM_OK, "x=y"},
                    LookupCase{"LastValueRunsToEnd", "a=1; b=last one", "b", 16, FORM_OK, "last one"},
                    LookupCase{"BlanksBeforeSemicolonKept", "a=1  ; b=2", "a", 16, FORM_OK, "1  "},
                    LookupCase{"QuotesKept", "a=\"q\"", "a", 16, FORM_OK, "\"q\""},
                    LookupCase{"EmptyValueBeforeSemicolon", "a=; b=2", "a", 16, FORM_OK, ""},
                    LookupCase{"EmptyValueAtEnd", "b=2; a=", "a", 16, FORM_OK, ""},
                    LookupCase{"LastPairWithoutEquals", "a=1; flag", "flag", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"PairWithoutEqualsPassedOver", "flag; b=2", "b", 16, FORM_OK, "2"},
                    LookupCase{"PairWithoutEqualsNotFound", "flag; b=2", "flag", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"EmptyNameFindsLeadingEquals", "a=1; =v; b=2", "", 16, FORM_OK, "v"},
                    LookupCase{"HeaderEndsAfterSemicolon", "a=1; ", "b", 16, FORM_NOT_FOUND, ""},
                    LookupCase{"NameFoundInsideValueIsNot", "x=b=1", "b", 16, FORM_NOT_FOUND, ""}),
    label_of<LookupCase>);

INSTANTIATE_TEST_SUITE_P(Limits, CookieString,
                         testing::Values(LookupCase{"LengthPlusOne", "a=abcd; b=1", "a", 5, FORM_OK, "abcd"},
                                         LookupCase{"Length", "a=abcd; b=1", "a", 4, FORM_TRUNCATED, "abc"},
                                         LookupCase{"One", "a=abcd", "a", 1, FORM_TRUNCATED, ""},
                                         LookupCase{"Zero", "a=abcd", "a", 0, FORM_TRUNCATED, nullptr},
                                         LookupCase{"Negative", "a=abcd", "a", -1, FORM_TRUNCATED, nullptr},
                                         LookupCase{"OneEmptyValue", "a=", "a", 1, FORM_OK, ""},
                                         LookupCase{"ZeroEmptyValue", "a=;b=1", "a", 0, FORM_OK, nullptr},
                                         LookupCase{"ZeroNotFound", "a=1", "b", 0, FORM_NOT_FOUND, nullptr},
                                         LookupCase{"OneNotFound", "a=1", "b", 1, FORM_NOT_FOUND, ""}),
                         label_of<LookupCase>);

// ---- integer reader ------------------------------------------------------

struct IntegerCase {
    const char* label;
    std::string header;
    FormResult result;
    int32_t delivered;
};

void PrintTo(const IntegerCase& c, std::ostream* out) { *out << c.label; }

constexpr int32_t kCookieDefault = 77;

class CookieInteger : public testing::TestWithParam<IntegerCase> {};

TEST_P(CookieInteger, ConvertsValue) {
    const IntegerCase& c = GetParam();
    CookieHeader header(c.header);
    int32_t number = -1;
    EXPECT_EQ(req_cookie_integer("n", &number, kCookieDefault), c.result);
    EXPECT_EQ(number, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CookieInteger,
    testing::Values(IntegerCase{"Plain", "n=42", FORM_OK, 42},
                    IntegerCase{"Negative", "a=1; n=-17; b=2", FORM_OK, -17},
                    IntegerCase{"DigitsThenLetters", "n=12abc", FORM_OK, 12},
                    IntegerCase{"LeadingBlank", "n= 5", FORM_OK, 5},
                    IntegerCase{"LettersGiveZero", "n=abc", FORM_OK, 0},
                    IntegerCase{"EmptyGivesZero", "n=; m=3", FORM_OK, 0},
                    IntegerCase{"SaturatesHigh", "n=99999999999", FORM_OK, INT32_MAX},
                    IntegerCase{"SaturatesLow", "n=-99999999999", FORM_OK, INT32_MIN},
                    IntegerCase{"DigitsOf255Bytes", "n=" + std::string(255, '9') + ";m=1", FORM_OK, INT32_MAX},
                    IntegerCase{"ValueOf256Bytes", "n=" + std::string(256, '1'), FORM_TRUNCATED, kCookieDefault},
                    IntegerCase{"Absent", "m=1", FORM_NOT_FOUND, kCookieDefault},
                    IntegerCase{"EmptyHeader", "", FORM_NOT_FOUND, kCookieDefault}),
    label_of<IntegerCase>);

// ---- name list -----------------------------------------------------------

struct NamesCase {
    const char* label;
    std::string header;
    std::vector<std::string> names;
};

void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.label; }

std::vector<std::string> take_strings(char** array) {
    std::vector<std::string> strings;
    for (char** slot = array; *slot != nullptr; ++slot) strings.emplace_back(*slot);
    req_string_array_free(array);
    return strings;
}

class CookieNames : public testing::TestWithParam<NamesCase> {};

TEST_P(CookieNames, ListsNamesInHeaderOrder) {
    CookieHeader header(GetParam().header);
    char** names = nullptr;
    ASSERT_EQ(req_cookie_names(&names), FORM_OK);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(take_strings(names), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Cases, CookieNames,
                         testing::Values(NamesCase{"EmptyHeader", "", {}},
                                         NamesCase{"WhitespaceOnly", " \t\r\n", {}},
                                         NamesCase{"TwoPairs", "a=1; b=2", {"a", "b"}},
                                         NamesCase{"NoSpaceAfterSemicolon", "a=1;b=2", {"a", "b"}},
                                         NamesCase{"LeadingSpaceSkipped", "  a=1", {"a"}},
                                         NamesCase{"RepeatListedTwice", "a=1; a=2", {"a", "a"}},
                                         NamesCase{"PairWithoutEqualsRunsOn", "flag; b=2", {"flag; b"}},
                                         NamesCase{"LastPairWithoutEqualsDropped", "a=1; flag", {"a"}},
                                         NamesCase{"OnlyPairWithoutEquals", "flag", {}},
                                         NamesCase{"LeadingEqualsNotListed", "=v; b=2", {"b"}},
                                         NamesCase{"EqualsInValuesGiveNoNames", "a=x=y=z; b==", {"a", "b"}},
                                         NamesCase{"TrailingSemicolon", "a=1; ", {"a"}}),
                         label_of<NamesCase>);

class CookieNamesAlloc : public testing::Test {
protected:
    ~CookieNamesAlloc() override { req_alloc_fail_at(0); }
};

TEST_F(CookieNamesAlloc, EachAllocationFailureGivesNoMemoryAndNull) {
    CookieHeader header("a=1; b=2; c=3");
    char** names = nullptr;
    req_alloc_fail_at(0);
    ASSERT_EQ(req_cookie_names(&names), FORM_OK);
    req_string_array_free(names);
    const long allocations = req_alloc_calls();
    ASSERT_EQ(allocations, 4);  // the array and three names
    for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        req_alloc_fail_at(nth);
        char* notNull = nullptr;
        names = &notNull;
        EXPECT_EQ(req_cookie_names(&names), FORM_NO_MEMORY);
        EXPECT_EQ(names, nullptr);
    }
}

}  // namespace
