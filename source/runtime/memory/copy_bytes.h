// Copies count bytes: by memcpy when the two runs are apart, by memmove when
// they overlap. Sanitized builds move byte by byte in memmove, and callers
// here copy up to 64 KB at a time, so the common case takes the quick copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void CopyBytes(void* to, const void* from, size_t count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(to);
    const uintptr_t b = reinterpret_cast<uintptr_t>(from);
    if (a < b + count && b < a + count)
        memmove(to, from, count);
    else if (count)
        memcpy(to, from, count);
}
