# 32-bit ARM (armv7-a, hard float): Debian's g++-arm-linux-gnueabihf.
set(QUADCAM_TARGET_TRIPLE arm-linux-gnueabihf)
set(QUADCAM_TARGET_PROCESSOR arm)
set(QUADCAM_QEMU qemu-arm)

# 64-bit time_t and off_t: see the top-level CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
