#pragma once
// Decoder entry points that only the process entry uses. Not part of the
// installed interface.

#include <cstdint>

#include "request.h"

// Decodes the length bytes of a URL-encoded request body as
// req_parse_urlencoded does, but over the body's own bytes: body belongs to
// the entries' store, so it lives as long as the records that point into
// it. With spareByte, body holds one byte more than length, which the
// decoder may overwrite: the terminator of a value that runs to the end of
// the body goes there, so no name or value is ever copied; without it, such
// a value is decoded into the store. PARSE_OK or PARSE_NO_MEMORY.
ParseResult req_parse_urlencoded_body(char* body, int32_t length, bool spareByte);
