#pragma once
// Compiles a locale with localedef into a private directory, for tests that
// set it through LOCPATH; nothing on the machine changes. The sources come
// with Debian's locales package.

#include <string>

namespace quadcam::test {

// Makes dir/<source>.<charmap> from the locale source and the character
// map ("de_DE", "UTF-8"). Gives the locale's name ("de_DE.UTF-8"), or ""
// when localedef is missing or could not make it.
std::string make_locale(const std::string& dir, const std::string& source, const std::string& charmap);

}  // namespace quadcam::test
