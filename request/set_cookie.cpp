// The Set-Cookie lines of the response, written before its closing header.
#include "request.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "response_internal.h"

namespace {

constexpr const char* kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

time_t (*clockNow)() = nullptr;

}  // namespace

void req_set_clock(time_t (*now)()) { clockNow = now; }

int req_set_cookie_integer(const char* name, int32_t value, int32_t secondsToLive, const char* path,
                           const char* domain) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return req_set_cookie_string(name, text, secondsToLive, path, domain);
}

int req_set_cookie_string(const char* name, const char* value, int32_t secondsToLive, const char* path,
                          const char* domain) {
    for (const char* text : {name, value, path, domain}) {
        if (req_has_line_break(text)) return -1;
    }
    const time_t now = clockNow != nullptr ? clockNow() : std::time(nullptr);
    // Summed wide: a 32-bit time_t must not wrap into a date decades off.
    const int64_t expirySeconds = static_cast<int64_t>(now) + secondsToLive;
    const auto expiry = static_cast<time_t>(expirySeconds);
    struct tm date {};
    if (expiry != expirySeconds || gmtime_r(&expiry, &date) == nullptr) return -1;
    return std::fprintf(requestEnv.output,
                        "Set-Cookie: %s=%s; domain=%s; expires=%s, %02d-%s-%04d %02d:%02d:%02d GMT; "
                        "path=%s\r\n",
                        name, value, domain, kWeekdayNames[date.tm_wday], date.tm_mday, kMonthNames[date.tm_mon],
                        date.tm_year + 1900, date.tm_hour, date.tm_min, date.tm_sec, path);
}
