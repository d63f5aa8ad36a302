// req_run: the life of a request around the endpoint.
#include "request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"
#include "entry_store.h"

namespace {

// What the fake endpoint saw; reset by the fixture.
struct EndpointCall {
    int calls = 0;
    int argc = 0;
    char** argv = nullptr;
    std::string entryNames;
    std::string tempFile;  // a file the endpoint attached to the first entry
};

// The endpoint is a plain function pointer that receives argc and argv, so what it saw travels
// back to the test through this global.
EndpointCall seen;

// Joins the entry names while the endpoint is still running, because req_run has emptied
// requestEnv.entries by the time it returns. The result 42 differs from success and from the -1 of
// a failed decode, so a test can tell that req_run passed it through.
int record_call(int argc, char** argv) {
    ++seen.calls;
    seen.argc = argc;
    seen.argv = argv;
    for (const FormEntry* e = requestEnv.entries; e != nullptr; e = e->next) {
        seen.entryNames += seen.entryNames.empty() ? "" : ",";
        seen.entryNames += e->name;
    }
    return 42;
}

// Plays an upload: gives the first entry a temporary file the release step
// must delete.
int attach_temp_file(int, char**) {
    char path[] = "/tmp/quadcam-run-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0 || requestEnv.entries == nullptr) return 1;
    ::close(fd);
    seen.tempFile = path;
    // The path array dies with this function, so the entry needs a copy that lives in the store.
    // sizeof path counts the terminator.
    auto* stored = static_cast<char*>(req_store_allocate(sizeof path));
    if (stored == nullptr) return 1;
    std::memcpy(stored, path, sizeof path);
    requestEnv.entries->tempFileName = stored;
    return 0;
}

const char* const kCgiVariables[] = {
    "SERVER_SOFTWARE", "SERVER_NAME",    "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "SERVER_PORT",
    "REQUEST_METHOD",  "PATH_INFO",      "PATH_TRANSLATED",   "SCRIPT_NAME",     "QUERY_STRING",
    "REMOTE_HOST",     "REMOTE_ADDR",    "AUTH_TYPE",         "REMOTE_USER",     "REMOTE_IDENT",
    "CONTENT_TYPE",    "CONTENT_LENGTH", "HTTP_ACCEPT",       "HTTP_USER_AGENT", "HTTP_REFERER",
    "HTTP_COOKIE",
};

class Run : public ::testing::Test {
protected:
    void SetUp() override {
        // Variables inherited from the shell that runs the tests would otherwise reach req_run as
        // part of the request.
        for (const char* name : kCgiVariables) ::unsetenv(name);
        seen = EndpointCall{};
    }
    void TearDown() override {
        req_alloc_fail_at(0);
        for (const char* name : kCgiVariables) ::unsetenv(name);
        // Matters when the release step left the file behind; after a passing test the path is
        // already gone and the call simply fails.
        if (!seen.tempFile.empty()) ::unlink(seen.tempFile.c_str());
    }

    // Writable arrays, because argv is char** and string literals are const. The list ends in a
    // null pointer, as main's does.
    char program_[16] = "stream.cgi";
    char option_[16] = "ch=2";
    char* argv_[3] = {program_, option_, nullptr};
};

TEST_F(Run, WithoutCgiVariablesCallsTheEndpointWithItsArguments) {
    EXPECT_EQ(req_run(2, argv_, record_call), 42);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argc, 2);
    EXPECT_EQ(seen.argv, argv_);
    EXPECT_STREQ(argv_[1], "ch=2");
    EXPECT_EQ(seen.entryNames, "");
}

TEST_F(Run, EndpointSeesTheDecodedQueryAndEntriesAreReleasedAfter) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("QUERY_STRING", "ch=2&fps=10&quality=9", 1);
    EXPECT_EQ(req_run(2, argv_, record_call), 42);
    EXPECT_EQ(seen.entryNames, "ch,fps,quality");
    EXPECT_EQ(requestEnv.entries, nullptr);
}

TEST_F(Run, DecodeFailureSkipsTheEndpointAndGivesMinusOne) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    // A second value long enough to need an allocation of its own.
    const std::string query = "a=1&b=" + std::string(70000, 'x');
    ::setenv("QUERY_STRING", query.c_str(), 1);
    req_alloc_fail_at(0);
    ASSERT_EQ(req_run(2, argv_, record_call), 42);
    // The first run allocates without a fault and yields the number of its last allocation. The
    // second run repeats the same request and fails at exactly that number, so the first pair is
    // already stored when decoding breaks off and must be released as well.
    const long last = req_alloc_calls();
    seen = EndpointCall{};
    req_alloc_fail_at(last);  // the second pair's
    EXPECT_EQ(req_run(2, argv_, record_call), -1);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(requestEnv.entries, nullptr);
}

TEST_F(Run, NegativeUrlEncodedLengthIsADecodeFailure) {
    ::setenv("REQUEST_METHOD", "POST", 1);
    ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    ::setenv("CONTENT_LENGTH", "-20", 1);
    EXPECT_EQ(req_run(2, argv_, record_call), -1);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(Run, ReleaseAfterTheEndpointDeletesUploadFiles) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("QUERY_STRING", "upload=1", 1);
    ASSERT_EQ(req_run(2, argv_, attach_temp_file), 0);
    ASSERT_FALSE(seen.tempFile.empty());
    struct stat info {};
    // A non-zero result from stat means the path no longer exists, which is what the release step
    // owes.
    EXPECT_NE(::stat(seen.tempFile.c_str(), &info), 0) << seen.tempFile << " was left behind";
    EXPECT_EQ(requestEnv.entries, nullptr);
}

}  // namespace
