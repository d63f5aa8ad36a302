// Form queries over entry lists built directly in the test.
#include "request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "entry_store.h"

namespace {

// Owns a form-entry list installed as requestEnv.entries; built in the
// layer's own entry store so that the records look like decoded ones.
class EntryList {
public:
    // The list head is global, so starting from null drops whatever was installed before. Two
    // EntryList objects must not be alive together: the second would cut off the first one's
    // entries.
    EntryList() { requestEnv.entries = nullptr; }
    // A copy would share the global list, and the first of the two to be destroyed would release
    // the records under the other.
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;
    ~EntryList() {
        // The head is cleared before the store is released, so that requestEnv.entries does not
        // point at released records in between.
        requestEnv.entries = nullptr;
        req_store_release();
    }

    // The length comes from size(), not from a search for a terminator, so a value such as
    // "ab\0cd" is recorded with length 5.
    void add(const char* name, const std::string& value) {
        append(name, value, "", "", "", static_cast<int32_t>(value.size()));
    }

    // The upload size goes into the same length argument that a plain field uses for its text. It
    // is the caller's claim and is not measured from the temporary file, so an entry can name a
    // file that does not exist.
    void addUpload(const char* name, const char* fileName, const char* contentType,
                   const std::string& tempFileName, int32_t size) {
        append(name, "", fileName, contentType, tempFileName, size);
    }

private:
    // Returns void because ASSERT_NE needs a void function. A failed assertion leaves only this
    // helper, not the calling test, but it does keep a null entry from being linked.
    void append(const char* name, const std::string& value, const char* fileName, const char* contentType,
                const std::string& tempFileName, int32_t valueLength) {
        FormEntry* entry = req_store_entry(
            EntryTexts{name, value, false, valueLength, fileName, contentType, tempFileName});
        ASSERT_NE(entry, nullptr);
        // Walks the links rather than the entries, so an empty list needs no special case: the
        // loop does not run and the head itself is set. Appending keeps entries in the order of
        // the add calls, which the tests of repeated names depend on. The walk relies on the last
        // entry's next being null.
        FormEntry** link = &requestEnv.entries;
        while (*link != nullptr) link = &(*link)->next;
        *link = entry;
    }
};

// Takes over the array: copies strings up to the null slot that ends it, then frees it, so the
// caller must not use the pointer again. The array itself must not be null, because the loop reads
// its first slot at once; callers therefore assert first.
std::vector<std::string> take_strings(char** array) {
    std::vector<std::string> strings;
    for (char** slot = array; *slot != nullptr; ++slot) strings.emplace_back(*slot);
    req_string_array_free(array);
    return strings;
}

// Fill byte that occurs in none of the test values. A zero fill would hide a terminator written
// where nothing may be written.
constexpr char kUntouched = '#';

// Test names of the case tables: each case carries its own label.
template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& caseInfo) {
    // GoogleTest builds the test name from this, so labels must be unique within a suite and hold
    // only letters, digits or underscores.
    return caseInfo.param.label;
}

// Non-null starting values for out parameters that must come back null.
char* sentinelSlot = nullptr;
// Only the address matters: it gives a handle pointer a non-null start, so a null seen afterwards
// must have been stored by the query.
UploadHandle sentinelHandle{};

// ---- text --------------------------------------------------------------

struct TextCase {
    const char* label;
    std::string value;
    int32_t capacity;
    FormResult result;
    const char* delivered;  // null: the buffer is not written at all
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failure would show the case as raw bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.label; }

using StringQuery = FormResult (*)(const char*, char*, int32_t);

// Runs one case against a list with a single entry. The query is told c.capacity, not the real
// buffer size, so bytes beyond the stated capacity exist and can be inspected.
void expect_text(StringQuery query, const TextCase& c) {
    EntryList entries;
    entries.add("field", c.value);
    // Must stay at least as large as the largest capacity in the tables, which is 16.
    std::string buffer(32, kUntouched);
    EXPECT_EQ(query("field", buffer.data(), c.capacity), c.result);
    // With no delivery expected the whole buffer is compared, so even a single stray terminator
    // fails the case.
    if (c.delivered == nullptr) {
        EXPECT_EQ(buffer, std::string(32, kUntouched));
    } else {
        // Reads up to the first terminator. If the query left it out, the fill bytes would become
        // part of the string and the comparison would fail.
        EXPECT_EQ(std::string(buffer.c_str()), c.delivered);
    }
}


class FormStringNormalise : public testing::TestWithParam<TextCase> {};

// Covers the query that turns line breaks into single LF characters while copying.
TEST_P(FormStringNormalise, DeliversNormalisedCopy) { expect_text(req_form_string, GetParam()); }

