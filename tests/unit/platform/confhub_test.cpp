#include "confhub.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform_support.h"

namespace quadcam::test {
namespace {

class ConfHub : public DeviceTest {
protected:
    std::string get(const char* key) {
        char buffer[256] = "untouched";
        return confhub_get(key, buffer, sizeof buffer) == 0 ? buffer : "<unset>";
    }
    std::string read_file(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ConfHub, GetReturnsWhatSetStored) {
    ASSERT_EQ(confhub_set("encode.cam1.stream3.frame_rate", "15"), 0);
    ASSERT_EQ(confhub_set("slave.chn_order", "1,3,2,4"), 0);
    ASSERT_EQ(confhub_set("encode.cam1.stream3.frame_rate", "10"), 0);
    EXPECT_EQ(get("encode.cam1.stream3.frame_rate"), "10");
    EXPECT_EQ(get("slave.chn_order"), "1,3,2,4");
}

// A read is kept for the next one while the store file stays the same; a
// store rewritten in place with a value of the same length is read again,
// whether it was read just before or had stood unchanged for a while.
TEST_F(ConfHub, GetSeesAStoreRewrittenInPlace) {
    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "store unchanged for a while" : "store just written");
        ASSERT_EQ(confhub_set("a.b", "1"), 0);
        if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(get("a.b"), "1");
        ASSERT_EQ(get("a.b"), "1");
        std::ofstream(dir_ + "/config", std::ios::trunc) << "a.b=2\n";
        EXPECT_EQ(get("a.b"), "2");
    }
}

TEST_F(ConfHub, ValuesKeepEqualsSignsAndMayBeEmpty) {
    ASSERT_EQ(confhub_set("a.b", "x=y=z"), 0);
    ASSERT_EQ(confhub_set("a.empty", ""), 0);
    EXPECT_EQ(get("a.b"), "x=y=z");
    EXPECT_EQ(get("a.empty"), "");
}

TEST_F(ConfHub, UnsetKeyLeavesBufferUntouched) {
    char buffer[16] = "untouched";
    EXPECT_EQ(confhub_get("event.motion.mdmode", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(ConfHub, GetTruncatesToCapacityAndTerminates) {
    ASSERT_EQ(confhub_set("a.b", "abcdefgh"), 0);
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    ASSERT_EQ(confhub_get("a.b", buffer, 4), 0);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'X') << "wrote past the capacity";
    ASSERT_EQ(confhub_get("a.b", buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
}

struct KeyCase {
    const char* name;
    const char* key;
    const char* value;
    int expected;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class ConfHubSet : public ConfHub, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ConfHubSet, AcceptsOnlyDottedLowerCaseKeysAndSingleLineValues) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(confhub_set(c.key, c.value), c.expected);
    if (c.expected != 0) {
        EXPECT_EQ(read_file("config"), "") << "a refused write reached the store";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ConfHubSet,
    ::testing::Values(KeyCase{"SingleSegment", "mode", "1", 0},
                      KeyCase{"CameraPath", "encode.cam4.stream3.frame_rate", "1", 0},
                      KeyCase{"Empty", "", "1", -1}, KeyCase{"UpperCase", "Encode.cam1", "1", -1},
                      KeyCase{"DoubleDot", "a..b", "1", -1}, KeyCase{"LeadingDot", ".a", "1", -1},
                      KeyCase{"TrailingDot", "a.", "1", -1}, KeyCase{"Space", "a b", "1", -1},
                      KeyCase{"EqualsSign", "a=b", "1", -1}, KeyCase{"Slash", "a/b", "1", -1},
                      KeyCase{"NewlineInKey", "a\nb", "1", -1}, KeyCase{"NewlineInValue", "a.b", "1\nc.d=2", -1},
                      KeyCase{"CarriageReturnInValue", "a.b", "1\r", -1}),
    [](const auto& p) { return std::string(p.param.name); });

Inbox* g_inbox = nullptr;
Inbox* g_otherInbox = nullptr;
void to_inbox(const char* key, const char* value) { g_inbox->push(std::string(key) + "=" + value); }
void to_other_inbox(const char*, const char* value) { g_otherInbox->push(value); }

class ConfHubListen : public ConfHub {
protected:
    void SetUp() override {
        ConfHub::SetUp();
        g_inbox = &inbox_;
        g_otherInbox = &other_;
    }
    void TearDown() override {
        ConfHub::TearDown();  // joins the watcher before the inboxes go
        g_inbox = g_otherInbox = nullptr;
    }
    Inbox inbox_, other_;
};

TEST_F(ConfHubListen, CalledOncePerChangeOfTheWatchedKeyOnly) {
    ASSERT_EQ(confhub_set("event.motion.mdmode", "off"), 0);
    ASSERT_EQ(confhub_listen("event.motion.mdmode", to_inbox), 0);
    ASSERT_EQ(confhub_set("event.motion.mdmode", "on"), 0);
    ASSERT_EQ(inbox_.wait(1).size(), 1u);
    // An unchanged write and writes of other keys rewrite the store; none of
    // them may reach the listener before the next real change does.
    ASSERT_EQ(confhub_set("event.motion.mdmode", "on"), 0);
    ASSERT_EQ(confhub_set("slave.chn_order", "1,2,3,4"), 0);
    ASSERT_EQ(confhub_set("event.motion.mdmode", "off"), 0);
    EXPECT_EQ(inbox_.wait(2), (std::vector<std::string>{"event.motion.mdmode=on", "event.motion.mdmode=off"}));
}

TEST_F(ConfHubListen, FirstValueOfANeverSetKeyIsAChange) {
    ASSERT_EQ(confhub_listen("encode.cam2.stream3.codec", to_inbox), 0);
    ASSERT_EQ(confhub_set("encode.cam2.stream3.codec", "h264"), 0);
    EXPECT_EQ(inbox_.wait(1), std::vector<std::string>{"encode.cam2.stream3.codec=h264"});
}

TEST_F(ConfHubListen, ValueSetByAnotherProcessReachesListener) {
    ASSERT_EQ(confhub_listen("encode.cam3.stream3.quality", to_inbox), 0);
    Ran set = run_devctl({"set", "encode.cam3.stream3.quality", "high"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(inbox_.wait(1), std::vector<std::string>{"encode.cam3.stream3.quality=high"});
}

TEST_F(ConfHubListen, NoCallbackAfterRelease) {
    ASSERT_EQ(confhub_listen("a.watched", to_inbox), 0);
    confhub_release();
    // A new listener starts a new watcher; once it has seen a later change,
    // the store has been compared after the first key changed too.
    ASSERT_EQ(confhub_listen("a.marker", to_other_inbox), 0);
    ASSERT_EQ(confhub_set("a.watched", "changed"), 0);
    ASSERT_EQ(confhub_set("a.marker", "seen"), 0);
    ASSERT_EQ(other_.wait(1), std::vector<std::string>{"seen"});
    EXPECT_TRUE(inbox_.now().empty());
}

// Listeners registered one after another share one read of the store while
// it stays the same file; a store written in between (here by another
// process, or in place by hand) is read again for the next baseline, so the
// earlier change does not reach the later listener.
TEST_F(ConfHubListen, LaterListenerTakesItsBaselineFromTheCurrentStore) {
    size_t round = 0;
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced by another process");
        const std::string first = "a.first" + std::to_string(round), second = "a.second" + std::to_string(round);
        ASSERT_EQ(confhub_set(first.c_str(), "1"), 0);
        ASSERT_EQ(confhub_listen(first.c_str(), to_other_inbox), 0);
        if (inPlace) {
            std::ofstream(dir_ + "/config", std::ios::app) << second << "=early\n";
        } else {
            Ran set = run_devctl({"set", second, "early"});
            ASSERT_EQ(set.status, 0) << set.err;
        }
        ASSERT_EQ(confhub_listen(second.c_str(), to_inbox), 0);
        // Once the first key's change has been seen, the store has been
        // compared after the second listener was registered.
        ASSERT_EQ(confhub_set(first.c_str(), "2"), 0);
        ASSERT_EQ(other_.wait(++round).size(), round);
        EXPECT_EQ(inbox_.now(), std::vector<std::string>{});
        confhub_release();
    }
}

void release_from_callback(const char* key, const char* value) {
    confhub_release();
    g_inbox->push(std::string(key) + "=" + value);
}

TEST_F(ConfHubListen, CallbackMayReleaseTheBus) {
    ASSERT_EQ(confhub_listen("a.b", release_from_callback), 0);
    ASSERT_EQ(confhub_set("a.b", "1"), 0);
    ASSERT_EQ(inbox_.wait(1), std::vector<std::string>{"a.b=1"});
    // Released: a new listener gets a watcher of its own.
    ASSERT_EQ(confhub_listen("a.b", to_other_inbox), 0);
    ASSERT_EQ(confhub_set("a.b", "2"), 0);
    EXPECT_EQ(other_.wait(1), std::vector<std::string>{"2"});
    EXPECT_EQ(inbox_.now().size(), 1u);
}

TEST_F(ConfHubListen, MalformedKeyOrNullListenerIsRefused) {
    EXPECT_EQ(confhub_listen("Bad Key", to_inbox), -1);
    EXPECT_EQ(confhub_listen("a.b", nullptr), -1);
}

TEST_F(ConfHubListen, BusWorksAgainAfterDoubleRelease) {
    ASSERT_EQ(confhub_listen("a.b", to_other_inbox), 0);
    confhub_release();
    confhub_release();
    // Released, the bus is as if never attached: calls attach on their own.
    ASSERT_EQ(confhub_set("a.b", "1"), 0);
    EXPECT_EQ(get("a.b"), "1");
    ASSERT_EQ(confhub_listen("a.b", to_inbox), 0);
    ASSERT_EQ(confhub_set("a.b", "2"), 0);
    EXPECT_EQ(inbox_.wait(1), std::vector<std::string>{"a.b=2"});
    EXPECT_TRUE(other_.now().empty());
}

TEST_F(ConfHub, ConcurrentWritersFromManyProcessesLoseNoWrite) {
    constexpr int kProcesses = 8;
    constexpr int kKeysEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int k = 0; k < kKeysEach; ++k) {
                std::string key = "writer" + std::to_string(p) + ".key" + std::to_string(k);
                failures += confhub_set(key.c_str(), std::to_string(p * 1000 + k).c_str()) != 0;
                failures += confhub_set("shared.last", key.c_str()) != 0;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeysEach; ++k) {
            std::string key = "writer" + std::to_string(p) + ".key" + std::to_string(k);
            ASSERT_EQ(get(key.c_str()), std::to_string(p * 1000 + k)) << key;
        }
    }
    EXPECT_EQ(get("shared.last").substr(0, 6), "writer");
}

TEST_F(ConfHub, LogLinesOfConcurrentProcessesStayWhole) {
    constexpr int kProcesses = 6;
    constexpr int kLines = 200;
    const std::string filler(300, 'x');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) confhub_printf("chn:%d line %d %s\n", p, i, filler.c_str());
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] chn:(\d) line (\d+) x{300})");
    // About 410 KB: the log has been rotated once, and both generations
    // together hold every line.
    std::istringstream log(read_file("log.1") + read_file("log"));
    std::set<std::pair<int, int>> seen;
    std::string text;
    while (std::getline(log, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 120);
        seen.insert({std::stoi(m[2]), std::stoi(m[3])});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kLines));
}

