// Conversions of the request layer in the C locale: the program may set any
// locale for its own output, and a form value "1.5" must still read as 1.5.
#include "c_numbers.h"

#include <locale.h>

#include <cstdint>
#include <cstdlib>

#include "c_bytes.h"

namespace {

// The C library's own object for the C locale: glibc and musl hand it out
// without allocating, so it is there from the first call on.
locale_t c_locale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

int32_t req_c_integer(const char* text) {
    const char* at = text;
    while (quadcam::is_space(*at)) ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    // Past 2^31 the value is held there: only its side of the range matters.
    constexpr int64_t kHeld = int64_t{1} << 31;
    int64_t magnitude = 0;
    for (; quadcam::is_digit(*at); ++at) {
        magnitude = magnitude * 10 + (*at - '0');
        if (magnitude > kHeld) magnitude = kHeld;
    }
    if (negative) return static_cast<int32_t>(-magnitude);
    return magnitude >= kHeld ? INT32_MAX : static_cast<int32_t>(magnitude);
}

double req_c_double(const char* text) {
    const locale_t locale = c_locale();
    // Without the object (it cannot be had) the program's locale decides.
    if (locale == static_cast<locale_t>(nullptr)) return std::strtod(text, nullptr);
    return ::strtod_l(text, nullptr, locale);
}
