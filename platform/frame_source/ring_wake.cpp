#include "frame_source/ring_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

uint32_t load_seq_cst(const uint32_t* word) {
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word)).load(std::memory_order_seq_cst);
}

}  // namespace

// The waiter count and the word form a handshake of sequentially consistent
// steps: a reader counts itself, then looks at the word; the producer moves
// the word, then looks at the count. Either the producer sees the reader
// (and wakes it) or the reader sees the new word (and does not sleep; the
// kernel's own compare in FUTEX_WAIT covers a move after the look).
void wait_for_change(uint32_t* waiters, const uint32_t* word, uint32_t seen, int timeoutMillis) {
    std::atomic_ref<uint32_t> count(*waiters);
    count.fetch_add(1, std::memory_order_seq_cst);
    if (load_seq_cst(word) == seen) {
        FutexTimeout timeout{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000000L};
        // Not FUTEX_PRIVATE_FLAG: the producer is another process. Any
        // result (woken, word already changed, timed out, interrupted) sends
        // the caller back to look at the ring.
        ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
    }
    count.fetch_sub(1, std::memory_order_seq_cst);
}

void advance_and_wake(const uint32_t* waiters, uint32_t* word) {
    std::atomic_ref<uint32_t>(*word).fetch_add(1, std::memory_order_seq_cst);
    if (load_seq_cst(waiters) != 0) wake_all(word);
}

void wake_all(const uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

}  // namespace quadcam::ring
