#pragma once
// Runs a built program as a web server runs a CGI: a chosen environment,
// bytes on standard input, standard output on a pipe the test reads and may
// close to play a client that leaves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quadcam::test {

struct CgiProcess {
    pid_t pid = -1;
    int stdoutFd = -1;

    CgiProcess() = default;
    CgiProcess(const CgiProcess&) = delete;
    CgiProcess& operator=(const CgiProcess&) = delete;
    ~CgiProcess() {
        closeOutput();
        if (heldInput_ >= 0) ::close(heldInput_);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts program with args (argv[0] is the program path), exactly env as
    // its environment, and stdinBytes on standard input (then end of file,
    // unless holdInput keeps standard input open for the life of this
    // object; the write side is fed by a thread so a large body cannot
    // deadlock).
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& stdinBytes = {},
               bool holdInput = false) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> argvPtrs, envPtrs;
        std::vector<std::string> argsCopy = args;
        argsCopy.insert(argsCopy.begin(), program);
        for (auto& a : argsCopy) argvPtrs.push_back(a.data());
        argvPtrs.push_back(nullptr);
        for (auto& e : envText) envPtrs.push_back(e.data());
        envPtrs.push_back(nullptr);
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(program.c_str(), argvPtrs.data(), envPtrs.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdoutFd = out[0];
        int writeFd = in[1];
        if (holdInput) heldInput_ = ::dup(writeFd);
        std::thread([writeFd, bytes = stdinBytes] {
            ::signal(SIGPIPE, SIG_IGN);
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::write(writeFd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(writeFd);
        }).detach();
        return true;
    }

    // Reads standard output until at least minBytes have arrived, end of
    // file, or the timeout. Returns what was read.
    std::string read(size_t minBytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (got.size() < minBytes) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{stdoutFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::read(stdoutFd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Reads standard output to end of file (or the timeout).
    std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read(SIZE_MAX, timeout);
    }

    // The client leaves.
    void closeOutput() {
        if (stdoutFd >= 0) ::close(stdoutFd);
        stdoutFd = -1;
    }

    // Waits for the exit; returns the exit status (0 to 255), 256 + signal
    // number when killed by a signal, or -1 on timeout (the process is then
    // killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (true) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 256 + WTERMSIG(status);
    }

private:
    int heldInput_ = -1;
};

// Path of a program built in this build tree, e.g. built("stream/stream.cgi").
inline std::string built(const std::string& relative) {
    return std::string(QUADCAM_BINARY_DIR) + "/" + relative;
}

// Copies the program built(relative) to destination, for a test that runs it
// where the build tree cannot be seen (under a private /tmp, say). In a cross
// build built() names a launcher that runs <dir>/<triple>/<name> under the
// emulator by its absolute path: that binary is copied too, into
// <destination's directory>/<triple>/, and the launcher's copy names the
// copied binary. False when something cannot be copied.
inline bool copy_built_program(const std::string& relative, const std::string& destination) {
    namespace fs = std::filesystem;
    const fs::path from = built(relative);
    std::error_code error;
#ifdef QUADCAM_TARGET_TRIPLE
    const fs::path binary = from.parent_path() / QUADCAM_TARGET_TRIPLE / from.filename();
    const fs::path binaryCopy = fs::path(destination).parent_path() / QUADCAM_TARGET_TRIPLE / from.filename();
    fs::create_directories(binaryCopy.parent_path(), error);
    if (error || !fs::copy_file(binary, binaryCopy, fs::copy_options::overwrite_existing, error)) return false;
    std::ifstream in(from, std::ios::binary);
    std::string launcher{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t at = launcher.find(binary.string());
    if (at == std::string::npos) return false;
    launcher.replace(at, binary.string().size(), binaryCopy.string());
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out << launcher;
    out.close();
    if (!out) return false;
    fs::permissions(destination, fs::perms::owner_all, error);
    return !error;
#else
    return fs::copy_file(from, destination, fs::copy_options::overwrite_existing, error) && !error;
#endif
}

}  // namespace quadcam::test
