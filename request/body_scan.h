#pragma once
// The boundary scan with a memory sink that outlives one scan: the
// multipart parser reads every field of a body into the same buffer, which
// grows as needed and is kept for the next field, instead of a new one per
// field. Not part of the installed interface.

#include <cstddef>
#include <cstdio>

#include "buffered_input.h"
#include "request.h"

// A req_malloc block of capacity bytes, or none yet; owned by the caller.
struct ScanBuffer {
    char* data;
    size_t capacity;
};

// As req_read_to_boundary, with the memory sink's bytes in *memory when no
// file is given (nowhere when memory is null too). The buffer gets its first
// 256 bytes when it has none and doubles whenever a byte would leave no room
// for the terminator. PARSE_OK: *outLength bytes, terminated, at
// memory->data. Otherwise *outLength is 0; memory keeps its block, whatever
// it holds, for the caller to reuse or free.
ParseResult req_scan_to_boundary(BodyStream* stream, FILE* file, ScanBuffer* memory, int* outLength, bool first);

// The body bytes the input stream already holds in its buffer, cut at the
// declared length: what the next body reads would deliver without reading
// the input. Empty while the putback ring holds bytes (they come first), at
// the end of the declared length, or when the buffer is empty.
BufferedBytes req_body_window(const BodyStream* stream);

// Takes the first n bytes of the last window as read; n is at most its size.
void req_body_take_window(BodyStream* stream, size_t n);
