// The example programs run as a web server runs them: show_request.cgi shows
// the decoded request as HTML or JSON with each upload's size and SHA-256
// (checked against sha256sum), and reqcapture saves the same request to a
// capture file and shows it back identically.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/cgi_process.h"
#include "support/scratch_dir.h"

namespace quadcam::test {
namespace {

// Runs two built programs as child processes with hand-made CGI environments and multipart bodies,
// then compares exit status and printed text. Upload contents come from marked_data,
// multipart_body wraps them, post_environment declares their length, and run collects the result.
// The expected JSON is rebuilt in upload_line, with digests taken from an independent sha256sum
// process. Captures and digest input live in the fixture's scratch directory, and a test that
// shows a capture must first save it.
const std::string kShowRequest = built("examples/show_request/show_request.cgi");
const std::string kReqcapture = built("tools/reqcapture/reqcapture");

// The strings go into the multipart headers and the expected JSON unescaped, so name, fileName and
// contentType must hold no quote, backslash or line break.
struct Upload {
    std::string name, fileName, contentType, data;
};

// Bytes unique to this test process, with NUL, CR LF and high bytes inside.
std::string marked_data(const std::string& tag, size_t bytes) {
    // The filler after this marker is the index times 37, cut to a byte: index 256 gives 9472,
    // which is 0 modulo 256, and index 257 gives 37. As 37 is odd, 256 filler bytes in a row take
    // every value once.
    std::string data = "examples-" + std::to_string(::getpid()) + "-" + tag + "\r\n";
    while (data.size() < bytes) data.push_back(static_cast<char>(data.size() * 37));
    // Cuts the marker itself when fewer bytes are asked for: 0 gives an empty string and 1 gives
    // just "e".
    data.resize(bytes);
    return data;
}

// The title part comes first and the uploads follow in vector order, which the expected entry
// lists rely on. The CR LF after each part's data belongs to the next boundary, so it does not
// count towards the upload's size.
std::string multipart_body(const std::string& title, const std::vector<Upload>& uploads) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + title + "\r\n";
    for (const Upload& upload : uploads) {
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + upload.name + "\"; filename=\"" +
                upload.fileName + "\"\r\nContent-Type: " + upload.contentType + "\r\n\r\n" + upload.data +
                "\r\n";
    }
    return body + "--XyZ--\r\n";
}

// Must be given the same body that is sent, since CONTENT_LENGTH is its exact byte count. The
// query's format=json makes show_request.cgi answer in JSON although the request is a POST.
std::map<std::string, std::string> post_environment(const std::string& body) {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"QUERY_STRING", "format=json"},
            {"HTTP_COOKIE", "sid=42; theme=dark"},
            {"SCRIPT_NAME", "/cgi-bin/show_request.cgi"}};
}

// A status of -1 with empty output means that the program could not be started.
struct ProgramRun {
    int status;
    std::string output;
};

ProgramRun run(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& body = {}) {
    CgiProcess process;
    if (!process.start(program, args, env, body)) return {-1, {}};
    // Read to the end before waiting: a program that fills the output pipe blocks until someone
    // reads, and so would not exit.
    std::string output = process.readAll();
    return {process.wait(), output};
}

class ExamplesProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a build without the examples
        // reports skips instead of failures.
        for (const std::string& program : {kShowRequest, kReqcapture}) {
            if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
        }
        ASSERT_TRUE(scratch_.made());
    }

    // The digest sha256sum gives of data, or "" when it cannot be run.
    std::string sha256sum(const std::string& data) {
        std::string path = dir_ + "/digest-input";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before sha256sum opens it. Each call overwrites the same file.
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        Launch launch;
        launch.argv = {"sha256sum", path};
        launch.inheritEnvironment = true;
        const Ran ran = run_program(launch);
        // The tool prints 64 hex digits followed by the file name; only the digits are kept.
        return ran.status == 0 && ran.out.size() >= 64 ? ran.out.substr(0, 64) : "";
    }

    // Builds the exact JSON entry expected for an upload. The value stays empty, and the byte
    // count appears twice, as valueLength and as the upload's size.
    std::string upload_line(const Upload& upload) {
        std::string size = std::to_string(upload.data.size());
        return "{\"name\": \"" + upload.name + "\", \"value\": \"\", \"valueLength\": " + size +
               ", \"fileName\": \"" + upload.fileName + "\", \"contentType\": \"" + upload.contentType +
               "\", \"upload\": {\"size\": " + size + ", \"sha256\": \"" + sha256sum(upload.data) + "\"}}";
    }

    // Must stay declared before dir_, which is bound to this object's path during construction.
    ScratchDir scratch_{"examples-test"};
    const std::string& dir_ = scratch_.path();
};

