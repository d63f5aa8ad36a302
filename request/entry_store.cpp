// The form entries' store: records and their strings bump-allocated from
// chunks, larger pieces in blocks of their own, all freed together.
#include "entry_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "alloc.h"
#include "environment_fields.h"

namespace {

// Chunks start small for the common request of a few fields and double up
// to a size where one more allocation costs nothing beside filling it.
constexpr size_t kFirstChunkBytes = 64 * 1024;
constexpr size_t kLargestChunkBytes = 256 * 1024;
// A piece above this gets a block of its own, so the end of a chunk that a
// piece did not fit into wastes no more than this.
constexpr size_t kOwnBlockBytes = kFirstChunkBytes / 8;
// Pages of a chunk are made resident this many bytes ahead of the pieces
// handed out, not all at once, so a chunk that stays half empty costs no
// more memory than one filled page by page.
constexpr size_t kPrefaultBytes = 64 * 1024;
constexpr size_t kAlignment = alignof(FormEntry);

constexpr size_t round_up(size_t bytes) { return (bytes + kAlignment - 1) & ~(kAlignment - 1); }

// The head of each chunk: the chunk allocated before it, and its size.
struct Chunk {
    Chunk* previous;
    size_t bytes;
};
constexpr size_t kChunkHeaderBytes = round_up(sizeof(Chunk));

// A block handed to the store (or one of a large piece), tracked from inside
// a chunk.
struct Adopted {
    Adopted* previous;
    void* block;
};

struct Store {
    Chunk* chunk = nullptr;  // the newest chunk: allocation goes on here
    size_t used = 0;         // bytes of chunk in use, its head included
    size_t capacity = 0;     // bytes of chunk; 0 while there is none
    size_t resident = 0;     // bytes of chunk made resident in advance
    char* latest = nullptr;  // the latest piece taken from chunk, for req_store_trim
    Adopted* adopted = nullptr;
    size_t nextChunkBytes = kFirstChunkBytes;
    uint64_t generation = 0;  // rollbacks so far
};

constinit Store store{};

char* chunk_bytes() { return reinterpret_cast<char*>(store.chunk); }

void* own_block(size_t bytes) {
    void* block = req_malloc(bytes);
    if (block == nullptr) return nullptr;
    if (!req_store_adopt(block)) {
        req_free(block);
        return nullptr;
    }
    return block;
}

}  // namespace

// Room for bytes from the newest chunk, a new chunk when they do not fit, or
// a block of their own when they are large. Null when no memory can be had.
void* req_store_allocate(size_t bytes) {
    const size_t need = round_up(bytes == 0 ? 1 : bytes);
    if (need > store.capacity - store.used) {
        if (need > kOwnBlockBytes) return own_block(bytes);
        const size_t chunkBytes = store.nextChunkBytes;
        auto* fresh = static_cast<Chunk*>(req_malloc(chunkBytes));
        if (fresh == nullptr) return nullptr;
        *fresh = Chunk{store.chunk, chunkBytes};
        store.chunk = fresh;
        store.used = kChunkHeaderBytes;
        store.capacity = chunkBytes;
        // The first chunk is enough for the common request of a few fields:
        // only the ones after it are filled far enough to gain from this.
        store.resident = store.chunk->previous == nullptr ? chunkBytes : 0;
        if (chunkBytes < kLargestChunkBytes) store.nextChunkBytes = chunkBytes * 2;
    }
    store.latest = chunk_bytes() + store.used;
    store.used += need;
    // A chunk is filled from its start to its end, one record after the other.
    if (store.used > store.resident) {
        const size_t ahead = std::min(kPrefaultBytes, store.capacity - store.resident);
        req_prefault(chunk_bytes() + store.resident, ahead);
        store.resident += ahead;
    }
    return store.latest;
}

// Shortens the latest piece of the newest chunk to bytes; a piece in a block
// of its own keeps its size.
void req_store_trim(void* latest, size_t bytes) {
    if (latest == nullptr || latest != store.latest) return;
    store.used = static_cast<size_t>(store.latest - chunk_bytes()) + round_up(bytes == 0 ? 1 : bytes);
}

// Tracks block so that the release step (or a rollback) frees it. False when
// the record that tracks it cannot be had; block is then the caller's.
bool req_store_adopt(void* block) {
    auto* node = static_cast<Adopted*>(req_store_allocate(sizeof(Adopted)));
    if (node == nullptr) return false;
    node->previous = store.adopted;
    node->block = block;
    store.adopted = node;
    return true;
}

EntryStoreMark req_store_mark() { return {store.chunk, store.used, store.adopted}; }

// Adopted blocks go first: the records tracking them live in the chunks.
void req_store_rollback(const EntryStoreMark& mark) {
    while (store.adopted != mark.adopted) {
        Adopted* node = store.adopted;
        store.adopted = node->previous;
        req_free(node->block);
    }
    while (store.chunk != mark.chunk) {
        Chunk* chunk = store.chunk;
        store.chunk = chunk->previous;
        req_free(chunk);
    }
    store.used = mark.used;
    store.capacity = store.chunk != nullptr ? store.chunk->bytes : 0;
    store.resident = store.capacity;
    store.latest = nullptr;
    ++store.generation;
}

uint64_t req_store_generation() { return store.generation; }

void req_store_release() {
    req_store_rollback(EntryStoreMark{nullptr, 0, nullptr});
    store.nextChunkBytes = kFirstChunkBytes;
}

// Lays out the record and then each non-empty text with its terminator in
// one piece; an empty text is the shared "" that is never freed.
FormEntry* req_store_entry(const EntryTexts& texts) {
    auto room = [](std::string_view text) { return text.empty() ? 0 : text.size() + 1; };
    const size_t bytes = sizeof(FormEntry) + room(texts.name) + (texts.valueInStore ? 0 : room(texts.value)) +
                         room(texts.fileName) + room(texts.contentType) + room(texts.tempFileName);
    auto* piece = static_cast<char*>(req_store_allocate(bytes));
    if (piece == nullptr) return nullptr;
    char* cursor = piece + sizeof(FormEntry);
    auto put = [&cursor](std::string_view text) {
        if (text.empty()) return static_cast<char*>(reqEmptyText);
        char* copy = cursor;
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        cursor += text.size() + 1;
        return copy;
    };
    char* name = put(texts.name);
    char* value = texts.valueInStore ? const_cast<char*>(texts.value.data()) : put(texts.value);
    char* fileName = put(texts.fileName);
    char* contentType = put(texts.contentType);
    char* tempFileName = put(texts.tempFileName);
    return new (piece) FormEntry{name, value, texts.valueLength, fileName, contentType, tempFileName, nullptr};
}