// A CR and an LF side by side, in either order, make one break; two equal characters make two. So
// "a\r\r\nb" yields one LF for the first CR and one for the CR LF after it. Capacity includes the
// terminator and applies to the normalised text: "ab\r\n\r\n" becomes four characters and needs 5
// bytes, so capacity 4 delivers "ab\n" with FORM_TRUNCATED. With capacity 0 nothing is written,
// but the result still tells an empty value from a cut one.
INSTANTIATE_TEST_SUITE_P(Cases, FormStringNormalise,
                         testing::Values(TextCase{"CrLfBecomesLf", "x\r\ny", 16, FORM_OK, "x\ny"},
                                         TextCase{"TwoCrLfBecomeTwoLf", "\r\n\r\n", 16, FORM_OK, "\n\n"},
                                         TextCase{"LfCrBecomesOneLf", "a\n\rb", 16, FORM_OK, "a\nb"},
                                         TextCase{"CrCrLfBecomesTwoLf", "a\r\r\nb", 16, FORM_OK, "a\n\nb"},
                                         TextCase{"LfLfStaysTwoLf", "a\n\nb", 16, FORM_OK, "a\n\nb"},
                                         TextCase{"LoneCrBecomesLf", "a\rb", 16, FORM_OK, "a\nb"},
                                         TextCase{"RunsAtBothEnds", "\r\nab\r", 16, FORM_OK, "\nab\n"},
                                         TextCase{"OnlyCrLfIsOk", "\r\n", 16, FORM_OK, "\n"},
                                         TextCase{"EmptyValue", "", 16, FORM_EMPTY, ""},
                                         TextCase{"RunCutBeforeLetter", "\n\n\nb", 3, FORM_TRUNCATED, "\n\n"},
                                         TextCase{"RunAndLetterFit", "\n\n\nb", 5, FORM_OK, "\n\n\nb"},
                                         TextCase{"TrailingRunCut", "ab\r\n\r\n", 4, FORM_TRUNCATED, "ab\n"},
                                         TextCase{"ExactFit", "ab", 3, FORM_OK, "ab"},
                                         TextCase{"OneByteShort", "ab", 2, FORM_TRUNCATED, "a"},
                                         TextCase{"CapacityOneHoldsTerminator", "ab", 1, FORM_TRUNCATED, ""},
                                         TextCase{"CapacityZeroWritesNothing", "ab", 0, FORM_TRUNCATED, nullptr},
                                         TextCase{"CapacityZeroEmptyValue", "", 0, FORM_EMPTY, nullptr}),
                         label_of<TextCase>);

class FormStringNoNewlines : public testing::TestWithParam<TextCase> {};

TEST_P(FormStringNoNewlines, DeliversCopyWithoutLineBreaks) {
    expect_text(req_form_string_no_newlines, GetParam());
}

// Emptiness and fit are both judged after the breaks are dropped. A value of breaks alone is
// FORM_EMPTY, and "ab\r\n" fits in 3 bytes. "a\nbc" leaves "abc", which needs 4, so capacity 3
// delivers "ab". At capacity 0 a value of breaks alone is still FORM_EMPTY, not truncated.
INSTANTIATE_TEST_SUITE_P(Cases, FormStringNoNewlines,
                         testing::Values(TextCase{"CrLfRemoved", "x\r\ny", 16, FORM_OK, "xy"},
                                         TextCase{"OnlyLineBreaksIsEmpty", "\r\n\n\r", 16, FORM_EMPTY, ""},
                                         TextCase{"EmptyValue", "", 16, FORM_EMPTY, ""},
                                         TextCase{"BreaksTakeNoRoom", "ab\r\n", 3, FORM_OK, "ab"},
                                         TextCase{"Cut", "a\nbc", 3, FORM_TRUNCATED, "ab"},
                                         TextCase{"CapacityZeroWritesNothing", "a", 0, FORM_TRUNCATED, nullptr},
                                         TextCase{"CapacityZeroOnlyBreaks", "\r\n", 0, FORM_EMPTY, nullptr}),
                         label_of<TextCase>);

TEST(FormString, MissingNameDeliversEmptyString) {
    EntryList entries;
    entries.add("present", "1");
    for (StringQuery query : {req_form_string, req_form_string_no_newlines}) {
        // Starts with text so that the empty string expected below must come from the query and
        // not from initialisation.
        char buffer[8] = "junk";
        EXPECT_EQ(query("absent", buffer, sizeof buffer), FORM_NOT_FOUND);
        EXPECT_STREQ(buffer, "");
        // One byte offered with capacity 0: a missing name must not lead to a terminator being
        // written where there is no room for it.
        char untouched = kUntouched;
        EXPECT_EQ(query("absent", &untouched, 0), FORM_NOT_FOUND);
        EXPECT_EQ(untouched, kUntouched);
    }
}

TEST(FormString, SpaceNeededIsLengthPlusOne) {
    EntryList entries;
    entries.add("word", "abc\r\n");
    entries.add("blank", "");
    int32_t needed = 0;
    EXPECT_EQ(req_form_string_space_needed("word", &needed), FORM_OK);
    // Counts the raw value: five characters with CR and LF, plus the terminator. The normalised
    // text "abc\n" would need 5, so the answer is an upper bound for the copy.
    EXPECT_EQ(needed, 6);
    EXPECT_EQ(req_form_string_space_needed("blank", &needed), FORM_OK);
    EXPECT_EQ(needed, 1);
    // The previous call left 1 here, which is also the value expected for a missing name; the
    // reset shows that the query really stores it.
    needed = 0;
    EXPECT_EQ(req_form_string_space_needed("absent", &needed), FORM_NOT_FOUND);
    EXPECT_EQ(needed, 1);
}

