// Tiger, the three-pass hash of its authors, as a plain context.
#pragma once

#include "runtime/types.h"

// The authors' four S-boxes, one after the other (tiger_sboxes.cpp).
extern const u64 kTigerSBoxes[4 * 256];

class Tiger {
public:
    Tiger() { Init(); }

    void Init();
    // Adds bytes. Any split of a message across updates gives its digest.
    void Update(const u8* data, u32 length);
    // Writes the 24-byte digest (state words little-endian) and leaves the
    // context initialised again.
    void Final(u8 out[24]);
    void Transform(const u8 block[64]);

private:
    u64 m_state[3];
    u32 m_passes;
    u64 m_byteCount;  // 64 bits: messages of 512 MiB and more keep their length
    u8 m_block[64];
};
