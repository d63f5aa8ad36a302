/*
 * Runs localedef as a child process with all three standard streams on null, and reports success
 * through its exit status alone.
 */
#include "support/make_locale.h"

#include <cstdlib>

#include "support/child_process.h"

namespace quadcam::test {

std::string make_locale(const std::string& dir, const std::string& source, const std::string& charmap) {
    const char* path = std::getenv("PATH");
    // Looked up first because a program that cannot be started would count as a test failure, not
    // as an empty result.
    if (find_program("localedef", path != nullptr ? path : "").empty()) return "";
    const std::string name = source + "." + charmap;
    Launch launch;
    launch.argv = {"localedef", "-i", source, "-f", charmap, dir + "/" + name};
    launch.inheritEnvironment = true;
    launch.in = Stdio::null();
    launch.out = Stdio::null();
    launch.err = Stdio::null();
    return run_program(launch, std::chrono::seconds(120)).status == 0 ? name : "";
}

}  // namespace quadcam::test
