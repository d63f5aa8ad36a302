#pragma once
// Decoder entry points that only the process entry uses. Not part of the
// installed interface.

#include <cstdint>

#include "request.h"

// Decodes the length bytes of a URL-encoded request body as
// req_parse_urlencoded does, but over the body's own bytes: body belongs to
// the entries' store, so it lives as long as the records that point into
// it. PARSE_OK or PARSE_NO_MEMORY.
ParseResult req_parse_urlencoded_body(char* body, int32_t length);