// Lines of a log as (writer, number) pairs, in file order; a line that is
// not whole is reported and ends the reading.
std::vector<std::pair<int, int>> numbered_lines(const std::string& text) {
    static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] w(\d+) n(\d+) y{200})");
    std::vector<std::pair<int, int>> lines;
    std::istringstream in(text);
    for (std::string one; std::getline(in, one);) {
        std::smatch m;
        if (!std::regex_match(one, m, line)) {
            ADD_FAILURE() << "not a whole line: " << one.substr(0, 100);
            break;
        }
        lines.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
    }
    return lines;
}

struct RotationCase {
    const char* name;
    int writers;
    int linesEach;
};

class ConfHubLogRotation : public ConfHub, public ::testing::WithParamInterface<RotationCase> {};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

// Writers log several times the bound, all at once. Each generation kept
// stays within the bound plus a line from each writer; every line is whole;
// and what the two generations hold of each writer is an unbroken run of
// its lines, so no line went into a file while it was being rotated away.
TEST_P(ConfHubLogRotation, LogStaysBoundedAndKeepsWholeLines) {
    const RotationCase& c = GetParam();
    const std::string filler(200, 'y');
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < c.writers; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char go;
            (void)!::read(start[0], &go, 1);  // end of file: every writer is there
            int failures = 0;
            for (int n = 0; n < c.linesEach; ++n)
                failures += confhub_printf("w%d n%d %s\n", w, n, filler.c_str()) != 0;
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a line was not written";
    }
    constexpr size_t kLineBytes = 245;  // timestamp, pid and the text, at most
    const std::string older = read_file("log.1"), current = read_file("log");
    EXPECT_GT(older.size(), 256u * 1024) << "rotated early";
    EXPECT_LE(older.size(), 256u * 1024 + c.writers * kLineBytes);
    EXPECT_LE(current.size(), 256u * 1024 + c.writers * kLineBytes);
    const auto lines = numbered_lines(older + current);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().second, c.linesEach - 1) << "the newest line is not the last";
    std::vector<int> last(c.writers, -1);
    for (auto [w, n] : lines) {
        ASSERT_LT(w, c.writers);
        if (last[w] >= 0) {
            ASSERT_EQ(n, last[w] + 1) << "writer " << w << " lost a line";
        }
        last[w] = n;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, ConfHubLogRotation,
                         ::testing::Values(RotationCase{"OneWriter", 1, 5000},
                                           RotationCase{"SixWriters", 6, 1500}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ConfHub, LoggedControlCharactersCannotSplitOrForgeLines) {
    ASSERT_EQ(confhub_printf("%s:%s\n", "ch", "2\n2026-01-01T00:00:00.000Z [1] forged\r"), 0);
    std::string log = read_file("log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find("ch:2\\n2026-01-01T00:00:00.000Z [1] forged\\r\n"), std::string::npos) << log;
}

TEST_F(ConfHub, LogLineCarriesTheUtcTimeAndProcessId) {
    const time_t before = ::time(nullptr);
    ASSERT_EQ(confhub_printf("stamped\n"), 0);
    const time_t after = ::time(nullptr);
    const std::string log = read_file("log");
    std::smatch m;
    const std::regex line(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z \[(\d+)\] stamped\n)");
    ASSERT_TRUE(std::regex_match(log, m, line)) << log;
    tm fields{};
    fields.tm_year = std::stoi(m[1]) - 1900;
    fields.tm_mon = std::stoi(m[2]) - 1;
    fields.tm_mday = std::stoi(m[3]);
    fields.tm_hour = std::stoi(m[4]);
    fields.tm_min = std::stoi(m[5]);
    fields.tm_sec = std::stoi(m[6]);
    const time_t stamped = ::timegm(&fields);
    EXPECT_GE(stamped, before) << log;
    EXPECT_LE(stamped, after) << log;
    EXPECT_EQ(std::stol(m[7]), static_cast<long>(::getpid()));
}

TEST_F(ConfHub, StoreAndLogArePrivateToTheUser) {
    ASSERT_EQ(confhub_set("a.b", "1"), 0);
    ASSERT_EQ(confhub_printf("hello\n"), 0);
    for (const char* name : {"config", "log"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir_ + "/" + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u) << name;
    }
}

}  // namespace
}  // namespace quadcam::test
