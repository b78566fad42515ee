// Which bytes of a decoding window hold output or zeros. A window reads as
// zeros where nothing was written since it was last emptied, but it is not
// cleared up front (most members are far smaller than it): bytes below
// `touched` hold output or zeros (above what was written: cleared for a
// match that reached the byte being written), so do the last `tail` bytes
// (cleared for a match that reached back past the window's start), and the
// rest is cleared when a match reaches into it. `touched` is the window size
// once every byte holds one or the other. All zero: nothing written,
// nothing cleared.
#pragma once

#include <cstring>

#include "runtime/types.h"

struct RARWindowZeros {
    u32 touched;
    u32 tail;

    void Empty() { touched = tail = 0; }
    bool Complete(u32 size) const { return touched >= size; }

    // The first `written` bytes (at most size) hold output.
    void NoteWritten(u32 written, u32 size) {
        if (written > touched) touched = written;
        if (touched >= size - tail) touched = size;
    }

    // Clears what was neither written nor cleared of the window bytes
    // [src, src + n) (up to the window's end), growing `touched` or `tail`.
    void ClearReach(u8* win, u32 size, u32 src, u32 n) {
        if (touched >= size) return;
        const u64 readEnd = static_cast<u64>(src) + n;
        const u32 end = readEnd >= size ? size : static_cast<u32>(readEnd);
        const u32 clearedFrom = size - tail;
        const u32 from = src > touched ? src : touched;
        const u32 to = end < clearedFrom ? end : clearedFrom;
        if (from >= to) return;  // nothing unwritten in reach
        if (src <= touched) {
            // Reaching on from the written start (the byte being written or
            // cleared bytes after it): that start grows.
            memset(win + touched, 0, to - touched);
            touched = to;
        } else {
            // Reaching back past the window's start: the cleared end grows
            // down to the source.
            memset(win + src, 0, clearedFrom - src);
            tail = size - src;
        }
        if (touched >= size - tail) touched = size;
    }
};
