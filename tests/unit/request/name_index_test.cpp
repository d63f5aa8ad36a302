// Lookups by name over long entry lists and cookie headers: an index gives
// exactly what a walk gives, also when it cannot be had, and its cost grows
// as n log n in the number of entries or pairs, where a walk for each of n
// distinct names costs n * n / 2 comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "alloc.h"
#include "entry_store.h"
#include "name_index.h"
#include "request.h"

namespace {

class NameIndex : public testing::Test {
protected:
    void SetUp() override { requestEnv.entries = nullptr; }
    void TearDown() override {
        req_alloc_fail_at(0);
        req_name_index_threshold(16);
        requestEnv.entries = nullptr;
        req_store_release();
    }

    // Appends an entry to the list; an upload when tempFileName is not empty.
    void add(const std::string& name, const std::string& value, const std::string& tempFileName = "") {
        const std::string fileName = tempFileName.empty() ? "" : name + ".bin";
        FormEntry* entry = req_store_entry(
            EntryTexts{name, value, false, static_cast<int32_t>(value.size()), fileName, "", tempFileName});
        ASSERT_NE(entry, nullptr);
        *tail_ = entry;
        tail_ = &entry->next;
    }

    FormEntry** tail_ = &requestEnv.entries;
};

std::string joined(char** array, FormResult result) {
    std::string text = std::to_string(result) + ":";
    if (array == nullptr) return text + "null";
    for (char** slot = array; *slot != nullptr; ++slot) text += std::string(*slot) + "|";
    req_string_array_free(array);
    return text;
}

// Every name query's results for name, as one text.
std::string query_all(const char* name) {
    std::string text;
    char buffer[8];
    text += std::to_string(req_form_string(name, buffer, sizeof buffer)) + buffer + ";";
    text += std::to_string(req_form_string_no_newlines(name, buffer, sizeof buffer)) + buffer + ";";
    int32_t number = 0;
    text += std::to_string(req_form_string_space_needed(name, &number)) + std::to_string(number) + ";";
    char** values = nullptr;
    const FormResult all = req_form_string_all(name, &values);
    text += joined(values, all) + ";";
    text += std::to_string(req_form_integer(name, &number, -1)) + std::to_string(number) + ";";
    double real = 0;
    text += std::to_string(req_form_double_bounded(name, &real, 0, 50, -1)) + std::to_string(real) + ";";
    const char* const choices[] = {"3", "x", "7"};
    text += std::to_string(req_form_single_choice(name, choices, 3, &number, -1)) + std::to_string(number) + ";";
    int32_t marks[3] = {};
    text += std::to_string(req_form_multiple_choice(name, choices, 3, marks, &number)) +
            std::to_string(marks[0]) + std::to_string(marks[1]) + std::to_string(marks[2]) +
            std::to_string(number) + ";";
    text += std::to_string(req_form_has_name(name)) + ";";
    text += std::to_string(req_form_file_name(name, buffer, sizeof buffer)) + buffer + ";";
    text += std::to_string(req_form_file_size(name, &number)) + std::to_string(number) + ";";
    UploadHandle* handle = nullptr;
    text += std::to_string(req_form_file_open(name, &handle));
    if (handle != nullptr) req_form_file_close(handle);
    return text;
}

std::string query_everything(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + "=" + query_all(name.c_str()) + "\n";
    char** listed = nullptr;
    const FormResult result = req_form_entry_names(&listed);
    return text + joined(listed, result);
}

// Single lookups, each made while the first allocation (the index's, where
// the list is indexed) fails.
std::string each_without_index_memory(const std::vector<std::string>& names, const EntryStoreMark& mark) {
    std::string text;
    auto failing = [&mark] {
        req_store_rollback(mark);
        req_alloc_fail_at(1);
    };
    for (const std::string& name : names) {
        char buffer[8];
        failing();
        text += name + "=" + std::to_string(req_form_string(name.c_str(), buffer, sizeof buffer)) + buffer;
        const char* const choices[] = {"3", "x", "7"};
        int32_t marks[3] = {};
        int32_t invalid = 0;
        failing();
        text += std::to_string(req_form_multiple_choice(name.c_str(), choices, 3, marks, &invalid)) +
                std::to_string(marks[0]) + std::to_string(marks[1]) + std::to_string(marks[2]) +
                std::to_string(invalid) + "\n";
    }
    req_alloc_fail_at(0);
    return text;
}

// A list of 20,000 entries (an index larger than any chunk of the store, so
// that it takes an allocation of its own): names repeated in runs and apart,
// names that are prefixes of one another, the empty name and uploads.
TEST_F(NameIndex, GivesWhatAWalkGivesEvenWithoutMemory) {
    constexpr int kEntries = 20000;
    std::vector<std::string> names = {"", "a", "ab", "abc", "b", "missing", "zz", "a\x7f", "\xff"};
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = i % 3 == 0 ? names[static_cast<size_t>(i / 3 % 9)]
                                            : "n" + std::to_string(i % 40);
        add(name, i % 7 == 0 ? "x" : std::to_string(i % 11) + "\r\n" + std::to_string(i),
            i % 5 == 0 ? "/nonexistent/upload" + std::to_string(i) : "");
    }
    for (int i = 0; i < 40; i += 3) names.push_back("n" + std::to_string(i));

    const EntryStoreMark mark = req_store_mark();
    req_name_index_threshold(1000000);
    req_name_comparisons_reset();
    const std::string walked = query_everything(names);
    const long walkComparisons = req_name_comparisons();
    req_name_comparisons_reset();
    const std::string walkedOneByOne = each_without_index_memory(names, mark);
    const long oneByOneComparisons = req_name_comparisons();
    req_name_index_threshold(0);
    req_name_comparisons_reset();
    EXPECT_EQ(query_everything(names), walked);
    EXPECT_LT(req_name_comparisons(), walkComparisons / 4);

