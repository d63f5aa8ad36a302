/*
 * Starts, polls and ends the programs a web test needs: the simulator, a web server with its CGIs,
 * and clients run to completion. A Device keeps its device directory, logs and document root in
 * one temporary directory; the steps a test uses go in the order runAs, startSimulator,
 * startServer, addPreloadedCgi. Long-lived programs go through Process and bounded ones through
 * run, both launched from what launch_of builds. Readiness is polled from log text or the port,
 * and leftovers are found in /proc by the QUADCAM_DEVICE_DIR in their environment.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace quadcam::webtest {

namespace {

// Tells only that something listens on the loopback port, not which process it is; startServer
// therefore also checks that its own server still runs.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// The port is released again before the return, so another process can take it before the caller's
// server binds; startServer retries for that reason. Returns 0 when bind or getsockname fails.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The zeroed sin_port asks the kernel to pick an unused port, which getsockname then reads
    // back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quadcam-web-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. On
    // failure path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of a
    // destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

test::Launch launch_of(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& outPath, const std::string& errPath, const std::string& inPath) {
    test::Launch launch;
    launch.argv = argv;
    launch.env = env;
    // env comes on top of the caller's environment, so programs still see PATH and the like.
    launch.inheritEnvironment = true;
    launch.in = inPath.empty() ? test::Stdio::null() : test::Stdio::file(inPath);
    launch.out = test::Stdio::file(outPath);
    launch.err = test::Stdio::file(errPath);
    return launch;
}

}  // namespace

Process::~Process() {
    if (child_ && child_->running()) stop(SIGKILL, 5s);
}

bool Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& logPath, const std::string& inputPath) {
    // Each start gets a fresh ChildProcess, so one Process can be started again, as startServer
    // does after stopping the attempt before.
    child_ = std::make_unique<test::ChildProcess>();
    return child_->start(launch_of(argv, env, logPath, logPath, inputPath));
}

bool Process::running() { return child_ && child_->running(); }

int Process::stop(int signal, std::chrono::milliseconds timeout) {
    // Stopping a Process that was never started returns -1 at once; Device's destructor relies on
    // this when a test used no server or simulator.
    if (!child_ || !child_->started()) return -1;
    // Signal 0 stands for waiting only, which is how wait() uses this method.
    if (signal != 0) child_->signal(signal);
    return child_->wait(timeout);
}

pid_t Process::pid() const { return child_ ? child_->pid() : -1; }

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
    // The outputs go to files, not pipes: the run ends with the program,
    // whatever it left running with its descriptors.
    TempDir dir;
    const std::string out = dir.path() + "/out", err = dir.path() + "/err";
    RunResult result;
    test::ChildProcess child;
    // When the start fails, the result keeps its defaults: status -1 and both texts empty.
    if (!child.start(launch_of(argv, env, out, err, ""))) return result;
    result.status = child.wait(timeout);
    // Both files must be read before the return, since dir removes them when it goes out of scope.
    result.output = read_file(out);
    result.errors = read_file(err);
    return result;
}

bool have_program(const std::string& program) {
    // A name with a slash is a path and is checked as it stands, without a search through PATH.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The sbin directories are searched even when the caller's PATH leaves them out, as an
    // ordinary user's often does.
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    // Takes one directory per round: "/a::/b" yields "/a", an empty entry that is skipped, "/b"
    // and then the two sbin directories. The last entry has no colon after it and ends the loop.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

namespace {

// PIDs of the processes whose environment holds QUADCAM_DEVICE_DIR=deviceDir
// and, unless programName is "", whose program file is named programName.
std::vector<pid_t> processes_of(const std::string& deviceDir, const std::string& programName) {
    std::vector<pid_t> found;
    const std::string marker = "QUADCAM_DEVICE_DIR=" + deviceDir;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps only entries that are a positive number to their last character; "self" converts
        // to 0 and is passed over.
        if (pid <= 0 || *end) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        if (!programName.empty()) {
            char exe[PATH_MAX];
            ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            // readlink adds no terminating NUL, so the name is built from n. A process that has
            // ended or whose link cannot be read is skipped.
            if (n <= 0 ||
                std::filesystem::path(std::string(exe, static_cast<size_t>(n))).filename() != programName) {
                continue;
            }
        }
        // The kernel shows the environment the program was started with, as NUL-separated entries.
        // An unreadable file gives "" and so no match.
        std::string environ = read_file(base + "/environ");
        size_t at = environ.find(marker);
        // The whole variable, not a prefix of a longer path.
        if (at != std::string::npos && (at == 0 || environ[at - 1] == '\0') &&
            (at + marker.size() == environ.size() || environ[at + marker.size()] == '\0')) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::vector<pid_t> cgi_processes(const std::string& deviceDir, const std::string& program) {
    // Only the file name counts, so "stream/stream.cgi" also finds a copy of stream.cgi in a
    // document root.
    return processes_of(deviceDir, std::filesystem::path(program).filename().string());
}

std::vector<pid_t> device_processes(const std::string& deviceDir) { return processes_of(deviceDir, ""); }

std::string cgi_user(const std::string& server) {
    // rfind from position 0 is a prefix test, so "apache-prefork" and "apache-event" both match.
    return ::geteuid() == 0 && server.rfind("apache", 0) == 0 ? "www-data" : "";
}

std::string built(const std::string& relative) { return std::string(QUADCAM_BINARY_DIR) + "/" + relative; }
std::string source(const std::string& relative) { return std::string(QUADCAM_SOURCE_DIR) + "/" + relative; }

// Needs dir_ to be constructed first, which its place as the first member ensures; it is also
// destroyed last, after both processes.
Device::Device() : deviceDir_(dir_.path() + "/device") {}

bool Device::runAs(const std::string& user, std::string* error) {
    // asUser_ stays empty here, so the commands later built from it start with devctl itself.
    if (user.empty()) return true;
    const passwd* entry = ::getpwnam(user.c_str());
    if (entry == nullptr) {
        *error = "no user " + user;
        return false;
    }
    // The device directory belongs to that user, inside the work directory,
    // which that user must be able to pass through.
    if (::chmod(dir_.path().c_str(), 0711) != 0 || ::mkdir(deviceDir_.c_str(), 0700) != 0 ||
        ::chown(deviceDir_.c_str(), entry->pw_uid, entry->pw_gid) != 0) {
        *error = "cannot make " + deviceDir_ + " for " + user;
        return false;
    }
    // The "--" ends setpriv's own options; startSimulator and devctl append their command after
    // it.
    asUser_ = {"setpriv", "--reuid=" + std::to_string(entry->pw_uid), "--regid=" + std::to_string(entry->pw_gid),
               "--clear-groups", "--"};
    return true;
}

Device::~Device() {
    // The server goes first so that no new CGI can start while the remaining ones are awaited and
    // killed.
    server_.stop(SIGTERM, 10s);
    // A CGI whose client is gone ends at its next write; one that never
    // writes again (no pictures) would stay, so end those of this device.
    eventually([&] { return cgi_processes(deviceDir_).empty(); }, 5s);
    for (pid_t pid : cgi_processes(deviceDir_)) ::kill(pid, SIGKILL);
    simulator_.stop(SIGTERM, 10s);
    // Anything else of this device that a server left (none should).
    for (pid_t pid : device_processes(deviceDir_)) ::kill(pid, SIGKILL);
}

bool Device::startSimulator(const std::vector<std::string>& options, std::string* error) {
    std::vector<std::string> argv = asUser_;
    argv.insert(argv.end(), {built("tools/devctl"), "simulate"});
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string log = dir_.path() + "/simulator.log";
    if (!simulator_.start(argv, {{"QUADCAM_DEVICE_DIR", deviceDir_}}, log)) {
        *error = "cannot start devctl simulate";
        return false;
    }
    // The device line comes once the rings are open and defaults written; it
    // goes to the device log too, for a simulator started with --quiet.
    bool up = eventually([&] {
        return !simulator_.running() || read_file(log).find("simulate: device ") != std::string::npos ||
               devctl({"log"}).output.find("simulate: device ") != std::string::npos;
    });
    if (!up || !simulator_.running()) {
        *error = "devctl simulate did not come up:\n" + read_file(log);
        return false;
    }
    return true;
}

bool Device::startServer(const std::string& server, std::string* error) {
    const std::string log = dir_.path() + "/server.log";
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        std::vector<std::string> argv = {source("web/serve"),
                                         "--server",
                                         server,
                                         "--port",
                                         std::to_string(port_),
                                         "--root",
                                         dir_.path() + "/root",
                                         "--cgi",
                                         built("stream/stream.cgi"),
                                         "--snapshot-cgi",
                                         built("snapshot/snapshot.cgi"),
                                         "--device-dir",
                                         deviceDir_};
        // A launch that fails outright is not retried, since another port would not help.
        if (!server_.start(argv, {}, log)) break;
        // Another process may take the free port first: then try another.
        if (eventually([&] { return accepts_connections(port_) || !server_.running(); }, 20s) &&
            server_.running()) {
            return true;
        }
        // Ends this attempt's server before the next start replaces the child and picks a new
        // port.
        server_.stop(SIGKILL, 5s);
    }
    *error = server + " did not come up:\n" + read_file(log);
    return false;
}

RunResult Device::devctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = asUser_;
    argv.push_back(built("tools/devctl"));
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 30s, {{"QUADCAM_DEVICE_DIR", deviceDir_}});
}

bool Device::addPreloadedCgi(const std::string& name, const std::string& preload, std::string* error) {
    namespace fs = std::filesystem;
    const std::string root = dir_.path() + "/root";
    // A copy in the document root, which the server's user can read.
    const std::string library = root + "/" + fs::path(preload).filename().string();
    std::error_code ec;
    // web/serve must have made the document root by now, or the copy fails.
    fs::copy_file(preload, library, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        *error = "cannot copy " + preload + ": " + ec.message();
        return false;
    }
    fs::permissions(
        library, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
        ec);
    // Paths made by this harness hold no quote.
    const std::string script = root + "/cgi-bin/" + name;
    std::ofstream out(script);
    // The assignments apply only to the command after them, so the shell itself runs without the
    // library. exec replaces the shell, so the process shows up as stream.cgi and cgi_processes
    // finds it.
    out << "#!/bin/sh\nLD_PRELOAD='" << library << "' QUADCAM_DEVICE_DIR='" << deviceDir_ << "' exec '" << root
        << "/cgi-bin/stream.cgi' \"$@\"\n";
    // Closing flushes the script, so a failed write shows in the check of out below.
    out.close();
    fs::permissions(script,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (!out || ec) {
        *error = "cannot write " + script;
        return false;
    }
    return true;
}

std::string Device::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quadcam::webtest
