// URL-encoded decoding of counted byte ranges into form entries.
#include "request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"

namespace {

using namespace std::string_literals;

struct Record {
    std::string name;
    std::string value;  // decoded bytes, NULs included
    int32_t valueLength;
};

class UrlEncodedTest : public ::testing::Test {
protected:
    void SetUp() override {
        req_fill_hex_table();
        requestEnv.entries = nullptr;
        requestEnv.restored = false;
    }
    void TearDown() override {
        req_alloc_fail_at(0);
        req_free_resources();
    }

    // Decodes exactly the bytes of input from a buffer of that size, so a read
    // past the range is caught by the address sanitizer.
    static ParseResult decode(const std::string& input) {
        std::vector<char> bytes(input.begin(), input.end());
        return req_parse_urlencoded(bytes.data(), static_cast<int32_t>(bytes.size()));
    }

    // Checks the list against expected: names and values byte for byte
    // (each terminated right behind the expected bytes), valueLength, and
    // the three empty strings of a URL-encoded record.
    static void expect_entries(const std::vector<Record>& expected) {
        const FormEntry* entry = requestEnv.entries;
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            ASSERT_NE(entry, nullptr);
            const Record& want = expected[i];
            EXPECT_EQ(std::string(entry->name, want.name.size()), want.name);
            EXPECT_EQ(entry->name[want.name.size()], '\0');
            EXPECT_EQ(std::string(entry->value, want.value.size()), want.value);
            EXPECT_EQ(entry->value[want.value.size()], '\0');
            EXPECT_EQ(entry->valueLength, want.valueLength);
            EXPECT_STREQ(entry->fileName, "");
            EXPECT_STREQ(entry->contentType, "");
            EXPECT_STREQ(entry->tempFileName, "");
            entry = entry->next;
        }
        EXPECT_EQ(entry, nullptr) << "more records than expected";
    }
};

struct DecodeCase {
    const char* label;
    std::string input;
    std::vector<Record> records;
};

class UrlEncodedCases : public UrlEncodedTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(UrlEncodedCases, DecodesToRecords) {
    const DecodeCase& c = GetParam();
    ASSERT_EQ(decode(c.input), PARSE_OK);
    expect_entries(c.records);
}

const DecodeCase kDecodeCases[] = {
    {"EmptyInput", "", {}},
    {"NoEqualsMakesNoRecord", "abc", {}},
    {"TrailingSegmentWithoutEqualsIgnored", "a=1&b", {{"a", "1", 1}}},
    {"AmpersandBeforeEqualsBelongsToName", "a&b=c", {{"a&b", "c", 1}}},
    {"EmptyName", "=x", {{"", "x", 1}}},
    {"EmptyValueAtEnd", "a=", {{"a", "", 0}}},
    {"EmptyValueBeforeAmpersand", "a=&b=2", {{"a", "", 0}, {"b", "2", 1}}},
    {"TrailingAmpersandEndsInput", "a=1&", {{"a", "1", 1}}},
    {"DoubleAmpersandStartsName", "a=1&&b=2", {{"a", "1", 1}, {"&b", "2", 1}}},
    {"EqualsInsideValue", "a=b=c", {{"a", "b=c", 3}}},
    {"DuplicatesKeptInOrder", "a=1&a=2", {{"a", "1", 1}, {"a", "2", 1}}},
    {"HexEscapes", "x=%41%62", {{"x", "Ab", 2}}},
    {"PlusIsSpaceEscapedPlusIsPlus", "first+name=J%2BK", {{"first name", "J+K", 3}}},
    {"DecodedPercentStartsNoEscape", "x=%2541", {{"x", "%41", 3}}},
    {"LonePercentAtEndDropped", "x=a%", {{"x", "a", 1}}},
    {"PercentAndOneDigitAtEndDropped", "x=a%4", {{"x", "a", 1}}},
    {"ValueOfOnlyCutEscape", "x=%4", {{"x", "", 0}}},
    {"NameEscapeNotCompletedByEquals", "a%4=1", {{"a", "1", 1}}},
    {"NonHexDigitsCountAsZero", "x=%zz", {{"x", "\0"s, 0}}},
    {"MixedDigitAndNonDigit", "x=%4g", {{"x", "\x40", 1}}},
    {"EscapedNulShortensValueLength", "x=1%00y", {{"x", "1\0y"s, 1}}},
    {"PercentEscapedAsFirstDigit",
     "x=%%41",
     {{"x",
       "\x04"
       "1",
       2}}},
    {"ValueCutEscapeBeforeAmpersand", "x=%4&y=2", {{"x", "", 0}, {"y", "2", 1}}},
    {"HighByteEscape", "x=%ff%C3%a9", {{"x", "\xff\xc3\xa9", 3}}},
    // Bytes above 0x7F where digits belong: 0 whether char is signed or not.
    {"HighBytesAsEscapeDigitsCountAsZero",
     "x=%\xc1"
     "1%1\xe6",
     {{"x", "\x01\x10", 2}}},
    {"RawNulIsOrdinaryByte", "a=1\0b=2"s, {{"a", "1\0b=2"s, 1}}},
    {"RawNulInName", "a\0b=1"s, {{"a\0b"s, "1", 1}}},
    {"RawHighBytesCopied", "n=\xe4\xf6", {{"n", "\xe4\xf6", 2}}},
};

