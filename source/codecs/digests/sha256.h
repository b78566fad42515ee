// SHA-256 (FIPS 180-2), a digest object of the same shape as CMD5.
#pragma once

#include "runtime/types.h"

class SHA256 {
public:
    SHA256();
    SHA256(const u8* data, u32 length);
    virtual ~SHA256();

    void Init();
    // Adds bytes; nothing when length is 0 or the digest is already final.
    void Update(const u8* data, u32 length);
    void Finalize();
    const u8* GetDigest();
    void CopyDigest(u8 out[32]);
    // Compresses `blocks` consecutive 64-byte blocks.
    void Transform(const u8* data, u32 blocks);

private:
    u32 m_state[8];
    u32 m_bitCountHigh;
    u32 m_bitCountLow;
    u8 m_block[64];
    u8 m_digest[32];
    u32 m_finalized;
};
