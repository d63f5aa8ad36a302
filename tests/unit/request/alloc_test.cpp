// The allocation seam that lets tests make one allocation fail.
#include "alloc.h"

#include <gtest/gtest.h>

namespace {

class AllocSeam : public ::testing::Test {
protected:
    // The failure setting outlives a test, so it is cleared here even when an assertion ends the
    // test early.
    void TearDown() override { req_alloc_fail_at(0); }
};

TEST_F(AllocSeam, FailsExactlyTheNthAllocation) {
    req_alloc_fail_at(3);
    void* first = req_malloc(8);
    // req_realloc of null counts like req_malloc, so this is call 2 and the next is call 3, the
    // one that fails.
    void* second = req_realloc(nullptr, 8);
    void* third = req_malloc(8);
    void* fourth = req_malloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    // The failed call is counted too.
    EXPECT_EQ(req_alloc_calls(), 4);
    for (void* block : {first, second, fourth}) req_free(block);
}

TEST_F(AllocSeam, ZeroTurnsFailuresOffAndRestartsTheCount) {
    req_alloc_fail_at(1);
    req_alloc_fail_at(0);
    void* block = req_malloc(1);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(req_alloc_calls(), 1);
    req_free(block);
}

TEST_F(AllocSeam, StrdupCopiesAndFailsWithTheSeam) {
    char* copy = req_strdup("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    req_free(copy);
    req_alloc_fail_at(1);
    EXPECT_EQ(req_strdup("text"), nullptr);
}

TEST_F(AllocSeam, FailedReallocKeepsTheBlock) {
    auto* block = static_cast<char*>(req_malloc(4));
    ASSERT_NE(block, nullptr);
    block[0] = 'k';
    req_alloc_fail_at(1);
    // On failure the old block stays valid and still belongs to the caller, who reads it and frees
    // it below.
    EXPECT_EQ(req_realloc(block, 64), nullptr);
    EXPECT_EQ(block[0], 'k');
    req_free(block);
}

}  // namespace
