// The buffering every block hash shares: bytes are gathered into whole blocks
// for the compression function.
#pragma once

#include <cstring>

#include "runtime/types.h"

// Completes the partial block kept in `block` (its first `buffered` bytes are
// filled), compresses whole blocks straight from the caller's data without
// copying them, and keeps the remainder in `block`. `compress(blocks, count)`
// compresses `count` consecutive blocks. Answers the bytes now kept.
template <u32 BlockSize, class Compress>
u32 FeedBlocks(u8* block, u32 buffered, const u8* data, u32 length, Compress compress) {
    if (buffered != 0) {
        const u32 room = BlockSize - buffered;
        if (length < room) {
            memcpy(block + buffered, data, length);
            return buffered + length;
        }
        memcpy(block + buffered, data, room);
        compress(block, 1);
        data += room;
        length -= room;
    }
    if (length >= BlockSize) {
        compress(data, length / BlockSize);
        data += length - length % BlockSize;
        length %= BlockSize;
    }
    if (length != 0) memcpy(block, data, length);
    return length;
}

// Closes a 64-byte-block hash whose length field is little-endian: the pad
// byte, zeros, and the message length in bits as a 64-bit word at the end of
// the last block. `buffered` bytes of `block` are filled; `compress(block)`
// compresses one block.
template <class Compress>
void FinishBlocksLe(u8* block, u32 buffered, u64 byteCount, u8 padByte, Compress compress) {
    const u64 bits = byteCount << 3;
    block[buffered] = padByte;
    memset(block + buffered + 1, 0, 63 - buffered);
    if (buffered + 1 > 56) {
        compress(block);
        memset(block, 0, 56);
    }
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<u8>(bits >> (8 * i));
    compress(block);
}
