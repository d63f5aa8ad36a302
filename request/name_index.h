#pragma once
// Test hooks of the form queries' name index and of the cookie readers'
// index of the cookie header, and that index's release. Not part of the
// installed interface.

#include <cstddef>

// Entry lists of more entries than this are searched through the index;
// shorter ones are walked. The default is 16.
void req_name_index_threshold(size_t entries);

// Name comparisons the form queries made since the last reset, whether they
// walked the list or searched the index (sorting it included).
long req_name_comparisons();
void req_name_comparisons_reset();

// Cookie headers of more pairs than this are searched through the cookie
// index; shorter ones are walked. The default is 16.
void req_cookie_index_threshold(size_t pairs);

// Pairs the cookie readers looked at, walking the header or sorting and
// searching its index, since the last reset.
long req_cookie_comparisons();
void req_cookie_comparisons_reset();

// Frees the index of the cookie header, if one was made; the release step
// calls it, since the header it indexes may go with the request.
void req_cookie_index_release();