TEST(FormString, ValueEndsAtEmbeddedNul) {
    EntryList entries;
    // The explicit length 5 is needed, because building the string from the literal alone would
    // stop at the NUL. The entry thus records five bytes, while the query delivers the two before
    // the NUL with FORM_OK.
    entries.add("field", std::string("ab\0cd", 5));
    char buffer[8];
    EXPECT_EQ(req_form_string("field", buffer, sizeof buffer), FORM_OK);
    EXPECT_STREQ(buffer, "ab");
}

// ---- repeated names --------------------------------------------------------

TEST(FormList, DuplicateNamesFirstMatchAllValuesDistinctNames) {
    // The order a, b, a separates three behaviours: the single query takes the first "a", the
    // all-values query collects both in list order, and the name list mentions "a" once, at its
    // first position.
    EntryList entries;
    entries.add("a", "1");
    entries.add("b", "x\r\ny");
    entries.add("a", "2");
    char buffer[8];
    EXPECT_EQ(req_form_string("a", buffer, sizeof buffer), FORM_OK);
    EXPECT_STREQ(buffer, "1");

    char** values = nullptr;
    // Asserted rather than expected, since take_strings would read through a null pointer if the
    // query had failed.
    ASSERT_EQ(req_form_string_all("a", &values), FORM_OK);
    EXPECT_EQ(take_strings(values), (std::vector<std::string>{"1", "2"}));

    char** names = nullptr;
    ASSERT_EQ(req_form_entry_names(&names), FORM_OK);
    EXPECT_EQ(take_strings(names), (std::vector<std::string>{"a", "b"}));
}

TEST(FormList, AllValuesAreNormalised) {
    EntryList entries;
    entries.add("text", "x\r\ny");
    // The first CR stands alone and the CR LF after it is a pair, so two line feeds remain.
    entries.add("text", "\r\r\n");
    char** values = nullptr;
    ASSERT_EQ(req_form_string_all("text", &values), FORM_OK);
    EXPECT_EQ(take_strings(values), (std::vector<std::string>{"x\ny", "\n\n"}));
}

TEST(FormList, MissingNameGivesEmptyArray) {
    EntryList entries;
    entries.add("a", "1");
    char** values = nullptr;
    // A missing name still hands over an array, holding just the null slot, and the caller must
    // free it as with a filled one.
    ASSERT_EQ(req_form_string_all("absent", &values), FORM_NOT_FOUND);
    ASSERT_NE(values, nullptr);
    EXPECT_TRUE(take_strings(values).empty());
}

TEST(FormList, NoEntriesGiveEmptyNameList) {
    EntryList entries;
    char** names = nullptr;
    // An empty list is not an error for the name query: it reports FORM_OK, where the lookup of a
    // missing name reports FORM_NOT_FOUND.
    ASSERT_EQ(req_form_entry_names(&names), FORM_OK);
    ASSERT_NE(names, nullptr);
    EXPECT_TRUE(take_strings(names).empty());
}

TEST(FormList, EveryLookupStartsFromTheHead) {
    EntryList entries;
    entries.add("a", "1");
    entries.add("b", "2");
    entries.add("a", "3");
    char** values = nullptr;
    // This query goes past the first match to the end of the list, so a search position remembered
    // between calls would show in the lookups that follow.
    ASSERT_EQ(req_form_string_all("a", &values), FORM_OK);
    req_string_array_free(values);
    char buffer[4];
    // Two rounds, because a search that continued after its last match would deliver "3" in the
    // second.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(req_form_string("a", buffer, sizeof buffer), FORM_OK);
        EXPECT_STREQ(buffer, "1");
    }
    // This lookup stops at the middle entry. If the next one went on from there it would find the
    // second "a" and deliver "3".
    EXPECT_EQ(req_form_has_name("b"), FORM_OK);
    EXPECT_EQ(req_form_string("a", buffer, sizeof buffer), FORM_OK);
    EXPECT_STREQ(buffer, "1");
}

TEST(FormList, NamesCompareCaseSensitively) {
    EntryList entries;
    entries.add("User", "alice");
    entries.add("colour", "Red");
    char buffer[8];
    EXPECT_EQ(req_form_string("user", buffer, sizeof buffer), FORM_NOT_FOUND);
    EXPECT_EQ(req_form_has_name("user"), FORM_NOT_FOUND);
    EXPECT_EQ(req_form_has_name("User"), FORM_OK);
    // The case rule holds for values as well as names: the stored "Red" does not equal the choice
    // "red".
    const char* const choices[] = {"red"};
    int32_t index = 0;
    EXPECT_EQ(req_form_single_choice("colour", choices, 1, &index, 5), FORM_NO_SUCH_CHOICE);
}

TEST(FormList, EmptyValueStillHasName) {
    EntryList entries;
    entries.add("blank", "");
    // Only presence counts here. The string queries report FORM_EMPTY for the same kind of entry.
    EXPECT_EQ(req_form_has_name("blank"), FORM_OK);
}

// ---- numbers -------------------------------------------------------------

