// The frame pump against the fake frame source: read modes, rotation, the
// private-segment cut, "no motion" parts and the end of the stream.

#include "pump.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stream_fixture.h"

namespace quadcam::test {
namespace {

using fake::ReadCall;

// An output stream that records every write that reaches it (one per flush
// while a part fits the 64 KiB buffer) and can play a client that is gone.
class RecordingOutput {
public:
    explicit RecordingOutput(bool failing = false) : failing_(failing) {
        cookie_io_functions_t io{};
        io.write = &RecordingOutput::write;
        stream_ = fopencookie(this, "w", io);
        std::setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
    }
    RecordingOutput(const RecordingOutput&) = delete;
    RecordingOutput& operator=(const RecordingOutput&) = delete;
    ~RecordingOutput() { std::fclose(stream_); }

    std::FILE* stream() const { return stream_; }
    const std::vector<std::string>& writes() const { return writes_; }
    std::string text() const {
        std::string all;
        for (const auto& chunk : writes_) all += chunk;
        return all;
    }

private:
    static ssize_t write(void* cookie, const char* bytes, std::size_t count) {
        auto* self = static_cast<RecordingOutput*>(cookie);
        if (self->failing_) return -1;
        self->writes_.emplace_back(bytes, count);
        return static_cast<ssize_t>(count);
    }
    bool failing_;
    std::vector<char> buffer_ = std::vector<char>(65536);
    std::vector<std::string> writes_;
    std::FILE* stream_ = nullptr;
};

// A stream on the write end of a pipe, as stream.cgi's standard output is:
// the pump sends parts on its descriptor. A thread takes everything that
// arrives; the read end may be closed at once, as by a client that is gone.
class PipeOutput {
public:
    explicit PipeOutput(bool readerGone = false) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        stream_ = ::fdopen(ends[1], "w");
        std::setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
        if (readerGone) {
            ::close(ends[0]);
            return;
        }
        reader_ = std::thread([this, fd = ends[0]] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text_.append(chunk, static_cast<std::size_t>(n));
            ::close(fd);
        });
    }
    PipeOutput(const PipeOutput&) = delete;
    PipeOutput& operator=(const PipeOutput&) = delete;
    ~PipeOutput() { finish(); }

    std::FILE* stream() const { return stream_; }
    // Closes the write end and returns all that arrived.
    const std::string& finish() {
        if (stream_ != nullptr) std::fclose(stream_);
        stream_ = nullptr;
        if (reader_.joinable()) reader_.join();
        return text_;
    }

private:
    std::vector<char> buffer_ = std::vector<char>(65536);
    std::FILE* stream_ = nullptr;
    std::thread reader_;
    std::string text_;
};

class Pump : public StreamTest {
protected:
    void run(int32_t channel, bool sei = false) {
        bool oneChannel = channel >= 1 && channel <= 4;
        int index = oneChannel ? channel - 1 : 0;
        stream::pump_frames(output_.stream(), {channel, sei, 3 * index + 2, index});
    }
    RecordingOutput output_;
};

TEST_F(Pump, RotationStartsNewestOnFirstChannelAndSequenceZeroOnOthers) {
    for (int32_t sequence : {40, 7, 9, 11, 41}) fake::queue_picture(sequence, make_app2_picture(64, 20));
    run(0);
    std::vector<ReadCall> expected = {{2, 0, -1}, {5, 1, 0}, {8, 1, 0}, {11, 1, 0}, {2, 1, 41}, {5, 1, 8}};
    EXPECT_EQ(fake::reads(), expected);
}

TEST_F(Pump, RotationTagsPartsWithTheirChannel) {
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < 5; ++i) {
        pictures.push_back(make_picture(40 + static_cast<std::size_t>(i), 0x00, 0x10, 0));
        fake::queue_picture(i, pictures.back());
    }
    run(0);
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += picture_part(bytes_of(pictures[static_cast<std::size_t>(i)]), i % 4 + 1);
    EXPECT_EQ(output_.text(), expected);
}

TEST_F(Pump, ChannelWithoutPictureHoldsTheRotation) {
    auto picture = make_picture(30, 0x00, 0x00, 0);
    fake::queue_picture(1, picture);
    fake::queue_not_ready();
    fake::queue_status(1);
    fake::queue_picture(5, picture);
    run(0);
    std::vector<ReadCall> expected = {{2, 0, -1}, {5, 1, 0}, {5, 1, 0}, {5, 1, 0}, {8, 1, 0}};
    EXPECT_EQ(fake::reads(), expected);
    EXPECT_EQ(output_.text(), picture_part(bytes_of(picture), 1) + picture_part(bytes_of(picture), 2));
}

