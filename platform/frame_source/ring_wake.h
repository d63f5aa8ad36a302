#pragma once
// Readers of a ring that find nothing new sleep on its wake word until the
// producer publishes; the producer wakes them after a picture when any are
// asleep. The word lives in a shared mapping, so the waits are
// process-shared futex waits.

#include <cstdint>

namespace quadcam::ring {

// Sleeps while *word still holds seen, at most timeoutMillis, counted in
// *waiters meanwhile. Returns at once when the word has already moved, on a
// wake, on the timeout, and when a signal handler runs, so a caught signal
// ends the wait.
void wait_for_change(uint32_t* waiters, const uint32_t* word, uint32_t seen, int timeoutMillis);

// Moves the word on and wakes the readers asleep on it, skipping the system
// call when *waiters says nobody is.
void advance_and_wake(const uint32_t* waiters, uint32_t* word);

// Wakes every reader sleeping on word (in any process), counted or not.
void wake_all(const uint32_t* word);

}  // namespace quadcam::ring
