#pragma once
// A simulated device and a web server in front of it for the load and abuse
// tests. The server runs in a mount namespace of its own with a private
// tmpfs on /tmp (when the machine allows one), so that every temporary file
// a CGI makes is one of this test's and can be counted exactly through
// /proc/<server>/root/tmp. Work files live in the build tree, which the
// private /tmp does not hide.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace quadcam::abuse {

class ServedDevice {
public:
    ServedDevice();
    ~ServedDevice();
    ServedDevice(const ServedDevice&) = delete;
    ServedDevice& operator=(const ServedDevice&) = delete;

    // Starts devctl simulate (320x180, frame rate fps, motion everywhere)
    // and the server (busybox or lighttpd). False with a message in *error.
    bool start(const std::string& server, int fps, std::string* error);

    int port() const { return port_; }
    const std::string& deviceDir() const { return deviceDir_; }
    // Whether /tmp of the server is private to it.
    bool privateTmp() const { return privateTmp_; }

    // Running stream.cgi processes of this device.
    std::vector<pid_t> cgiProcesses() const { return webtest::cgi_processes(deviceDir_); }
    // Descriptors the server process holds.
    int serverDescriptors() const;
    // Processes whose parent is the server (busybox forks one per connection).
    int serverChildren() const;
    // Ends the simulator with SIGKILL, as a producer that dies; its rings stay.
    void killSimulator() { simulator_.stop(SIGKILL, std::chrono::seconds(10)); }
    // The server's descriptors once the count has held still for a quarter
    // of a second: right after start the server may still be opening its
    // logs and modules.
    int settledDescriptors() const;
    // Temporary files of the request layer ("cgic...") in the server's /tmp;
    // without a private /tmp only those holding marker can be told ours.
    std::vector<std::string> temporaryFiles(const std::string& marker) const;

    webtest::RunResult devctl(const std::vector<std::string>& args);
    std::string serverLog() const;
    std::string simulatorLog() const;

private:
    std::string workDir_;
    std::string deviceDir_;
    webtest::Process simulator_;
    webtest::Process server_;
    int port_ = 0;
    bool privateTmp_ = false;
};

}  // namespace quadcam::abuse
