// MD5 (RFC 1321): the one MD5 of the library. A plain object, held as a local
// or a member; no operation fails.
#pragma once

#include "runtime/types.h"

class CMD5 {
public:
    CMD5();
    CMD5(const u8* data, u32 length);
    virtual ~CMD5();

    // Standard initial state, bit count 0, block and digest cleared, not final.
    void Init();
    // Adds bytes; nothing when length is 0 or the digest is already final.
    void Update(const u8* data, u32 length);
    // Pads and computes the digest; nothing when already final.
    void Finalize();
    // Finalizes, then the 16 digest bytes held inside the object.
    const u8* GetDigest();
    void CopyDigest(u8 out[16]);
    // One compression of `blocks` consecutive 64-byte blocks.
    void Transform(const u8* data, u32 blocks);

private:
    u32 m_state[4];
    u32 m_bitCountLow;
    u32 m_bitCountHigh;
    u8 m_block[64];
    u8 m_digest[16];
    u32 m_finalized;
};
