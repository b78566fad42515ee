// The read loop of a decoding file over a cache of its decoded blocks.
#pragma once

#include "runtime/types.h"
#include "scanaccess/cache/gen_cache.h"

// Reads `count` bytes from *position on into `out`, in pieces of at most
// `pieceLimit` bytes: what `cache` (may be null) holds of a piece comes from
// it, the rest from decode(at, length, destination), which answers the
// bytes it gave. *position advances by what was read. A piece that comes
// short ends the read with *cutShort set: the content ended before its
// announced size. Answers the bytes read.
template <class Decode>
u32 ReadCachedPieces(GenCache* cache, u32* position, u8* out, u32 count, u32 pieceLimit, Decode decode,
                     bool* cutShort) {
    *cutShort = false;
    u32 total = 0;
    while (total < count) {
        u32 piece = count - total;
        if (piece > pieceLimit) piece = pieceLimit;
        u32 at = *position;
        u32 left = piece;
        if (cache) cache->Lookup(&at, &left, out + total);
        u32 got = piece - left;
        if (left) got += decode(at, left, out + total + (piece - left));
        total += got;
        *position += got;
        if (got < piece) {
            *cutShort = true;
            break;
        }
    }
    return total;
}
