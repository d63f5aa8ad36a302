/*
 * Checks what becomes of an owned stdio stream at its end: a close whose flush fails must say so,
 * and a descriptor handed over is closed with its stream.
 */
#include "unique_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace {

using quadcam::UniqueFile;

// /dev/full takes every buffered write and fails the flush.
TEST(UniqueFileTest, CloseReportsTheFailedFlush) {
    UniqueFile file = UniqueFile::open("/dev/full", "wb");
    if (!file.valid()) GTEST_SKIP() << "no /dev/full here";
    ASSERT_GE(std::fputs("buffered until the close", file.get()), 0);
    // The failed close still gives up the stream, so the second one has nothing left to flush and
    // reports success.
    EXPECT_FALSE(file.close());
    EXPECT_FALSE(file.valid());
    EXPECT_TRUE(file.close());
}

TEST(UniqueFileTest, AdoptedDescriptorIsClosedWithTheStream) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        UniqueFile writer = UniqueFile::adopt(quadcam::UniqueFd(pipeFds[1]), "w");
        ASSERT_TRUE(writer.valid());
        EXPECT_EQ(std::fputc('x', writer.get()), 'x');
        EXPECT_TRUE(writer.close());
    }
    char got[2] = {};
    EXPECT_EQ(::read(pipeFds[0], got, sizeof got), 1);
    EXPECT_EQ(got[0], 'x');
    // Every writer is gone: the reader sees the end.
    EXPECT_EQ(::read(pipeFds[0], got, sizeof got), 0);
    ::close(pipeFds[0]);
}

}  // namespace