constexpr char kJsonHead[] = "Content-type: application/json\r\n\r\n";

TEST_F(ExamplesProcess, ShowRequestGivesEachUploadOfOneNameItsOwnSizeAndDigest) {
    // Empty input has a digest too, so an empty result here means that the tool failed.
    if (sha256sum("").empty()) GTEST_SKIP() << "sha256sum is not available";
    // Both uploads share one field name but differ in size and content, so a mixed-up size or
    // digest changes the expected text.
    std::vector<Upload> uploads = {
        {"file", "a.bin", "application/octet-stream", marked_data("first", 70000)},
        {"file", "b.txt", "text/plain", marked_data("second", 300)},
    };
    std::string body = multipart_body("two files", uploads);
    ProgramRun shown = run(kShowRequest, {}, post_environment(body), body);
    ASSERT_EQ(shown.status, 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(shown.output.rfind(kJsonHead, 0), 0u) << shown.output.substr(0, 80);

    std::string title =
        "{\"name\": \"title\", \"value\": \"two files\", \"valueLength\": 9, \"fileName\": \"\", "
        "\"contentType\": "
        "\"\", \"upload\": null}";
    // Matching the whole array, brackets included, also fixes the order of the entries and rules
    // out extra ones.
    std::string expectedEntries = "  \"entries\": [\n    " + title + ",\n    " + upload_line(uploads[0]) +
                                  ",\n    " + upload_line(uploads[1]) + "\n  ],\n";
    EXPECT_NE(shown.output.find(expectedEntries), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("{\"name\": \"theme\", \"value\": \"dark\"}"), std::string::npos);
}

TEST_F(ExamplesProcess, DigestsMatchSha256sumAcrossBlockBoundaries) {
    if (sha256sum("").empty()) GTEST_SKIP() << "sha256sum is not available";
    std::vector<Upload> uploads;
    // SHA-256 works on 64-byte blocks, and its padding needs at least 9 bytes. So 55 bytes still
    // fit one block and 56 need a second; likewise 119 fit two and 120 need a third. Sizes 63 to
    // 65 lie around a full block.
    for (size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 4097, 100000}) {
        uploads.push_back({"f" + std::to_string(size), "x.bin", "application/octet-stream",
                           marked_data("size" + std::to_string(size), size)});
    }
    std::string body = multipart_body("sizes", uploads);
    ProgramRun shown = run(kShowRequest, {}, post_environment(body), body);
    ASSERT_EQ(shown.status, 0);
    for (const Upload& upload : uploads) {
        EXPECT_NE(shown.output.find(upload_line(upload)), std::string::npos) << upload.name;
    }
}

TEST_F(ExamplesProcess, ReqcaptureSavesTheRequestAndShowsItBackAsShowRequestDoes) {
    std::vector<Upload> uploads = {
        {"file", "a.bin", "application/octet-stream", marked_data("saved-first", 5000)},
        {"file", "b.bin", "application/octet-stream", marked_data("saved-second", 2000)},
    };
    std::string body = multipart_body("saved", uploads);
    ProgramRun shown = run(kShowRequest, {}, post_environment(body), body);
    ASSERT_EQ(shown.status, 0);

    std::string capture = dir_ + "/request.cap";
    ProgramRun saved = run(kReqcapture, {"save", capture}, post_environment(body), body);
    ASSERT_EQ(saved.status, 0);
    EXPECT_EQ(saved.output, "");
    // No request variables or body are passed here, so what is shown has to come from the capture
    // file.
    ProgramRun restored = run(kReqcapture, {"show", capture}, {});
    ASSERT_EQ(restored.status, 0);

    // reqcapture prints the JSON without the CGI header, so the header is put in front before
    // comparing.
    EXPECT_EQ(kJsonHead + restored.output, shown.output);
    // Guards against two outputs that agree only because both lack the upload's digest.
    EXPECT_NE(restored.output.find("\"sha256\": \""), std::string::npos);
}

