// devctl run as a separate program against the test's private device.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "confhub.h"
#include "frame_source.h"
#include "platform_support.h"

namespace quadcam::test {
namespace {

class Devctl : public DeviceTest {
protected:
    // The stream is a temporary, so the file is flushed and closed before the path is returned and
    // a devctl process opens it.
    std::string write_file(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The picture with sequence number seq on stream, or "<none>".
    std::string picture(int stream, int32_t seq) {
        unsigned char descriptor[kFrameDescriptorBytes];
        if (FrameSourceRead(stream, kFrameReadSequence, seq, descriptor) != 0) return "<none>";
        uint32_t size;
        const char* data;
        // The fields lie at byte offsets in a raw buffer; memcpy reads them without assuming that
        // they are aligned.
        std::memcpy(&size, descriptor + kFrameDescSizeOffset, 4);
        std::memcpy(&data, descriptor + kFrameDescDataOffset, sizeof data);
        // Built from pointer and length, because a picture may contain zero bytes that would cut a
        // C string short.
        return std::string(data, size);
    }
};

TEST_F(Devctl, GetPrintsTheValueAlone) {
    ASSERT_EQ(confhub_set("slave.chn_order", "1,3,2,4"), 0);
    Ran r = run_devctl({"get", "slave.chn_order"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1,3,2,4\n");
}

// Status 1 belongs to the unset key; the DevctlErrors cases check that other failures exit with a
// different code.
TEST_F(Devctl, GetOfANeverSetKeyPrintsNothingAndExitsOne) {
    Ran r = run_devctl({"get", "event.motion.mdmode"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// The child writes and this process reads back, so the value must have gone through the shared
// store.
TEST_F(Devctl, SetStoresForEveryProcess) {
    Ran r = run_devctl({"set", "encode.cam2.stream3.quality", "mid"});
    ASSERT_EQ(r.status, 0) << r.err;
    char value[16] = "";
    ASSERT_EQ(confhub_get("encode.cam2.stream3.quality", value, sizeof value), 0);
    EXPECT_STREQ(value, "mid");
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of stderr
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class DevctlErrors : public Devctl, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DevctlErrors, ExplainOnStderrAndFail) {
    Ran r = run_devctl(GetParam().args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1) << "1 is kept for an unset key";
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// Each case's name becomes part of its test's name, so names must be unique and made of letters,
// digits or underscores. Stream 12 is one past 11, which PublishLoopRunsUntilInterrupted publishes
// to.
INSTANTIATE_TEST_SUITE_P(
    Commands, DevctlErrors,
    ::testing::Values(
        ErrorCase{"NoArguments", {}, "usage: devctl"},
        ErrorCase{"UnknownCommand", {"frobnicate"}, "unknown command 'frobnicate'"},
        ErrorCase{"GetBadKey", {"get", "Encode.Cam1"}, "is not a configuration key"},
        ErrorCase{"GetWithoutKey", {"get"}, "usage: devctl get"},
        ErrorCase{"SetBadKey", {"set", "a b", "1"}, "is not a configuration key"},
        ErrorCase{"SetMultiLineValue", {"set", "a.b", "1\nc.d=2"}, "single line"},
        ErrorCase{"SetWithoutValue", {"set", "a.b"}, "usage: devctl set"},
        ErrorCase{"WatchBadKey", {"watch", "a.b", "A"}, "is not a configuration key"},
        ErrorCase{"LogBadOption", {"log", "-x"}, "usage: devctl log"},
        ErrorCase{"PublishStreamTooHigh", {"publish", "12", "/dev/null"}, "bad stream number '12'"},
        ErrorCase{"PublishStreamNotANumber", {"publish", "two", "/dev/null"}, "bad stream number 'two'"},
        ErrorCase{"PublishNoFiles", {"publish", "2"}, "usage: devctl publish"},
        ErrorCase{"PublishUnreadableFile",
                  {"publish", "2", "/nonexistent/picture.jpg"},
                  "cannot read /nonexistent/picture.jpg"},
        ErrorCase{"PublishDirectory", {"publish", "2", "/"}, "cannot read /: Is a directory"},
        ErrorCase{"PublishBadRate", {"publish", "2", "/dev/null", "--rate", "0"}, "--rate needs"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Devctl, HelpGoesToStdout) {
    Ran r = run_devctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("publish STREAM FILE"), std::string::npos);
}

TEST_F(Devctl, RefusedDeviceDirectoryIsExplained) {
    // Only this one run sees the open directory; the mode goes back to 0700 before the checks.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    Ran r = run_devctl({"set", "a.b", "1"});
    ::chmod(dir_.c_str(), 0700);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("open to group or others"), std::string::npos) << r.err;
}

// The parent "missing" does not exist either, so creating the last directory alone cannot succeed.
// The variable is set back to the test's own directory right after the run.
TEST_F(Devctl, DeviceDirectoryThatCannotBeMadeIsExplained) {
    ::setenv("QUADCAM_DEVICE_DIR", (dir_ + "/missing/device").c_str(), 1);
    Ran r = run_devctl({"get", "a.b"});
    ::setenv("QUADCAM_DEVICE_DIR", dir_.c_str(), 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot be created"), std::string::npos) << r.err;
}

TEST_F(Devctl, WatchPrintsEachChangeUntilTerminated) {
    ASSERT_EQ(confhub_set("a.watched", "0"), 0);
    ChildProcess watch(with_pipes({devctl_path(), "watch", "a.watched", "b.watched"}));
    // The notice comes on stderr, so it stays out of the output compared at the end. Without this
    // wait, a write could land before the watch has its starting values and would then never count
    // as a change.
    ASSERT_TRUE(watch.waitForText("watching", true)) << watch.err;
    ASSERT_EQ(confhub_set("a.watched", "1"), 0);
    ASSERT_TRUE(watch.waitForText("a.watched=1\n"));
    // Neither an unchanged value nor a key that is not watched may print. No wait can prove
    // silence, so the test goes on to a real change of b.watched and leaves the exact comparison
    // below to show any stray line.
    ASSERT_EQ(confhub_set("a.watched", "1"), 0);
    ASSERT_EQ(confhub_set("other.key", "x"), 0);
    ASSERT_EQ(confhub_set("b.watched", "on"), 0);
    ASSERT_TRUE(watch.waitForText("b.watched=on\n"));
    watch.signal(SIGTERM);
    // Status 0 means that devctl handled the signal and ended by itself rather than being killed
    // by it.
    EXPECT_EQ(watch.finish(), 0);
    EXPECT_EQ(watch.out, "a.watched=1\nb.watched=on\n");
}

TEST_F(Devctl, LogPrintsTheDiagnosticLog) {
    // Nothing has been logged yet, and that must read as an empty log, not as an error.
    Ran empty = run_devctl({"log"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    ASSERT_EQ(confhub_printf("sFPS:%s\n", "10"), 0);
    Ran r = run_devctl({"log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("] sFPS:10\n"), std::string::npos) << r.out;
}

TEST_F(Devctl, LogFollowPrintsLinesAsTheyCome) {
    ASSERT_EQ(confhub_printf("before\n"), 0);
    ChildProcess follow(with_pipes({devctl_path(), "log", "-f"}));
    // Once the old line has appeared, the follower has read what was there, so the next line can
    // only reach it by following.
    ASSERT_TRUE(follow.waitForText("] before\n"));
    ASSERT_EQ(confhub_printf("chn:%d frameoverwite(%d)\n", 1, 42), 0);
    ASSERT_TRUE(follow.waitForText("] chn:1 frameoverwite(42)\n")) << follow.out;
    follow.signal(SIGINT);
    EXPECT_EQ(follow.finish(), 0);
}

// The numbers of the "n<number> " lines in text, in order.
std::vector<int> line_numbers(const std::string& text) {
    // The marker is the bracket that closes the process id plus the "n" of the message, three
    // characters in all. For "] n42 yyy" the number starts at at + 3, and atoi stops at the space
    // after 42. The filler is all "y", so it cannot produce a false match.
    std::vector<int> numbers;
    for (size_t at = text.find("] n"); at != std::string::npos; at = text.find("] n", at + 1)) {
        numbers.push_back(std::atoi(text.c_str() + at + 3));
    }
    return numbers;
}

// The range is half open: count_from(0, 3) gives 0, 1, 2.
std::vector<int> count_from(int first, int end) {
    std::vector<int> numbers;
    for (int n = first; n < end; ++n) numbers.push_back(n);
    return numbers;
}

void log_numbered(int first, int end) {
    const std::string filler(200, 'y');
    // A failed ASSERT_EQ returns from this helper only; the calling test runs on, already marked
    // as failed.
    for (int n = first; n < end; ++n) ASSERT_EQ(confhub_printf("n%d %s\n", n, filler.c_str()), 0);
}

TEST_F(Devctl, LogPrintsTheOlderGenerationFirst) {
    // The count must stay below two rotations. Lines take about 240 bytes and the log is rotated
    // at 256 KB, so some 2200 lines would rotate it again, replace log.1 and lose the numbers from
    // 0 on.
    log_numbered(0, 1500);  // about 360 KB: rotated once
    struct stat info {};
    ASSERT_EQ(::stat((dir_ + "/log.1").c_str(), &info), 0) << "the log was not rotated";
    Ran r = run_devctl({"log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(line_numbers(r.out), count_from(0, 1500));
}

// Lines come in batches, each followed to its end, so that the log is
// rotated (twice) between the follower's looks.
TEST_F(Devctl, LogFollowCarriesOnAcrossRotations) {
    ChildProcess follow(with_pipes({devctl_path(), "log", "-f"}));
    ASSERT_TRUE(follow.started());
    constexpr int kBatch = 500;  // about 120 KB
    // Five batches make 2500 lines, about 600 KB. Since a batch is smaller than the 256 KB bound
    // and its last line is awaited before the next begins, at most one rotation falls between two
    // waits. The space after the awaited number keeps a longer number from matching.
    for (int first = 0; first < 5 * kBatch; first += kBatch) {
        log_numbered(first, first + kBatch);
        ASSERT_TRUE(follow.waitForText("] n" + std::to_string(first + kBatch - 1) + " "))
            << "lines written after a rotation are not followed";
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir_ + "/log.1").c_str(), &info), 0) << "the log was not rotated";
    follow.signal(SIGINT);
    EXPECT_EQ(follow.finish(), 0);
    EXPECT_EQ(line_numbers(follow.out), count_from(0, 5 * kBatch)) << "a line was lost or repeated";
}

TEST_F(Devctl, PublishSendsTheFilesUnchangedInOrder) {
    // The literal is split because "\x09f" would be read as a single hex escape. The length is
    // explicit because of the zero byte: 6 bytes of header and 5 of text make 11.
    const std::string first(
        "\xFF\xD8\xFF\xE2\x00\x09"
        "first",
        11);
    // 4 bytes of marker, 6 of "second", the zero byte and 5 of "bytes" make 16.
    const std::string second(
        "\xFF\xD8\xFF\xDB"
        "second\0bytes",
        16);
    std::vector<std::string> args{"publish", "8",  write_file("1.jpg", first), write_file("2.jpg", second),
                                  "--rate",  "200"};
    Ran r = run_devctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Sequence numbers start at 0 and follow the order of the arguments. Without --loop nothing
    // comes after the last file, so number 2 does not exist.
    EXPECT_EQ(picture(8, 0), first);
    EXPECT_EQ(picture(8, 1), second);
    EXPECT_EQ(picture(8, 2), "<none>");
}

TEST_F(Devctl, PublishWarnsAboutANonJpegFileButPublishesIt) {
    Ran r = run_devctl({"publish", "2", write_file("notes.txt", "plain text")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos);
    EXPECT_NE(r.err.find("notes.txt"), std::string::npos);
    EXPECT_EQ(picture(2, 0), "plain text");
}

TEST_F(Devctl, PublishWithABadFilePublishesNothing) {
    // The good file comes first, so publishing each file as soon as it is read would leave a
    // picture at sequence 0.
    Ran r = run_devctl({"publish", "2", write_file("ok.jpg", "\xFF\xD8ok"), dir_ + "/missing.jpg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(picture(2, 0), "<none>");
}

TEST_F(Devctl, PublishRefusesAFileLargerThanASlot) {
    ::setenv("QUADCAM_SLOT_BYTES", "64", 1);
    // With slots of 64 bytes, the 65 bytes of big.jpg are just one too many. small.jpg would fit
    // and comes first, yet it must not be published either.
    Ran r = run_devctl(
        {"publish", "5", write_file("small.jpg", "\xFF\xD8"), write_file("big.jpg", std::string(65, 'x'))});
    ::unsetenv("QUADCAM_SLOT_BYTES");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("big.jpg is larger than a picture on this stream may be (64 bytes)"), std::string::npos)
        << r.err;
    EXPECT_EQ(picture(5, 0), "<none>");
}

TEST_F(Devctl, PublishLoopRunsUntilInterrupted) {
    ChildProcess publish(with_pipes({devctl_path(), "publish", "11",
                                     write_file("a.jpg",
                                                "\xFF\xD8"
                                                "a"),
                                     "--loop", "--rate", "500"}));
    // The publisher runs in its own process, so the picture is polled for, with a deadline to keep
    // a failure from hanging the test. Sequence 3 is the fourth showing of the one file, which
    // only looping can reach.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (picture(11, 3) == "<none>" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(picture(11, 3),
              "\xFF\xD8"
              "a")
        << "the single file plays again and again";
    publish.signal(SIGTERM);
    EXPECT_EQ(publish.finish(), 0);
}

}  // namespace
}  // namespace quadcam::test
