// Closing header writers and the escaping writers.
#include "request.h"

#include "captured_output.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& caseInfo) {
    return caseInfo.param.label;
}

// An unbuffered output that takes the first capacity bytes and fails every
// write after that, so a test sees exactly where a writer stopped. Buffered,
// it shows whether a writer flushed: only a flush reaches write().
class ShortOutput {
public:
    explicit ShortOutput(size_t capacity, bool buffered = false) : capacity_(capacity) {
        // Only the write slot is filled, and this travels along as the cookie, so the stream holds
        // a pointer to this object for its whole life.
        const cookie_io_functions_t functions{nullptr, write, nullptr, nullptr};
        stream_ = fopencookie(this, "w", functions);
        if (buffered) {
            // setvbuf has to come before the first output on the stream. buffer_ belongs to the
            // object, so it outlives the stream, which the destructor closes.
            std::setvbuf(stream_, buffer_, _IOFBF, sizeof buffer_);
        } else {
            std::setvbuf(stream_, nullptr, _IONBF, 0);
        }
        requestEnv.output = stream_;
    }
    // A copy would share stream_ and close it a second time, while the cookie would still point at
    // the first object.
    ShortOutput(const ShortOutput&) = delete;
    ShortOutput& operator=(const ShortOutput&) = delete;
    ~ShortOutput() {
        requestEnv.output = nullptr;
        // Closing may push buffered bytes through write() once more. That works here because the
        // members are destroyed only after the destructor body.
        std::fclose(stream_);
    }
    const std::string& taken() const { return taken_; }
    FILE* stream() const { return stream_; }
    // Counts every call of write(), refused ones included, so 0 means that nothing left the
    // buffer.
    int writes() const { return writes_; }

private:
    // Static because the stream calls it through a plain function pointer; self is the cookie
    // given to fopencookie.
    static ssize_t write(void* self, const char* data, size_t size) {
        auto* sink = static_cast<ShortOutput*>(self);
        ++sink->writes_;
        // Cannot wrap below zero, because taken_ grows by at most room and so never exceeds
        // capacity_.
        const size_t room = sink->capacity_ - sink->taken_.size();
        if (room == 0) return -1;
        // Accepting part of a write lets the output end inside an entity: with 3 bytes of
        // capacity, "a" leaves room for 2, and "&lt;" is cut to "&l".
        const size_t taken = std::min(room, size);
        sink->taken_.append(data, taken);
        return static_cast<ssize_t>(taken);
    }

    size_t capacity_;
    std::string taken_;
    int writes_ = 0;
    // Larger than any text the buffered tests write, so a full buffer cannot cause a write() that
    // looks like a flush.
    char buffer_[4096];
    FILE* stream_ = nullptr;
};

// ---- closing headers -----------------------------------------------------

TEST(ClosingHeader, LocationEndsHeaderBlock) {
    CapturedOutput output;
    const std::string expected = "Location: /cam/view.html?ch=2\r\n\r\n";
    // The count covers the header and both line ends: 29 characters plus 4 make 33.
    EXPECT_EQ(req_write_location("/cam/view.html?ch=2"), static_cast<int>(expected.size()));
    EXPECT_EQ(output.written(), expected);
}

TEST(ClosingHeader, StatusWritesCodeInDecimal) {
    CapturedOutput output;
    const std::string expected = "Status: 404 Not Found\r\n\r\n";
    EXPECT_EQ(req_write_status(404, "Not Found"), static_cast<int>(expected.size()));
    EXPECT_EQ(output.written(), expected);
}

TEST(ClosingHeader, ContentTypeHasLowerCaseT) {
    CapturedOutput output;
    const std::string expected = "Content-type: text/html; charset=utf-8\r\n\r\n";
    EXPECT_EQ(req_write_content_type("text/html; charset=utf-8"), static_cast<int>(expected.size()));
    EXPECT_EQ(output.written(), expected);
}

