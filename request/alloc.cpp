#include "alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

long failAt = 0;
long calls = 0;

bool should_fail() {
    ++calls;
    return failAt != 0 && calls == failAt;
}

}  // namespace

void* req_malloc(size_t bytes) {
    if (should_fail()) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void* req_realloc(void* block, size_t bytes) {
    if (should_fail()) return nullptr;
    return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void req_free(void* block) { std::free(block); }

char* req_strdup(const char* text) {
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(req_malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

void req_alloc_fail_at(long nth) {
    failAt = nth;
    calls = 0;
}

long req_alloc_calls() { return calls; }
