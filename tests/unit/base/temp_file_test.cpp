/*
 * Checks who removes a temporary file: its owner on destruction, unless it was kept, released,
 * moved away or removed by hand. Each file test works in its own scratch directory, so leftovers
 * can be seen there. The last test covers ScopeExit, which follows the same run-unless-cancelled
 * pattern.
 */
#include "temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "scope_exit.h"
#include "support/scratch_dir.h"

namespace {

using quadcam::TempFile;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class TempFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }

    quadcam::test::ScratchDir scratch_;
    // Refers to scratch_'s path, so it must stay declared after scratch_.
    const std::string& directory_ = scratch_.path();
};

TEST_F(TempFileTest, IsPrivateClosedOnExecAndGoneWithItsOwner) {
    std::string path;
    {
        // A umask that would leave the owner without write access.
        const mode_t saved = ::umask(0377);
        // Under this umask a plain open with mode 0600 would give 0400, so the mode check below
        // needs create to set the permissions itself. The umask belongs to the whole process and
        // is put back before any assertion can leave the test.
        TempFile file = TempFile::create(directory_.c_str(), "cgicXXXXXX");
        ::umask(saved);
        ASSERT_TRUE(file.valid());
        path = file.path();
        EXPECT_EQ(path.rfind(directory_ + "/cgic", 0), 0u) << path;
        // Eleven is the slash plus the ten characters of the pattern.
        EXPECT_EQ(path.size(), directory_.size() + 11);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_size, 0);
        EXPECT_NE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_FALSE(exists(path));
}

TEST_F(TempFileTest, KeptOrReleasedFileStays) {
    std::string kept;
    std::string released;
    {
        TempFile first = TempFile::create(directory_.c_str(), "keptXXXXXX");
        TempFile second = TempFile::create(directory_.c_str(), "gone-XXXXXX");
        ASSERT_TRUE(first.valid() && second.valid());
        kept = first.path();
        released = second.path();
        first.keep();
        EXPECT_TRUE(first.close());
        EXPECT_EQ(first.path(), kept);
        // The descriptor now belongs to the test, which has to close it.
        int fd = second.release();
        EXPECT_GE(fd, 0);
        EXPECT_FALSE(second.valid());
        ::close(fd);
    }
    EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(exists(released));
}

TEST_F(TempFileTest, MovedFileHasOneOwner) {
    std::string path;
    TempFile target;
    {
        TempFile source = TempFile::create(directory_.c_str(), "moveXXXXXX");
        ASSERT_TRUE(source.valid());
        path = source.path();
        // source is destroyed at the end of this block; the file surviving that shows the move
        // took its ownership away.
        target = std::move(source);
    }
    EXPECT_TRUE(exists(path));
    EXPECT_STREQ(target.path(), path.c_str());
    EXPECT_TRUE(target.remove());
    EXPECT_FALSE(exists(path));
}

TEST_F(TempFileTest, FailureLeavesNothing) {
    const std::string missing = directory_ + "/no-such-directory";
    TempFile file = TempFile::create(missing.c_str(), "cgicXXXXXX");
    EXPECT_FALSE(file.valid());
    EXPECT_STREQ(file.path(), "");
    // The directory alone is already kPathBytes long, before the slash and the pattern are added.
    const std::string tooLong(TempFile::kPathBytes, 'd');
    EXPECT_FALSE(TempFile::create(tooLong.c_str(), "cgicXXXXXX").valid());
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

TEST(ScopeExitTest, RunsUnlessDismissed) {
    int undone = 0;
    {
        quadcam::ScopeExit undo([&] { ++undone; });
    }
    EXPECT_EQ(undone, 1);
    {
        quadcam::ScopeExit undo([&] { ++undone; });
        undo.dismiss();
    }
    EXPECT_EQ(undone, 1);
}

}  // namespace