// cat request.cap | reqcapture show /dev/stdin: the same bytes from a pipe
// show the same request as from the file; cut short, they are refused.
TEST_F(ExamplesProcess, ReqcaptureShowsACaptureFromAPipeAsFromTheFile) {
    // At 90000 bytes the upload exceeds the 65536 a Linux pipe holds by default, so it cannot pass
    // through one in a single piece.
    std::vector<Upload> uploads = {{"file", "a.bin", "application/octet-stream", marked_data("piped", 90000)}};
    std::string body = multipart_body("piped", uploads);
    std::string capture = dir_ + "/request.cap";
    ASSERT_EQ(run(kReqcapture, {"save", capture}, post_environment(body), body).status, 0);
    std::ifstream in(capture, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ProgramRun fromFile = run(kReqcapture, {"show", capture}, {});
    ASSERT_EQ(fromFile.status, 0);
    // Makes sure the reference output really contains the upload before the piped runs are
    // compared with it.
    ASSERT_NE(fromFile.output.find("\"size\": 90000"), std::string::npos);

    struct PipeCase {
        const char* label;
        std::string input;
        int status;
    };
    const PipeCase cases[] = {
        {"whole", bytes, 0},
        {"cut inside the upload", bytes.substr(0, bytes.size() - 1000), 1},
        {"cut inside the environment", bytes.substr(0, 40), 1},
    };
    for (const PipeCase& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramRun piped = run(kReqcapture, {"show", "/dev/stdin"}, {}, c.input);
        EXPECT_EQ(piped.status, c.status);
        // A refused capture must print nothing at all, not even the part read before the cut.
        EXPECT_EQ(piped.output, c.status == 0 ? fromFile.output : "");
    }
}

// Tells two kinds of failure apart: status 1 for a file that is missing or is no capture, status 2
// for a call without the file argument.
TEST_F(ExamplesProcess, ReqcaptureRefusesWhatIsNotACaptureFile) {
    std::string junk = dir_ + "/junk.cap";
    std::ofstream(junk) << "not a capture";
    EXPECT_EQ(run(kReqcapture, {"show", junk}, {}).status, 1);
    EXPECT_EQ(run(kReqcapture, {"show", dir_ + "/missing.cap"}, {}).status, 1);
    EXPECT_EQ(run(kReqcapture, {"show"}, {}).status, 2);
}

// How show_request.cgi picks its format.
struct FormatCase {
    const char* label;
    const char* method;
    const char* query;
    const char* accept;
    bool json;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.label; }

// The fixture already derives from Test, so only the parameter interface is added; the skip for
// programs that are not built still applies.
class ShowRequestFormat : public ExamplesProcess, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ShowRequestFormat, FollowsFormatEntryThenAcceptHeader) {
    const FormatCase& c = GetParam();
    ProgramRun shown = run(kShowRequest, {},
                           {{"REQUEST_METHOD", c.method}, {"QUERY_STRING", c.query}, {"HTTP_ACCEPT", c.accept}});
    ASSERT_EQ(shown.status, 0);
    const char* head = c.json ? kJsonHead : "Content-type: text/html; charset=utf-8\r\n\r\n";
    EXPECT_EQ(shown.output.rfind(head, 0), 0u) << shown.output.substr(0, 60);
}

// The Accept rows cover a wildcard that still gives HTML, a JSON type in mixed case, listed second
// but with the higher weight (0.9 against 0.5), and a longer type name that merely begins like
// JSON.
const FormatCase kFormats[] = {
    {"PlainGetIsHtml", "GET", "a=1", "text/html,*/*;q=0.8", false},
    {"FormatJson", "GET", "a=1&format=json", "", true},
    {"FormatHtmlOverridesAccept", "GET", "format=html", "application/json", false},
    {"AcceptJson", "GET", "", "text/html;q=0.5, Application/JSON;q=0.9", true},
    {"AcceptJsonPrefixIsNotJson", "GET", "", "application/jsonx", false},
    {"PostQueryFormatJson", "POST", "format=json", "", true},
};
INSTANTIATE_TEST_SUITE_P(Examples, ShowRequestFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& caseInfo) {
                             return caseInfo.param.label;
                         });

TEST_F(ExamplesProcess, ShowRequestEscapesRequestBytesInHtmlAndJson) {
    std::map<std::string, std::string> env = {{"REQUEST_METHOD", "GET"},
                                              {"QUERY_STRING", "v=%3Cb%3E%26%22%5C%01%7F%FF"}};
    ProgramRun html = run(kShowRequest, {}, env);
    ASSERT_EQ(html.status, 0);
    // In HTML only <, > and & are replaced; the quote, the backslash and the three other bytes
    // arrive unchanged.
    EXPECT_NE(html.output.find("<td>&lt;b&gt;&amp;\"\\\x01\x7f\xff</td>"), std::string::npos) << html.output;
    EXPECT_EQ(html.output.find("<b>"), std::string::npos);

    // The query has no format entry, so the Accept header alone switches the same request to JSON.
    env["HTTP_ACCEPT"] = "application/json";
    ProgramRun json = run(kShowRequest, {}, env);
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.output.find("\"value\": \"<b>&\\\"\\\\\\u0001\\u007f\\u00ff\""), std::string::npos)
        << json.output;
}

}  // namespace
}  // namespace quadcam::test
