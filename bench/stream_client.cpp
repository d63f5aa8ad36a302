// bench_stream_client: the viewer side of the streaming benchmarks. It can
// publish pictures into encoder stream 2's ring (channel 1), start a program
// the way a web server starts a CGI or connect to a server, read one or more
// multipart streams, and measure what the serving side did in a window:
// parts and bytes delivered, CPU time of a process tree, private memory of
// its CGI processes, and publication-to-last-byte latency.
//
// It prints one line of JSON and stops by itself after warmup + duration.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quadcam/platform/frame_ring.h"

namespace {

// The ring Publisher::start opens for writing. The default query, ch=1, asks for the channel that
// shows it, so publisher and viewers have to be changed together.
constexpr int kPublishStream = 2;

// Monotonic time, the clock that run_rate also sleeps on. Publication stamps and arrival times can
// be subtracted because both come from here. The seconds are widened before the multiplication, so
// 5 s and 20 ns give 5000000020 even where time_t is narrow.
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Ends through std::exit, which does not destroy main's locals. A publisher thread that is still
// joinable therefore does not run into std::thread's terminating destructor.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "bench_stream_client: %s\n", message.c_str());
    std::exit(2);
}

// Filled by parse; the rest of the program reads it. The publisher thread gets copies of the
// values it needs instead of a reference.
struct Options {
    std::string picture;
    std::string publish = "none";  // none, lead or rate
    double fps = 30;
    // Pictures to stay ahead in lead mode; 0 takes the ring's slot count less 16.
    uint32_t lead = 0;
    int viewers = 1;
    double warmup = 1;
    double duration = 3;
    std::string marker = "\r\n--fbdr\r\n";
    bool latency = false;
    // Process whose tree is measured. With 0 the main run measures the programs it started itself,
    // and the startup run reports no CPU time.
    pid_t cpuPid = 0;
    std::string cpuName;  // only processes of this name count (empty: all)
    std::string memName = "stream.cgi";
    std::string mode;                      // pipe, tcp or http
    std::string address;                   // http: host:port
    std::vector<std::string> paths;        // http: request paths, viewer i takes i % size
    std::vector<std::string> ringStreams;  // streams whose sequence advance is reported
    std::vector<std::string> command;
    std::string query = "ch=1";
    // Above 0 this replaces the timed window with run_startup, one short request after another.
    int startupRequests = 0;
    int clientCpu = -1;     // pin this program (and its publisher, unless below) to a CPU
    int serverCpu = -1;     // pin the programs it starts to another
    int publisherCpu = -1;  // pin the publisher thread to a CPU of its own
};

// Acts on the calling thread. Threads and children created later inherit the mask, which is why
// main pins itself before starting the publisher, and why the publisher thread and a spawned
// program pin themselves again. A negative cpu keeps the inherited mask.
void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// ---- process tree accounting ----------------------------------------------

// The whole of a (proc) file, or "" when it cannot be read: the process may
// have ended between listing and reading.
std::string read_file(const std::string& path) {
    // Reads until end of file instead of asking for a size first, since files under /proc report a
    // size of 0.
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

struct ProcInfo {
    pid_t ppid = 0;
    std::string name;
};

// Takes one listing of the process table, keyed by pid. A process that ends during the scan yields
// an empty stat text and is left out.
std::map<pid_t, ProcInfo> scan_processes() {
    std::map<pid_t, ProcInfo> all;
    DIR* dir = opendir("/proc");
    if (!dir) return all;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps the numeric entries: for "self" or "meminfo" strtol stops before the end of the
        // name.
        if (*end != '\0' || pid <= 0) continue;
        std::string text = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        // The name stands in parentheses and may itself hold spaces or parentheses, so it runs
        // from the first '(' to the last ')'. "42 (a) b) S 7" gives the name "a) b"; reading on
        // two characters after the last ')' gives state S and parent 7.
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcInfo info;
        info.name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        char state;
        rest >> state >> info.ppid;
        all[static_cast<pid_t>(pid)] = info;
    }
    closedir(dir);
    return all;
}

