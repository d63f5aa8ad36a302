#pragma once
// A test's own device for the process tests: a scratch directory, or a
// folder inside it, as QUADCAM_DEVICE_DIR, with its configuration attached;
// released in TearDown, the directory removed with the fixture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "confhub.h"
#include "support/scratch_dir.h"

namespace quadcam::test {

class PrivateDevice : public ::testing::Test {
protected:
    explicit PrivateDevice(const std::string& name, const std::string& parent = "/tmp",
                           const std::string& folder = "")
        : scratch_(name, parent),
          deviceDir_(folder.empty() ? scratch_.path() : scratch_.path() + "/" + folder) {}

    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        ::setenv("QUADCAM_DEVICE_DIR", deviceDir_.c_str(), 1);
        ASSERT_EQ(confhub_initial(), 0);
    }
    // Runs after the test's own programs and writers are gone.
    void TearDown() override {
        confhub_release();
        ::unsetenv("QUADCAM_DEVICE_DIR");
    }

    ScratchDir scratch_;
    const std::string deviceDir_;
};

}  // namespace quadcam::test
