// MD4 (RFC 1320) as a plain context.
#pragma once

#include "runtime/types.h"

class MD4 {
public:
    MD4() { Init(); }

    void Init();
    // Adds bytes. Any split of a message across updates gives its digest.
    void Update(const u8* data, u32 length);
    // Writes the 16-byte digest and leaves the context initialised again.
    void Final(u8 out[16]);
    void Transform(const u8 block[64]);

private:
    u32 m_state[4];
    u64 m_byteCount;  // 64 bits: messages of 512 MiB and more keep their length
    u8 m_block[64];
};