// Collects root and its descendants by repeating the pass until nothing is added. One pass is not
// enough, because the map is in pid order and a child can have a lower pid than its parent once
// pids have wrapped around.
std::vector<pid_t> tree_in(const std::map<pid_t, ProcInfo>& listed, pid_t root, const std::string& name) {
    auto all = listed;
    std::vector<pid_t> tree;
    std::set<pid_t> members{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (auto& [pid, info] : all) {
            if (!members.count(pid) && members.count(info.ppid)) {
                members.insert(pid);
                grew = true;
            }
        }
    }
    for (pid_t pid : members) {
        // The root is a member from the start even if it is not running; this drops it when the
        // listing has no such process.
        if (!all.count(pid)) continue;
        // The name filters the result and not the walk, so a matching process below a differently
        // named one is still found. The comparison is exact, against the name the kernel keeps,
        // which is cut to 15 characters.
        if (name.empty() || all[pid].name == name) tree.push_back(pid);
    }
    return tree;
}

std::vector<pid_t> tree_of(pid_t root, const std::string& name) { return tree_in(scan_processes(), root, name); }

// Nanoseconds on CPU of every thread of pid (scheduler accounting, exact).
int64_t cpu_ns_of(pid_t pid) {
    int64_t total = 0;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // The first number in schedstat is the time on CPU in nanoseconds, and atoll stops at the
        // space behind it. A thread that has just ended reads as "" and adds 0.
        total += std::atoll(read_file(base + "/" + entry->d_name + "/schedstat").c_str());
    }
    closedir(dir);
    return total;
}

// Uses one scan for all roots, so their trees describe the same moment and /proc is walked once
// however many viewers there are.
std::vector<pid_t> trees_of(const std::vector<pid_t>& roots, const std::string& name) {
    std::vector<pid_t> all;
    auto listed = scan_processes();
    for (pid_t root : roots) {
        for (pid_t pid : tree_in(listed, root, name)) all.push_back(pid);
    }
    return all;
}

// Keeps the times per pid and not as one sum, so that cpu_between can tell processes that started
// in the window from those that were there before.
std::map<pid_t, int64_t> cpu_snapshot(const std::vector<pid_t>& roots, const std::string& name) {
    std::map<pid_t, int64_t> snapshot;
    for (pid_t pid : trees_of(roots, name)) snapshot[pid] = cpu_ns_of(pid);
    return snapshot;
}

// Sums the growth of each process in the later snapshot. A process missing from the earlier one
// counts from 0, and one that has ended since adds nothing: before {10: 5, 11: 7} and after {10:
// 9, 12: 3} give 4 + 3 = 7.
int64_t cpu_between(const std::map<pid_t, int64_t>& before, const std::map<pid_t, int64_t>& after) {
    int64_t total = 0;
    for (auto& [pid, ns] : after) {
        auto it = before.find(pid);
        total += ns - (it == before.end() ? 0 : it->second);
    }
    return total;
}

// Private_Clean + Private_Dirty of pid in KiB.
long private_kib(pid_t pid) {
    // smaps_rollup already sums over the mappings of the process. strtol skips the padding after
    // the colon and stops at the unit. The result is 0 when the file cannot be read.
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return total;
}

// ---- the publisher ------------------------------------------------------------

