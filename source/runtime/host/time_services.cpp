/*
 * Formats local time through the C library and converts between calendar fields and a signed
 * 32-bit second count by its own arithmetic. MakeTime and BreakTime share the month table and the
 * leap rule and apply no time zone, while ConvertLocalTime and FormatCTime depend on the local
 * zone.
 */
#include "runtime/host/time_services.h"

#include <cstdio>
#include <cstring>

namespace {

const u32 SECONDS_PER_DAY = 86400;
// IsLeap picks the row: 0 for a common year, 1 for a leap year.
const u8 MONTH_DAYS[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Every year divisible by four: exact for the whole signed 32-bit range.
inline int IsLeap(i64 year) { return year % 4 == 0 ? 1 : 0; }

}  // namespace

struct tm* ConvertLocalTime(const time_t* when, struct tm* out) {
    if (!when || !out) return nullptr;
    return localtime_r(when, out);
}

void FormatCTime(const time_t* when, char* out, u32 length) {
    if (!out || length == 0) return;
    // The text is ended first, so each return below leaves an empty string.
    out[0] = 0;
    if (!when || length <= 26) return;
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    if (!localtime_r(when, &local)) return;
    // Both fields index the name tables below.
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return;
    // The ctime layout, bounded by the caller's length.
    snprintf(out, length, "%.3s %.3s%3d %.2d:%.2d:%.2d %ld\n", DAYS[local.tm_wday],
             MONTHS[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(local.tm_year) + 1900);
}

time_t CurrentTime() { return time(nullptr); }

i32 MakeTime(const struct tm* when) {
    if (!when) return -1;
    if (when->tm_sec < 0 || when->tm_min < 0 || when->tm_hour < 0 || when->tm_mday < 1 ||
        when->tm_mon < 0 || when->tm_year < 70 || when->tm_mon > 11 || when->tm_hour > 23 ||
        when->tm_min > 59 || when->tm_sec > 59)
        return -1;
    // Years far past 2038 cannot fit; stop before the sums could wrap.
    if (when->tm_year > 200) return -1;
    // Widened to 64 bits, so the sums can pass 0x7FFFFFFF without wrapping and be compared with it
    // below.
    i64 year = 1900 + static_cast<i64>(when->tm_year);
    i64 seconds = (year - 1970) * 31536000LL;
    // Adds one day for each leap year already over: 1 January 1973 is 3 * 365 + 1 = 1096 days, or
    // 94694400 seconds.
    for (i64 y = 1972; y < year; y += 4) seconds += SECONDS_PER_DAY;
    const u8* months = MONTH_DAYS[IsLeap(year)];
    for (int m = 0; m < when->tm_mon; ++m) seconds += months[m] * static_cast<i64>(SECONDS_PER_DAY);
    seconds += (when->tm_mday - 1) * static_cast<i64>(SECONDS_PER_DAY) + when->tm_hour * 3600LL +
               when->tm_min * 60LL + when->tm_sec;
    if (when->tm_isdst > 0) seconds -= 3600;
    if (seconds > 0x7FFFFFFFLL) return -1;
    return static_cast<i32>(seconds);
}

bool BreakTime(i32 seconds, struct tm* out) {
    if (seconds < 0 || !out) return false;
    memset(out, 0, sizeof(*out));
    u32 days = static_cast<u32>(seconds) / SECONDS_PER_DAY;
    u32 rest = static_cast<u32>(seconds) % SECONDS_PER_DAY;
    out->tm_hour = static_cast<int>(rest / 3600);
    out->tm_min = static_cast<int>(rest % 3600 / 60);
    out->tm_sec = static_cast<int>(rest % 60);
    out->tm_wday = static_cast<int>((days + 4) % 7);  // 1 January 1970 was a Thursday
    // Whole years while they fit; the signed 32-bit range ends in 2038.
    i64 year = 1970;
    for (;;) {
        u32 yearDays = 365 + static_cast<u32>(IsLeap(year));
        if (days < yearDays) break;
        days -= yearDays;
        ++year;
    }
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_yday = static_cast<int>(days);
    const u8* months = MONTH_DAYS[IsLeap(year)];
    // In a common year day 59 loses 31 and 28 and becomes 1 March; in a leap year it stops at 28,
    // below 29, which is 29 February.
    int month = 0;
    while (month < 11 && days >= months[month]) days -= months[month++];
    out->tm_mon = month;
    out->tm_mday = static_cast<int>(days) + 1;
    // Negative means unknown to the C library. MakeTime takes off an hour only for a positive
    // flag, so the record converts back to the same count.
    out->tm_isdst = -1;
    return true;
}