TEST_F(Pump, OverwrittenPictureLogsAndResyncsToNewest) {
    auto picture = make_picture(30, 0x00, 0x00, 0);
    fake::queue_result(-3);
    fake::queue_picture(41, picture);
    fake::queue_result(-3);
    run(3);
    std::vector<ReadCall> expected = {{8, 1, 0}, {8, 0, -1}, {8, 1, 42}, {8, 0, -1}};
    EXPECT_EQ(fake::reads(), expected);
    EXPECT_EQ(fake::log_lines(),
              (std::vector<std::string>{"chn:2 frameoverwite(0)\n", "chn:2 frameoverwite(42)\n"}));
    EXPECT_EQ(output_.text(), picture_part(bytes_of(picture)));
}

TEST_F(Pump, OneChannelFollowsItsStreamWithoutTags) {
    auto picture = make_picture(30, 0x00, 0x00, 0);
    fake::queue_picture(100, picture);
    fake::queue_picture(101, picture);
    run(9);
    std::vector<ReadCall> expected = {{2, 0, -1}, {2, 1, 101}, {2, 1, 102}};
    EXPECT_EQ(fake::reads(), expected);
    EXPECT_EQ(output_.text(), picture_part(bytes_of(picture)) + picture_part(bytes_of(picture)));
}

TEST_F(Pump, EachPartLeavesInOneWrite) {
    auto picture = make_app2_picture(5000, 16);
    fake::queue_picture(1, picture);
    fake::queue_picture(2, picture);
    run(1);
    ASSERT_EQ(output_.writes().size(), 2u);
    std::string part = picture_part(bytes_of(picture, 0, 2) + bytes_of(picture, 22));
    EXPECT_EQ(output_.writes()[0], part);
    EXPECT_EQ(output_.writes()[1], part);
}

TEST_F(Pump, DoesNotStartWhenStopIsAlreadyRaised) {
    fake::queue_picture(1, make_picture(30, 0, 0, 0));
    stopRequested.store(true);
    run(0);
    EXPECT_TRUE(fake::reads().empty());
    EXPECT_TRUE(output_.writes().empty());
}

TEST_F(Pump, MotionModeTakesEffectFromTheNextPicture) {
    auto still = make_app2_picture(40, 9);
    auto stillCut = bytes_of(still, 0, 2) + bytes_of(still, 15);
    fake::queue_picture(1, still);
    fake::queue_picture(2, still, [] { motionOnly.store(true); });
    fake::queue_picture(3, still);
    fake::queue_picture(4, still, [] { motionOnly.store(false); });
    run(0);
    EXPECT_EQ(output_.text(),
              picture_part(stillCut, 1) + no_motion_part(2) + no_motion_part(3) + picture_part(stillCut, 4));
}

TEST_F(Pump, NoMotionAsPictureSendsStillPicturesAsPicturesInMotionOnlyMode) {
    auto still = make_app2_picture(40, 9);
    auto moving = make_app2_picture(40, 16);
    fake::queue_picture(1, still);
    fake::queue_picture(2, moving);
    fake::queue_picture(3, still, [] { motionOnly.store(false); });
    motionOnly.store(true);
    stream::pump_frames(output_.stream(), {0, false, 2, 0, true});
    EXPECT_EQ(output_.text(), picture_part(bytes_of(still, 0, 2) + bytes_of(still, 15), 1) +
                                  picture_part(bytes_of(moving, 0, 2) + bytes_of(moving, 22), 2) +
                                  picture_part(bytes_of(still, 0, 2) + bytes_of(still, 15), 3));
}

// A client that is gone, for a part that fits the output buffer and for one
// that stdio writes past it.
class GoneClient : public StreamTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(GoneClient, FailedWriteRaisesStopAndEndsThePump) {
    fake::queue_picture(1, make_picture(GetParam(), 0, 0, 0));
    fake::queue_picture(2, make_picture(GetParam(), 0, 0, 0));
    RecordingOutput gone(true);
    stream::pump_frames(gone.stream(), {1, false, 2, 0});
    EXPECT_TRUE(stopRequested.load());
    EXPECT_EQ(fake::reads().size(), 1u);
}

