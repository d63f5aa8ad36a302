# 32-bit ARM (armv7-a, hard float): Debian's g++-arm-linux-gnueabihf.
set(QUADCAM_TARGET_TRIPLE arm-linux-gnueabihf)
set(QUADCAM_TARGET_PROCESSOR arm)
set(QUADCAM_QEMU qemu-arm)

# glibc keeps time_t and off_t 32 bits wide on this ABI unless asked: cookie
# expiry dates after January 2038 and files over 2 GiB need the 64-bit forms.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
