#pragma once
// Where the form entries live. Every FormEntry and its strings are carved
// from a few large blocks by moving an end pointer, so decoding a hundred
// thousand fields costs a few hundred allocations instead of half a million,
// and the release step frees the blocks, not each string. A request larger
// than a small share of a block gets a block of its own, and a buffer that a
// producer filled itself can be handed to the store whole. Everything goes
// through req_malloc, so the allocation-failure tests see every block.
//
// A producer takes a mark before it builds a record and rolls back to it
// when anything fails, so nothing of a failed pair or part stays behind.
// Not part of the installed interface.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "request.h"
#include "scope_exit.h"

// Where the store stood when the mark was taken.
struct EntryStoreMark {
    void* chunk;
    size_t used;
    void* adopted;
};

// Room for bytes, aligned for a FormEntry, valid until the release step (or
// a rollback to a mark taken before). Null when no memory can be had; the
// store is then as it was.
void* req_store_allocate(size_t bytes);

// Gives back the end of the latest allocation, which now holds only bytes
// from its start: decoding that came out shorter than its bound.
void req_store_trim(void* latest, size_t bytes);

// Hands a req_malloc block to the store, to be freed with it. False when no
// memory can be had to keep track of it: the block is then still the
// caller's.
bool req_store_adopt(void* block);

EntryStoreMark req_store_mark();

// Frees everything allocated or adopted since mark was taken.
void req_store_rollback(const EntryStoreMark& mark);

// Rolls the store back to where it stands now when the guard's scope ends,
// unless dismissed first: a producer keeps what it built only once the whole
// record is complete, whichever way a failure leaves the scope.
inline auto req_store_rollback_guard() {
    return quadcam::ScopeExit([mark = req_store_mark()] { req_store_rollback(mark); });
}

// Frees every block of the store. The entries in it must be unlinked first.
void req_store_release();

// Changes whenever the store gives memory back (a rollback or the release
// step), so that whoever keeps pointers into it can tell they may be stale.
uint64_t req_store_generation();

// The texts of one record. value holds valueBytes (NUL bytes included) and is
// copied behind the record unless valueInStore says it is already a
// terminated text owned by the store.
struct EntryTexts {
    std::string_view name;
    std::string_view value;
    bool valueInStore;
    int32_t valueLength;
    std::string_view fileName;
    std::string_view contentType;
    std::string_view tempFileName;
};

// A complete record, not yet linked, holding copies of texts in one piece of
// the store (empty texts are the shared ""). Null when no memory can be had;
// nothing of it stays allocated then.
FormEntry* req_store_entry(const EntryTexts& texts);
