/*
 * Puts each query into the QUERY_STRING environment variable, has qcgireq_parse turn it into a
 * list and compares the pairs with the expected ones. The fixture's parse() does the first two
 * steps, and walk() collects the pairs by stepping a cursor through getnext. A table covers
 * splitting and decoding; the single tests cover missing input, filtering, walking without copies
 * and appending. A test that gets a list releases it through the list's own free member. The
 * variable is state of the whole process, so the fixture removes it after each test.
 */
#include "qdecoder.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks list as the endpoint does (copies, no filter) and frees the copies.
Pairs walk(qcgi_list* list, const char* filter = nullptr) {
    Pairs pairs;
    qcgi_cursor cursor{};
    // With 1 as the last argument the cursor gets heap copies that belong to this loop, so both
    // are freed once the strings have taken their bytes. A return of 0 ends the walk.
    while (list->getnext(list, &cursor, filter, 1)) {
        pairs.emplace_back(cursor.name, cursor.value);
        std::free(cursor.name);
        std::free(cursor.value);
    }
    return pairs;
}

class QueryParser : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("QUERY_STRING"); }
    qcgi_list* parse(const char* query) {
        ::setenv("QUERY_STRING", query, 1);
        // A null list asks for a new one, which the caller must free; passing an existing list
        // appends to it instead.
        return qcgireq_parse(nullptr, kQcgiQueryString);
    }
};

struct QueryCase {
    const char* name;
    const char* query;
    Pairs expected;
};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.name; }

class QueryTable : public QueryParser, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTable, GivesPairsInQueryOrder) {
    qcgi_list* list = parse(GetParam().query);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(walk(list), GetParam().expected);
    list->free(list);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryTable,
    ::testing::Values(
        QueryCase{"Typical", "ch=2&fps=10&quality=9", {{"ch", "2"}, {"fps", "10"}, {"quality", "9"}}},
        QueryCase{"Empty", "", {}},
        QueryCase{"DuplicatesKeptInOrder", "ch=1&fps=5&ch=3", {{"ch", "1"}, {"fps", "5"}, {"ch", "3"}}},
        QueryCase{"PlusIsSpace", "a+b=c+d", {{"a b", "c d"}}},
        QueryCase{"PercentEscapesInBothSides", "%41%2b=%3D%26%7e", {{"A+", "=&~"}}},
        QueryCase{"EscapedPlusStaysPlus", "q=1%2B1", {{"q", "1+1"}}},
        QueryCase{"NonAsciiBytes", "n=%E2%82%AC", {{"n", "\xE2\x82\xAC"}}},
        QueryCase{"BadEscapesStayLiteral", "a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
        QueryCase{"NoEqualsIsEmptyValue", "sei&ch=2", {{"sei", ""}, {"ch", "2"}}},
        QueryCase{"EmptyNameAndValue", "=x&y=", {{"", "x"}, {"y", ""}}},
        QueryCase{"ValueKeepsLaterEquals", "a=b=c", {{"a", "b=c"}}},
        QueryCase{"EmptySegmentsSkipped", "&&ch=1&&fps=2&", {{"ch", "1"}, {"fps", "2"}}},
        QueryCase{"CaseKept", "CH=2&ch=3", {{"CH", "2"}, {"ch", "3"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(QueryParser, UnsetQueryStringGivesNoList) {
    ::unsetenv("QUERY_STRING");
    EXPECT_EQ(qcgireq_parse(nullptr, kQcgiQueryString), nullptr);
}

TEST_F(QueryParser, OtherSelectorsGiveNoList) {
    ::setenv("QUERY_STRING", "a=1", 1);
    EXPECT_EQ(qcgireq_parse(nullptr, 1), nullptr);
}

TEST_F(QueryParser, FilterVisitsOnlyThatName) {
    qcgi_list* list = parse("ch=1&fps=5&ch=3&chx=4");
    ASSERT_NE(list, nullptr);
    // chx begins with ch but is not visited: the filter compares whole names.
    EXPECT_EQ(walk(list, "ch"), (Pairs{{"ch", "1"}, {"ch", "3"}}));
    list->free(list);
}

TEST_F(QueryParser, WalkWithoutCopiesPointsIntoTheList) {
    qcgi_list* list = parse("a=1&b=2");
    ASSERT_NE(list, nullptr);
    qcgi_cursor cursor{};
    // With 0 as the last argument the cursor points at the list's own strings, so they are not
    // freed here and are gone after list->free.
    ASSERT_NE(list->getnext(list, &cursor, nullptr, 0), 0);
    EXPECT_STREQ(cursor.name, "a");
    ASSERT_NE(list->getnext(list, &cursor, nullptr, 0), 0);
    EXPECT_STREQ(cursor.value, "2");
    EXPECT_EQ(list->getnext(list, &cursor, nullptr, 0), 0);
    EXPECT_EQ(list->getnext(list, &cursor, nullptr, 0), 0) << "the end stays the end";
    list->free(list);
}

TEST_F(QueryParser, ParsingIntoAListAppends) {
    qcgi_list* list = parse("a=1");
    ASSERT_NE(list, nullptr);
    ::setenv("QUERY_STRING", "b=2", 1);
    ASSERT_EQ(qcgireq_parse(list, kQcgiQueryString), list);
    EXPECT_EQ(walk(list), (Pairs{{"a", "1"}, {"b", "2"}}));
    list->free(list);
}

}  // namespace
