#include "frame_source/ring_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace quadcam::ring {
namespace {

// The timeout as the plain futex call reads it on every target we build for:
// two longs (on 32-bit ARM the kernel's old 32-bit timespec, whatever width
// the C library's time_t has). A short relative timeout fits either way.
struct FutexTimeout {
    long seconds;
    long nanoseconds;
};

}  // namespace

void wait_for_change(const uint32_t* word, uint32_t seen, int timeoutMillis) {
    FutexTimeout timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000000L};
    // Not FUTEX_PRIVATE_FLAG: the producer is another process. Any result
    // (woken, word already changed, timed out, interrupted) sends the caller
    // back to look at the ring.
    ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

void wake_all(const uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace quadcam::ring
