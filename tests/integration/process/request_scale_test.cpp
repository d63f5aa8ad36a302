// What a CGI program on the request layer holds and spends for a large
// request: a URL-encoded body is held once, whatever its last value, and a
// request of 100,000 uploads with distinct names is shown in a CPU time
// that a walk of the entries for every upload would exceed many times over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/cgi_process.h"
#include "support/scratch_dir.h"

namespace quadcam::test {
namespace {

const std::string kShowRequest = built("examples/show_request/show_request.cgi");

struct Finished {
    int status;          // as ChildProcess::wait gives it
    long peakKilobytes;  // the child's peak resident set
    std::string output;
};

// Reads the program's output, waits for its exit and takes its peak
// resident set. Linux carries the peak of the memory a child had before its
// exec over into it, and a forked child starts with its parent's: the peak
// means something only when the parent was small.
Finished run_measured(const Launch& launch, std::chrono::seconds timeout) {
    ChildProcess process;
    if (!process.start(launch)) return {kNeverStarted, 0, {}};
    Finished finished{kTimedOut, 0, process.readAll(timeout)};
    finished.status = process.wait(timeout);
    finished.peakKilobytes = process.usage().ru_maxrss;
    return finished;
}

Finished run_measured(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& body,
                      std::chrono::seconds timeout) {
    Launch launch;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env;
    launch.input = body;
    return run_measured(launch, timeout);
}

// Runs program with the file at stdinPath as its standard input, so that
// this process need not hold the body when it forks.
Finished run_from_file(const std::string& program, const std::map<std::string, std::string>& env,
                       const std::string& stdinPath, std::chrono::seconds timeout) {
    Launch launch;
    launch.argv = {program};
    launch.env = env;
    launch.in = Stdio::file(stdinPath);
    return run_measured(launch, timeout);
}

std::map<std::string, std::string> urlencoded_post(size_t bytes) {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},
            {"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
            {"CONTENT_LENGTH", std::to_string(bytes)}};
}

// A value of plain bytes, escapes and '+': each piece of kPiece decodes to
// kDecodedPiece; the rest of the size is 'z' bytes.
constexpr std::string_view kPiece = "quadcam%41+%2B01";
constexpr std::string_view kDecodedPiece = "quadcamA +01";

std::string value_of(size_t size, bool decoded) {
    std::string value;
    const size_t pieces = size / kPiece.size();
    value.reserve(size);
    for (size_t i = 0; i < pieces; ++i) value += decoded ? kDecodedPiece : kPiece;
    value.append(size - pieces * kPiece.size(), 'z');
    return value;
}

struct BodyCase {
    const char* label;
    const char* trailer;  // after the value that ends the body
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.label; }

class UrlencodedBodyMemory : public ::testing::TestWithParam<BodyCase> {
protected:
    void SetUp() override {
        if (::access(kShowRequest.c_str(), X_OK) != 0) GTEST_SKIP() << kShowRequest << " is not built";
        ASSERT_TRUE(scratch_.made());
    }

    // Writes "v=" value trailer to a file; returns its path.
    std::string body_file(const char* name, const std::string& value) {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out << "v=" << value << GetParam().trailer;
        return path;
    }

