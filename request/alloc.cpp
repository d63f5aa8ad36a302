#include "alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

long failAt = 0;
long calls = 0;
size_t largest = 0;

bool should_fail(size_t bytes) {
    ++calls;
    largest = std::max(largest, bytes);
    return failAt != 0 && calls == failAt;
}

}  // namespace

void* req_malloc(size_t bytes) {
    if (should_fail(bytes)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* req_realloc(void* block, size_t bytes) {
    if (should_fail(bytes)) return nullptr;
    return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void req_free(void* block) { std::free(block); }

char* req_strdup(const char* text) {
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(req_malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// Linux 5.14 and later; elsewhere madvise refuses the advice and pages fault
// in as usual.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void req_prefault(void* block, size_t bytes) {
    static const auto kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Whole pages inside the block only: the pages at its edges may hold
    // other blocks, and are faulted in by their first write anyway.
    auto first = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    auto last = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void req_alloc_fail_at(long nth) {
    failAt = nth;
    calls = 0;
    largest = 0;
}

long req_alloc_calls() { return calls; }

size_t req_alloc_largest() { return largest; }