INSTANTIATE_TEST_SUITE_P(Table, UrlEncodedCases, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& row) {
                             return std::string(row.param.label);
                         });

TEST_F(UrlEncodedTest, StopsAtTheGivenLength) {
    const char text[] = "a=1&b=2";
    ASSERT_EQ(req_parse_urlencoded(text, 3), PARSE_OK);
    expect_entries({{"a", "1", 1}});
}

TEST_F(UrlEncodedTest, EscapeIsNotCompletedFromBeyondTheLength) {
    const char text[] = "x=%41";
    ASSERT_EQ(req_parse_urlencoded(text, 4), PARSE_OK);
    expect_entries({{"x", "", 0}});
}

TEST_F(UrlEncodedTest, AppendsBehindAnExistingList) {
    ASSERT_EQ(decode("a=1"), PARSE_OK);
    ASSERT_EQ(decode("b=2&c=3"), PARSE_OK);
    expect_entries({{"a", "1", 1}, {"b", "2", 1}, {"c", "3", 1}});
}

TEST_F(UrlEncodedTest, ManyPairsKeepInputOrder) {
    std::string input;
    std::vector<Record> expected;
    for (int i = 0; i < 2000; ++i) {
        std::string number = std::to_string(i);
        input += (i ? "&k" : "k") + number + "=" + number;
        expected.push_back({"k" + number, number, static_cast<int32_t>(number.size())});
    }
    ASSERT_EQ(decode(input), PARSE_OK);
    expect_entries(expected);
}

// Each pair takes six allocations: name, value, record, fileName,
// contentType, tempFileName.
constexpr int kAllocationsPerPair = 6;

class UrlEncodedAllocationFailure : public UrlEncodedTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(UrlEncodedAllocationFailure, KeepsEarlierRecordsAndFreesTheFailedPair) {
    const int failing = GetParam();
    req_alloc_fail_at(failing);
    EXPECT_EQ(decode("a=1&bb=22&ccc=333"), PARSE_NO_MEMORY);
    EXPECT_EQ(req_alloc_calls(), failing) << "decoding went on after the failure";
    req_alloc_fail_at(0);
    const std::vector<Record> all = {{"a", "1", 1}, {"bb", "22", 2}, {"ccc", "333", 3}};
    const int complete = (failing - 1) / kAllocationsPerPair;
    expect_entries(std::vector<Record>(all.begin(), all.begin() + complete));
    // Whatever the failed pair allocated is leaked unless freed here; the
    // sanitizer build's leak check reports it.
}

INSTANTIATE_TEST_SUITE_P(EveryAllocation, UrlEncodedAllocationFailure,
                         ::testing::Range(1, 3 * kAllocationsPerPair + 1),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "Allocation" + std::to_string(row.param);
                         });

TEST_F(UrlEncodedTest, AllocatesSixBlocksPerPair) {
    req_alloc_fail_at(0);
    ASSERT_EQ(decode("a=1&bb=22&ccc=333"), PARSE_OK);
    EXPECT_EQ(req_alloc_calls(), 3 * kAllocationsPerPair);
}

TEST(HexTable, MapsHexDigitsAndZeroesEverythingElse) {
    req_fill_hex_table();
    const std::string digits = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
        int lower = (byte >= 'A' && byte <= 'Z') ? byte + 32 : byte;
        size_t at = byte == 0 ? std::string::npos : digits.find(static_cast<char>(lower));
        int expected = at == std::string::npos ? 0 : static_cast<int>(at);
        EXPECT_EQ(req_hex_digit[byte], expected) << "byte " << byte;
    }
}

}  // namespace