    // The index lives in the entries' store; a store that gives back memory
    // (here: a rollback to a mark taken before the index) gets a new one.
    req_store_rollback(mark);
    EXPECT_EQ(query_everything(names), walked);

    // Without memory for the index, each lookup walks the list instead,
    // comparing exactly the names a walk compares.
    req_name_comparisons_reset();
    EXPECT_EQ(each_without_index_memory(names, mark), walkedOneByOne);
    EXPECT_EQ(req_name_comparisons(), oneByOneComparisons);
    req_store_rollback(mark);
    req_alloc_fail_at(1);
    char** listed = nullptr;
    const FormResult result = req_form_entry_names(&listed);
    EXPECT_EQ(req_alloc_calls(), 2 + 49) << "the index, the array and 49 names";
    EXPECT_EQ(joined(listed, result), walked.substr(walked.rfind('\n') + 1));
}

// Lookups of 20,000 distinct names, one after the other, and the list of
// names: each lookup walking the list would compare 200 million names.
TEST_F(NameIndex, DistinctNamesCostNLogNComparisons) {
    constexpr int kEntries = 20000;
    for (int i = 0; i < kEntries; ++i)
        add("field" + std::to_string(i), std::to_string(i), "/nonexistent/upload");
    req_name_comparisons_reset();
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "field" + std::to_string(i);
        int32_t value = -1;
        ASSERT_EQ(req_form_integer(name.c_str(), &value, -1), FORM_OK);
        ASSERT_EQ(value, i);
        UploadHandle* handle = nullptr;
        ASSERT_EQ(req_form_file_open(name.c_str(), &handle), FORM_IO);
    }
    char** listed = nullptr;
    ASSERT_EQ(req_form_entry_names(&listed), FORM_OK);
    int count = 0;
    for (char** slot = listed; *slot != nullptr; ++slot) EXPECT_EQ(*slot, "field" + std::to_string(count++));
    req_string_array_free(listed);
    EXPECT_EQ(count, kEntries);

    const long logN = static_cast<long>(std::ceil(std::log2(kEntries)));
    EXPECT_LT(req_name_comparisons(), 6 * kEntries * logN);
    std::printf("%ld name comparisons for %d lookups and the name list over %d entries\n",
                req_name_comparisons(), 2 * kEntries, kEntries);
}

}  // namespace

namespace {

// Every cookie reader's result for each name, as one text.
std::string cookie_lookups(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        char buffer[6];
        int32_t number = 0;
        text += name + "=" + std::to_string(req_cookie_string(name.c_str(), buffer, sizeof buffer)) + buffer +
                "," + std::to_string(req_cookie_integer(name.c_str(), &number, -1)) + std::to_string(number) +
                "\n";
    }
    return text;
}

class CookieIndex : public testing::Test {
protected:
    void TearDown() override {
        req_alloc_fail_at(0);
        req_cookie_index_threshold(16);
        req_cookie_index_release();
        requestEnv.httpCookie = const_cast<char*>("");
    }
};

// A header of pairs repeated, without '=', with a leading '=', with
// white space and ';' inside names, and names looked up with '=' or ';' in
// them, which match across pairs: the index gives what a walk gives.
TEST_F(CookieIndex, GivesWhatAWalkGives) {
    std::string header = "x;y=1; a=1=2; flag; b=2;  \t=v; c =3;";
    for (int i = 0; i < 40; ++i) header += " k" + std::to_string(i % 13) + "=" + std::to_string(i) + ";";
    header += "last=x=y";
    requestEnv.httpCookie = header.data();
    std::vector<std::string> names = {"x", "y",  "x;y",  "a",      "a=1", "flag", "flag; b", "b",   "",
                                      "c", "c ", "last", "last=x", "k",   "k1",   "k12",     "k13", " k1"};
    for (int i = 0; i < 13; ++i) names.push_back("k" + std::to_string(i));

    req_cookie_index_threshold(1000000);
    req_cookie_comparisons_reset();
    const std::string walked = cookie_lookups(names);
    const long walkComparisons = req_cookie_comparisons();
    req_cookie_index_threshold(0);
    req_cookie_comparisons_reset();
    EXPECT_EQ(cookie_lookups(names), walked);
    EXPECT_LT(req_cookie_comparisons(), walkComparisons);

    // Without memory for the index, each lookup walks the header.
    std::string withoutIndex;
    for (const std::string& name : names) {
        req_cookie_index_release();
        req_alloc_fail_at(1);
        withoutIndex += cookie_lookups({name});
        req_alloc_fail_at(0);
    }
    EXPECT_EQ(withoutIndex, walked);
}

// Lookups of 20,000 distinct cookies: a walk for each would look at 200
// million pairs.
TEST_F(CookieIndex, DistinctNamesCostNLogNComparisons) {
    constexpr int kCookies = 20000;
    std::string header;
    for (int i = 0; i < kCookies; ++i) header += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
    requestEnv.httpCookie = header.data();
    req_cookie_comparisons_reset();
    for (int i = 0; i < kCookies; ++i) {
        int32_t number = -1;
        ASSERT_EQ(req_cookie_integer(("c" + std::to_string(i)).c_str(), &number, -1), FORM_OK);
        ASSERT_EQ(number, i);
    }
    const long logN = static_cast<long>(std::ceil(std::log2(kCookies)));
    EXPECT_LT(req_cookie_comparisons(), 4 * kCookies * logN);
    std::printf("%ld pairs looked at for %d cookie lookups\n", req_cookie_comparisons(), kCookies);
}

}  // namespace
