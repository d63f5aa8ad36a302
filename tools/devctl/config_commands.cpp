// devctl get, set and watch: the device configuration from the command line.
#include "commands.h"

#include "confhub.h"
#include "quadcam/platform/config_store.h"
#include "quadcam/platform/device_dir.h"

#include <signal.h>

#include <cstdio>
#include <string>

namespace devctl {

namespace {

constexpr const char* kKeyForm =
    "is not a configuration key (dotted lower-case path such as encode.cam1.stream3.frame_rate)";

bool key_ok(const char* key) {
    if (quadcam::config_key_valid(key)) return true;
    fail("'%s' %s", key, kKeyForm);
    return false;
}

void print_change(const char* key, const char* value) {
    std::printf("%s=%s\n", key, value);
    std::fflush(stdout);
}

}  // namespace

int cmd_get(int argc, char** argv) {
    if (argc != 2) return fail("usage: devctl get KEY");
    if (!key_ok(argv[1]) || !device_ready()) return kExitError;
    quadcam::ConfigMap config;
    std::string error;
    if (!quadcam::config_load(quadcam::device_dir(), &config, &error)) return fail("%s", error.c_str());
    auto found = config.find(std::string_view(argv[1]));
    if (found == config.end()) return kExitUnset;
    std::printf("%s\n", found->second.c_str());
    return kExitOk;
}

int cmd_set(int argc, char** argv) {
    if (argc != 3) return fail("usage: devctl set KEY VALUE");
    if (!key_ok(argv[1])) return kExitError;
    if (!quadcam::config_value_valid(argv[2])) return fail("a value must be a single line");
    if (!device_ready()) return kExitError;
    std::string error;
    if (!quadcam::config_store(quadcam::device_dir(), argv[1], argv[2], &error)) {
        return fail("%s", error.c_str());
    }
    return kExitOk;
}

int cmd_watch(int argc, char** argv) {
    if (argc < 2) return fail("usage: devctl watch KEY...");
    for (int i = 1; i < argc; ++i) {
        if (!key_ok(argv[i])) return kExitError;
    }
    if (!device_ready()) return kExitError;
    // Blocked before the bus starts its watcher thread, so that thread
    // inherits the mask and the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (confhub_initial() != 0) return kExitError;
    for (int i = 1; i < argc; ++i) {
        if (confhub_listen(argv[i], print_change) != 0) {
            confhub_release();
            return fail("cannot watch %s", argv[i]);
        }
    }
    std::fprintf(stderr, "devctl: watching %d key%s (stop with Ctrl-C)\n", argc - 1, argc > 2 ? "s" : "");
    int received = 0;
    sigwait(&stopSignals, &received);
    confhub_release();
    return kExitOk;
}

}  // namespace devctl
