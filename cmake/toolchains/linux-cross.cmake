# Shared part of the Debian cross toolchains. The including file sets
# QUADCAM_TARGET_TRIPLE, QUADCAM_TARGET_PROCESSOR and QUADCAM_QEMU first.
#
# Debian's cross compilers find their headers and libraries under
# /usr/<triple> by themselves, so no --sysroot is passed; CMake only has to
# look for target packages there and nowhere else. A firmware SDK with a real
# sysroot sets QUADCAM_SYSROOT (that also becomes CMAKE_SYSROOT).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUADCAM_TARGET_PROCESSOR})

set(CMAKE_C_COMPILER ${QUADCAM_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUADCAM_TARGET_TRIPLE}-g++)
set(CMAKE_STRIP ${QUADCAM_TARGET_TRIPLE}-strip CACHE FILEPATH "Strip for the target")

if(QUADCAM_SYSROOT)
  set(CMAKE_SYSROOT ${QUADCAM_SYSROOT})
  set(quadcam_target_root ${QUADCAM_SYSROOT})
else()
  set(quadcam_target_root /usr/${QUADCAM_TARGET_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH ${quadcam_target_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and gtest_discover_tests) run under qemu-user, which finds
# the target's dynamic loader and libraries under the root given with -L.
# The toolchain file is read more than once and before the cache exists, so
# the emulator is looked up on the host PATH directly.
find_program(QUADCAM_QEMU_PATH NAMES ${QUADCAM_QEMU} ${QUADCAM_QEMU}-static NO_CMAKE_FIND_ROOT_PATH)
if(QUADCAM_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUADCAM_QEMU_PATH} -L ${quadcam_target_root})
endif()
