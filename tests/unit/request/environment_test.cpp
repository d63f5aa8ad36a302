// CGI environment capture, form-input dispatch, the release step and the
// case-insensitive comparisons.
#include "request.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "alloc.h"
#include "entry_store.h"

namespace {

using namespace std::string_literals;

// Pairs a variable's name with a pointer to the member that receives it, so one loop can set, read
// or replace the fields through requestEnv.*v.field.
struct Variable {
    const char* name;
    char* RequestEnv::*field;
};

// The plain string variables, in capture order.
const Variable kStringVariables[] = {
    {"SERVER_SOFTWARE", &RequestEnv::serverSoftware},
    {"SERVER_NAME", &RequestEnv::serverName},
    {"GATEWAY_INTERFACE", &RequestEnv::gatewayInterface},
    {"SERVER_PROTOCOL", &RequestEnv::serverProtocol},
    {"SERVER_PORT", &RequestEnv::serverPort},
    {"REQUEST_METHOD", &RequestEnv::requestMethod},
    {"PATH_INFO", &RequestEnv::pathInfo},
    {"PATH_TRANSLATED", &RequestEnv::pathTranslated},
    {"SCRIPT_NAME", &RequestEnv::scriptName},
    {"QUERY_STRING", &RequestEnv::queryString},
    {"REMOTE_HOST", &RequestEnv::remoteHost},
    {"REMOTE_ADDR", &RequestEnv::remoteAddr},
    {"AUTH_TYPE", &RequestEnv::authType},
    {"REMOTE_USER", &RequestEnv::remoteUser},
    {"REMOTE_IDENT", &RequestEnv::remoteIdent},
    {"HTTP_ACCEPT", &RequestEnv::httpAccept},
    {"HTTP_USER_AGENT", &RequestEnv::httpUserAgent},
    {"HTTP_REFERER", &RequestEnv::httpReferer},
    {"HTTP_COOKIE", &RequestEnv::httpCookie},
};

// CONTENT_TYPE and CONTENT_LENGTH are cleared by name because they are not in the table: the first
// is split into type and boundary, the second converted to a number.
void clear_cgi_variables() {
    for (const Variable& v : kStringVariables) ::unsetenv(v.name);
    ::unsetenv("CONTENT_TYPE");
    ::unsetenv("CONTENT_LENGTH");
}

// A clean CGI environment (plus the given variables) for one test, and a
// released request afterwards.
class EnvironmentTest : public ::testing::Test {
protected:
    // These tests call the capture, decode and release steps directly instead of going through
    // req_run, so the fixture prepares the hex table and an empty, unrestored request itself.
    void SetUp() override {
        clear_cgi_variables();
        req_fill_hex_table();
        requestEnv.entries = nullptr;
        requestEnv.restored = false;
    }
    // Fault injection goes off first so that a test that armed it cannot disturb the release or
    // the next test. Releasing here also covers tests that stop early at a failed ASSERT.
    void TearDown() override {
        req_alloc_fail_at(0);
        req_free_resources();
        if (body_ != nullptr) std::fclose(body_);
        clear_cgi_variables();
    }

    static void set(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Captures the environment and puts bytes behind requestEnv.input.
    void capture_with_body(const std::string& bytes) {
        // Capture has to come first: it points requestEnv.input at stdin and would undo the
        // assignment below.
        req_capture_environment();
        body_ = std::tmpfile();
        ASSERT_NE(body_, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), body_);
        std::rewind(body_);
        requestEnv.input = body_;
    }

    // The stream position counts the bytes handed to the reader, not what stdio has buffered
    // ahead, so it tells exactly how much of the body was consumed.
    long body_position() const { return std::ftell(body_); }

    static std::string entry_names() {
        std::string names;
        for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
            names += names.empty() ? "" : ",";
            names += e->name;
        }
        return names;
    }

    // Stays null in tests without a body; otherwise TearDown closes it after the release.
    FILE* body_ = nullptr;
};

