// The LZ match copy within a decoding window.
#pragma once

#include <cstring>

#include "runtime/types.h"

// Copies n bytes from `in` to `out` as a forward byte-by-byte copy does: a
// source fewer than n bytes before the destination repeats what this copy
// has just written.
inline void RARCopyForward(u8* out, const u8* in, u32 n) {
    if (in < out) {
        u32 distance = static_cast<u32>(out - in);
        if (distance >= n) {
            if (n >= 64) {
                memcpy(out, in, n);
                return;
            }
        } else {
            // The bytes repeat with the distance as their period and with any
            // multiple of it: whole periods copied from the same source double
            // the distance until 8-byte steps read only bytes already written.
            while (distance < 8) {
                u32 run = distance < n ? distance : n;
                for (u32 i = 0; i < run; ++i) out[i] = in[i];
                out += run;
                n -= run;
                if (n == 0) return;
                distance += run;
            }
        }
    } else if (n >= 64) {
        memmove(out, in, n);  // a source ahead is read before it is overwritten
        return;
    }
    for (; n >= 8; n -= 8, in += 8, out += 8) {
        u8 step[8];
        memcpy(step, in, 8);
        memcpy(out, step, 8);
    }
    for (; n; --n) *out++ = *in++;
}
