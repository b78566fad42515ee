// SHA-1 (FIPS 180-1) as a plain context: init, update with any split of the
// data, final with the 20-byte digest.
#pragma once

#include "runtime/types.h"

class SHA1 {
public:
    SHA1() { Init(); }

    void Init();
    void Update(const u8* data, u32 length);
    // Writes the digest (big-endian state words) and leaves the context
    // initialised again.
    void Final(u8 out[20]);
    // Compresses `blocks` consecutive 64-byte blocks.
    void Transform(const u8* data, u32 blocks);

private:
    u32 m_state[5];
    u64 m_bitCount;
    u8 m_block[64];
    u32 m_buffered;
};