TEST_F(EnvironmentTest, NoVariablesGiveEmptyStringsAndNoInput) {
    req_capture_environment();
    for (const Variable& v : kStringVariables) {
        // An absent variable gives an empty string and not a null pointer, so code that reads the
        // fields can pass them to string functions unchecked.
        ASSERT_NE(requestEnv.*v.field, nullptr) << v.name;
        EXPECT_STREQ(requestEnv.*v.field, "") << v.name;
    }
    EXPECT_STREQ(requestEnv.contentType, "");
    EXPECT_STREQ(requestEnv.multipartBoundary, "");
    EXPECT_EQ(requestEnv.contentLength, 0);
    EXPECT_EQ(requestEnv.input, stdin);
    EXPECT_EQ(requestEnv.output, stdout);
    EXPECT_EQ(requestEnv.entries, nullptr);
    EXPECT_FALSE(requestEnv.restored);
    // With no request method set, decoding succeeds and adds no entries, which is what a start
    // outside a web server looks like.
    EXPECT_EQ(req_decode_form_input(), PARSE_OK);
    EXPECT_EQ(requestEnv.entries, nullptr);
}

TEST_F(EnvironmentTest, EachVariableLandsInItsFieldUnchanged) {
    // The blanks at both ends would disappear if capture trimmed the values.
    for (const Variable& v : kStringVariables) ::setenv(v.name, (" value of "s + v.name + " ").c_str(), 1);
    req_capture_environment();
    for (const Variable& v : kStringVariables) {
        EXPECT_EQ(std::string(requestEnv.*v.field), " value of "s + v.name + " ");
    }
}

TEST_F(EnvironmentTest, FieldsViewTheEnvironmentUntilRestored) {
    set({{"QUERY_STRING", "a=1"}});
    req_capture_environment();
    // Compares pointers, not text: the field points into the process environment, so changing that
    // variable while the request is alive would affect it. The content type sits in a buffer
    // inside requestEnv instead, where it can be cut at the semicolon without altering the
    // environment.
    EXPECT_EQ(requestEnv.queryString, std::getenv("QUERY_STRING"));
    EXPECT_EQ(requestEnv.contentType, requestEnv.contentTypeBuffer);
}

// ---- content type and boundary ----------------------------------------------

struct ContentTypeCase {
    const char* label;
    std::string contentType;
    std::string expectedType;
    std::string expectedBoundary;
};

// GoogleTest finds this overload through the argument's type and prints the label in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << c.label; }

// Combines the fixture with WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base.
class ContentType : public EnvironmentTest, public ::testing::WithParamInterface<ContentTypeCase> {};

TEST_P(ContentType, SplitsTypeAndBoundary) {
    const ContentTypeCase& c = GetParam();
    set({{"CONTENT_TYPE", c.contentType}});
    req_capture_environment();
    EXPECT_EQ(std::string(requestEnv.contentType), c.expectedType);
    EXPECT_EQ(std::string(requestEnv.multipartBoundary), c.expectedBoundary);
}

const std::string kForm = "multipart/form-data";

// The type is everything before the first semicolon, blanks included. The boundary is looked for
// where a parameter starts, after a semicolon and optional whitespace, so the one inside
// "charset=boundary=x" does not count. It runs up to the next whitespace or the end, and neither a
// semicolon nor quotes stop it: "boundary=One; boundary=Two" therefore gives "One;".
const ContentTypeCase kContentTypeCases[] = {
    {"Boundary", kForm + "; boundary=XyZ", kForm, "XyZ"},
    {"UpperCaseParameter", kForm + "; BOUNDARY=XyZ", kForm, "XyZ"},
    {"AfterAnotherParameter", kForm + "; charset=x; boundary=XyZ", kForm, "XyZ"},
    {"SemicolonBelongsToBoundary", kForm + "; boundary=XyZ;foo", kForm, "XyZ;foo"},
    {"QuotesKept", kForm + "; boundary=\"XyZ\"", kForm, "\"XyZ\""},
    {"NoSpaceAfterSemicolon", kForm + ";boundary=XyZ", kForm, "XyZ"},
    {"AnyWhitespaceSkipped", kForm + ";\t\r\n\v\f boundary=XyZ", kForm, "XyZ"},
    {"BoundaryEndsAtWhitespace", kForm + "; boundary=XyZ charset=x", kForm, "XyZ"},
    {"BoundaryEndsAtTab", kForm + "; boundary=XyZ\tx", kForm, "XyZ"},
    {"FirstBoundaryWins", kForm + "; boundary=One; boundary=Two", kForm, "One;"},
    {"EmptyBoundary", kForm + "; boundary=", kForm, ""},
    {"SpaceBeforeEqualsIsNoBoundary", kForm + "; boundary =XyZ", kForm, ""},
    {"LongerParameterNameIsNoBoundary", kForm + "; xboundary=XyZ", kForm, ""},
    {"BoundaryInsideAnotherValueIgnored", kForm + "; charset=boundary=x", kForm, ""},
    {"NoParameters", "application/x-www-form-urlencoded", "application/x-www-form-urlencoded", ""},
    {"TypeNotTrimmed", " text/plain ;charset=x", " text/plain ", ""},
    {"OnlySemicolon", ";", "", ""},
    {"OnlyBoundary", ";boundary=b", "", "b"},
};

