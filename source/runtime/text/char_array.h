// Routines on plain character arrays: fixed-length case-insensitive
// comparison, ASCII case conversion, bounded formatting, in-place insertion,
// deletion and replacement, carriage-return removal.
#pragma once

#include "runtime/types.h"

// Compares exactly n bytes after upper-casing, terminators included: -1, 0 or
// 1 at the first difference. Both arrays must hold n readable bytes.
int CompareNoCaseN(const char* a, const char* b, u32 n);
char* MakeUpperAscii(char* text);
char* MakeLowerAscii(char* text);

// Formats into `out` with printf rules, never past outSize bytes, and
// terminates it. Answers the number of characters written (terminator not
// counted); 0 when outSize is 0 or formatting fails.
u32 FormatBounded(char* out, u32 outSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void RemoveCarriageReturns(char* text);

// Replaces the first occurrence of `pattern` (multibyte-aware) in `text`,
// an array of `capacity` bytes, shifting the tail. Answers `text`, or null
// when nothing was replaced (no occurrence, no room, a null argument).
char* ReplaceFirst(char* text, u32 capacity, const char* pattern, const char* replacement);
// Inserts `insert` at `position` (not beyond the text's end) in `text`, an
// array of `capacity` bytes. Answers `text`, or null when nothing was done.
char* InsertText(char* text, u32 capacity, const char* insert, u16 position);
// Removes `count` bytes at `position` when they lie inside the text.
void DeleteText(char* text, u32 position, u32 count);
