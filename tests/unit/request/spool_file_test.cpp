// The private temporary files of uploads.
#include "request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Checks that req_make_temp_file creates an empty, owner-only regular file, stores its name in the
// caller's buffer and keeps no descriptor open.
TEST(TempFile, IsEmptyPrivateAndNamedFromTemplate) {
    char path[kTempPathBytes] = {};
    ASSERT_EQ(req_make_temp_file(path), PARSE_OK);
    std::string name(path);
    // Nine characters of "/tmp/cgic" plus the six that replace the X's.
    EXPECT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 9), "/tmp/cgic");
    EXPECT_NE(name.substr(9), "XXXXXX") << "mkstemp did not fill in the name";
    struct stat info {};
    ASSERT_EQ(::stat(path, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    char second[kTempPathBytes] = {};
    ASSERT_EQ(req_make_temp_file(second), PARSE_OK);
    EXPECT_STRNE(path, second);
    ::unlink(path);
    ::unlink(second);
}

TEST(TempFile, ClosesItsDescriptor) {
    char path[kTempPathBytes] = {};
    // dup returns the lowest free descriptor, so getting the same number after the call shows that
    // nothing stayed open.
    int probe = ::dup(0);
    ::close(probe);
    ASSERT_EQ(req_make_temp_file(path), PARSE_OK);
    int next = ::dup(0);
    EXPECT_EQ(next, probe) << "a descriptor was left open";
    ::close(next);
    ::unlink(path);
}

}  // namespace