struct NumberCase {
    const char* label;
    std::string value;
    FormResult integerResult;
    // The number the query must store; when the result is FORM_NOT_NUMERIC or FORM_EMPTY this is
    // the default.
    int32_t integer;
    FormResult doubleResult;
    double number;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.label; }

// The two defaults differ from each number the case table converts, so a delivered default cannot
// be mistaken for a converted value.
constexpr int32_t kIntegerDefault = -7;
constexpr double kDoubleDefault = -7.5;

class FormNumber : public testing::TestWithParam<NumberCase> {};

// Feeds the same text to both queries, because they differ in what they accept as the start of a
// number and in where they stop reading.
TEST_P(FormNumber, ConvertsInCLocale) {
    const NumberCase& c = GetParam();
    EntryList entries;
    entries.add("n", c.value);
    int32_t integer = 0;
    EXPECT_EQ(req_form_integer("n", &integer, kIntegerDefault), c.integerResult);
    EXPECT_EQ(integer, c.integer);
    double number = 0;
    EXPECT_EQ(req_form_double("n", &number, kDoubleDefault), c.doubleResult);
    // Allows a few units in the last place; equal infinities also compare as equal, which the
    // "-inf" case needs.
    EXPECT_DOUBLE_EQ(number, c.number);
}

constexpr double kInfinity = HUGE_VAL;

// Blanks, tabs, CR and LF are skipped, but not vertical tab or form feed. The next character
// decides: a digit or sign is accepted by both queries, a point by the double query only. Hence
// "-" alone is FORM_OK with 0, and "-inf" passes on its sign while bare "nan" is refused. Reading
// stops at the first unfit character: "0x1A" is 0 as an integer, yet 26 as a double, and "1e3" is
// 1 or 1000. Integers too large for 32 bits stick at the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormNumber,
    testing::Values(
        NumberCase{"LeadingBlanksAndTrailingText", " \t42abc", FORM_OK, 42, FORM_OK, 42},
        NumberCase{"LineBreaksSkipped", "\n\r\t-3", FORM_OK, -3, FORM_OK, -3},
        NumberCase{"PlusSign", "+5", FORM_OK, 5, FORM_OK, 5},
        NumberCase{"LeadingPointDoubleOnly", ".5", FORM_NOT_NUMERIC, kIntegerDefault, FORM_OK, 0.5},
        NumberCase{"HexDoubleOnly", "0x1A", FORM_OK, 0, FORM_OK, 26},
        NumberCase{"Exponent", "1e3", FORM_OK, 1, FORM_OK, 1000},
        NumberCase{"IntegerSaturatesHigh", "99999999999", FORM_OK, INT32_MAX, FORM_OK, 99999999999.0},
        NumberCase{"IntegerSaturatesLow", "-99999999999", FORM_OK, INT32_MIN, FORM_OK, -99999999999.0},
        NumberCase{"LoneMinus", "-", FORM_OK, 0, FORM_OK, 0},
        NumberCase{"LonePoint", ".", FORM_NOT_NUMERIC, kIntegerDefault, FORM_OK, 0},
        NumberCase{"SignedInfinity", "-inf", FORM_OK, 0, FORM_OK, -kInfinity},
        NumberCase{"OnlySpace", " ", FORM_NOT_NUMERIC, kIntegerDefault, FORM_NOT_NUMERIC, kDoubleDefault},
        NumberCase{"VerticalTabFirst", "\v1", FORM_NOT_NUMERIC, kIntegerDefault, FORM_NOT_NUMERIC,
                   kDoubleDefault},
        NumberCase{"FormFeedFirst", "\f1", FORM_NOT_NUMERIC, kIntegerDefault, FORM_NOT_NUMERIC, kDoubleDefault},
        NumberCase{"BareNan", "nan", FORM_NOT_NUMERIC, kIntegerDefault, FORM_NOT_NUMERIC, kDoubleDefault},
        NumberCase{"Letters", "abc", FORM_NOT_NUMERIC, kIntegerDefault, FORM_NOT_NUMERIC, kDoubleDefault},
        NumberCase{"HighByte", "\xC2\xB9", FORM_NOT_NUMERIC, kIntegerDefault, FORM_NOT_NUMERIC, kDoubleDefault},
        NumberCase{"Empty", "", FORM_EMPTY, kIntegerDefault, FORM_EMPTY, kDoubleDefault}),
    label_of<NumberCase>);

TEST(FormNumberDefaults, MissingNameDeliversDefault) {
    EntryList entries;
    int32_t integer = 0;
    double number = 0;
    EXPECT_EQ(req_form_integer("n", &integer, 9), FORM_NOT_FOUND);
    EXPECT_EQ(integer, 9);
    EXPECT_EQ(req_form_double("n", &number, 9.5), FORM_NOT_FOUND);
    EXPECT_EQ(number, 9.5);
    // The default 99 lies outside the bounds 1 to 2 and must come back as it is, not moved to 2.
    EXPECT_EQ(req_form_integer_bounded("n", &integer, 1, 2, 99), FORM_NOT_FOUND);
    EXPECT_EQ(integer, 99);
    EXPECT_EQ(req_form_double_bounded("n", &number, 1, 2, 99.5), FORM_NOT_FOUND);
    EXPECT_EQ(number, 99.5);
}

