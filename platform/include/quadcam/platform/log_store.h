#pragma once
// The diagnostic log of the bus stand-in: a text file `log` in the device
// directory, one write per line. It is bounded: the first write that finds
// it past kLogRotateBytes renames it to `log.1` (the one older generation
// kept, replacing the one before) and begins a new `log`. Either file is at
// most the bound plus one line from each writer that was writing meanwhile.
//
// Writers of every process share an flock'ed `log.lock`: an append holds it
// shared (and first makes sure its descriptor is on the file `log` names
// now), the rename holds it exclusive. So no line is ever written into a
// file that has just become `log.1`, every line lands whole in one file, and
// only one writer renames each generation.

#include "unique_fd.h"

#include <sys/types.h>

#include <string>

namespace quadcam {

inline constexpr const char* kLogFileName = "log";
inline constexpr const char* kOldLogFileName = "log.1";
inline constexpr const char* kLogLockFileName = "log.lock";
inline constexpr off_t kLogRotateBytes = 256 * 1024;

// Opens the log of dir and its older generation for reading, under the log's
// lock so that no rotation falls between the two: *older is `log.1`,
// *current `log`, either invalid when missing. Returns 0, or the errno of a
// generation that exists but cannot be opened.
int log_open_generations(const std::string& dir, UniqueFd* older, UniqueFd* current);

}  // namespace quadcam
