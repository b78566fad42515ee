/*
 * Edits, compares and formats zero-terminated byte arrays in place, without allocating.
 * ReplaceFirst and InsertText first look for the terminator within the capacity, then check the
 * resulting length, and write only after both tests pass, so a null answer leaves the text as it
 * was. Each then shifts the tail before copying the new bytes in.
 */
#include "runtime/text/char_array.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/text/multibyte.h"

namespace {
inline u8 UpperAscii(u8 c) { return (c >= 'a' && c <= 'z') ? static_cast<u8>(c - 32) : c; }
}  // namespace

int CompareNoCaseN(const char* a, const char* b, u32 n) {
    if (n == 0) return 0;
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    for (u32 i = 0; i < n; ++i) {
        u8 x = UpperAscii(static_cast<u8>(a[i]));
        u8 y = UpperAscii(static_cast<u8>(b[i]));
        // The bytes are unsigned here, so those with bit 7 set sort after ASCII.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

char* MakeUpperAscii(char* text) {
    if (!text) return nullptr;
    for (char* p = text; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
    }
    return text;
}

char* MakeLowerAscii(char* text) {
    if (!text) return nullptr;
    for (char* p = text; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    }
    return text;
}

u32 FormatBounded(char* out, u32 outSize, const char* format, ...) {
    if (!out || outSize == 0) return 0;
    if (!format) {
        out[0] = 0;
        return 0;
    }
    va_list args;
    va_start(args, format);
    int produced = vsnprintf(out, outSize, format, args);
    va_end(args);
    if (produced < 0) {
        out[0] = 0;
        return 0;
    }
    // vsnprintf answers the length the full text would have had: 10 characters for an outSize of 8
    // are reported as 7.
    return static_cast<u32>(produced) < outSize ? static_cast<u32>(produced) : outSize - 1;
}

void RemoveCarriageReturns(char* text) {
    if (!text) return;
    char* to = text;
    for (const char* from = text; *from; ++from) {
        if (*from != '\r') *to++ = *from;
    }
    *to = 0;
}

char* ReplaceFirst(char* text, u32 capacity, const char* pattern, const char* replacement) {
    if (!text || !pattern || !*pattern || !replacement || capacity == 0) return nullptr;
    size_t textLength = strnlen(text, capacity);
    if (textLength >= capacity) return nullptr;  // not a terminated text of this array
    char* hit = FindText(text, pattern);
    if (!hit) return nullptr;
    size_t patternLength = strlen(pattern);
    size_t replacementLength = strlen(replacement);
    // A hit implies the pattern is no longer than the text, so the subtraction cannot wrap.
    u64 newLength = static_cast<u64>(textLength) - patternLength + replacementLength;
    if (newLength >= capacity) return nullptr;
    char* tail = hit + patternLength;
    // Moves the tail and its terminator first, since a longer replacement would overwrite them.
    // For "abcd" with "b" replaced by "xyz", 4 - 2 + 1 = 3 bytes move from offset 2 to 4.
    memmove(hit + replacementLength, tail, textLength - static_cast<size_t>(tail - text) + 1);
    memmove(hit, replacement, replacementLength);
    return text;
}

char* InsertText(char* text, u32 capacity, const char* insert, u16 position) {
    if (!text || !insert || capacity == 0) return nullptr;
    size_t textLength = strnlen(text, capacity);
    if (textLength >= capacity || position > textLength) return nullptr;
    size_t insertLength = strlen(insert);
    if (static_cast<u64>(textLength) + insertLength >= capacity) return nullptr;
    memmove(text + position + insertLength, text + position, textLength - position + 1);
    memmove(text + position, insert, insertLength);
    return text;
}

void DeleteText(char* text, u32 position, u32 count) {
    if (!text) return;
    size_t length = strlen(text);
    // A range that passes the end is refused, not clipped: position 2 with count 3 leaves "abcd"
    // unchanged. The 64-bit sum keeps a huge count from wrapping.
    if (position >= length || static_cast<u64>(position) + count > length) return;
    memmove(text + position, text + position + count, length - position - count + 1);
}
