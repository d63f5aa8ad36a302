// The process entry of the built stream.cgi: how form input that cannot be
// decoded ends the process before the endpoint runs, and that decodable input
// reaches it.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "support/cgi_process.h"
#include "support/scratch_dir.h"

namespace quadcam::test {
namespace {

using namespace std::string_literals;

class EntryProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }

    void TearDown() override {
        // A stream without pictures never ends on its own. SIGPIPE ends it as a
        // client that left does, so the release step deletes its uploads' temporary
        // files; SIGKILL would leave them in /tmp.
        if (cgi_.pid() > 0) ::kill(cgi_.pid(), SIGPIPE);
        cgi_.wait();
    }

    // Starts stream.cgi for a POST with the given content type, declared
    // length and body.
    void post(const std::string& contentType, const std::string& contentLength, const std::string& body) {
        std::map<std::string, std::string> env = {
            {"QUADCAM_DEVICE_DIR", deviceDir_}, {"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "POST"},         {"QUERY_STRING", ""},
            {"CONTENT_TYPE", contentType},      {"CONTENT_LENGTH", contentLength},
        };
        ASSERT_TRUE(cgi_.start(built("stream/stream.cgi"), {}, env, body));
    }

    // The endpoint answers every request it gets with a status line; the
    // entry itself writes nothing.
    void expect_endpoint_ran() {
        std::string head = cgi_.read(9);
        EXPECT_EQ(head.substr(0, 9), "HTTP/1.0 ") << "no response from the endpoint";
    }

    void expect_decode_failure() {
        EXPECT_EQ(cgi_.readAll(), "");
        EXPECT_EQ(cgi_.wait(), 255);
    }

    ScratchDir scratch_{"entry-test"};
    const std::string& deviceDir_ = scratch_.path();
    CgiProcess cgi_;
};

const char kUrlEncoded[] = "application/x-www-form-urlencoded";

TEST_F(EntryProcess, ShortUrlEncodedBodyEndsWith255AndNoOutput) {
    post(kUrlEncoded, "100", "ch=2&fps=10");
    expect_decode_failure();
}

TEST_F(EntryProcess, NegativeUrlEncodedLengthEndsWith255AndNoOutput) {
    post(kUrlEncoded, "-1", "ch=2");
    expect_decode_failure();
}

// A declared length past 32 bits saturates; the body that follows is still
// short of it, and the process must end rather than wait or crash.
TEST_F(EntryProcess, HugeUrlEncodedLengthEndsWith255AndNoOutput) {
    post(kUrlEncoded, "99999999999", "ch=2");
    expect_decode_failure();
}

// A negative length takes no byte from the input: no boundary is found and
// the request is served without form input.
TEST_F(EntryProcess, NegativeMultipartLengthReadsNothingAndReachesTheEndpoint) {
    post("multipart/form-data; boundary=XyZ", "-5",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n");
    expect_endpoint_ran();
}

TEST_F(EntryProcess, WholeUrlEncodedBodyReachesTheEndpoint) {
    post(kUrlEncoded, "11", "ch=2&fps=10");
    expect_endpoint_ran();
}

TEST_F(EntryProcess, ValidMultipartBodyReachesTheEndpoint) {
    // The upload holds the device directory's name, which no other test's
    // file holds.
    const std::string upload = "upload of " + deviceDir_;
    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
        "hello\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        upload +
        "\r\n"
        "--XyZ--\r\n";
    post("multipart/form-data; boundary=XyZ", std::to_string(body.size()), body);
    expect_endpoint_ran();
    // Ended like a stream whose client left: a normal end, with the release step.
    ::kill(cgi_.pid(), SIGPIPE);
    EXPECT_EQ(cgi_.wait(), 0);
    EXPECT_EQ(request_temp_files("/tmp", upload), std::vector<std::string>{});
}

}  // namespace
}  // namespace quadcam::test
