// The entry store: pieces carved from shared chunks, large ones in blocks of
// their own, rollback to a mark and release. Leaks show in the sanitizer
// build's leak check.
#include "entry_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "alloc.h"

namespace {

class EntryStore : public ::testing::Test {
protected:
    void TearDown() override {
        req_alloc_fail_at(0);
        req_store_release();
    }

    // A piece of bytes filled with fill, so that overlapping pieces show.
    static char* filled(size_t bytes, char fill) {
        auto* piece = static_cast<char*>(req_store_allocate(bytes));
        if (piece != nullptr) std::memset(piece, fill, bytes);
        return piece;
    }
};

TEST_F(EntryStore, PiecesAreAlignedForRecordsAndKeepTheirBytes) {
    std::vector<std::pair<char*, size_t>> pieces;
    // Sizes that cross several chunks, one piece above the own-block size.
    const size_t sizes[] = {1, 3, 56, 8, 100, 7, 20000, 5, 4096, 63};
    for (int round = 0; round < 60; ++round) {
        for (size_t size : sizes) {
            char fill = static_cast<char>('A' + pieces.size() % 50);
            char* piece = filled(size, fill);
            ASSERT_NE(piece, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % alignof(FormEntry), 0u);
            pieces.emplace_back(piece, size);
        }
    }
    for (size_t k = 0; k < pieces.size(); ++k) {
        char fill = static_cast<char>('A' + k % 50);
        ASSERT_EQ(std::string(pieces[k].first, pieces[k].second), std::string(pieces[k].second, fill)) << k;
    }
}

TEST_F(EntryStore, TrimGivesTheEndOfTheLatestPieceToTheNext) {
    char* first = filled(100, 'a');
    ASSERT_NE(first, nullptr);
    req_store_trim(first, 10);
    char* second = filled(8, 'b');
    ASSERT_NE(second, nullptr);
    // 10 bytes, rounded up for the next record (16 with 8-byte pointers, 12 with 4-byte ones).
    constexpr size_t kAlign = alignof(FormEntry);
    EXPECT_EQ(second, first + (10 + kAlign - 1) / kAlign * kAlign);
    EXPECT_EQ(std::string(first, 10), std::string(10, 'a'));
    // Only the latest piece can shrink.
    req_store_trim(first, 1);
    char* third = filled(8, 'c');
    EXPECT_EQ(third, second + 8);
    EXPECT_EQ(std::string(second, 8), std::string(8, 'b'));
}

TEST_F(EntryStore, RollbackFreesWhatCameAfterTheMarkAndKeepsWhatCameBefore) {
    char* kept = filled(32, 'k');
    ASSERT_NE(kept, nullptr);
    const EntryStoreMark mark = req_store_mark();
    for (int k = 0; k < 40; ++k) ASSERT_NE(filled(5000, 'x'), nullptr);  // new chunks
    ASSERT_NE(filled(100000, 'y'), nullptr);                             // a block of its own
    auto* handed = static_cast<char*>(req_malloc(64));
    ASSERT_NE(handed, nullptr);
    ASSERT_TRUE(req_store_adopt(handed));
    req_store_rollback(mark);
    EXPECT_EQ(std::string(kept, 32), std::string(32, 'k'));
    // The store goes on right behind the kept piece.
    EXPECT_EQ(filled(8, 'n'), kept + 32);
}

TEST_F(EntryStore, FailedAllocationLeavesTheStoreAsItWas) {
    char* first = filled(16, 'f');
    ASSERT_NE(first, nullptr);
    req_alloc_fail_at(1);
    EXPECT_EQ(req_store_allocate(100000), nullptr);  // a block of its own
    // Pieces that fit the chunk allocate nothing, so nothing fails, until the
    // chunk is full and the next one cannot be had.
    std::vector<char*> pieces;
    char* refused = nullptr;
    for (int k = 0; k < 100 && refused == nullptr; ++k) {
        req_alloc_fail_at(1);
        char* piece = filled(4000, static_cast<char>('0' + k % 10));
        if (piece == nullptr) {
            EXPECT_EQ(req_alloc_calls(), 1);
            refused = first;
        } else {
            EXPECT_EQ(req_alloc_calls(), 0) << "piece " << k;
            pieces.push_back(piece);
        }
    }
    req_alloc_fail_at(0);
    ASSERT_NE(refused, nullptr) << "the chunk never filled";
    EXPECT_EQ(pieces.front(), first + 16);
    EXPECT_NE(filled(4000, 'z'), nullptr);
    EXPECT_EQ(std::string(first, 16), std::string(16, 'f'));
    for (size_t k = 0; k < pieces.size(); ++k) {
        EXPECT_EQ(std::string(pieces[k], 4000), std::string(4000, static_cast<char>('0' + k % 10))) << k;
    }
}

TEST_F(EntryStore, RefusedAdoptionLeavesTheBlockWithTheCaller) {
    // A fresh store needs a chunk for the record that tracks a block.
    auto* block = static_cast<char*>(req_malloc(32));
    ASSERT_NE(block, nullptr);
    req_alloc_fail_at(1);
    EXPECT_FALSE(req_store_adopt(block));
    req_alloc_fail_at(0);
    req_free(block);
}

struct TextsCase {
    const char* label;
    EntryTexts texts;
};

void PrintTo(const TextsCase& c, std::ostream* out) { *out << c.label; }

class StoreEntry : public EntryStore, public ::testing::WithParamInterface<TextsCase> {};

TEST_P(StoreEntry, CopiesEveryTextWithItsTerminator) {
    const EntryTexts& texts = GetParam().texts;
    FormEntry* entry = req_store_entry(texts);
    ASSERT_NE(entry, nullptr);
    auto expect_text = [](const char* got, std::string_view want) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got, want.size()), std::string(want));
        EXPECT_EQ(got[want.size()], '\0');
    };
    expect_text(entry->name, texts.name);
    expect_text(entry->value, texts.value);
    expect_text(entry->fileName, texts.fileName);
    expect_text(entry->contentType, texts.contentType);
    expect_text(entry->tempFileName, texts.tempFileName);
    EXPECT_EQ(entry->valueLength, texts.valueLength);
    EXPECT_EQ(entry->next, nullptr);
}

using namespace std::string_view_literals;

const std::string kLongValue(9000, 'v');

INSTANTIATE_TEST_SUITE_P(
    Texts, StoreEntry,
    ::testing::Values(TextsCase{"AllEmpty", {"", "", false, 0, "", "", ""}},
                      TextsCase{"Field", {"name", "value", false, 5, "", "", ""}},
                      TextsCase{"ValueWithNulBytes", {"n", "a\0b\0"sv, false, 4, "", "", ""}},
                      TextsCase{"Upload", {"f", "", false, 7, "a.bin", "image/png", "/tmp/cgicABCDEF"}},
                      TextsCase{"LongTexts",
                                {std::string_view("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                                  "nnnnnnnnnn"),
                                 kLongValue, false, 9000, "file name", "text/plain", ""}}),
    [](const ::testing::TestParamInfo<TextsCase>& row) { return std::string(row.param.label); });

}  // namespace
