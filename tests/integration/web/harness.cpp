#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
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

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 256 + WTERMSIG(status);
    return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& outPath, const std::string& errPath, const std::string& inPath) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int in = ::open(inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int err = errPath == outPath ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Waits up to timeout for pid; -2 while it still runs.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quadcam-web-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Process::~Process() {
    if (pid_ > 0 && status_ == -1) stop(SIGKILL, 5s);
}

bool Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& logPath, const std::string& inputPath) {
    pid_ = spawn(argv, env, logPath, logPath, inputPath);
    status_ = -1;
    return pid_ > 0;
}

bool Process::running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int r = wait_for(pid_, std::chrono::milliseconds(0));
    if (r == -2) return true;
    status_ = r;
    return false;
}

int Process::stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (status_ != -1) return status_;
    ::kill(pid_, signal);
    int r = wait_for(pid_, timeout);
    if (r == -2) {
        ::kill(pid_, SIGKILL);
        wait_for(pid_, 5s);
        status_ = 256 + SIGKILL;
        return -1;
    }
    status_ = r;
    return r;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
    TempDir dir;
    const std::string out = dir.path() + "/out", err = dir.path() + "/err";
    RunResult result;
    pid_t pid = spawn(argv, env, out, err, "");
    if (pid < 0) return result;
    result.status = wait_for(pid, timeout);
    if (result.status == -2) {
        ::kill(pid, SIGKILL);
        wait_for(pid, 5s);
        result.status = -1;
    }
    result.output = read_file(out);
    result.errors = read_file(err);
    return result;
}

bool have_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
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

std::vector<pid_t> cgi_processes(const std::string& deviceDir, const std::string& builtProgram) {
    std::vector<pid_t> found;
    std::error_code ec;
    const std::string program = std::filesystem::canonical(built(builtProgram), ec).string();
    const std::string marker = "QUADCAM_DEVICE_DIR=" + deviceDir;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        char exe[PATH_MAX];
        ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != program) continue;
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

std::string built(const std::string& relative) { return std::string(QUADCAM_BINARY_DIR) + "/" + relative; }
std::string source(const std::string& relative) { return std::string(QUADCAM_SOURCE_DIR) + "/" + relative; }

Device::Device() : deviceDir_(dir_.path() + "/device") {}

Device::~Device() {
    server_.stop(SIGTERM, 10s);
    // A CGI whose client is gone ends at its next write; one that never
    // writes again (no pictures) would stay, so end those of this device.
    eventually([&] { return cgi_processes(deviceDir_).empty(); }, 5s);
    for (pid_t pid : cgi_processes(deviceDir_)) ::kill(pid, SIGKILL);
    simulator_.stop(SIGTERM, 10s);
}

bool Device::startSimulator(const std::vector<std::string>& options, std::string* error) {
    std::vector<std::string> argv = {built("tools/devctl"), "simulate"};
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
        std::vector<std::string> argv = {source("web/serve"), "--server", server, "--port", std::to_string(port_),
                                         "--root", dir_.path() + "/root", "--cgi", built("stream/stream.cgi"),
                                         "--snapshot-cgi", built("snapshot/snapshot.cgi"), "--device-dir", deviceDir_};
        if (!server_.start(argv, {}, log)) break;
        // Another process may take the free port first: then try another.
        if (eventually([&] { return accepts_connections(port_) || !server_.running(); }, 20s) && server_.running()) {
            return true;
        }
        server_.stop(SIGKILL, 5s);
    }
    *error = server + " did not come up:\n" + read_file(log);
    return false;
}

RunResult Device::devctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {built("tools/devctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 30s, {{"QUADCAM_DEVICE_DIR", deviceDir_}});
}

std::string Device::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quadcam::webtest