// The cookie line ends in a single CRLF and leaves the header block open; the content type adds
// the blank line that closes it. In the other order the cookie would land in the body.
TEST(ClosingHeader, CookieLinesPrecedeClosingHeader) {
    CapturedOutput output;
    ASSERT_GT(req_set_cookie_integer("n", 3, 0, "/", "d"), 0);
    ASSERT_GT(req_write_content_type("text/plain"), 0);
    const std::string written = output.written();
    // rfind from position 0 is a starts-with test. The expiry date is left out of the comparison
    // because the clock is not fixed here.
    EXPECT_EQ(written.rfind("Set-Cookie: n=3; ", 0), 0u);
    // 13 is the length of "GMT; path=/\r\n", so the substring starts right behind the cookie line.
    EXPECT_EQ(written.substr(written.find("GMT; path=/\r\n") + 13), "Content-type: text/plain\r\n\r\n");
}

struct InjectionCase {
    const char* label;
    int (*write)(const char* text);
    const char* text;
};

// Gives googletest a readable parameter; without it the struct would be printed as raw bytes,
// pointers included.
void PrintTo(const InjectionCase& c, std::ostream* out) { *out << c.label; }

class ClosingHeaderInjection : public testing::TestWithParam<InjectionCase> {};

// The argument must be refused before the first byte goes out, or a half-written header such as
// "Location: " would remain.
TEST_P(ClosingHeaderInjection, LineBreakWritesNothing) {
    CapturedOutput output;
    EXPECT_LT(GetParam().write(GetParam().text), 0);
    EXPECT_EQ(output.written(), "");
}

// Fixes the code at 404 so that the status writer fits the one-argument pointer in InjectionCase.
int write_status_404(const char* reason) { return req_write_status(404, reason); }

// CR and LF also appear alone, so a check for the CRLF pair only would fail these rows.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ClosingHeaderInjection,
    testing::Values(InjectionCase{"LocationLf", req_write_location, "/next\nSet-Cookie: admin=1"},
                    InjectionCase{"LocationCr", req_write_location, "/next\r"},
                    InjectionCase{"ReasonCrLf", write_status_404, "Not Found\r\n\r\n<script>"},
                    InjectionCase{"ContentTypeLf", req_write_content_type, "text/html\n"},
                    InjectionCase{"ContentTypeCr", req_write_content_type, "text/html\rX: y"}),
    label_of<InjectionCase>);

// Folds the two return conventions, positive count and FORM_OK, into one bool. The lambdas capture
// nothing and so convert to plain function pointers.
struct BufferedCase {
    const char* label;
    bool (*write)();  // true when the writer reported success
};

void PrintTo(const BufferedCase& c, std::ostream* out) { *out << c.label; }

class NeverFlushes : public testing::TestWithParam<BufferedCase> {};

// An output that refuses every byte, as a full disk does: a writer that
// flushed would meet the failure itself.
TEST_P(NeverFlushes, FailureShowsOnlyAtTheCallersFlush) {
    ShortOutput output(0, true);
    EXPECT_TRUE(GetParam().write());
    // Has to be read before the fflush below, which is what first makes the stream call write().
    EXPECT_EQ(output.writes(), 0);
    EXPECT_EQ(std::fflush(output.stream()), EOF);
    EXPECT_NE(std::ferror(output.stream()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, NeverFlushes,
    testing::Values(BufferedCase{"Location", [] { return req_write_location("/") > 0; }},
                    BufferedCase{"Status", [] { return req_write_status(404, "Not Found") > 0; }},
                    BufferedCase{"ContentType", [] { return req_write_content_type("text/plain") > 0; }},
                    BufferedCase{"SetCookie", [] { return req_set_cookie_string("n", "v", 60, "/", "d") > 0; }},
                    BufferedCase{"HtmlEscape", [] { return req_html_escape("<b>") == FORM_OK; }},
                    BufferedCase{"AttrEscape", [] { return req_attr_escape_bytes("\"q\"", 3) == FORM_OK; }}),
    label_of<BufferedCase>);

TEST(ClosingHeaderFailure, FailedWriteIsNegative) {
    FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
    // Without a buffer the device's refusal reaches the writer during its own call. With one, the
    // writer would report success, as NeverFlushes shows.
    std::setvbuf(full, nullptr, _IONBF, 0);
    requestEnv.output = full;
    EXPECT_LT(req_write_location("/"), 0);
    EXPECT_LT(req_write_status(200, "OK"), 0);
    EXPECT_LT(req_write_content_type("text/plain"), 0);
    requestEnv.output = nullptr;
    std::fclose(full);
}

// ---- escaping ------------------------------------------------------------

using EscapeBytes = FormResult (*)(const char*, size_t);

// input and expected are std::string so that they carry their length and can hold NUL bytes.
struct EscapeCase {
    const char* label;
    EscapeBytes escape;
    std::string input;
    std::string expected;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.label; }

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, WritesEscapedBytes) {
    const EscapeCase& c = GetParam();
    CapturedOutput output;
    EXPECT_EQ(c.escape(c.input.data(), c.input.size()), FORM_OK);
    EXPECT_EQ(output.written(), c.expected);
}

using namespace std::string_literals;

// Text escaping replaces <, > and & and leaves quotes alone; attribute escaping replaces only the
// double quote. The s suffix keeps bytes behind a NUL: "a\0<"s has three bytes, while the bare
// literal would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, Escape,
    testing::Values(EscapeCase{"TextMarkup", req_html_escape_bytes, "a<b>&c", "a&lt;b&gt;&amp;c"},
                    EscapeCase{"TextKeepsQuotes", req_html_escape_bytes, "\"it's\"", "\"it's\""},
                    EscapeCase{"TextKeepsNul", req_html_escape_bytes, "a\0<"s, "a\0&lt;"s},
                    EscapeCase{"TextKeepsHighBytes", req_html_escape_bytes, "\xC3\xA9>", "\xC3\xA9&gt;"},
                    EscapeCase{"TextEmpty", req_html_escape_bytes, "", ""},
                    EscapeCase{"AttributeQuotes", req_attr_escape_bytes, "say \"hi\"", "say &#34;hi&#34;"},
                    EscapeCase{"AttributeKeepsMarkup", req_attr_escape_bytes, "a<b>&c'", "a<b>&c'"},
                    EscapeCase{"AttributeKeepsNul", req_attr_escape_bytes, "\0\""s, "\0&#34;"s},
                    EscapeCase{"AttributeEmpty", req_attr_escape_bytes, "", ""}),
    label_of<EscapeCase>);

