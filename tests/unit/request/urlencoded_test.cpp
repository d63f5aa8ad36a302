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

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.label; }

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
    {"TwoEscapedNulsLengthEndsAtTheFirst", "x=ab%00c%00d", {{"x", "ab\0c\0d"s, 2}}},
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
    // The NUL opens the second run of eight bytes, which a word-wise copy
    // would take whole.
    {"RawNulAfterEightPlainBytes", "x=abcdefgh\0ijklmnop"s, {{"x", "abcdefgh\0ijklmnop"s, 8}}},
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

// Allocation failure injected at every allocation a decode makes. Which pair
// an allocation serves is found by decoding the input's first pairs alone:
// a failure while the k-th pair is built must leave exactly the k - 1 pairs
// before it, whole, and stop the decode there. The sanitizer build's leak
// check reports anything of the failed pair left allocated.
struct PairsCase {
    const char* label;
    std::vector<std::string> pairs;
};

void PrintTo(const PairsCase& c, std::ostream* out) { *out << c.label; }

class UrlEncodedAllocationFailure : public UrlEncodedTest, public ::testing::WithParamInterface<PairsCase> {
protected:
    static std::string joined(const std::vector<std::string>& pairs, size_t count) {
        std::string input;
        for (size_t k = 0; k < count; ++k) input += (k ? "&" : "") + pairs[k];
        return input;
    }

    // The allocations that decoding the first count pairs alone makes.
    static long allocations_for(const std::vector<std::string>& pairs, size_t count) {
        req_alloc_fail_at(0);
        EXPECT_EQ(decode(joined(pairs, count)), PARSE_OK);
        long calls = req_alloc_calls();
        req_free_resources();
        return calls;
    }

    static Record record_of(const std::string& pair) {
        size_t equals = pair.find('=');
        std::string value = pair.substr(equals + 1);
        return {pair.substr(0, equals), value, static_cast<int32_t>(value.size())};
    }
};

TEST_P(UrlEncodedAllocationFailure, KeepsEarlierRecordsAndFreesTheFailedPair) {
    const std::vector<std::string>& pairs = GetParam().pairs;
    std::vector<long> upTo = {0};
    std::vector<Record> all;
    for (size_t k = 1; k <= pairs.size(); ++k) {
        upTo.push_back(allocations_for(pairs, k));
        all.push_back(record_of(pairs[k - 1]));
    }
    const std::string input = joined(pairs, pairs.size());
    ASSERT_GT(upTo.back(), 0);
    for (long failing = 1; failing <= upTo.back(); ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        size_t complete = 0;
        while (upTo[complete + 1] < failing) ++complete;
        req_alloc_fail_at(failing);
        EXPECT_EQ(decode(input), PARSE_NO_MEMORY);
        EXPECT_EQ(req_alloc_calls(), failing) << "decoding went on after the failure";
        req_alloc_fail_at(0);
        expect_entries(std::vector<Record>(all.begin(), all.begin() + static_cast<long>(complete)));
        req_free_resources();
    }
}

// Values longer than one block of the entries' store make their pair
// allocate on its own, so that failures fall in the middle of the list.
const std::string kLong(70000, 'v');
const std::string kMedium(9000, 'm');

const PairsCase kPairsCases[] = {
    {"ShortPairs", {"a=1", "bb=22", "ccc=333"}},
    {"LongThirdPair", {"a=1", "bb=22", "ccc=" + kLong, "d=4"}},
    {"EveryPairLong", {"a=" + kLong, "b=" + kMedium, "c=" + kLong + "%41", "d=" + kMedium}},
    {"LongNameAndEscapes", {"x=%41%42", std::string(20000, 'n') + "=1", "y=" + kMedium + "%4", "z=+"}},
};

INSTANTIATE_TEST_SUITE_P(Inputs, UrlEncodedAllocationFailure, ::testing::ValuesIn(kPairsCases),
                         [](const ::testing::TestParamInfo<PairsCase>& row) {
                             return std::string(row.param.label);
                         });

TEST_F(UrlEncodedTest, FailureInTheThirdOfThreePairsKeepsTheFirstTwo) {
    const std::string input = "a=1&bb=22&ccc=" + kLong;
    req_alloc_fail_at(0);
    ASSERT_EQ(decode(input), PARSE_OK);
    const long last = req_alloc_calls();
    req_free_resources();
    req_alloc_fail_at(last);
    EXPECT_EQ(decode(input), PARSE_NO_MEMORY);
    req_alloc_fail_at(0);
    expect_entries({{"a", "1", 1}, {"bb", "22", 2}});
}

// Records of short pairs share the blocks of the entries' store: a list of
// two thousand takes a handful of allocations, not one or more per pair.
TEST_F(UrlEncodedTest, ManyShortPairsShareFewAllocations) {
    std::string input;
    for (int i = 0; i < 2000; ++i) input += (i ? "&k" : "k") + std::to_string(i) + "=v%20" + std::to_string(i);
    req_alloc_fail_at(0);
    ASSERT_EQ(decode(input), PARSE_OK);
    EXPECT_LT(req_alloc_calls(), 20);
}

}  // namespace
