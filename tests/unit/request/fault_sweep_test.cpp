// Allocation failure injected at every allocation in turn, over whole
// operations as a CGI program runs them: the entry's decoding of a query
// string, a URL-encoded body and a multipart body with uploads, the list
// queries, the cookie-name list and the capture reader. Each failure must
// give the operation's failure code, leave only whole records, and, once the
// request is released, leave no block, descriptor or temporary file behind.
// Runs in a private /tmp so that any temporary file found there is ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "alloc.h"
#include "fault_support.h"
#include "request.h"

namespace {

using quadcam::test::PrivateTmp;

const char* const kCgiVariables[] = {"REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH", "QUERY_STRING",
                                     "HTTP_COOKIE"};

constexpr char kBoundary[] = "QcBoundary";

std::string form_field(const std::string& name, const std::string& value) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

std::string form_upload(const std::string& name, const std::string& fileName, const std::string& data) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

// Fields, a value long enough to grow its buffer twice, repeated names, two
// uploads (one empty) and a part of another disposition.
std::string multipart_body() {
    std::string big(700, 'v');
    return "preamble\r\n" + form_field("a", "1") + form_upload("file", "one.bin", std::string(3000, 'u')) +
           form_field("b", big) + form_field("a", "two\r\nlines") + form_upload("empty", "none.txt", "") +
           std::string("--") + kBoundary + "\r\nContent-Disposition: attachment\r\n\r\n" + form_field("c", "") +
           "--" + kBoundary + "--\r\n";
}

constexpr char kQuery[] = "ch=2&fps=10&quality=9&name=J%2BK&x=%41%62&a=1&a=2&tail";
constexpr char kCookies[] = "sid=abc; theme=dark;  n=1; broken; last=x=y";

int ran_endpoint = 0;
int count_endpoint(int, char**) {
    ++ran_endpoint;
    return 7;
}

// One operation under test. prepare builds what it works on with no failure
// injected; run performs it (releasing whatever it hands out) and returns
// its result code.
struct SweepCase {
    const char* label;
    std::function<void()> prepare;
    std::function<int()> run;
    int okCode;
    std::set<int> failureCodes;
};

void PrintTo(const SweepCase& sweep, std::ostream* os) { *os << sweep.label; }

class FaultSweep : public testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        tmp_ = std::make_unique<PrivateTmp>("size=16m,mode=1777");
        if (!tmp_->ok()) GTEST_SKIP() << "no private /tmp: " << tmp_->reason();
        for (const char* name : kCgiVariables) ::unsetenv(name);
    }
    void TearDown() override {
        req_alloc_fail_at(0);
        release();
        for (const char* name : kCgiVariables) ::unsetenv(name);
        tmp_.reset();
    }

    static void release() {
        req_free_resources();
        if (requestEnv.input != nullptr && requestEnv.input != stdin) std::fclose(requestEnv.input);
        requestEnv.input = nullptr;
    }

    // Every record in the list has all its strings.
    static void expect_whole_records() {
        for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
            ASSERT_TRUE(e->name && e->value && e->fileName && e->contentType && e->tempFileName);
        }
    }

    // What the request holds: every entry's fields and upload size.
    static std::string request_summary() {
        std::string summary;
        for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
            long long uploadSize = e->tempFileName[0] != '\0' ? quadcam::test::file_size(e->tempFileName) : -1;
            summary += std::string(e->name) + "|" + e->value + "|" + std::to_string(e->valueLength) + "|" +
                       e->fileName + "|" + e->contentType + "|" + std::to_string(uploadSize) + "\n";
        }
        return summary;
    }

    std::unique_ptr<PrivateTmp> tmp_;
};