TEST(FormNumberDefaults, SignedNanPassesBoundsUnchanged) {
    EntryList entries;
    // The sign gets the text past the check of the first character, which refuses "nan" without
    // one.
    entries.add("n", "-nan");
    double number = 0;
    EXPECT_EQ(req_form_double("n", &number, 1), FORM_OK);
    EXPECT_TRUE(std::isnan(number));
    // Cleared so that the NaN found below must come from the bounded query and not from the call
    // before.
    number = 0;
    // A NaN compares false with both bounds, so it counts as neither below 1 nor above 10 and is
    // delivered with FORM_OK.
    EXPECT_EQ(req_form_double_bounded("n", &number, 1, 10, 5), FORM_OK);
    EXPECT_TRUE(std::isnan(number));
}

struct BoundsCase {
    const char* label;
    const char* value;
    int32_t lower;
    int32_t upper;
    FormResult result;
    int32_t delivered;  // the same for the integer and the double query
};

void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.label; }

// Differs from each bound in the table, so the delivered number tells whether the default or a
// bound was used.
constexpr int32_t kOutsideDefault = 99;

class FormBounds : public testing::TestWithParam<BoundsCase> {};

// One expected value serves both queries, as the cases use whole numbers and 32-bit integers
// convert to double exactly.
TEST_P(FormBounds, HoldsNumberToInclusiveBounds) {
    const BoundsCase& c = GetParam();
    EntryList entries;
    entries.add("n", c.value);
    int32_t integer = 0;
    EXPECT_EQ(req_form_integer_bounded("n", &integer, c.lower, c.upper, kOutsideDefault), c.result);
    EXPECT_EQ(integer, c.delivered);
    double number = 0;
    EXPECT_EQ(req_form_double_bounded("n", &number, c.lower, c.upper, kOutsideDefault), c.result);
    EXPECT_EQ(number, c.delivered);
}

// A number outside the range is replaced by the bound it crossed, not by the default; the default
// is for text that is empty or not numeric. With crossed bounds 10 and 1 the order of the tests
// shows: 5 is below the lower bound and gives 10, while 20 passes that test, exceeds the upper
// bound and gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormBounds,
    testing::Values(BoundsCase{"BelowGivesLower", "0", 1, 10, FORM_OUT_OF_RANGE, 1},
                    BoundsCase{"AboveGivesUpper", "11", 1, 10, FORM_OUT_OF_RANGE, 10},
                    BoundsCase{"UpperIncluded", "10", 1, 10, FORM_OK, 10},
                    BoundsCase{"LowerIncluded", "1", 1, 10, FORM_OK, 1},
                    BoundsCase{"DefaultNotHeldToBounds", "abc", 1, 10, FORM_NOT_NUMERIC, kOutsideDefault},
                    BoundsCase{"EmptyGivesDefault", "", 1, 10, FORM_EMPTY, kOutsideDefault},
                    BoundsCase{"CrossedBoundsTestLowerFirst", "5", 10, 1, FORM_OUT_OF_RANGE, 10},
                    BoundsCase{"CrossedBoundsAboveLower", "20", 10, 1, FORM_OUT_OF_RANGE, 1}),
    label_of<BoundsCase>);

TEST(FormBoundsDouble, FractionBelowLowerGivesLower) {
    EntryList entries;
    entries.add("n", "0.5");
    double number = 0;
    // The default 5 lies inside the range, so a delivered 1 can only be the lower bound.
    EXPECT_EQ(req_form_double_bounded("n", &number, 1, 10, 5), FORM_OUT_OF_RANGE);
    EXPECT_EQ(number, 1);
}

// ---- choices -------------------------------------------------------------

using SingleChoice = FormResult (*)(const char*, const char* const*, int32_t, int32_t*, int32_t);
using MultipleChoice = FormResult (*)(const char*, const char* const*, int32_t, int32_t*, int32_t*);

// Pairs the single and multiple query of one naming, so that both sets of functions are held to
// the same expectations.
struct ChoiceNames {
    const char* label;
    SingleChoice single;
    MultipleChoice multiple;
};

void PrintTo(const ChoiceNames& c, std::ostream* out) { *out << c.label; }

class FormChoice : public testing::TestWithParam<ChoiceNames> {};

