/*
 * Checks on anonymous memory that a typed view depends on the region's stated length, and that an
 * empty Mapping gives a null view and an empty span.
 */
#include "mapping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace {

using quadcam::Mapping;

struct Block {
    uint64_t words[4];
};

Mapping anonymous(size_t bytes) {
    // mmap reports failure as MAP_FAILED, not null, so it is turned into an empty Mapping that
    // valid() rejects.
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return address == MAP_FAILED ? Mapping() : Mapping(address, bytes);
}

TEST(MappingTest, TypedViewOnlyWhereTheRegionHoldsOne) {
    Mapping exact = anonymous(sizeof(Block));
    ASSERT_TRUE(exact.valid());
    EXPECT_EQ(exact.as<Block>(), exact.get());
    EXPECT_EQ(exact.span().size(), sizeof(Block));
    EXPECT_EQ(static_cast<void*>(exact.span().data()), exact.get());

    // mmap rounds up to a page, but the region is one byte short of a Block.
    Mapping shorter = anonymous(sizeof(Block) - 1);
    ASSERT_TRUE(shorter.valid());
    EXPECT_EQ(shorter.as<Block>(), nullptr);
    // The same 31 bytes still hold a 4-byte value.
    EXPECT_EQ(shorter.as<uint32_t>(), shorter.get());
    EXPECT_EQ(shorter.span().size(), sizeof(Block) - 1);

    Mapping none;
    EXPECT_EQ(none.as<char>(), nullptr);
    EXPECT_TRUE(none.span().empty());
}

}  // namespace
