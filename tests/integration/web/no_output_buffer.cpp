// Preloaded into stream.cgi by a test to play a device that cannot give the
// endpoint its 64 KiB output buffer. The endpoint's first step is to catch
// SIGPIPE and the buffer comes soon after, while the request layer before it
// takes 64 KiB blocks of its own: from the SIGPIPE handler on, an allocation
// of exactly 64 KiB fails; every other one is the C library's.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t bytes);

namespace {
std::atomic<bool> armed{false};
}

extern "C" void* malloc(std::size_t bytes) {
    return bytes == 65536 && armed.load() ? nullptr : __libc_malloc(bytes);
}

extern "C" int sigaction(int signalNumber, const struct sigaction* action, struct sigaction* old) {
    using Real = int (*)(int, const struct sigaction*, struct sigaction*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
    if (signalNumber == SIGPIPE) armed.store(true);
    return real(signalNumber, action, old);
}
