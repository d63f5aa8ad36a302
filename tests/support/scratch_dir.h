/*
 * Ties a directory to an object's lifetime; an empty path means it could not be made, so check
 * made() before using path().
 */
#pragma once
// A private directory for one test, <parent>/quadcam-<name>-XXXXXX,
// removed with all it holds.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quadcam::test {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name = "base", const std::string& parent = "/tmp") {
        std::string pattern = parent + "/quadcam-" + name + "-XXXXXX";
        // mkdtemp replaces the X characters in pattern itself.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        // With an error_code, a failed removal does not throw from the destructor.
        std::error_code ignored;
        if (made()) std::filesystem::remove_all(path_, ignored);
    }

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace quadcam::test
