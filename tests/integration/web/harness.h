#pragma once
// A private simulated device behind a real web server on a free loopback
// port, and the means to run outside clients against it. Everything a test
// starts is stopped by PID when the test ends.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quadcam::webtest {

using namespace std::chrono_literals;

// A directory that is removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A started program: standard output and error go to one file; killed on
// destruction when still running.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv with the caller's environment plus env; standard output
    // and error to logPath, standard input from inputPath ("" for /dev/null).
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logPath, const std::string& inputPath = "");
    // True while the process has not exited.
    bool running();
    // Sends signal and waits for the exit. Returns the exit status, 256 +
    // signal number when killed, -1 when it did not end in time (then it is
    // killed).
    int stop(int signal, std::chrono::milliseconds timeout = 20s);
    // Waits for the exit without a signal; results as stop().
    int wait(std::chrono::milliseconds timeout = 20s) { return stop(0, timeout); }
    // The running process's id (-1 once it ended).
    pid_t pid() const;

private:
    std::unique_ptr<test::ChildProcess> child_;
};

// Result of a client run to completion.
struct RunResult {
    int status = -1;     // exit status, 256 + signal, -1 when it timed out, test::kNeverStarted
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs argv to its end (killed after timeout) with extra env, output captured.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env = {});

// A loopback port that was free a moment ago.
int free_port();

// True when program is found on PATH (or is an executable path).
bool have_program(const std::string& program);

// The file's content ("" when it cannot be read).
std::string read_file(const std::string& path);

// Sleeps 50 ms (for eventually()).
void run_pause();

// Polls condition every 50 ms until it holds or timeout passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 30s);

// PIDs of running processes of a CGI program (stream.cgi unless named; the
// built program or a copy of the same name) that serve this device directory.
std::vector<pid_t> cgi_processes(const std::string& deviceDir, const std::string& program = "stream/stream.cgi");

// PIDs of every running process whose environment holds this device
// directory: the simulator, the server and whatever it started, the CGIs.
std::vector<pid_t> device_processes(const std::string& deviceDir);

// The user a server started by this process runs its CGIs as, when that is
// not this process's user: www-data for Apache started by root, else "".
std::string cgi_user(const std::string& server);

// The simulated device and a web server in front of it.
class Device {
public:
    Device();
    ~Device();

    // From now on the simulator and devctl run as user (a CGI must run as
    // the device directory's owner); the work directory becomes reachable
    // for that user. Call before startSimulator. "" changes nothing.
    bool runAs(const std::string& user, std::string* error);

    // Starts devctl simulate with extra options and waits until all four
    // channels are published. False with a message in *error.
    bool startSimulator(const std::vector<std::string>& options, std::string* error);
    // Starts web/serve with server (busybox or lighttpd) on a free port and
    // waits until it accepts connections.
    bool startServer(const std::string& server, std::string* error);

    // Runs devctl with args on this device.
    RunResult devctl(const std::vector<std::string>& args);
    std::string simulatorLog() const { return read_file(dir_.path() + "/simulator.log"); }
    std::string serverLog() const { return read_file(dir_.path() + "/server.log"); }

    std::string url(const std::string& path) const;
    // Adds cgi-bin/NAME to the server's document root: the program with the
    // library preload preloaded. Call after startServer.
    bool addPreloadedCgi(const std::string& name, const std::string& preload, std::string* error);
    const std::string& deviceDir() const { return deviceDir_; }
    const std::string& workDir() const { return dir_.path(); }
    int port() const { return port_; }
    Process& simulator() { return simulator_; }
    Process& server() { return server_; }

private:
    TempDir dir_;
    std::string deviceDir_;
    Process simulator_;
    Process server_;
    int port_ = 0;
    std::vector<std::string> asUser_;  // command prefix that runs as runAs's user
};

// Paths in the build and source trees.
std::string built(const std::string& relative);
std::string source(const std::string& relative);

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        run_pause();
    }
}

}  // namespace quadcam::webtest
