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
#include <vector>

#include "support/child_process.h"

namespace quadcam::test {

class CgiProcess : public ChildProcess {
public:
    using ChildProcess::start;
    // Starts program with args (argv[0] is the program path), exactly env as
    // its environment, and stdinBytes on standard input (then end of file,
    // unless holdInput keeps standard input open for the life of this
    // object).
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& stdinBytes = {},
               bool holdInput = false) {
        Launch launch;
        launch.argv = {program};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = env;
        launch.input = stdinBytes;
        launch.holdInput = holdInput;
        return start(launch);
    }
};

// Paths of the request layer's temporary files ("cgic...") in directory
// whose bytes start with head.
inline std::vector<std::string> request_temp_files(const std::string& directory, const std::string& head) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().filename().string().rfind("cgic", 0) != 0) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::string start(head.size(), '\0');
        file.read(start.data(), static_cast<std::streamsize>(start.size()));
        if (file && start == head) found.push_back(entry.path().string());
    }
    return found;
}

// True when this machine lets us give a program a /tmp of its own.
inline bool can_unshare_tmp() {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) return false;
    Launch launch;
    launch.argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /tmp"};
    launch.err = Stdio::null();
    return run_program(launch).status == 0;
}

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
