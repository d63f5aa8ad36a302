# 64-bit ARM: Debian's g++-aarch64-linux-gnu.
set(QUADCAM_TARGET_TRIPLE aarch64-linux-gnu)
set(QUADCAM_TARGET_PROCESSOR aarch64)
set(QUADCAM_QEMU qemu-aarch64)

include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
