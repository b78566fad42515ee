// Local time and calendar conversions. MakeTime and BreakTime count seconds
// since 1 January 1970 without any time zone.
#pragma once

#include <ctime>

#include "runtime/types.h"

struct tm* ConvertLocalTime(const time_t* when, struct tm* out);
// ctime text ("Thu Jan  1 00:00:00 1970\n") when `length` exceeds 26, else
// an empty text; never more than `length` bytes.
void FormatCTime(const time_t* when, char* out, u32 length);
time_t CurrentTime();
// -1 for a null record, a field out of range, a year before 1970 or a moment
// that does not fit a signed 32-bit count. A positive daylight flag takes off
// an hour.
i32 MakeTime(const struct tm* when);
// False for a negative count or a null record. Fills the date, time, day of
// the year and day of the week; daylight flag -1.
bool BreakTime(i32 seconds, struct tm* out);
