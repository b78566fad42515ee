/*
 * Walks and searches zero-terminated text by the two-byte rule. Forward scans advance with
 * NextChar and must begin at a character start, or lead and trail bytes are paired wrongly. The
 * backward search looks for raw bytes first and lets StartsCharacter reject those that are trail
 * bytes. CharLength alone deals with UTF-8 lengths.
 */
#include "runtime/text/multibyte.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {
int g_multiByteMode = -1;

inline u8 Byte(const char* p) { return static_cast<u8>(*p); }
inline u8 UpperByte(u8 c) { return (c & 0x80) ? c : static_cast<u8>(toupper(c)); }
}  // namespace

bool IsMultiByteMode() {
    if (g_multiByteMode != 1) g_multiByteMode = 1;
    return true;
}

// For the bytes 0x81 0x5C the run before 0x5C has length 1, so 0x5C is a trail byte. For 0x81 0x82
// 0x5C the run is 2 and 0x5C stands alone.
bool StartsCharacter(const char* from, const char* p) {
    const char* q = p;
    while (q > from && (Byte(q - 1) & 0x80)) --q;
    return ((p - q) & 1) == 0;
}

const char* FindLastOfSingleBytes(const char* from, const char* end, const char* set) {
    while (end > from) {
        const char* p = nullptr;
        if (set[0] && !set[1]) {
            p = static_cast<const char*>(memrchr(from, set[0], static_cast<size_t>(end - from)));
        } else {
            for (const char* q = end; q > from && !p;) {
                --q;
                // strchr also finds the set's terminator, so a zero byte has to be excluded first.
                if (*q && strchr(set, *q)) p = q;
            }
        }
        if (!p) return nullptr;
        if (StartsCharacter(from, p)) return p;
        // The hit was a trail byte; the search goes on strictly before it, so the range shrinks
        // each time.
        end = p;
    }
    return nullptr;
}

u32 CharLength(u8 byte, bool utf8) {
    if (utf8) {
        if (byte >= 0xC0 && byte <= 0xDF) return 2;
        if (byte >= 0xE0 && byte <= 0xEF) return 3;
        if (byte >= 0xF0 && byte <= 0xF7) return 4;
        return 1;
    }
    return (byte & 0x80) ? 2 : 1;
}

// A lead byte just before the terminator counts as one byte, so the step cannot jump over the
// terminator. Test for the terminator before calling: at the terminator this still moves on by
// one.
const char* NextChar(const char* text) { return text + ((Byte(text) & 0x80) && text[1] ? 2 : 1); }

char* NextChar(char* text) { return text + ((Byte(text) & 0x80) && text[1] ? 2 : 1); }

// Steps forward from `start` because a byte alone does not tell whether it is a lead or a trail
// byte. A position inside a two-byte character gives that character's start; one past the end
// gives the terminator.
const char* PrevChar(const char* start, const char* position) {
    if (!start || !position || start >= position || !*start) return nullptr;
    const char* p = start;
    for (;;) {
        if (!*p) return p;
        const char* next = NextChar(p);
        if (next >= position) return p;
        p = next;
    }
}

u32 TextLength(const char* text) { return text ? static_cast<u32>(strlen(text)) : 0; }

const char* LastCharPointer(const char* text) {
    if (!text || !*text) return nullptr;
    const char* last = text;
    for (const char* p = text; *p; p = NextChar(p)) last = p;
    return last;
}

char* FindLastChar(const char* text, char c) {
    if (!text) return nullptr;
    // Bytes with bit 7 clear can use the backward search. For others the forward walk accepts just
    // a lone high byte at the end of the text, and a zero `c` finds nothing.
    if (c != 0 && !(Byte(&c) & 0x80)) {
        const char set[2] = {c, 0};
        return const_cast<char*>(FindLastOfSingleBytes(text, text + strlen(text), set));
    }
    const char* found = nullptr;
    for (const char* p = text; *p; p = NextChar(p)) {
        if (*p == c && !((Byte(p) & 0x80) && p[1])) found = p;
    }
    return const_cast<char*>(found);
}

char* FindLastCharMB(const char* text, char c) {
    if (!text) return nullptr;
    const char* found = nullptr;
    for (const char* p = text; *p;) {
        const char* next = NextChar(p);
        if (next == p + 1 && *p == c) found = p;
        p = next;
    }
    return const_cast<char*>(found);
}

char* FindFirstChar(const char* text, char c) {
    if (!text) return nullptr;
    for (const char* p = text; *p;) {
        const char* next = NextChar(p);
        if (next == p + 1 && *p == c) return const_cast<char*>(p);
        p = next;
    }
    return nullptr;
}

char* FindText(const char* text, const char* pattern) {
    if (!text || !pattern) return nullptr;
    size_t textLength = strlen(text);
    size_t patternLength = strlen(pattern);
    if (patternLength > textLength) return nullptr;
    if (patternLength == 1) return FindFirstChar(text, pattern[0]);
    const char* last = text + (textLength - patternLength);
    // Advancing by characters means a match cannot begin on a trail byte.
    for (const char* p = text; p <= last && *p; p = NextChar(p)) {
        if (strncmp(p, pattern, patternLength) == 0) return const_cast<char*>(p);
    }
    // Matters for an empty text, where the loop body does not run; in other texts the empty
    // pattern already matches at the first character.
    if (patternLength == 0) return const_cast<char*>(text);
    return nullptr;
}

char* FindTextNoCase(const char* text, const char* pattern) {
    if (!text || !pattern) return nullptr;
    if (!*pattern) return const_cast<char*>(text);
    size_t textLength = strlen(text);
    size_t patternLength = strlen(pattern);
    if (patternLength > textLength) return nullptr;
    const char* last = text + (textLength - patternLength);
    u8 first = UpperByte(Byte(pattern));
    for (const char* p = text; p <= last && *p; p = NextChar(p)) {
        if (UpperByte(Byte(p)) == first && strncasecmp(p, pattern, patternLength) == 0)
            return const_cast<char*>(p);
    }
    return nullptr;
}

// Stops at the terminator when the text has fewer than `count` characters.
const char* SkipChars(const char* text, u32 count) {
    if (!text) return nullptr;
    while (count-- && *text) text = NextChar(text);
    return text;
}

char* MakeUpperMB(char* text) {
    if (!text) return nullptr;
    for (char* p = text; *p;) {
        char* next = NextChar(p);
        // Changes one-byte characters only: a trail byte 0x61 has the value of 'a', and raising it
        // would produce a different character.
        if (next == p + 1) *p = static_cast<char>(UpperByte(Byte(p)));
        p = next;
    }
    return text;
}