// Both calls append to the same output, so the expected text is "x&lt;y" followed by "&#34;&".
TEST(EscapeText, StringFormsStopAtTerminator) {
    CapturedOutput output;
    EXPECT_EQ(req_html_escape("x<y"), FORM_OK);
    EXPECT_EQ(req_attr_escape("\"&"), FORM_OK);
    EXPECT_EQ(output.written(), "x&lt;y&#34;&");
}

TEST(EscapeFailure, DevFullGivesIo) {
    FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
    std::setvbuf(full, nullptr, _IONBF, 0);
    requestEnv.output = full;
    EXPECT_EQ(req_html_escape("plain"), FORM_IO);
    EXPECT_EQ(req_html_escape_bytes("<", 1), FORM_IO);
    EXPECT_EQ(req_attr_escape("\""), FORM_IO);
    EXPECT_EQ(req_attr_escape_bytes("a", 1), FORM_IO);
    // Empty text writes nothing and so cannot fail, even though the calls above have already put
    // the stream in its error state.
    EXPECT_EQ(req_html_escape(""), FORM_OK);
    requestEnv.output = nullptr;
    std::fclose(full);
}

// room is the number of bytes the output accepts, and kept is exactly what must have arrived by
// then.
struct StopCase {
    const char* label;
    FormResult (*escape)(const char*);
    const char* text;
    size_t room;
    const char* kept;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.label; }

class EscapeStop : public testing::TestWithParam<StopCase> {};

TEST_P(EscapeStop, StopsAtFirstByteThatCannotBeWritten) {
    const StopCase& c = GetParam();
    ShortOutput output(c.room);
    EXPECT_EQ(c.escape(c.text), FORM_IO);
    EXPECT_EQ(output.taken(), c.kept);
}

// In InsideAttributeEntity "&#34;" takes 5 of the 7 bytes and q the sixth, so only the "&" of the
// second entity fits.
INSTANTIATE_TEST_SUITE_P(Cases, EscapeStop,
                         testing::Values(StopCase{"InsideTextEntity", req_html_escape, "a<b", 3, "a&l"},
                                         StopCase{"AfterTextEntity", req_html_escape, "&b", 5, "&amp;"},
                                         StopCase{"InsideAttributeEntity", req_attr_escape, "\"q\"", 7,
                                                  "&#34;q&"},
                                         StopCase{"BeforeFirstByte", req_attr_escape, "x", 0, ""}),
                         label_of<StopCase>);

}  // namespace
