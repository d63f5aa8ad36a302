#pragma once
// Internals shared by the cookie and header writers. Not part of the
// installed interface.

#include <cstring>
#include <ctime>

// True when text holds a CR or LF: written into a header it would end the
// line early and let the text add header lines or a body of its own.
inline bool req_has_line_break(const char* text) { return text[std::strcspn(text, "\r\n")] != '\0'; }

// Replaces the clock that dates cookie expiries; null restores time(). For
// tests, which need a fixed instant.
void req_set_clock(time_t (*now)());
