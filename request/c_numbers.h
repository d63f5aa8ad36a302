#pragma once
// Numbers read as the C locale reads them, whatever locale the program has
// set: digits are the ASCII digits, the decimal point is '.', and only the C
// locale's white space leads. Not part of the installed interface.

#include <cstdint>

// text read as strtol reads base 10 in the C locale (leading white space, a
// sign, digits up to the first non-digit; 0 without any), saturated to the
// signed 32-bit range.
int32_t req_c_integer(const char* text);

// text read as strtod reads it in the C locale (decimal, hexadecimal,
// infinity and not-a-number forms; 0 when nothing converts).
double req_c_double(const char* text);
