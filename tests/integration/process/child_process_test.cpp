// The tests' child-process runner: a program that never started is a test
// failure with its own status, never an exit status a program could give.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "support/child_process.h"

namespace quadcam::test {
namespace {

// Checks the child-process runner with two parameterised suites: programs that cannot be started,
// and shell scripts that run and end in a known way. The first suite goes through both interfaces,
// the ChildProcess calls start, wait and finish and the one-call run_program, and wants the same
// kNeverStarted from each. The second goes through run_program alone and compares status, standard
// output and standard error. A row's name serves both as its test's suffix and as its printed
// form.
struct Unstartable {
    const char* name;
    std::string program;
};

void PrintTo(const Unstartable& c, std::ostream* out) { *out << c.name; }

class NeverStarted : public ::testing::TestWithParam<Unstartable> {};

TEST_P(NeverStarted, IsAFailureWithItsOwnStatus) {
    Launch launch;
    launch.argv = {GetParam().program, "--version"};
    launch.inheritEnvironment = true;
    ChildProcess child;
    bool started = true;
    // The macro catches the failure that start() records and passes only if exactly one non-fatal
    // failure contains this text. As started begins as true, the false checked next can only come
    // from start().
    EXPECT_NONFATAL_FAILURE(started = child.start(launch), "cannot start");
    EXPECT_FALSE(started);
    EXPECT_FALSE(child.started());
    EXPECT_EQ(child.wait(), kNeverStarted);
    EXPECT_EQ(child.finish(), kNeverStarted);

    Ran ran;
    EXPECT_NONFATAL_FAILURE(ran = run_program(launch), "cannot start");
    EXPECT_EQ(ran.status, kNeverStarted);
}

// Each row fails for a different reason: no such file, a file that must exist without execute
// permission, a directory, and a bare name that no PATH directory holds.
INSTANTIATE_TEST_SUITE_P(ChildProcess, NeverStarted,
                         ::testing::Values(Unstartable{"MissingFile", "/nonexistent/quadcam-program"},
                                           Unstartable{"NotExecutable", QUADCAM_SOURCE_DIR "/README.md"},
                                           Unstartable{"Directory", QUADCAM_SOURCE_DIR},
                                           Unstartable{"NotOnPath", "quadcam-no-such-program"}),
                         [](const auto& c) { return std::string(c.param.name); });

struct Ending {
    const char* name;
    const char* script;
    int status;
};

void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }

class ProgramEnd : public ::testing::TestWithParam<Ending> {};

// What a program that ran gives: its exit status or 256 + its signal.
TEST_P(ProgramEnd, IsReportedAsItEnded) {
    Launch launch;
    launch.argv = {"sh", "-c", GetParam().script};
    launch.inheritEnvironment = true;
    // Piped so that ran.err holds the script's text for the comparison below and for the failure
    // message.
    launch.err = Stdio::pipe();
    const Ran ran = run_program(launch);
    EXPECT_EQ(ran.status, GetParam().status) << ran.err;
    EXPECT_EQ(ran.out, "out\n");
    EXPECT_EQ(ran.err, "err\n");
}

// In the last row the shell signals itself through $$. On Linux SIGTERM is 15, so the status is
// 271, above the 0 to 255 an exit can give.
INSTANTIATE_TEST_SUITE_P(ChildProcess, ProgramEnd,
                         ::testing::Values(Ending{"Success", "echo out; echo err >&2", 0},
                                           Ending{"ExitStatus", "echo out; echo err >&2; exit 3", 3},
                                           Ending{"Signal", "echo out; echo err >&2; kill -TERM $$",
                                                  256 + SIGTERM}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace quadcam::test