TEST_P(GoneClient, ClosedPipeRaisesStopAndEndsThePump) {
    fake::queue_picture(1, make_picture(GetParam(), 0, 0, 0));
    fake::queue_picture(2, make_picture(GetParam(), 0, 0, 0));
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    PipeOutput gone(true);
    stream::pump_frames(gone.stream(), {1, false, 2, 0});
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_TRUE(stopRequested.load());
    EXPECT_EQ(fake::reads().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pump, GoneClient, ::testing::Values(std::size_t{30}, std::size_t{200000}),
                         [](const auto& testInfo) {
                             return testInfo.param < 65536 ? std::string("SmallPart") : std::string("LargePart");
                         });

// How one picture goes out, by its layout and the two switches.
enum class Body { Whole, Cut, NoMotion };

struct PictureCase {
    const char* name;
    std::size_t size;
    uint8_t marker2;
    uint8_t marker3;
    uint16_t segmentLength;
    bool sei;
    bool motionOnly;
    Body body;
    bool logged;  // the picture is too short for its own layout
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class PictureBody : public Pump, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureBody, IsSentAsItsLayoutAsks) {
    const PictureCase& c = GetParam();
    auto picture = make_picture(c.size, c.marker2, c.marker3, c.segmentLength);
    motionOnly.store(c.motionOnly);
    fake::queue_picture(1, picture);
    run(3, c.sei);

    std::string expected;
    switch (c.body) {
        case Body::Whole: expected = picture_part(bytes_of(picture)); break;
        case Body::Cut:
            expected = picture_part(bytes_of(picture, 0, 2) + bytes_of(picture, c.segmentLength + 6u));
            break;
        case Body::NoMotion: expected = no_motion_part(); break;
    }
    EXPECT_EQ(output_.text(), expected);
    std::vector<std::string> expectedLog;
    if (c.logged) expectedLog.push_back("chn:2 short picture(" + std::to_string(c.size) + " bytes)\n");
    EXPECT_EQ(fake::log_lines(), expectedLog);
}

// The same bytes when the parts go out on a descriptor; pictures of the
// ordinary size are tried 300 times larger too, far more than a pipe holds
// at once, so that the writer waits for the reader in the middle of a part.
TEST_P(PictureBody, IsSentTheSameThroughAPipe) {
    const PictureCase& c = GetParam();
    for (std::size_t scale : {std::size_t{1}, std::size_t{300}}) {
        if (scale > 1 && c.size < 1000) continue;
        SCOPED_TRACE(scale == 1 ? "as tabled" : "300 times larger");
        std::size_t size = c.size * scale;
        auto picture = make_picture(size, c.marker2, c.marker3, c.segmentLength);
        motionOnly.store(c.motionOnly);
        stopRequested.store(false);
        fake::queue_picture(1, picture);
        fake::queue_picture(2, picture);
        PipeOutput pipe;
        stream::pump_frames(pipe.stream(), {3, c.sei, 8, 2});
        std::string one;
        switch (c.body) {
            case Body::Whole: one = picture_part(bytes_of(picture)); break;
            case Body::Cut:
                one = picture_part(bytes_of(picture, 0, 2) + bytes_of(picture, c.segmentLength + 6u));
                break;
            case Body::NoMotion: one = no_motion_part(); break;
        }
        EXPECT_EQ(pipe.finish(), one + one);
    }
}

const PictureCase kPictureCases[] = {
    {"PrivateSegmentIsCutAtLengthPlusSix", 1000, 0xFF, 0xE2, 16, false, false, Body::Cut, false},
    {"SeiPassThroughSendsWhole", 1000, 0xFF, 0xE2, 16, true, false, Body::Whole, false},
    {"OtherMarkerSentWhole", 1000, 0xFF, 0xE1, 16, false, false, Body::Whole, false},
    {"ZeroSegmentLengthSentWhole", 1000, 0xFF, 0xE2, 0, false, false, Body::Whole, false},
    {"SegmentEndingAtPictureEndLeavesMarkerOnly", 22, 0xFF, 0xE2, 16, false, false, Body::Cut, false},
    {"StillPictureWithMotionOnlyIsNoMotion", 1000, 0xFF, 0xE2, 9, false, true, Body::NoMotion, false},
    {"StillPictureIsNoMotionWhateverItsMarker", 1000, 0x12, 0x34, 9, false, true, Body::NoMotion, false},
    {"StillPictureIsNoMotionEvenWithSei", 1000, 0xFF, 0xE2, 9, true, true, Body::NoMotion, false},
    {"StillPictureWithoutMotionOnlyIsCut", 1000, 0xFF, 0xE2, 9, false, false, Body::Cut, false},
    {"MovingPictureWithMotionOnlyIsCut", 1000, 0xFF, 0xE2, 10, false, true, Body::Cut, false},
    {"SegmentPastPictureEndSentWholeAndLogged", 21, 0xFF, 0xE2, 16, false, false, Body::Whole, true},
    {"HugeSegmentLengthSentWholeAndLogged", 100, 0xFF, 0xE2, 0xFFFF, false, false, Body::Whole, true},
    {"SegmentPastEndWithSeiSentWhole", 21, 0xFF, 0xE2, 16, true, false, Body::Whole, false},
    {"FiveBytePictureSentWholeAndLogged", 5, 0xFF, 0xE2, 9, false, true, Body::Whole, true},
    {"EmptyPictureSentEmptyAndLogged", 0, 0, 0, 0, false, false, Body::Whole, true},
    {"SixBytePictureWithNoMotionLength", 6, 0xFF, 0xE2, 9, false, true, Body::NoMotion, false},
};

INSTANTIATE_TEST_SUITE_P(Pump, PictureBody, ::testing::ValuesIn(kPictureCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// ---- a quiet stream and a client that does not read -------------------------

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Repeat after 60 ms, end without any picture after 120 ms, give up a write
// after 200 ms without progress.
constexpr stream::PumpBounds kShortBounds{60, 120, 200};
// The pump counts whole milliseconds.
constexpr milliseconds kClockSlack{2};

bool logged_prefix(const std::string& prefix) {
    for (const auto& line : fake::log_lines()) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST_F(Pump, HeadEndedLeavesTheLeadingCrlfOffTheFirstPartOnly) {
    auto picture = make_picture(30, 0x00, 0x00, 0);
    fake::queue_picture(1, picture);
    fake::queue_picture(2, picture);
    EXPECT_TRUE(stream::pump_frames(output_.stream(), {1, false, 2, 0, false, true}).partSent);
    EXPECT_EQ(output_.text(), picture_part(bytes_of(picture)).substr(2) + picture_part(bytes_of(picture)));
}

// What the write-check hook was told, with the number of writes that had
// reached the output by then.
struct WriteCheckEvent {
    bool on;
    std::size_t writesBefore;
};
std::vector<WriteCheckEvent> writeCheckEvents;
const RecordingOutput* writeCheckOutput = nullptr;

void record_write_checks(bool on) { writeCheckEvents.push_back({on, writeCheckOutput->writes().size()}); }

TEST_F(Pump, WriteChecksRunForEveryWriteAndStopAfterAReadThatWaited) {
    // Pictures 1 and 3 come only after a wait, as at camera rate (longer
    // than a tick of the coarse clock the pump reads); picture 2 is there at
    // once.
    const auto slow = [] { std::this_thread::sleep_for(milliseconds(25)); };
    auto picture = make_picture(30, 0x00, 0x00, 0);
    fake::queue_picture(1, picture, slow);
    fake::queue_picture(2, picture);
    fake::queue_picture(3, picture, slow);
    fake::on_script_end([] { stopRequested.store(true); });
    writeCheckEvents.clear();
    writeCheckOutput = &output_;
    stream::PumpBounds bounds;
    bounds.writeChecks = record_write_checks;
    stream::pump_frames(output_.stream(), {1, false, 2, 0}, bounds);
    ASSERT_EQ(output_.writes().size(), 3u);
    // The checks are on as the pump starts; replayed, they are on for every write.
    bool on = true;
    std::size_t next = 0;
    for (std::size_t write = 1; write <= output_.writes().size(); ++write) {
        for (; next < writeCheckEvents.size() && writeCheckEvents[next].writesBefore < write; ++next) {
            on = writeCheckEvents[next].on;
        }
        EXPECT_TRUE(on) << "write " << write;
    }
    // Off right after the parts whose reads waited.
    auto offAfter = [](std::size_t writes) {
        for (const WriteCheckEvent& event : writeCheckEvents) {
            if (!event.on && event.writesBefore == writes) return true;
        }
        return false;
    };
    EXPECT_TRUE(offAfter(1));
    EXPECT_TRUE(offAfter(3));
}

TEST_F(Pump, StreamWithoutAnyPictureEndsAfterItsBound) {
    fake::on_script_end([] {});
    const Clock::time_point begin = Clock::now();
    EXPECT_FALSE(stream::pump_frames(output_.stream(), {4, false, 11, 3}, kShortBounds).partSent);
    EXPECT_GE(Clock::now() - begin, milliseconds(120) - kClockSlack);
    EXPECT_TRUE(stopRequested.load());
    EXPECT_EQ(output_.text(), "");
    EXPECT_TRUE(logged_prefix("chn:3 no picture(")) << testing::PrintToString(fake::log_lines());
}

// How the frame source answers when the last part is read again.
enum class Again { Same, GoneThenNewest, Nothing };

struct QuietCase {
    const char* name;
    int32_t channel;  // 0: the rotation, whose second channel never delivers
    Again answer;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class QuietStream : public Pump, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietStream, RepeatsItsLastPartUntilThePicturesComeBackOrEnds) {
    const QuietCase& c = GetParam();
    const int streamId = c.channel == 0 ? 2 : 3 * (c.channel - 1) + 2;
    const int tag = c.channel == 0 ? 1 : 0;
    auto picture = make_picture(40, 0x00, 0x00, 0);
    auto newer = make_picture(50, 0x00, 0x00, 0);
    fake::queue_picture(5, picture);
    const ReadCall again{streamId, 1, 5};
    int repeats = 0;
    // Every other read finds nothing; the second repeat is the last.
    fake::on_script_end([&] {
        if (fake::reads().back() != again) return;
        if (++repeats == 2) stopRequested.store(true);
        switch (c.answer) {
            case Again::Same: fake::queue_picture(5, picture); break;
            case Again::GoneThenNewest:
                fake::queue_result(-3);
                fake::queue_picture(9, newer);
                break;
            case Again::Nothing: break;
        }
    });
    const Clock::time_point begin = Clock::now();
    const stream::PumpEnd end = stream::pump_frames(
        output_.stream(), {c.channel, false, streamId, c.channel == 0 ? 0 : c.channel - 1}, kShortBounds);
    EXPECT_TRUE(end.partSent);
    EXPECT_FALSE(end.writeGivenUp);
    const std::string first = picture_part(bytes_of(picture), tag);
    switch (c.answer) {
        case Again::Same:
            EXPECT_GE(Clock::now() - begin, milliseconds(2 * 60) - 2 * kClockSlack);
            EXPECT_EQ(output_.text(), first + first + first);
            EXPECT_EQ(fake::log_lines(), std::vector<std::string>{});
            break;
        case Again::GoneThenNewest: {
            const std::string newest = picture_part(bytes_of(newer), tag);
            EXPECT_EQ(output_.text(), first + newest + newest);
            EXPECT_EQ(fake::reads().back(), (ReadCall{streamId, 0, -1}));
            break;
        }
        case Again::Nothing:
            EXPECT_EQ(repeats, 1);
            EXPECT_EQ(output_.text(), first);
            EXPECT_TRUE(stopRequested.load());
            EXPECT_TRUE(
                logged_prefix("chn:" + std::to_string(c.channel == 0 ? 1 : c.channel - 1) + " no picture("))
                << testing::PrintToString(fake::log_lines());
            break;
    }
}

const QuietCase kQuietCases[] = {
    {"OneChannelRepeatsTheSamePicture", 3, Again::Same},
    {"RotationRepeatsThePartBeforeTheQuietChannel", 0, Again::Same},
    {"OverwrittenPictureGivesWayToTheNewest", 2, Again::GoneThenNewest},
    {"NothingToRepeatEndsTheStream", 1, Again::Nothing},
    {"RotationWithNothingToRepeatEnds", 0, Again::Nothing},
};

INSTANTIATE_TEST_SUITE_P(Pump, QuietStream, ::testing::ValuesIn(kQuietCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A pipe whose reader takes nothing, as a client that stopped reading, or
// takes a little at a time, as a slow client; with a timer that breaks off
// blocked writes as stream_main's does. A write broken off after it moved
// some bytes returns short, and the rest must follow. The slow reader leaves
// once it has readAtMost bytes or after 20 s, so that a writer that sends too
// much ends too.
class StalledPipe {
public:
    explicit StalledPipe(bool slowReader = false, std::size_t readAtMost = 0) {
        int ends[2];
        if (::pipe(ends) != 0) return;
        readEnd_ = ends[0];
        stream_ = ::fdopen(ends[1], "w");
        std::setvbuf(stream_, buffer_.data(), _IOFBF, buffer_.size());
        struct sigaction tick {};
        tick.sa_handler = [](int) {};
        sigemptyset(&tick.sa_mask);
        ::sigaction(SIGALRM, &tick, &saved_);
        if (slowReader) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, &savedPipe_);
            restorePipe_ = true;
            reader_ = std::thread([this, readAtMost] {
                // The ticks are for the writer.
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
                const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
                char chunk[16384];
                ssize_t n;
                while (text_.size() < readAtMost && Clock::now() < deadline &&
                       (n = ::read(readEnd_, chunk, std::min(sizeof chunk, readAtMost - text_.size()))) > 0) {
                    text_.append(chunk, static_cast<std::size_t>(n));
                    std::this_thread::sleep_for(milliseconds(2));
                }
                ::close(readEnd_);
                readEnd_ = -1;
            });
        }
        itimerval every{{0, 20000}, {0, 20000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;
    ~StalledPipe() {
        finish();
        if (readEnd_ >= 0) ::close(readEnd_);
    }
    std::FILE* stream() const { return stream_; }

    // Stops the timer, closes the write end and returns what a slow reader
    // took.
    const std::string& finish() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        if (stream_ != nullptr) {
            ::sigaction(SIGALRM, &saved_, nullptr);
            // The parts went out on the descriptor: nothing is left to flush.
            std::fclose(stream_);
            stream_ = nullptr;
        }
        if (reader_.joinable()) reader_.join();
        if (restorePipe_) ::sigaction(SIGPIPE, &savedPipe_, nullptr);
        restorePipe_ = false;
        return text_;
    }

private:
    std::vector<char> buffer_ = std::vector<char>(65536);
    std::FILE* stream_ = nullptr;
    int readEnd_ = -1;
    struct sigaction saved_ {};
    struct sigaction savedPipe_ {};
    bool restorePipe_ = false;
    std::thread reader_;
    std::string text_;
};

struct StallCase {
    const char* name;
    bool raiseStop;   // raised from another thread while the write is blocked
    bool slowReader;  // the reader takes everything, a little at a time
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledWrite : public StreamTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledWrite, EndsThePumpInsteadOfBlockingForEver) {
    const StallCase& c = GetParam();
    // Far more than a pipe holds, so the first part blocks; for the slow
    // reader 4 MiB, written in many pieces.
    auto first = make_picture(c.slowReader ? std::size_t{4} << 20 : 300000, 0x00, 0x00, 0);
    auto second = make_picture(30, 0x00, 0x00, 0);
    fake::queue_picture(1, first);
    fake::queue_picture(2, second);
    const std::string expected = picture_part(bytes_of(first)) + picture_part(bytes_of(second));
    StalledPipe pipe(c.slowReader, expected.size() + 1);
    stream::PumpBounds bounds = kShortBounds;
    if (c.raiseStop || c.slowReader) bounds.stalledWriteMillis = stream::kStalledWriteMillis;
    std::thread stopper;
    if (c.raiseStop) {
        stopper = std::thread([] {
            std::this_thread::sleep_for(milliseconds(100));
            stopRequested.store(true);
        });
    }
    const Clock::time_point begin = Clock::now();
    const stream::PumpEnd end = stream::pump_frames(pipe.stream(), {1, false, 2, 0}, bounds);
    const auto took = Clock::now() - begin;
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(stopRequested.load());
    EXPECT_LT(took, std::chrono::seconds(10));
    if (c.slowReader) {
        EXPECT_FALSE(end.writeGivenUp);
        EXPECT_EQ(fake::reads().size(), 3u);
        const std::string arrived = pipe.finish();
        EXPECT_EQ(arrived.size(), expected.size());
        EXPECT_TRUE(arrived == expected) << "the bytes differ";
        EXPECT_FALSE(logged_prefix("write stalled(")) << testing::PrintToString(fake::log_lines());
        return;
    }
    EXPECT_TRUE(end.writeGivenUp);
    EXPECT_EQ(fake::reads().size(), 1u);
    if (c.raiseStop) {
        EXPECT_FALSE(logged_prefix("write stalled(")) << testing::PrintToString(fake::log_lines());
    } else {
        EXPECT_GE(took, milliseconds(200) - kClockSlack);
        EXPECT_TRUE(logged_prefix("write stalled(")) << testing::PrintToString(fake::log_lines());
    }
}

INSTANTIATE_TEST_SUITE_P(Pump, StalledWrite,
                         ::testing::Values(StallCase{"NoProgressForTheBoundCountsAsAClientGone", false, false},
                                           StallCase{"StopRequestBreaksOffTheBlockedWrite", true, false},
                                           StallCase{"SlowReaderGetsEveryByteOfAPartWrittenInPieces", false,
                                                     true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace quadcam::test
