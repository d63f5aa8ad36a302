#pragma once
// devctl's commands. Each takes its arguments with argv[0] its own name and returns
// the process exit status: 0 on success, 1 for "no such value", 2 for
// errors (a message is on stderr then).

namespace devctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUnset = 1;
inline constexpr int kExitError = 2;

int cmd_get(int argc, char** argv);
int cmd_set(int argc, char** argv);
int cmd_watch(int argc, char** argv);
int cmd_log(int argc, char** argv);
int cmd_publish(int argc, char** argv);

// Prints "devctl: " and the message on stderr; returns kExitError.
int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Checks (creating it when missing) the device directory; false after
// printing why it is refused.
bool device_ready();

}  // namespace devctl