    ScratchDir scratch_{"body", "/var/tmp"};
    const std::string& dir_ = scratch_.path();
};

// The peak resident set of show_request.cgi grows by at most 1.3 times the
// body (and 4 MiB for the response's buffers) over the peak for a tiny body,
// with or without a '&' behind the last value: the body is decoded where it
// lies, never copied.
TEST_P(UrlencodedBodyMemory, BodyIsHeldOnce) {
    constexpr size_t kBodyBytes = 50 << 20;
    const size_t valueBytes = kBodyBytes - 2 - std::strlen(GetParam().trailer);
    // Made and freed before the program is forked: see run_measured().
    const std::string large = body_file("large", value_of(valueBytes, false));
    const std::string tiny = body_file("tiny", "small");
    ASSERT_EQ(std::filesystem::file_size(large), kBodyBytes);

    Finished small = run_from_file(kShowRequest, urlencoded_post(std::filesystem::file_size(tiny)), tiny,
                                   std::chrono::seconds(30));
    ASSERT_EQ(small.status, 0);
    Finished shown = run_from_file(kShowRequest, urlencoded_post(kBodyBytes), large, std::chrono::seconds(120));
    ASSERT_EQ(shown.status, 0);
    // The decoded bytes are the ones shown (HTML escaping leaves them as they are).
    EXPECT_NE(shown.output.find("<td>v</td><td>" + value_of(valueBytes, true) + "</td>"), std::string::npos);

    const long growth = shown.peakKilobytes - small.peakKilobytes;
    const long bound = static_cast<long>(kBodyBytes / 1024 * 13 / 10) + 4096;
    std::printf("%s: peak %ld KiB for a %zu KiB body, %ld KiB for a tiny one\n", GetParam().label,
                shown.peakKilobytes, kBodyBytes / 1024, small.peakKilobytes);
    EXPECT_LT(growth, bound) << "peak " << shown.peakKilobytes << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Request, UrlencodedBodyMemory,
                         ::testing::Values(BodyCase{"ValueRunsToTheEnd", ""},
                                           BodyCase{"TrailingAmpersand", "&"}),
                         [](const ::testing::TestParamInfo<BodyCase>& param) { return param.param.label; });

// show_request.cgi with 100,000 empty uploads of distinct names, in a /tmp
// of its own (so that not one of its files can be left behind) and under a
// CPU limit. Each upload is found by its name and told apart from the
// earlier ones of its name: with a walk of the entries for each, that was
// a minute of CPU here, and the limit ends it; indexed, well under 1 s.
TEST(ManyUploads, DistinctNamesAreShownWithinACpuLimit) {
    if (::access(kShowRequest.c_str(), X_OK) != 0) GTEST_SKIP() << kShowRequest << " is not built";
    if (!can_unshare_tmp()) GTEST_SKIP() << "needs root and unshare to give the program its own /tmp";
#ifdef QUADCAM_TARGET_TRIPLE
    constexpr int kCpuSeconds = 120;  // emulated
#else
    constexpr int kCpuSeconds = 20;
#endif
    constexpr int kUploads = 100000;
    std::string body;
    for (int i = 0; i < kUploads; ++i) {
        const std::string name = "f" + std::to_string(i);
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
                ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n";
    }
    body += "--XyZ--\r\n";

    const ScratchDir work("scale", "/var/tmp");
    ASSERT_TRUE(work.made());
    const std::string& workDir = work.path();
    const std::string program = workDir + "/show_request.cgi";
    ASSERT_TRUE(copy_built_program("examples/show_request/show_request.cgi", program));
    const std::string script =
        "mount -t tmpfs -o size=64m,nr_inodes=400000 tmpfs /tmp || exit 99\n"
        "ulimit -t \"$1\" || exit 98\n"
        "exec \"$0\"\n";
    const std::map<std::string, std::string> env = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                                    {"REQUEST_METHOD", "POST"},
                                                    {"QUERY_STRING", "format=json"},
                                                    {"CONTENT_TYPE", "multipart/form-data; boundary=XyZ"},
                                                    {"CONTENT_LENGTH", std::to_string(body.size())}};
    Finished shown = run_measured("/usr/bin/unshare",
                                  {"-m", "/bin/sh", "-c", script, program, std::to_string(kCpuSeconds)}, env,
                                  body, std::chrono::seconds(kCpuSeconds * 3));

    EXPECT_EQ(shown.status, 0) << "256 + " << SIGXCPU << " or 256 + " << SIGKILL << ": the CPU limit ended it";
    size_t listed = 0;
    for (size_t at = 0;
         (at = shown.output.find("\"upload\": {\"size\": 0, \"sha256\": \"", at)) != std::string::npos; ++at) {
        ++listed;
    }
    EXPECT_EQ(listed, static_cast<size_t>(kUploads));
    EXPECT_NE(shown.output.find("{\"name\": \"f99999\", \"value\": \"\", \"valueLength\": 0, \"fileName\": "
                                "\"f99999.bin\""),
              std::string::npos);
}

}  // namespace
}  // namespace quadcam::test
