#include "served_device.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "client.h"

namespace quadcam::abuse {

using namespace std::chrono_literals;
using webtest::built;
using webtest::eventually;
using webtest::read_file;
using webtest::source;

namespace {

int count_entries(const std::string& dir) {
    int count = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* item = ::readdir(d)) count += item->d_name[0] != '.';
        ::closedir(d);
    }
    return count;
}

// The inode of the socket listening on 127.0.0.1:port, 0 when there is none.
unsigned long listener_inode(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (address == local && state == "0A") return inode;
    }
    return 0;
}

// Whether process pid holds the socket that listens on 127.0.0.1:port. A
// port that was free a moment ago may have been taken by a server of a
// test running alongside; a connection that succeeds says nothing about
// whose server answers it.
bool holds_listener(pid_t pid, int port) {
    const unsigned long inode = listener_inode(port);
    if (inode == 0) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (const dirent* item = ::readdir(d)) {
            char target[64];
            ssize_t n = ::readlink((fdDir + "/" + item->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) found = true;
        }
        ::closedir(d);
    }
    return found;
}

bool under_tmp(const std::string& path) { return path == "/tmp" || path.rfind("/tmp/", 0) == 0; }

}  // namespace

ServedDevice::ServedDevice() {
    std::string pattern = built("abuse-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) workDir_ = pattern;
    deviceDir_ = workDir_ + "/device";
}

ServedDevice::~ServedDevice() {
    server_.stop(SIGTERM, 10s);
    // A CGI whose client is gone ends at its next write; end any that still
    // run (children of our server, so ours to end).
    eventually([&] { return cgiProcesses().empty(); }, 10s);
    for (pid_t pid : cgiProcesses()) ::kill(pid, SIGKILL);
    simulator_.stop(SIGTERM, 10s);
    std::error_code ignored;
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ignored);
}

bool ServedDevice::start(const std::string& server, int fps, std::string* error) {
    if (workDir_.empty()) {
        *error = "no work directory in the build tree";
        return false;
    }
    const std::string simulatorLogPath = workDir_ + "/simulator.log";
    if (!simulator_.start({built("tools/devctl"), "simulate", "--size", "320x180", "--fps", std::to_string(fps),
                           "--motion", "on"},
                          {{"QUADCAM_DEVICE_DIR", deviceDir_}}, simulatorLogPath)) {
        *error = "cannot start devctl simulate";
        return false;
    }
    if (!eventually([&] {
            return !simulator_.running() || simulatorLog().find("simulate: device ") != std::string::npos;
        }) ||
        !simulator_.running()) {
        *error = "devctl simulate did not come up:\n" + simulatorLog();
        return false;
    }

    // As root, the server gets a private tmpfs on /tmp; unshare runs the
    // shell in the same process, which execs web/serve and then the server,
    // so the PID we hold stays the server's. Not when the trees lie in /tmp
    // themselves: the tmpfs would hide the program and the work files.
    const bool root = ::geteuid() == 0 && webtest::have_program("unshare") &&
                      !under_tmp(std::filesystem::weakly_canonical(built("")).string()) &&
                      !under_tmp(std::filesystem::weakly_canonical(source("")).string());
    for (int attempt = 0; attempt < 6; ++attempt) {
        privateTmp_ = root && attempt < 3;
        port_ = webtest::free_port();
        std::vector<std::string> argv;
        if (privateTmp_) {
            argv = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    "mount -t tmpfs -o size=256m,mode=1777 abuse-tmp /tmp && exec \"$0\" \"$@\""};
        }
        for (const std::string& arg :
             {source("web/serve"), std::string("--server"), server, std::string("--port"), std::to_string(port_),
              std::string("--root"), workDir_ + "/root", std::string("--cgi"), built("stream/stream.cgi"),
              std::string("--device-dir"), deviceDir_}) {
            argv.push_back(arg);
        }
        if (!server_.start(argv, {}, workDir_ + "/server.log")) break;
        if (eventually([&] { return holds_listener(server_.pid(), port_) || !server_.running(); }, 20s) &&
            server_.running()) {
            return true;
        }
        // Another process may have taken the port, or the namespace was refused.
        server_.stop(SIGKILL, 5s);
    }
    *error = server + " did not come up:\n" + serverLog();
    return false;
}

int ServedDevice::serverDescriptors() const {
    return count_entries("/proc/" + std::to_string(server_.pid()) + "/fd");
}

int ServedDevice::serverChildren() const {
    const std::string parent = std::to_string(server_.pid());
    int count = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* item = ::readdir(d)) {
            if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
            // "pid (name) state ppid ...": the name may hold spaces, so read after its ')'.
            const std::string stat = read_file(std::string("/proc/") + item->d_name + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state, ppid;
            fields >> state >> ppid;
            count += ppid == parent;
        }
        ::closedir(d);
    }
    return count;
}

int ServedDevice::settledDescriptors() const {
    int last = serverDescriptors();
    int same = 0;
    eventually(
        [&] {
            const int now = serverDescriptors();
            same = now == last ? same + 1 : 0;
            last = now;
            return same >= 5;
        },
        10s);
    return last;
}

std::vector<std::string> ServedDevice::temporaryFiles(const std::string& marker) const {
    const std::string tmp = privateTmp_ ? "/proc/" + std::to_string(server_.pid()) + "/root/tmp" : "/tmp";
    std::vector<std::string> found;
    if (DIR* d = ::opendir(tmp.c_str())) {
        while (const dirent* item = ::readdir(d)) {
            if (std::strncmp(item->d_name, "cgic", 4) != 0) continue;
            const std::string path = tmp + "/" + item->d_name;
            if (privateTmp_ || read_file(path).find(marker) != std::string::npos) found.push_back(path);
        }
        ::closedir(d);
    }
    return found;
}

webtest::RunResult ServedDevice::devctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {built("tools/devctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return webtest::run(argv, 30s, {{"QUADCAM_DEVICE_DIR", deviceDir_}});
}

std::string ServedDevice::serverLog() const { return read_file(workDir_ + "/server.log"); }
std::string ServedDevice::simulatorLog() const { return read_file(workDir_ + "/simulator.log"); }

}  // namespace quadcam::abuse
