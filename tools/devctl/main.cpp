// devctl: the device tool. Reads and writes the device configuration, follows
// the diagnostic log, publishes pictures on an encoder stream and runs the
// simulated encoder, all on the device named by QUADCAM_DEVICE_DIR.
#include "commands.h"
#include "simulate.h"

#include "quadcam/platform/device_dir.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: devctl COMMAND [ARGUMENTS]\n"
    "\n"
    "  get KEY                      print the value of KEY (exit 1 when it was never set)\n"
    "  set KEY VALUE                store VALUE under KEY\n"
    "  watch KEY...                 print KEY=VALUE on every change until interrupted\n"
    "  log [-f]                     print the diagnostic log; -f keeps following it\n"
    "  publish STREAM FILE... [--rate FPS] [--loop]\n"
    "                               publish the files as pictures on encoder stream STREAM\n"
    "                               (0 to 11; default rate 25 pictures a second)\n"
    "  simulate ...                 run the simulated four-camera encoder\n"
    "\n"
    "Keys are dotted lower-case paths such as encode.cam1.stream3.frame_rate.\n"
    "The device lives in $QUADCAM_DEVICE_DIR (default /tmp/quadcam-device).\n";

}  // namespace

namespace devctl {

int fail(const char* format, ...) {
    std::fputs("devctl: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return kExitError;
}

bool device_ready() {
    std::string error;
    if (quadcam::ensure_device_dir(&error)) return true;
    fail("%s", error.c_str());
    return false;
}

}  // namespace devctl

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return devctl::kExitError;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return devctl::kExitOk;
    }
    // Each command sees its own name as argv[0], as the simulator expects.
    int rest = argc - 1;
    char** args = argv + 1;
    if (command == "get") return devctl::cmd_get(rest, args);
    if (command == "set") return devctl::cmd_set(rest, args);
    if (command == "watch") return devctl::cmd_watch(rest, args);
    if (command == "log") return devctl::cmd_log(rest, args);
    if (command == "publish") return devctl::cmd_publish(rest, args);
    if (command == "simulate") return devctl_simulate(rest, args);
    devctl::fail("unknown command '%s' (devctl --help lists them)", argv[1]);
    return devctl::kExitError;
}
