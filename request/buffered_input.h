#pragma once
// Bulk reads from a C stream that never take more than they use: a view of
// the bytes the C library has already read into the stream's buffer, and a
// way to mark some of them read. Bytes behind those marked stay on the
// stream, exactly as if the marked ones had been taken with getc one by one,
// so a scan can search and copy whole runs and still stop at any byte.
//
// glibc keeps a stream's read window in two fields of FILE that its own
// getc_unlocked macro reads and advances; they are part of its ABI. Other C
// libraries give an empty view, and callers read single bytes instead. Not
// part of the installed interface.

#include <cstddef>
#include <cstdio>

struct BufferedBytes {
    const unsigned char* data;
    size_t size;
};

// The bytes the next getc calls on stream would return without reading
// anything from its file; empty when there are none or the C library does not
// tell.
inline BufferedBytes req_buffered_input(FILE* stream) {
#if defined(__GLIBC__)
    const char* begin = stream->_IO_read_ptr;
    const char* end = stream->_IO_read_end;
    if (begin != nullptr && end > begin) {
        return {reinterpret_cast<const unsigned char*>(begin), static_cast<size_t>(end - begin)};
    }
#else
    (void)stream;
#endif
    return {nullptr, 0};
}

// Marks the first n bytes of the last view as read; n is at most its size.
inline void req_consume_buffered(FILE* stream, size_t n) {
#if defined(__GLIBC__)
    stream->_IO_read_ptr += n;
#else
    (void)stream;
    (void)n;
#endif
}