struct Publisher {
    std::unique_ptr<quadcam::FrameRingWriter> writer;
    // Changed in place by publish_one, without a lock: it belongs to the publisher thread while
    // that runs, and to the caller of finish after the join.
    std::vector<uint8_t> picture;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};  // parts the slowest viewer has received
    std::atomic<uint64_t> published{0};
    std::thread thread;

    // Stamps the picture and puts it into the ring. The stamp takes the 8 bytes at offsets 6 to
    // 13, hence the minimum of 14. follow_pictures reads the same offsets, so the two must change
    // together.
    void publish_one() {
        if (picture.size() >= 14) {
            // The publication time rides in the private segment.
            int64_t stamp = now_ns();
            // Copied bytewise because offset 6 is not aligned for an int64_t. The reader copies it
            // back the same way in this same process, so byte order does not matter.
            std::memcpy(picture.data() + 6, &stamp, sizeof stamp);
        }
        if (writer->publish(picture) < 0) die("picture does not fit a ring slot");
        // Counted after the picture is in the ring, so run_lead compares delivered parts with
        // pictures that are really there.
        published.fetch_add(1, std::memory_order_release);
    }

    // lead: keeps up to `lead` pictures ahead of the slowest viewer, so the
    // pump always finds a new picture and the ring is never lapped.
    void run_lead(uint32_t lead) {
        // One picture goes out before the loop, so a pump that starts has something to send and
        // delivered can leave 0.
        publish_one();
        while (!stop.load()) {
            uint64_t seen = delivered.load(std::memory_order_acquire);
            if (seen == 0) {
                // The first part shows where the pump started: nothing more
                // until then, so the pump's first newest-picture read is ours.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            // With seen = 10 and lead = 1008, publishing goes on until 1018 pictures are out; then
            // the thread sleeps until the slowest viewer moves.
            if (published.load() < seen + lead) {
                publish_one();
            } else {
                // Returns at once if delivered no longer equals seen, so an advance between the
                // load and this call is not missed. finish relies on that too: it changes the
                // value to end the wait.
                delivered.wait(seen);
            }
        }
    }

    void run_rate(double fps) {
        // 30 pictures a second give a period of 33333333 ns. Deadlines are absolute and advance by
        // the period, so the time spent publishing does not stretch the interval; after a delay
        // the sleep returns at once until the schedule is caught up.
        const int64_t period = static_cast<int64_t>(1e9 / fps);
        int64_t next = now_ns();
        while (!stop.load()) {
            publish_one();
            next += period;
            timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }

    void start(const Options& o) {
        std::ifstream in(o.picture, std::ios::binary);
        picture.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The same 14 bytes publish_one needs to place its stamp.
        if (picture.size() < 14) die("picture " + o.picture + " is missing or too short");
        uint32_t slots = o.publish == "lead" ? 1024 : 64;
        // Rounds the picture size up to a multiple of 4096: 10000 becomes 12288, while 4096 stays
        // 4096.
        uint32_t slotBytes = static_cast<uint32_t>((picture.size() + 4095) & ~size_t{4095});
        std::string error;
        writer = quadcam::FrameRingWriter::open(kPublishStream, {slots, slotBytes}, &error);
        if (!writer) die(error);
        // The default lead leaves 16 of the slots as a margin: 1024 - 16 = 1008. A larger lead
        // brings the writer closer to overwriting pictures the slowest viewer has yet to get.
        uint32_t lead = o.lead ? o.lead : slots - 16;
        const int cpu = o.publisherCpu;
        if (o.publish == "lead") {
            // Started last, because the thread uses writer and picture without further
            // synchronisation. It holds this, so the Publisher must stay where it is until finish
            // has joined it.
            thread = std::thread([this, lead, cpu] {
                pin_to(cpu);
                run_lead(lead);
            });
        } else {
            thread = std::thread([this, fps = o.fps, cpu] {
                pin_to(cpu);
                run_rate(fps);
            });
        }
    }

    // Publishes a few more pictures before stopping: a pump whose viewer has
    // gone notices only when it writes, so each one needs a last picture.
    void finish() {
        if (writer) {
            stop.store(true);
            // stop is set first and delivered changed second: run_lead sleeps on delivered, and
            // when woken it must find stop already true.
            delivered.fetch_add(1);
            delivered.notify_all();
            // The join has to come before the loop below, since publish_one may not run in two
            // threads at once.
            if (thread.joinable()) thread.join();
            // 30 pictures 10 ms apart spread the last writes over about 0.3 s, so that a pump busy
            // with one picture still meets a later one.
            for (int k = 0; k < 30; ++k) {
                publish_one();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        stop.store(true);
        delivered.fetch_add(1);
        delivered.notify_all();
        if (thread.joinable()) thread.join();
    }
};

// ---- viewers ------------------------------------------------------------------

struct Viewer {
    int fd = -1;
    // The program started for this viewer; stays 0 with --http, where the server starts it.
    pid_t child = 0;
    std::string carry;   // tail of the last read, for markers that straddle reads
    uint64_t parts = 0;  // all parts seen
    uint64_t windowParts = 0;
    uint64_t windowBytes = 0;
    bool open = true;
    // Latency parsing: bytes still owed to the current picture.
    std::string header;
    // -1 while a part header is being read, otherwise the picture bytes still to come.
    int64_t owed = -1;
    size_t pictureBytes = 0;
    unsigned char stampBytes[8] = {};
    size_t stampHave = 0;
};

int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads back
    // which one it was. Concurrent runs therefore do not collide.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("cannot listen on loopback");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(const std::string& address) {
    size_t colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    // inet_pton accepts numeric addresses only, so the name localhost does not work here either.
    if (addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) die("only 127.0.0.1 is allowed");
    // Up to 200 attempts 10 ms apart give a server that is still starting about 2 s to listen.
    // Each attempt uses a new socket, because the state of a socket after a failed connect is
    // unspecified.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    die("cannot connect to " + address);
}

// Starts the command as a web server starts a CGI, its standard output on outFd.
pid_t spawn_cgi(const Options& o, int outFd) {
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        pin_to(o.serverCpu);
        int devnull = open("/dev/null", O_RDONLY);
        // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive execv while
        // those opened with the CLOEXEC flags do not. The program thus holds no other viewer's
        // stream open.
        dup2(devnull, 0);
        dup2(outFd, 1);
        setenv("REQUEST_METHOD", "GET", 1);
        setenv("QUERY_STRING", o.query.c_str(), 1);
        setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
        setenv("SERVER_PROTOCOL", "HTTP/1.0", 1);
        std::vector<char*> argv;
        for (auto& a : o.command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, so the command must be given as a path.
        execv(argv[0], argv.data());
        // _exit leaves the stdio buffers inherited from the parent unflushed. 127 is the shell's
        // status for a command that cannot be run.
        _exit(127);
    }
    return pid;
}

void open_viewer(const Options& o, int index, Viewer& v) {
    if (o.mode == "pipe") {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) die("pipe failed");
        v.child = spawn_cgi(o, p[1]);
        // The parent must drop its copy of the write end, or read would not report end of stream
        // when the program exits.
        close(p[1]);
        v.fd = p[0];
    } else if (o.mode == "tcp") {
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        // Connecting before accept works in one thread, because the kernel completes the
        // connection into the listen queue.
        v.fd = connect_loopback("127.0.0.1:" + std::to_string(port));
        int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        v.child = spawn_cgi(o, served);
        close(served);
    } else {
        v.fd = connect_loopback(o.address);
        // Paths are handed out in turn: with 3 paths, the viewer with index 4 gets path 1.
        std::string path = o.paths[static_cast<size_t>(index) % o.paths.size()];
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(v.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            die("cannot send request");
        }
    }
    if (o.mode != "pipe") {
        int one = 1;
        setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

// Counts markers in data, including one that began in the previous read.
uint64_t count_markers(Viewer& v, const std::string& marker, const char* data, size_t n) {
    std::string_view view;
    std::string joined;
    if (v.carry.empty()) {
        view = std::string_view(data, n);
    } else {
        // Joins the tail of the previous read to the new bytes. If one read ends in CR LF "--fb"
        // and the next begins with "dr" CR LF, the default marker is found here.
        joined = v.carry;
        joined.append(data, n);
        view = joined;
    }
    uint64_t found = 0;
    size_t at = 0;
    while ((at = view.find(marker, at)) != std::string_view::npos) {
        ++found;
        at += marker.size();
    }
    // Keeps one byte less than a marker, 9 bytes for the 10-byte default. That is enough to
    // complete any split marker and too little to hold a whole one, so none is counted twice.
    size_t keep = std::min(view.size(), marker.size() - 1);
    v.carry.assign(view.substr(view.size() - keep));
    return found;
}

// Follows the pictures of a sei=on stream whose pictures are all
// pictureBytes long, and records for each the time from its publication
// (stamped at offset 6) to its last byte.
void follow_pictures(Viewer& v, const char* data, size_t n, int64_t arrived, std::vector<int64_t>* latencies) {
    // Alternates between two states that persist in the Viewer across reads: collecting a header
    // byte by byte, and consuming a picture whose length is known beforehand.
    size_t i = 0;
    while (i < n) {
        if (v.owed < 0) {
            v.header.push_back(data[i++]);
            // A blank line alone is not enough: the response's own header may end in one too, but
            // it announces multipart and not image/jpeg, so collecting goes on into the first
            // part's header.
            if (v.header.size() >= 4 && v.header.compare(v.header.size() - 4, 4, "\r\n\r\n") == 0 &&
                v.header.find("Content-Type: image/jpeg") != std::string::npos) {
                v.owed = static_cast<int64_t>(v.pictureBytes);
                v.stampHave = 0;
                v.header.clear();
            } else if (v.header.size() > 4096) {
                // Bounds the memory used on a stream with no matching header by dropping the
                // oldest half.
                v.header.erase(0, 2048);
            }
            continue;
        }
        size_t take = std::min(static_cast<size_t>(v.owed), n - i);
        // Position inside the picture of the next byte. With 1000 bytes in all and 992 owed it is
        // 8, so that byte becomes stampBytes[2]; a stamp split over two reads is assembled
        // correctly.
        size_t offset = v.pictureBytes - static_cast<size_t>(v.owed);
        for (size_t k = 0; k < take && offset + k < 14; ++k) {
            if (offset + k >= 6) v.stampBytes[offset + k - 6] = static_cast<unsigned char>(data[i + k]);
        }
        v.owed -= static_cast<int64_t>(take);
        i += take;
        if (v.owed == 0) {
            int64_t stamp;
            std::memcpy(&stamp, v.stampBytes, sizeof stamp);
            // A null list means the window has not begun. The bytes are still parsed then, since
            // skipping any would lose the position in the stream.
            if (latencies) latencies->push_back(arrived - stamp);
            v.owed = -1;
        }
    }
}

// An empty item between two separators is kept, one after a trailing separator is not: "a,,b"
// gives three items, "a," gives one and "" none.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, by)) parts.push_back(item);
    return parts;
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    // Steps the loop's own i onto the value, so the loop then goes on with the next option.
    auto value = [&]() -> std::string {
        if (i + 1 >= argc) die(std::string("missing value for ") + argv[i]);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            // Whatever follows "--" belongs to the command, even words that look like options of
            // this program.
            for (++i; i < argc; ++i) o.command.push_back(argv[i]);
            break;
        }
        if (a == "--picture") o.picture = value();
        else if (a == "--publish") o.publish = value();
        else if (a == "--fps") o.fps = std::atof(value().c_str());
        else if (a == "--lead") o.lead = static_cast<uint32_t>(std::atoi(value().c_str()));
        else if (a == "--viewers") o.viewers = std::atoi(value().c_str());
        else if (a == "--warmup") o.warmup = std::atof(value().c_str());
        else if (a == "--duration") o.duration = std::atof(value().c_str());
        else if (a == "--marker") o.marker = value();
        else if (a == "--latency") o.latency = true;
        else if (a == "--startup") o.startupRequests = std::atoi(value().c_str());
        else if (a == "--client-cpu") o.clientCpu = std::atoi(value().c_str());
        else if (a == "--server-cpu") o.serverCpu = std::atoi(value().c_str());
        else if (a == "--publisher-cpu") o.publisherCpu = std::atoi(value().c_str());
        else if (a == "--cpu-pid") o.cpuPid = std::atoi(value().c_str());
        else if (a == "--cpu-name") o.cpuName = value();
        else if (a == "--mem-name") o.memName = value();
        else if (a == "--pipe") o.mode = "pipe";
        else if (a == "--tcp") o.mode = "tcp";
        else if (a == "--query") o.query = value();
        else if (a == "--http") {
            o.mode = "http";
            o.address = value();
        } else if (a == "--paths") o.paths = split(value(), ',');
        else if (a == "--ring-streams") o.ringStreams = split(value(), ',');
        else die("unknown option " + a);
    }
    if (o.mode.empty()) die("one of --pipe, --tcp or --http is needed");
    if ((o.mode == "pipe" || o.mode == "tcp") && o.command.empty()) die("no command after --");
    if (o.mode == "http" && o.paths.empty()) o.paths = {"/cgi-bin/stream.cgi?ch=1"};
    // Turns a typed backslash-r or backslash-n in the marker into the control character, since
    // those are awkward to pass on a command line. Other backslashes stay, and the built-in
    // default already holds real control characters and passes through unchanged.
    std::string unescaped;
    for (size_t k = 0; k < o.marker.size(); ++k) {
        if (o.marker[k] == '\\' && k + 1 < o.marker.size() && o.marker[k + 1] == 'r') {
            unescaped += '\r';
            ++k;
        } else if (o.marker[k] == '\\' && k + 1 < o.marker.size() && o.marker[k + 1] == 'n') {
            unescaped += '\n';
            ++k;
        } else {
            unescaped += o.marker[k];
        }
    }
    o.marker = unescaped;
    return o;
}

uint32_t ring_next(int streamId) { return quadcam::frame_ring_next_sequence(streamId); }

int64_t percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// CPU time of pid and of its reaped children, in clock ticks.
int64_t cpu_ticks_with_children(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Reading resumes after the name, which could contain spaces and shift the count; the first
    // field read there is the state, number 3.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    int64_t total = 0;
    // Fields after the name: state is 3rd; utime, stime, cutime, cstime are 14th to 17th.
    for (int index = 3; index <= 17 && rest >> field; ++index) {
        if (index >= 14) total += std::atoll(field.c_str());
    }
    return total;
}

// Short requests one after another: connect, read up to the first part,
// close. Reports the times from connect to the status line, to the first
// part and to the close, and the server's CPU per request.
int run_startup(const Options& o) {
    std::vector<int64_t> status, part, whole;
    int64_t ticksBefore = o.cpuPid ? cpu_ticks_with_children(o.cpuPid) : 0;
    std::vector<char> buffer(1 << 16);
    for (int r = 0; r < o.startupRequests; ++r) {
        // Taken before the viewer is opened, so the times include starting the program or
        // connecting to the server.
        int64_t t0 = now_ns();
        Viewer v;
        open_viewer(o, r, v);
        std::string got;
        int64_t tStatus = 0, tPart = 0;
        while (tPart == 0) {
            ssize_t n = read(v.fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            got.append(buffer.data(), static_cast<size_t>(n));
            int64_t t = now_ns();
            // Both times are those of the read that completed the text. If the status line and the
            // first part header arrive together, they are equal.
            if (tStatus == 0 && got.find("\r\n") != std::string::npos) tStatus = t;
            size_t marker = got.find(o.marker);
            // The part counts as reached once the blank line after its header is in; the picture
            // itself is not waited for.
            if (marker != std::string::npos && got.find("\r\n\r\n", marker) != std::string::npos) tPart = t;
        }
        close(v.fd);
        // Taken before the wait below, so a program's own shutdown is not part of the time to
        // close.
        int64_t tEnd = now_ns();
        if (tPart == 0) die("request " + std::to_string(r) + " ended before its first part");
        // A program started here (--pipe, --tcp) ends at its next write after
        // the close: wait for it (the publisher goes on), so that whatever
        // runs it (a profiler) has finished before the next request or the end.
        if (v.child > 0) {
            int ended = 0;
            // Gives the program up to 3000 waits of 10 ms, about 30 s, to end.
            for (int wait = 0; wait < 3000 && waitpid(v.child, &ended, WNOHANG) == 0; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        status.push_back(tStatus - t0);
        part.push_back(tPart - t0);
        whole.push_back(tEnd - t0);
    }
    // The CGI processes end at their next write; wait until the server has reaped them.
    for (int wait = 0; o.cpuPid && wait < 500 && tree_of(o.cpuPid, "").size() > 1; ++wait) {
        // The tree contains the server itself, so a size of 1 means its children are gone. The
        // wait is limited to about 5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read after the wait, because the kernel adds a child's time to its parent's totals only when
    // the parent reaps it.
    int64_t ticks = o.cpuPid ? cpu_ticks_with_children(o.cpuPid) - ticksBefore : 0;
    // At 100 ticks a second a tick is 10 ms, so 250 ticks over 1000 requests come out as 2.5 ms
    // each. Many requests are needed to see below one tick.
    double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf(
        "{\"requests\": %d, \"status_p50_us\": %.1f, \"part_p50_us\": %.1f, \"whole_p50_us\": %.1f, "
        "\"status_p90_us\": %.1f, \"cpu_ms_per_request\": %.3f}\n",
        o.startupRequests, static_cast<double>(percentile(status, 0.5)) / 1e3,
        static_cast<double>(percentile(part, 0.5)) / 1e3, static_cast<double>(percentile(whole, 0.5)) / 1e3,
        static_cast<double>(percentile(status, 0.9)) / 1e3,
        static_cast<double>(ticks) * msPerTick / o.startupRequests);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed connection then returns an error instead of ending the benchmark. An
    // ignored signal stays ignored across fork and exec, so the programs started here also get
    // EPIPE unless they set it themselves.
    signal(SIGPIPE, SIG_IGN);
    Options o = parse(argc, argv);
    pin_to(o.clientCpu);
    Publisher publisher;
    // Runs before a viewer is opened, so the ring is already there when a program looks for it.
    if (o.publish != "none") publisher.start(o);
    if (o.startupRequests > 0) {
        if (o.publish != "none") std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int result = run_startup(o);
        // finish also joins the publisher thread, which must happen before the Publisher is
        // destroyed.
        publisher.finish();
        return result;
    }

    std::vector<Viewer> viewers(static_cast<size_t>(o.viewers));
    // Opened at its end, so tellg gives the size. Stamping overwrites bytes in place, so published
    // pictures have this size too; without a picture it is 0.
    std::ifstream pictureFile(o.picture, std::ios::binary | std::ios::ate);
    size_t pictureBytes = pictureFile ? static_cast<size_t>(pictureFile.tellg()) : 0;
    for (int k = 0; k < o.viewers; ++k) {
        open_viewer(o, k, viewers[static_cast<size_t>(k)]);
        viewers[static_cast<size_t>(k)].pictureBytes = pictureBytes;
    }
    // The serving side: the given server, else the programs started here.
    std::vector<pid_t> cpuRoots;
    if (o.cpuPid) cpuRoots.push_back(o.cpuPid);
    for (auto& v : viewers) {
        if (!o.cpuPid && v.child > 0) cpuRoots.push_back(v.child);
    }
    const std::string& cpuName = o.cpuName;

    std::vector<pollfd> fds(viewers.size());
    // fds[k] belongs to viewers[k] throughout the loop; a viewer that ends keeps its slot.
    for (size_t k = 0; k < viewers.size(); ++k) fds[k] = {viewers[k].fd, POLLIN, 0};
    std::vector<char> buffer(1 << 20);
    std::vector<int64_t> latencies;
    const int64_t start = now_ns();
    const int64_t windowStart = start + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t windowEnd = windowStart + static_cast<int64_t>(o.duration * 1e9);
    bool inWindow = false;
    std::map<pid_t, int64_t> cpuBefore;
    std::vector<uint32_t> ringBefore, ringAfter;
    int64_t measuredStart = 0, measuredEnd = 0;
    std::vector<long> memory;
    int64_t cpuNs = 0;
    size_t openCount = viewers.size();

    while (openCount > 0) {
        int64_t t = now_ns();
        if (!inWindow && t >= windowStart) {
            inWindow = true;
            // The loop notices the edges of the window only between polls, so the real start and
            // end are recorded and the planned ones are not used for the result.
            measuredStart = now_ns();
            for (auto& s : o.ringStreams) ringBefore.push_back(ring_next(std::atoi(s.c_str())));
            cpuBefore = cpu_snapshot(cpuRoots, cpuName);
        }
        if (t >= windowEnd) {
            measuredEnd = now_ns();
            cpuNs = cpu_between(cpuBefore, cpu_snapshot(cpuRoots, cpuName));
            for (auto& s : o.ringStreams) ringAfter.push_back(ring_next(std::atoi(s.c_str())));
            // Measured while the streams are still open; after the viewers leave, the processes
            // would be ending.
            for (pid_t pid : trees_of(cpuRoots, o.memName)) memory.push_back(private_kib(pid));
            break;
        }
        // The 50 ms limit lets the loop notice the window's edges even when no stream delivers
        // anything.
        int ready = poll(fds.data(), fds.size(), 50);
        if (ready <= 0) continue;
        int64_t arrived = now_ns();
        uint64_t slowest = UINT64_MAX;
        for (size_t k = 0; k < viewers.size(); ++k) {
            Viewer& v = viewers[k];
            // Hang-ups and errors go through read as well: bytes still queued are counted first,
            // and the 0 or -1 after them closes the viewer.
            if (v.open && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(v.fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    v.open = false;
                    // poll ignores negative descriptors. The real one stays in v.fd and is closed
                    // after the loop.
                    fds[k].fd = -1;
                    --openCount;
                } else {
                    uint64_t found = count_markers(v, o.marker, buffer.data(), static_cast<size_t>(n));
                    if (o.latency) {
                        follow_pictures(v, buffer.data(), static_cast<size_t>(n), arrived,
                                        inWindow ? &latencies : nullptr);
                    }
                    v.parts += found;
                    if (inWindow) {
                        v.windowParts += found;
                        v.windowBytes += static_cast<uint64_t>(n);
                    }
                }
            }
            // Outside the test above, so a viewer with nothing to read in this round still holds
            // the minimum down.
            slowest = std::min(slowest, v.parts);
        }
        if (o.publish == "lead" && slowest > publisher.delivered.load()) {
            // Wakes run_lead, which may publish as many new pictures as the slowest viewer has
            // just received.
            publisher.delivered.store(slowest, std::memory_order_release);
            publisher.delivered.notify_all();
        }
    }
    // Still 0 if every stream ended before the window did. The CPU time and the memory list then
    // stay empty.
    if (measuredEnd == 0) measuredEnd = now_ns();

    for (auto& v : viewers) {
        // All streams are closed before the first wait, so the programs wind down side by side and
        // not one after another.
        if (v.fd >= 0) close(v.fd);
    }
    for (auto& v : viewers) {
        if (v.child > 0) {
            // Closing the stream is how a viewer leaves; the pump notices at its next flush.
            int status = 0;
            for (int wait = 0; wait < 500 && waitpid(v.child, &status, WNOHANG) == 0; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Gives 0 only for a child that is still running after about 5 s. If the loop has
            // already reaped it the call fails, so no signal goes to a pid that may have been
            // reused.
            if (waitpid(v.child, &status, WNOHANG) == 0) {
                kill(v.child, SIGKILL);
                waitpid(v.child, &status, 0);
            }
        }
    }
    // Comes after the wait above, so the publisher can still supply the pictures whose writing
    // tells a program that its viewer has gone.
    publisher.finish();

    double seconds = static_cast<double>(measuredEnd - measuredStart) / 1e9;
    uint64_t parts = 0, bytes = 0, minParts = UINT64_MAX, maxParts = 0;
    for (auto& v : viewers) {
        parts += v.windowParts;
        bytes += v.windowBytes;
        minParts = std::min(minParts, v.windowParts);
        maxParts = std::max(maxParts, v.windowParts);
    }
    std::sort(memory.begin(), memory.end());
    std::printf(
        "{\"seconds\": %.4f, \"parts\": %llu, \"bytes\": %llu, \"min_parts\": %llu, \"max_parts\": %llu, "
        "\"cpu_ms\": %.3f, \"viewers\": %d, \"open_at_end\": %zu",
        seconds, static_cast<unsigned long long>(parts), static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(minParts), static_cast<unsigned long long>(maxParts),
        static_cast<double>(cpuNs) / 1e6, o.viewers, openCount);
    std::printf(", \"private_kib\": [");
    for (size_t k = 0; k < memory.size(); ++k) std::printf("%s%ld", k ? ", " : "", memory[k]);
    std::printf("], \"ring_advance\": [");
    // If the run ended before the window did, ringAfter is empty and so is the printed list.
    for (size_t k = 0; k < ringAfter.size() && k < ringBefore.size(); ++k) {
        // Unsigned subtraction stays right when the sequence wraps: from 4294967290 to 4 is an
        // advance of 10.
        std::printf("%s%u", k ? ", " : "", ringAfter[k] - ringBefore[k]);
    }
    std::printf("], \"viewer_parts\": [");
    for (size_t k = 0; k < viewers.size(); ++k) {
        std::printf("%s%llu", k ? ", " : "", static_cast<unsigned long long>(viewers[k].windowParts));
    }
    std::printf("]");
    if (o.latency) {
        std::printf(
            ", \"latency_samples\": %zu, \"latency_p50_us\": %.1f, \"latency_p99_us\": %.1f, "
            "\"latency_max_us\": %.1f",
            latencies.size(), static_cast<double>(percentile(latencies, 0.5)) / 1e3,
            static_cast<double>(percentile(latencies, 0.99)) / 1e3,
            static_cast<double>(percentile(latencies, 1.0)) / 1e3);
    }
    std::printf("}\n");
    return 0;
}
