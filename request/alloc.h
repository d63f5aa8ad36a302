#pragma once
// The request layer's allocation seam. Every allocation of the decoders, the
// queries and the capture reader goes through here, so that tests can make
// the Nth one fail. Not part of the installed interface.

#include <cstddef>

void* req_malloc(size_t bytes);
void* req_realloc(void* block, size_t bytes);
void req_free(void* block);

// Copy of text in a new req_malloc block, or null.
char* req_strdup(const char* text);

// Makes the pages of the bytes block..block+bytes resident at once, as the
// kernel can do in one call, instead of one page fault per page as they are
// first written. Only a hint: nothing happens where the kernel cannot.
void req_prefault(void* block, size_t bytes);

// Test hooks: the nth allocation from now fails (1 = the next one); 0 turns
// failures off. req_alloc_calls() counts the allocations made since the last
// req_alloc_fail_at(), and req_alloc_largest() gives the most bytes one of
// them asked for.
void req_alloc_fail_at(long nth);
long req_alloc_calls();
size_t req_alloc_largest();