TEST_P(FaultSweep, EveryFailedAllocationIsReportedAndLeavesNothingBehind) {
    const SweepCase& sweep = GetParam();
    const int descriptors = quadcam::test::open_descriptors();
    if (quadcam::test::can_check_leaks()) {
        ASSERT_FALSE(quadcam::test::leaks_found()) << "leaks before the sweep";
    }
    sweep.prepare();
    ASSERT_EQ(sweep.run(), sweep.okCode);
    const std::string whole = request_summary();
    release();

    long injected = 0;
    long workedAround = 0;
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        ASSERT_LT(nth, 5000) << "the operation never succeeds";
        sweep.prepare();
        req_alloc_fail_at(nth);
        const int code = sweep.run();
        const bool failedOne = req_alloc_calls() >= nth;
        req_alloc_fail_at(0);
        if (!failedOne) {
            EXPECT_EQ(code, sweep.okCode);
            release();
            break;
        }
        ++injected;
        if (code == sweep.okCode) {
            // A failure the operation may work around (a buffer that cannot be
            // shrunk) must not change what it delivers.
            ++workedAround;
            EXPECT_EQ(request_summary(), whole);
        } else {
            EXPECT_TRUE(sweep.failureCodes.count(code)) << "result " << code;
            expect_whole_records();
        }
        release();
        EXPECT_EQ(quadcam::test::temp_files(), std::vector<std::string>{});
        EXPECT_EQ(quadcam::test::open_descriptors(), descriptors);
        if (quadcam::test::can_check_leaks()) {
            EXPECT_FALSE(quadcam::test::leaks_found());
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(quadcam::test::temp_files(), std::vector<std::string>{});
    EXPECT_GT(injected, 0);
    std::printf("%s: %ld allocation failures injected (%ld worked around), none left anything behind%s\n",
                sweep.label, injected, workedAround, quadcam::test::can_check_leaks() ? ", leak-checked" : "");
}

// ---- the operations ----------------------------------------------------------

// The CGI variables of a request, captured as the entry captures them, with
// body as its standard input.
void capture_request(const char* method, const char* contentType, const std::string& body) {
    static std::string held;
    held = body;
    ::setenv("REQUEST_METHOD", method, 1);
    ::setenv("CONTENT_TYPE", contentType, 1);
    ::setenv("CONTENT_LENGTH", std::to_string(held.size()).c_str(), 1);
    ::setenv("QUERY_STRING", kQuery, 1);
    ::setenv("HTTP_COOKIE", kCookies, 1);
    req_fill_hex_table();
    req_capture_environment();
    requestEnv.input = held.empty() ? nullptr : fmemopen(held.data(), held.size(), "rb");
}

void prepare_multipart() {
    capture_request("POST", (std::string("multipart/form-data; boundary=") + kBoundary).c_str(),
                    multipart_body());
}

// A decoded multipart request, for the queries over its entries.
void decoded_multipart() {
    prepare_multipart();
    ASSERT_EQ(req_decode_form_input(), PARSE_OK);
}

// A list query: FORM_NO_MEMORY must come with a null array.
int array_result(FormResult result, char** array) {
    if (result == FORM_NO_MEMORY) {
        EXPECT_EQ(array, nullptr);
    }
    if (array != nullptr) req_string_array_free(array);
    return result;
}

const char kCapturePath[] = "/tmp/request.cap";

// A capture file of the decoded multipart request, then a fresh request.
void saved_capture() {
    decoded_multipart();
    ASSERT_EQ(req_capture_write(kCapturePath), CAPTURE_OK);
    req_free_resources();
    std::fclose(requestEnv.input);
    requestEnv.input = nullptr;
}

const std::set<int> kParseFailures = {PARSE_NO_MEMORY};

INSTANTIATE_TEST_SUITE_P(
    Operations, FaultSweep,
    testing::Values(
        SweepCase{"QueryStringThroughTheEntry",
                  [] { capture_request("GET", "", ""); },
                  [] {
                      ran_endpoint = 0;
                      static char program[] = "stream.cgi";
                      static char* argv[] = {program, nullptr};
                      int status = req_run(1, argv, count_endpoint);
                      // A failed decode never reaches the endpoint.
                      EXPECT_EQ(ran_endpoint, status == -1 ? 0 : 1);
                      return status;
                  },
                  7,
                  {-1}},
        SweepCase{
            "UrlencodedBody",
            [] { capture_request("POST", "application/x-www-form-urlencoded", std::string(kQuery) + "&z=%00"); },
            [] { return static_cast<int>(req_decode_form_input()); }, PARSE_OK, kParseFailures},
        SweepCase{"MultipartBodyWithUploads", prepare_multipart,
                  [] { return static_cast<int>(req_decode_form_input()); }, PARSE_OK, kParseFailures},
        SweepCase{"AllValuesOfARepeatedName",
                  decoded_multipart,
                  [] {
                      char** values = nullptr;
                      FormResult result = req_form_string_all("a", &values);
                      return array_result(result, values);
                  },
                  FORM_OK,
                  {FORM_NO_MEMORY}},
        SweepCase{"EntryNames",
                  decoded_multipart,
                  [] {
                      char** names = nullptr;
                      FormResult result = req_form_entry_names(&names);
                      return array_result(result, names);
                  },
                  FORM_OK,
                  {FORM_NO_MEMORY}},
        SweepCase{"UploadOpen",
                  decoded_multipart,
                  [] {
                      UploadHandle* handle = nullptr;
                      FormResult result = req_form_file_open("file", &handle);
                      if (result != FORM_OK) {
                          EXPECT_EQ(handle, nullptr);
                      }
                      if (handle != nullptr) req_form_file_close(handle);
                      return static_cast<int>(result);
                  },
                  FORM_OK,
                  {FORM_NO_MEMORY}},
        SweepCase{"CookieNames",
                  [] { capture_request("GET", "", ""); },
                  [] {
                      char** names = nullptr;
                      FormResult result = req_cookie_names(&names);
                      return array_result(result, names);
                  },
                  FORM_OK,
                  {FORM_NO_MEMORY}},
        SweepCase{"CaptureRead",
                  saved_capture,
                  [] {
                      CaptureResult result = req_capture_read(kCapturePath);
                      // A failed read leaves an empty, unrestored request.
                      if (result != CAPTURE_OK) {
                          EXPECT_EQ(requestEnv.entries, nullptr);
                          EXPECT_FALSE(requestEnv.restored);
                      }
                      return static_cast<int>(result);
                  },
                  CAPTURE_OK,
                  {CAPTURE_IO, CAPTURE_NO_MEMORY}}),
    [](const testing::TestParamInfo<SweepCase>& param) { return std::string(param.param.label); });

}  // namespace
