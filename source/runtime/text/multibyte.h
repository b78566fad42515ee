// Multibyte stepping over names in legacy double-byte code pages and UTF-8.
// Two-byte rule: a byte with bit 7 set that is followed by a non-zero byte
// starts a two-byte character; any other byte is a one-byte character. A
// trail byte is therefore never taken for a separator, a dot or a pattern
// character.
#pragma once

#include "runtime/types.h"

// Always true: the library works in multibyte mode from its first call on.
bool IsMultiByteMode();
inline bool IsLeadByte(u8 byte) { return (byte & 0x80) != 0; }
// UTF-8: any byte of 0xC0 or above; otherwise bit 7 set.
inline bool IsLeadByteFor(u8 byte, bool utf8) { return utf8 ? byte >= 0xC0 : (byte & 0x80) != 0; }
// UTF-8: 2 for 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7, else 1;
// otherwise 2 with bit 7 set, else 1.
u32 CharLength(u8 byte, bool utf8);
// Two-byte rule: whether the non-zero byte at `p` starts a character of the
// text that has a character start at `from`. The bytes with bit 7 set just
// before it pair up from the start of their run (the byte before the run ends
// a character), so it does when the run is even.
bool StartsCharacter(const char* from, const char* p);
// Two-byte rule: the last byte of [from, end) that is in `set` (bytes with
// bit 7 clear) and starts a character, searched from the end; null when none.
// `from` must start a character.
const char* FindLastOfSingleBytes(const char* from, const char* end, const char* set);

const char* NextChar(const char* text);
char* NextChar(char* text);
// Start of the character before `position`, stepping from `start`; null when
// `start` is not before the position or the text is empty.
const char* PrevChar(const char* start, const char* position);
u32 TextLength(const char* text);
const char* LastCharPointer(const char* text);
char* FindLastChar(const char* text, char c);
char* FindLastCharMB(const char* text, char c);
char* FindFirstChar(const char* text, char c);
char* FindText(const char* text, const char* pattern);
char* FindTextNoCase(const char* text, const char* pattern);
const char* SkipChars(const char* text, u32 count);
char* MakeUpperMB(char* text);
