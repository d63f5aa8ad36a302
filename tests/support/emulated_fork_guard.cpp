// Linked into the test programs of a cross build, which run under qemu-user.
// On some hosts (seen with qemu 7.2 on Linux 7.3) the forked child of an
// emulated program reads zeros from pages of its shared libraries that the
// parent had never touched, and crashes in the C library's fork before it
// can exec. Locking the pages in at start makes them all present when a
// test forks, so its children start as they would on the device.
#include <sys/mman.h>

namespace {

[[maybe_unused]] const int pagesLocked = ::mlockall(MCL_CURRENT);

}  // namespace
