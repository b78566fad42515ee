// SHA-512 (FIPS 180-2), a digest object of the same shape as CMD5.
#pragma once

#include "runtime/types.h"

class SHA512 {
public:
    SHA512();
    SHA512(const u8* data, u32 length);
    virtual ~SHA512();

    void Init();
    // Adds bytes; nothing when length is 0 or the digest is already final.
    void Update(const u8* data, u32 length);
    void Finalize();
    const u8* GetDigest();
    void CopyDigest(u8 out[64]);
    // Compresses `blocks` consecutive 128-byte blocks.
    void Transform(const u8* data, u32 blocks);

private:
    u64 m_state[8];
    u64 m_bitCountHigh;
    u64 m_bitCountLow;
    u8 m_block[128];
    u8 m_digest[64];
    u32 m_finalized;
};
