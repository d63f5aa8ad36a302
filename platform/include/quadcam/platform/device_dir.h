#pragma once
// Where the stand-ins keep the device's state: QUADCAM_DEVICE_DIR, default
// /tmp/quadcam-device. Only the stand-ins read that variable.

#include <string>

namespace quadcam {

// The device directory's path (not checked).
std::string device_dir();

// Creates the device directory private to this user when missing; refuses a
// directory owned by another user or open to others. False with a message.
bool ensure_device_dir(std::string* error);

}  // namespace quadcam
