# Testing a cross build: GoogleTest built for the target from Debian's
# sources, the programs the tests start made runnable through the emulator,
# and a host devctl for the tests that drive the device from outside.
# Included from tests/CMakeLists.txt when CMAKE_CROSSCOMPILING.

include_guard(GLOBAL)

# Debian's libgtest-dev ships only host libraries; its sources build for any
# target. Warnings of GoogleTest's own code are not ours to fix.
set(QUADCAM_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the target")
if(NOT EXISTS ${QUADCAM_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QUADCAM_GOOGLETEST_SOURCE_DIR} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUADCAM_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(TARGET ${lib})
    target_compile_options(${lib} PRIVATE -w)
    # Like an installed package's headers: no warnings from them in our code.
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    set_property(TARGET ${lib} PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${dirs})
  endif()
endforeach()

# devctl (and its libjpeg) is a host tool: the tests run it as the device's
# outside world would, which also checks that the rings and the store written
# by a 64-bit host process are read right by the 32- or 64-bit target code.
set(QUADCAM_HOST_DEVCTL "" CACHE FILEPATH "A host devctl to use instead of building one")
if(NOT TARGET devctl)
  if(QUADCAM_HOST_DEVCTL)
    add_custom_target(host_devctl
      COMMAND ${CMAKE_COMMAND} -E copy ${QUADCAM_HOST_DEVCTL} ${CMAKE_BINARY_DIR}/tools/devctl)
  else()
    include(ExternalProject)
    ExternalProject_Add(host_devctl
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/host
      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DQUADCAM_BUILD_TESTS=OFF -DQUADCAM_BUILD_BENCH=OFF
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target devctl
      INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/tools/devctl ${CMAKE_BINARY_DIR}/tools/devctl
      BUILD_ALWAYS ON
      EXCLUDE_FROM_ALL ON)
  endif()
endif()

# The tests start programs by their path in the build tree. A target binary
# cannot be exec'd on the host (no binfmt_misc in containers), so each
# program is built into <dir>/<triple>/ and <dir>/<name> becomes a small
# launcher that runs it under the emulator.
function(_quadcam_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND NOT "${libs}" MATCHES "GTest::")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(sub IN LISTS subdirs)
    _quadcam_collect_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_quadcam_make_launchers)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(WARNING "No emulator for ${CMAKE_SYSTEM_PROCESSOR}: the tests cannot run on this host")
    return()
  endif()
  set(emulator)
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND emulator "'${word}' ")
  endforeach()
  _quadcam_collect_executables(${CMAKE_SOURCE_DIR} programs)
  foreach(t IN LISTS programs)
    get_target_property(dir ${t} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT dir)
      get_target_property(dir ${t} BINARY_DIR)
    endif()
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir}/${QUADCAM_TARGET_TRIPLE})
    file(GENERATE OUTPUT ${dir}/$<TARGET_FILE_NAME:${t}>
      CONTENT "#!/bin/sh\n# Runs the ${QUADCAM_TARGET_TRIPLE} build of ${t} on this host.\nexec ${emulator}-0 \"$0\" '$<TARGET_FILE:${t}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  foreach(t platform_tests process_tests)
    if(TARGET ${t} AND TARGET host_devctl)
      add_dependencies(${t} host_devctl)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quadcam_make_launchers)