INSTANTIATE_TEST_SUITE_P(Table, ContentType, ::testing::ValuesIn(kContentTypeCases),
                         [](const ::testing::TestParamInfo<ContentTypeCase>& row) {
                             // The label becomes part of the test's name, so it must be unique
                             // within the table and consist of letters, digits and underscores.
                             return std::string(row.param.label);
                         });

// An input length and how many of its characters survive. The lengths used sit just below, at and
// just above the limit, plus one far beyond it.
struct LengthCase {
    size_t length;
    size_t kept;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << "length " << c.length << ", kept " << c.kept; }

class ContentTypeLength : public EnvironmentTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ContentTypeLength, KeepsAtMost1023Characters) {
    std::string value(GetParam().length, 'x');
    // The repeating alphabet makes a dropped or shifted character visible, which a run of a single
    // letter would hide.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    set({{"CONTENT_TYPE", value}});
    req_capture_environment();
    EXPECT_EQ(std::string(requestEnv.contentType), value.substr(0, GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ContentTypeLength,
                         ::testing::Values(LengthCase{1022, 1022}, LengthCase{1023, 1023},
                                           LengthCase{1024, 1023}, LengthCase{2000, 1023}),
                         [](const ::testing::TestParamInfo<LengthCase>& row) {
                             return "Length" + std::to_string(row.param.length);
                         });

TEST_F(EnvironmentTest, BoundaryIsCutWithTheContentType) {
    std::string value = "multipart/form-data; boundary=" + std::string(2000, 'b');
    set({{"CONTENT_TYPE", value}});
    req_capture_environment();
    EXPECT_STREQ(requestEnv.contentType, "multipart/form-data");
    // The limit applies to the whole header before it is split. "multipart/form-data; boundary="
    // takes 19 + 2 + 9 = 30 of the 1023 characters, which leaves 993 for the boundary.
    EXPECT_EQ(std::string(requestEnv.multipartBoundary), std::string(1023 - 30, 'b'));
}

// ---- content length -----------------------------------------------------------

struct ContentLengthCase {
    const char* label;
    std::string text;
    int32_t expected;
};

void PrintTo(const ContentLengthCase& c, std::ostream* out) { *out << c.label; }

class ContentLength : public EnvironmentTest, public ::testing::WithParamInterface<ContentLengthCase> {};

TEST_P(ContentLength, ConvertsLikeStrtolBase10) {
    set({{"CONTENT_LENGTH", GetParam().text}});
    req_capture_environment();
    EXPECT_EQ(requestEnv.contentLength, GetParam().expected);
}

// Leading whitespace and one sign are accepted, and conversion stops at the first character that
// is no digit, so "42abc" gives 42 and "0x10" gives 0. Values outside the 32-bit range clamp to
// its ends even where long is wider: 2147483648 becomes INT32_MAX instead of wrapping to a
// negative length.
const ContentLengthCase kContentLengthCases[] = {
    {"Plain", "42", 42},
    {"Empty", "", 0},
    {"LeadingWhitespace", " \t\n\v\f\r42", 42},
    {"PlusSign", "+42", 42},
    {"MinusSign", "-5", -5},
    {"StopsAtNonDigit", "42abc", 42},
    {"TrailingSpace", "7 ", 7},
    {"Garbage", "abc", 0},
    {"HexNotRead", "0x10", 0},
    {"LeadingZeros", "0012", 12},
    {"SpaceAfterSign", "- 5", 0},
    {"Int32Max", "2147483647", INT32_MAX},
    {"AboveInt32Saturates", "2147483648", INT32_MAX},
    {"HugeSaturates", "99999999999999999999999", INT32_MAX},
    {"Int32Min", "-2147483648", INT32_MIN},
    {"BelowInt32Saturates", "-99999999999", INT32_MIN},
};

INSTANTIATE_TEST_SUITE_P(Table, ContentLength, ::testing::ValuesIn(kContentLengthCases),
                         [](const ::testing::TestParamInfo<ContentLengthCase>& row) {
                             return std::string(row.param.label);
                         });

// Unlike the Empty row in the table, the variable is not set at all here, so getenv has no string
// to convert.
TEST_F(EnvironmentTest, AbsentContentLengthIsZero) {
    req_capture_environment();
    EXPECT_EQ(requestEnv.contentLength, 0);
}

// ---- form-input dispatch ---------------------------------------------------

struct MethodCase {
    const char* method;
    const char* expectedNames;  // query entry q, body entry b
};

void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.method; }

class Method : public EnvironmentTest, public ::testing::WithParamInterface<MethodCase> {};

// Both a query and a body are supplied, so the entry name shows which source was decoded: q for
// the query, b for the body, nothing for other methods. POSTS yielding nothing shows that the
// whole method is compared and not just its beginning.
TEST_P(Method, SelectsTheDecoderIgnoringCase) {
    set({{"REQUEST_METHOD", GetParam().method},
         {"QUERY_STRING", "q=1"},
         {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
         {"CONTENT_LENGTH", "3"}});
    capture_with_body("b=2");
    EXPECT_EQ(req_decode_form_input(), PARSE_OK);
    EXPECT_EQ(entry_names(), GetParam().expectedNames);
}

INSTANTIATE_TEST_SUITE_P(Table, Method,
                         ::testing::Values(MethodCase{"POST", "b"}, MethodCase{"post", "b"},
                                           MethodCase{"PoSt", "b"}, MethodCase{"GET", "q"},
                                           MethodCase{"get", "q"}, MethodCase{"gEt", "q"},
                                           MethodCase{"HEAD", ""}, MethodCase{"PUT", ""},
                                           MethodCase{"POSTS", ""}, MethodCase{"", ""}),
                         [](const ::testing::TestParamInfo<MethodCase>& row) {
                             std::string name = row.param.method;
                             // The method doubles as the test name, and GoogleTest does not accept
                             // an empty one.
                             return name.empty() ? "Empty"s : name;
                         });

TEST_F(EnvironmentTest, GetLengthIsTheQueryLength) {
    set({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1&b=22"}, {"CONTENT_LENGTH", "99"}});
    req_capture_environment();
    ASSERT_EQ(req_decode_form_input(), PARSE_OK);
    // The query "a=1&b=22" has 8 characters. The declared length of 99 must not survive, or the
    // decoder would run past the end of the query.
    EXPECT_EQ(requestEnv.contentLength, 8);
    EXPECT_EQ(entry_names(), "a,b");
}

TEST_F(EnvironmentTest, GetWithEmptyQueryDecodesNothing) {
    set({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}});
    req_capture_environment();
    EXPECT_EQ(req_decode_form_input(), PARSE_OK);
    EXPECT_EQ(requestEnv.contentLength, 0);
    EXPECT_EQ(requestEnv.entries, nullptr);
}

TEST_F(EnvironmentTest, GetOutOfMemoryFails) {
    set({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}});
    req_capture_environment();
    // Armed after capture, so the count starts with decoding and its first allocation is the one
    // that fails.
    req_alloc_fail_at(1);
    EXPECT_EQ(req_decode_form_input(), PARSE_NO_MEMORY);
}

struct PostCase {
    const char* label;
    std::string contentType;
    std::string contentLength;
    std::string body;
    ParseResult result;
    const char* expectedNames;
    // Position in the body after decoding, which shows both reading too far and reading where
    // nothing should be read.
    long bytesRead;
};

void PrintTo(const PostCase& c, std::ostream* out) { *out << c.label; }

class Post : public EnvironmentTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(Post, ReadsTheDeclaredBody) {
    const PostCase& c = GetParam();
    set({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", c.contentType}, {"CONTENT_LENGTH", c.contentLength}});
    capture_with_body(c.body);
    EXPECT_EQ(req_decode_form_input(), c.result);
    EXPECT_EQ(entry_names(), c.expectedNames);
    EXPECT_EQ(body_position(), c.bytesRead);
}

const char kUrlEncoded[] = "application/x-www-form-urlencoded";

// A length of 0, or one that converts to 0 such as "many", succeeds without touching the body. A
// negative length fails before reading. A body shorter than declared is read to its end, 7 of 10
// bytes here, and then fails with no entries, although complete pairs had arrived.
const PostCase kPostCases[] = {
    {"WholeBody", kUrlEncoded, "7", "a=1&b=2", PARSE_OK, "a,b", 7},
    {"TypeIgnoresCase", "Application/X-WWW-Form-URLEncoded", "3", "a=1", PARSE_OK, "a", 3},
    {"TypeParametersIgnored", "application/x-www-form-urlencoded; charset=UTF-8", "3", "a=1", PARSE_OK, "a", 3},
    {"NeverReadsBeyondLength", kUrlEncoded, "3", "a=1&b=2", PARSE_OK, "a", 3},
    {"ZeroLengthReadsNothing", kUrlEncoded, "0", "a=1", PARSE_OK, "", 0},
    {"GarbageLengthReadsNothing", kUrlEncoded, "many", "a=1", PARSE_OK, "", 0},
    {"ShortBodyFails", kUrlEncoded, "10", "a=1&b=2", PARSE_IO, "", 7},
    {"EmptyBodyFails", kUrlEncoded, "1", "", PARSE_IO, "", 0},
    {"NegativeLengthFailsWithoutReading", kUrlEncoded, "-1", "a=1", PARSE_IO, "", 0},
    {"NulByteInBody", kUrlEncoded, "7", "a=1\0b=2"s, PARSE_OK, "a", 7},
    {"OtherTypeDecodesNothing", "text/plain", "3", "a=1", PARSE_OK, "", 0},
    {"NoTypeDecodesNothing", "", "3", "a=1", PARSE_OK, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, Post, ::testing::ValuesIn(kPostCases),
                         [](const ::testing::TestParamInfo<PostCase>& row) {
                             return std::string(row.param.label);
                         });

TEST_F(EnvironmentTest, PostBodyWithNulGivesOneRecord) {
    set({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", kUrlEncoded}, {"CONTENT_LENGTH", "7"}});
    capture_with_body("a=1\0b=2"s);
    ASSERT_EQ(req_decode_form_input(), PARSE_OK);
    ASSERT_NE(requestEnv.entries, nullptr);
    // Pairs are split at the ampersand and not at a NUL, so the value's storage holds all five
    // bytes after "a=" plus a terminator, six in total. valueLength still counts up to the first
    // NUL and is 1.
    EXPECT_EQ(std::string(requestEnv.entries->value, 6), "1\0b=2\0"s);
    EXPECT_EQ(requestEnv.entries->valueLength, 1);
    EXPECT_EQ(requestEnv.entries->next, nullptr);
}

// The body's buffer is as large as declared, but only what arrives may
// occupy memory: a client that declares a gigabyte and sends three bytes
// must not make the process hold a gigabyte.
TEST_F(EnvironmentTest, DeclaredLengthBeyondTheBodyHoldsNoMemoryForIt) {
    set({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", kUrlEncoded}, {"CONTENT_LENGTH", "1073741824"}});
    capture_with_body("a=1");
    // ru_maxrss is the highest resident size the process has reached, so the difference still
    // shows a buffer that was filled and freed again before the second reading. Linux reports it
    // in KiB: the declared gigabyte is 1048576 KiB, and growth has to stay under 262144.
    struct rusage before {};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
    EXPECT_EQ(req_decode_form_input(), PARSE_IO);
    struct rusage after {};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
    // A quarter of the declared size leaves room for what a sanitizer adds
    // to a large allocation (its shadow is an eighth).
    const long declaredKiB = 1073741824 / 1024;
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, declaredKiB / 4) << "peak KiB grew for bytes that never came";
    EXPECT_EQ(requestEnv.entries, nullptr);
}

TEST_F(EnvironmentTest, PostBodyBufferOutOfMemoryFails) {
    set({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", kUrlEncoded}, {"CONTENT_LENGTH", "3"}});
    capture_with_body("a=1");
    // The first allocation of the decode step fails, which the test expects to end in
    // PARSE_NO_MEMORY with no entry added.
    req_alloc_fail_at(1);
    EXPECT_EQ(req_decode_form_input(), PARSE_NO_MEMORY);
    EXPECT_EQ(requestEnv.entries, nullptr);
}

TEST_F(EnvironmentTest, MultipartPostRunsTheMultipartParser) {
    // One part and the closing delimiter. The line break before "--XyZ--" belongs to the
    // delimiter, so the value expected below is "value" without it. The method and the type are
    // written in unusual case on purpose, while the boundary has to match the body exactly.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--XyZ--\r\n";
    set({{"REQUEST_METHOD", "post"},
         {"CONTENT_TYPE", "Multipart/Form-Data; boundary=XyZ"},
         {"CONTENT_LENGTH", std::to_string(body.size())}});
    capture_with_body(body);
    ASSERT_EQ(req_decode_form_input(), PARSE_OK);
    ASSERT_NE(requestEnv.entries, nullptr);
    EXPECT_STREQ(requestEnv.entries->name, "field");
    EXPECT_STREQ(requestEnv.entries->value, "value");
}

// ---- release step -------------------------------------------------------------

std::string make_temp_file() {
    // mkstemp writes the chosen name over the X characters, so the template must be a writable
    // array. An empty result means that no file could be created, and callers assert on that.
    char path[] = "/tmp/quadcam-entry-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? path : "";
}

// A copy of text in the entries' store, where a decoder keeps an upload's path.
char* stored_text(const std::string& text) {
    // One byte more than the text, for the terminator. The copy goes away with the store, so no
    // test frees it.
    auto* copy = static_cast<char*>(req_store_allocate(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

TEST_F(EnvironmentTest, ReleaseFreesEntriesAndDeletesTheirFiles) {
    // 11 is the length of the text without its terminator. The three pairs let a file hang on the
    // first and last entries with none added to the middle one, so the release has to carry on
    // past an entry without an upload.
    ASSERT_EQ(req_parse_urlencoded("a=1&b=2&c=3", 11), PARSE_OK);
    std::string first = make_temp_file(), last = make_temp_file();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(last.empty());
    FormEntry* a = requestEnv.entries;
    FormEntry* c = a->next->next;
    a->tempFileName = stored_text(first);
    c->tempFileName = stored_text(last);

    // After this call a, c and the stored paths point into freed memory; the checks below use the
    // test's own strings.
    req_free_resources();
    EXPECT_EQ(requestEnv.entries, nullptr);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(last));
}

TEST_F(EnvironmentTest, ReleaseWithoutEntriesIsHarmless) {
    req_capture_environment();
    req_free_resources();
    // The second call must cope with what the first one left behind, without freeing anything
    // twice.
    req_free_resources();
    EXPECT_EQ(requestEnv.entries, nullptr);
    EXPECT_FALSE(requestEnv.restored);
}

TEST_F(EnvironmentTest, ReleaseFreesTheStringsOfARestoredRequest) {
    req_capture_environment();
    // As a capture reader leaves it: every field its own allocation, except
    // those it has not filled, which still hold the shared empty string.
    for (const Variable& v : kStringVariables) {
        // SERVER_NAME keeps the shared empty string from capture. That string was not allocated,
        // so the release must recognise it and free the other fields without it.
        if (std::strcmp(v.name, "SERVER_NAME") != 0) requestEnv.*v.field = req_strdup(v.name);
    }
    // 3000 characters are more than the 1023 that capture keeps, so this stands for a type that
    // cannot live in requestEnv's own buffer and has to be freed.
    requestEnv.contentType = req_strdup(std::string(3000, 't').c_str());
    requestEnv.restored = true;

    req_free_resources();
    EXPECT_FALSE(requestEnv.restored);
    // The released fields must point to an empty string again and not at freed memory.
    for (const Variable& v : kStringVariables) EXPECT_STREQ(requestEnv.*v.field, "") << v.name;
    EXPECT_STREQ(requestEnv.contentType, "");
}

TEST_F(EnvironmentTest, ReleaseLeavesEnvironmentViewsAlone) {
    set({{"QUERY_STRING", "a=1"}, {"CONTENT_TYPE", "text/plain"}});
    // restored is still false, so the strings belong to the environment or to requestEnv itself.
    // Freeing them would hand free a pointer that never came from the allocator.
    req_capture_environment();
    req_free_resources();
    EXPECT_STREQ(requestEnv.queryString, "a=1");
    EXPECT_STREQ(requestEnv.contentType, "text/plain");
}

// A recursive release would need one stack frame per entry; this list does
// not fit on the small stack of the thread that releases it that way.
TEST_F(EnvironmentTest, ReleaseOfALongListNeedsLittleStack) {
    std::string input;
    // 100000 entries against a stack of 256 KiB leave less than 3 bytes per entry, far below any
    // stack frame, so a recursive release would crash rather than pass by luck.
    for (int i = 0; i < 100000; ++i) input += "a=1&";
    ASSERT_EQ(req_parse_urlencoded(input.data(), static_cast<int32_t>(input.size())), PARSE_OK);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                      // Just the release runs on the small stack; the list was built on the main
                      // thread.
                      req_free_resources();
                      return nullptr;
                  },
                  nullptr),
              0);
    // Joining before the check makes sure the release has finished and its change to requestEnv is
    // visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(requestEnv.entries, nullptr);
}

// ---- comparisons -----------------------------------------------------------

struct CompareCase {
    const char* label;
    const char* a;
    const char* b;
    int equal;
    int begins;
};

void PrintTo(const CompareCase& c, std::ostream* out) { *out << c.label; }

class CompareNocase : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareNocase, FoldsLettersOnly) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(req_equal_nocase(c.a, c.b), c.equal);
    EXPECT_EQ(req_begins_nocase(c.a, c.b), c.begins);
}

// "[" and "{", "@" and "`", and the bytes C4 and E4 differ by 0x20, exactly as "A" and "a" do.
// Folding by setting or clearing that bit without checking for a letter would make them equal, and
// these rows catch it.
const CompareCase kCompareCases[] = {
    {"Same", "post", "post", 1, 1},
    {"UpperAgainstLower", "POST", "post", 1, 1},
    {"MixedCases", "pOsT", "PoSt", 1, 1},
    {"BothEmpty", "", "", 1, 1},
    {"EmptyAgainstText", "", "a", 0, 0},
    {"TextAgainstEmpty", "a", "", 0, 1},
    {"Longer", "posts", "post", 0, 1},
    {"Shorter", "pos", "post", 0, 0},
    {"PrefixOfParameter", "Boundary=x", "boundary=", 0, 1},
    {"BracketIsNoLetter", "[", "{", 0, 0},
    {"AtSignIsNoLetter", "@", "`", 0, 0},
    {"HighBytesNotFolded", "\xc4", "\xe4", 0, 0},
    {"PunctuationExact", "a-b", "A-B", 1, 1},
    {"PunctuationDiffers", "a_b", "a-b", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, CompareNocase, ::testing::ValuesIn(kCompareCases),
                         [](const ::testing::TestParamInfo<CompareCase>& row) {
                             return std::string(row.param.label);
                         });

}  // namespace