TEST_P(FormChoice, SingleChoiceTakesFirstEqualChoice) {
    const SingleChoice single = GetParam().single;
    EntryList entries;
    entries.add("colour", "red");
    entries.add("shade", "Red");
    entries.add("tone", "green");
    // "red" occurs at 0 and 2, so the expected index 0 shows that the first match wins. The
    // default 7 is no valid index here and marks a failed match.
    const char* const choices[] = {"red", "green", "red"};
    int32_t index = -1;
    EXPECT_EQ(single("colour", choices, 3, &index, 7), FORM_OK);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(single("tone", choices, 3, &index, 7), FORM_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(single("shade", choices, 3, &index, 7), FORM_NO_SUCH_CHOICE);
    EXPECT_EQ(index, 7);
    index = -1;
    // With a count of 0 no choice may be compared, so even the value "red" finds no match. The
    // index was reset because it already held 7.
    EXPECT_EQ(single("colour", choices, 0, &index, 7), FORM_NO_SUCH_CHOICE);
    EXPECT_EQ(index, 7);
    index = -1;
    EXPECT_EQ(single("absent", choices, 3, &index, 7), FORM_NOT_FOUND);
    EXPECT_EQ(index, 7);
}

TEST_P(FormChoice, MultipleChoiceMarksAndCountsInvalid) {
    const MultipleChoice multiple = GetParam().multiple;
    EntryList entries;
    // For "pick" the values are x, z, x: x marks index 0, and its repetition leaves the mark at 1
    // instead of counting up, while z adds one invalid value. The y belongs to another name and
    // must not mark index 1.
    entries.add("pick", "x");
    entries.add("other", "y");
    entries.add("pick", "z");
    entries.add("pick", "x");
    entries.add("lone", "z");
    const char* const choices[] = {"x", "y"};
    // Starting at 5 shows that each mark is written, including those that end as 0.
    int32_t marks[2] = {5, 5};
    int32_t invalid = -1;
    EXPECT_EQ(multiple("pick", choices, 2, marks, &invalid), FORM_OK);
    EXPECT_EQ(marks[0], 1);
    EXPECT_EQ(marks[1], 0);
    EXPECT_EQ(invalid, 1);

    marks[0] = marks[1] = 5;
    // The name exists, but none of its values is a choice, and that gives the same result as a
    // missing name. The invalid count separates the two: 1 here, 0 for "absent".
    EXPECT_EQ(multiple("lone", choices, 2, marks, &invalid), FORM_NOT_FOUND);
    EXPECT_EQ(marks[0], 0);
    EXPECT_EQ(marks[1], 0);
    EXPECT_EQ(invalid, 1);

    marks[0] = marks[1] = 5;
    EXPECT_EQ(multiple("absent", choices, 2, marks, &invalid), FORM_NOT_FOUND);
    EXPECT_EQ(marks[0], 0);
    EXPECT_EQ(marks[1], 0);
    EXPECT_EQ(invalid, 0);
}

TEST_P(FormChoice, RepeatedChoiceMarksLowerIndexOnly) {
    EntryList entries;
    entries.add("pick", "x");
    // The search ends at the first equal choice, so the duplicate at index 1 stays unmarked
    // although its text matches too.
    const char* const choices[] = {"x", "x"};
    int32_t marks[2] = {5, 5};
    int32_t invalid = -1;
    EXPECT_EQ(GetParam().multiple("pick", choices, 2, marks, &invalid), FORM_OK);
    EXPECT_EQ(marks[0], 1);
    EXPECT_EQ(marks[1], 0);
    EXPECT_EQ(invalid, 0);
}

// Runs each FormChoice test once per set of functions.
INSTANTIATE_TEST_SUITE_P(
    Names, FormChoice,
    testing::Values(ChoiceNames{"Primary", req_form_single_choice, req_form_multiple_choice},
                    ChoiceNames{"Alternative", req_form_single_choice_alt, req_form_multiple_choice_alt}),
    label_of<ChoiceNames>);

// ---- uploads -------------------------------------------------------------

// A temporary file with the given bytes, deleted at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        // mkstemp overwrites the X characters in place, so path_ afterwards holds the real name;
        // this is why it is passed as writable data.
        int fd = mkstemp(path_.data());
        if (fd >= 0) {
            (void)!write(fd, bytes.data(), bytes.size());
            close(fd);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Runs even when a failed assertion ends the test early, so the file is removed in that case
    // as well.
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    // Initialised before the constructor body uses it. The name must end in the six X characters
    // that mkstemp replaces.
    std::string path_ = "/tmp/queries_testXXXXXX";
};

class FormUpload : public testing::Test {
protected:
    FormUpload() : upload_(std::string(3000, 'u')) {
        // The four entries differ in one respect each: "photo" is complete, "bare" has a file but
        // neither name nor type, "gone" has a name but its file does not exist, and "plain" is no
        // upload. The size 3000 has to match the bytes given to upload_.
        entries_.addUpload("photo", "photo.jpg", "image/jpeg", upload_.path(), 3000);
        entries_.addUpload("bare", "", "", upload_.path(), 3000);
        entries_.addUpload("gone", "gone.bin", "", "/nonexistent/quadcam-upload", 4);
        entries_.add("plain", "text");
    }

    // Declared before entries_, so the file exists when the constructor adds its path and is
    // deleted after the list is gone.
    TempFile upload_;
    EntryList entries_;
};

TEST_F(FormUpload, ReadsInChunksThenEof) {
    UploadHandle* handle = nullptr;
    ASSERT_EQ(req_form_file_open("photo", &handle), FORM_OK);
    ASSERT_NE(handle, nullptr);
    char buffer[1024];
    int32_t count = -1;
    // 1024 + 1024 + 952 makes 3000. The short last read still reports FORM_OK; the end shows only
    // on the read after it.
    for (int32_t expected : {1024, 1024, 952}) {
        EXPECT_EQ(req_form_file_read(handle, buffer, sizeof buffer, &count), FORM_OK);
        EXPECT_EQ(count, expected);
    }
    EXPECT_EQ(buffer[951], 'u');
    EXPECT_EQ(req_form_file_read(handle, buffer, sizeof buffer, &count), FORM_EOF);
    // Still the count of the previous read: FORM_EOF leaves it unchanged, so a caller must go by
    // the result and not by the count.
    EXPECT_EQ(count, 952);
    EXPECT_EQ(req_form_file_close(handle), FORM_OK);
}

TEST_F(FormUpload, HandlesReadIndependently) {
    UploadHandle* first = nullptr;
    UploadHandle* second = nullptr;
    ASSERT_EQ(req_form_file_open("photo", &first), FORM_OK);
    ASSERT_EQ(req_form_file_open("photo", &second), FORM_OK);
    char buffer[3000];
    int32_t count = 0;
    // Moves the first handle to byte 2000. The second must still deliver all 3000 bytes, which it
    // could not do if the two shared a position.
    EXPECT_EQ(req_form_file_read(first, buffer, 2000, &count), FORM_OK);
    EXPECT_EQ(req_form_file_read(second, buffer, sizeof buffer, &count), FORM_OK);
    EXPECT_EQ(count, 3000);
    // A read of size 0 reports FORM_EOF even though this handle has 1000 bytes left.
    EXPECT_EQ(req_form_file_read(first, buffer, 0, &count), FORM_EOF);
    EXPECT_EQ(req_form_file_close(first), FORM_OK);
    EXPECT_EQ(req_form_file_close(second), FORM_OK);
}

TEST_F(FormUpload, NullHandleIsReported) {
    char buffer[4];
    int32_t count = 17;
    EXPECT_EQ(req_form_file_read(nullptr, buffer, sizeof buffer, &count), FORM_NULL_HANDLE);
    // The count is not touched when the handle is null.
    EXPECT_EQ(count, 17);
    EXPECT_EQ(req_form_file_close(nullptr), FORM_NULL_HANDLE);
}

TEST_F(FormUpload, PlainFieldIsNotAFile) {
    int32_t size = 5;
    EXPECT_EQ(req_form_file_size("plain", &size), FORM_NOT_A_FILE);
    EXPECT_EQ(size, 0);
    // The size pointer may be null, which lets a caller ask only whether the field is a file.
    EXPECT_EQ(req_form_file_size("plain", nullptr), FORM_NOT_A_FILE);
    UploadHandle* handle = &sentinelHandle;
    EXPECT_EQ(req_form_file_open("plain", &handle), FORM_NOT_A_FILE);
    EXPECT_EQ(handle, nullptr);
    char buffer[8] = "junk";
    // The name and type queries have their own results for a plain field and do not report
    // FORM_NOT_A_FILE as size and open do.
    EXPECT_EQ(req_form_file_name("plain", buffer, sizeof buffer), FORM_NO_FILE_NAME);
    EXPECT_STREQ(buffer, "");
    // Refilled because the name query has just emptied the buffer.
    std::strcpy(buffer, "junk");
    EXPECT_EQ(req_form_file_content_type("plain", buffer, sizeof buffer), FORM_NO_CONTENT_TYPE);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FormUpload, SizeOfUpload) {
    int32_t size = 0;
    EXPECT_EQ(req_form_file_size("photo", &size), FORM_OK);
    EXPECT_EQ(size, 3000);
    EXPECT_EQ(req_form_file_size("photo", nullptr), FORM_OK);
    // Set to a non-zero value so that the 0 stored for a missing name is visible.
    size = 5;
    EXPECT_EQ(req_form_file_size("absent", &size), FORM_NOT_FOUND);
    EXPECT_EQ(size, 0);
}

TEST_F(FormUpload, MissingNameOrFile) {
    UploadHandle* handle = &sentinelHandle;
    EXPECT_EQ(req_form_file_open("absent", &handle), FORM_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    handle = &sentinelHandle;
    // The entry is found but its temporary file cannot be opened, which gives FORM_IO and not
    // FORM_NOT_FOUND; the handle is set to null either way.
    EXPECT_EQ(req_form_file_open("gone", &handle), FORM_IO);
    EXPECT_EQ(handle, nullptr);
    char buffer[8] = "junk";
    EXPECT_EQ(req_form_file_name("absent", buffer, sizeof buffer), FORM_NOT_FOUND);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FormUpload, UploadWithoutNameOrType) {
    char buffer[8] = "junk";
    EXPECT_EQ(req_form_file_name("bare", buffer, sizeof buffer), FORM_NO_FILE_NAME);
    EXPECT_STREQ(buffer, "");
    std::strcpy(buffer, "junk");
    // Uses "gone", which has a file name but no type, so the missing type is shown to be reported
    // on its own account.
    EXPECT_EQ(req_form_file_content_type("gone", buffer, sizeof buffer), FORM_NO_CONTENT_TYPE);
    EXPECT_STREQ(buffer, "");
}

struct CopyCase {
    const char* label;
    int32_t capacity;
    FormResult result;
    int keptBytes;  // leading bytes of the field delivered; -1: buffer not written
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; }

class FormUploadFields : public testing::TestWithParam<CopyCase> {};

TEST_P(FormUploadFields, BoundedCopy) {
    const CopyCase& c = GetParam();
    EntryList entries;
    // The path and size play no part, as the test asks for the name and the type and does not open
    // the file.
    entries.addUpload("photo", "photo.jpg", "image/jpg", "/tmp/unused", 0);
    using FieldQuery = FormResult (*)(const char*, char*, int32_t);
    // Each query is paired with the full text it should deliver, so both go through the same
    // capacities.
    const std::pair<FieldQuery, std::string> fields[] = {{req_form_file_name, "photo.jpg"},
                                                         {req_form_file_content_type, "image/jpg"}};
    for (const auto& [query, field] : fields) {
        std::string buffer(16, kUntouched);
        EXPECT_EQ(query("photo", buffer.data(), c.capacity), c.result);
        if (c.keptBytes < 0) {
            EXPECT_EQ(buffer, std::string(16, kUntouched));
        } else {
            // The capacity counts the terminator: at 9 the nine-byte field keeps 8 bytes, and at 1
            // just the empty string remains.
            EXPECT_EQ(std::string(buffer.c_str()), field.substr(0, c.keptBytes));
        }
    }
}

// Both fields are nine bytes long: photo.jpg and image/jpg.
INSTANTIATE_TEST_SUITE_P(Cases, FormUploadFields,
                         testing::Values(CopyCase{"Fits", 10, FORM_OK, 9},
                                         CopyCase{"LengthEqualsCapacity", 9, FORM_TRUNCATED, 8},
                                         CopyCase{"CapacityOne", 1, FORM_TRUNCATED, 0},
                                         CopyCase{"CapacityZero", 0, FORM_TRUNCATED, -1}),
                         label_of<CopyCase>);

// ---- allocation failure --------------------------------------------------

struct AllocCase {
    const char* label;
    // Runs the operation and returns its result; null when what it delivered
    // is null, else releases it and returns non-null.
    std::function<FormResult(bool* deliveredNull)> run;
};

void PrintTo(const AllocCase& c, std::ostream* out) { *out << c.label; }

class FormAllocFailure : public testing::TestWithParam<AllocCase> {
protected:
    FormAllocFailure() : upload_("abc") {
        entries_.add("a", "1");
        entries_.add("b", "two\r\n");
        entries_.add("a", "3");
        entries_.addUpload("file", "f.txt", "text/plain", upload_.path(), 3);
    }
    // Switches the induced failure off again, also after a failed assertion, so that later tests
    // do not inherit it. The body runs before the members are destroyed.
    ~FormAllocFailure() override { req_alloc_fail_at(0); }

    TempFile upload_;
    EntryList entries_;
};

TEST_P(FormAllocFailure, EachAllocationFailureGivesNoMemoryAndNull) {
    bool deliveredNull = true;
    // Zero means that no allocation fails. This first run shows that the operation succeeds and
    // yields the number of allocations to try.
    req_alloc_fail_at(0);
    ASSERT_EQ(GetParam().run(&deliveredNull), FORM_OK);
    ASSERT_FALSE(deliveredNull);
    const long allocations = req_alloc_calls();
    // With a count of zero the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(allocations, 0);
    // Fails each allocation of the operation in turn: with three allocations, the runs fail at the
    // first, second and third. This relies on req_alloc_fail_at starting the count anew, so that
    // nth refers to the coming run.
    for (long nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        req_alloc_fail_at(nth);
        // Set to the opposite of what is expected, so that the true checked below must come from
        // this run.
        deliveredNull = false;
        EXPECT_EQ(GetParam().run(&deliveredNull), FORM_NO_MEMORY);
        EXPECT_TRUE(deliveredNull);
    }
}

// Null is recorded before the array is freed, and the result passes through unchanged. Releasing
// here keeps repeated runs from piling up arrays.
FormResult run_array(FormResult result, char** array, bool* deliveredNull) {
    *deliveredNull = array == nullptr;
    if (array != nullptr) req_string_array_free(array);
    return result;
}

INSTANTIATE_TEST_SUITE_P(Operations, FormAllocFailure,
                         testing::Values(AllocCase{"StringAll",
                                                   [](bool* deliveredNull) {
                                                       // Starts non-null, so that the null expected after a
                                                       // failed allocation has to be written by the query.
                                                       char** values = &sentinelSlot;
                                                       FormResult result = req_form_string_all("a", &values);
                                                       return run_array(result, values, deliveredNull);
                                                   }},
                                         AllocCase{"EntryNames",
                                                   [](bool* deliveredNull) {
                                                       char** names = &sentinelSlot;
                                                       FormResult result = req_form_entry_names(&names);
                                                       return run_array(result, names, deliveredNull);
                                                   }},
                                         AllocCase{"FileOpen",
                                                   [](bool* deliveredNull) {
                                                       UploadHandle* handle = &sentinelHandle;
                                                       FormResult result = req_form_file_open("file", &handle);
                                                       *deliveredNull = handle == nullptr;
                                                       // A run that succeeds must close its handle, since
                                                       // the test keeps nothing but the result and the null
                                                       // flag.
                                                       if (handle != nullptr) req_form_file_close(handle);
                                                       return result;
                                                   }}),
                         label_of<AllocCase>);

}  // namespace
