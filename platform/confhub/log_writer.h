#pragma once
// The bus's appender of the diagnostic log (the files and their locking are
// described in quadcam/platform/log_store.h).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "quadcam/platform/log_store.h"
#include "unique_fd.h"

namespace quadcam {

// One process's appender of the log of a device directory. Not thread-safe:
// the bus serialises its calls.
class LogWriter {
public:
    // Appends line (a whole line, its newline included) to the log of dir
    // in one write, first rotating the log when it has grown past the
    // bound. False when the line could not be written whole.
    bool append(const std::string& dir, std::string_view line);

    // Closes the descriptors held; the next append opens them afresh.
    void close();

private:
    bool open_current(const std::string& path);
    void rotate(const std::string& path, const std::string& oldPath);

    UniqueFd file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    UniqueFd lock_;
    pid_t lockOwner_ = 0;  // a forked child opens its own: flock locks belong to the open file
};

}  // namespace quadcam
