// The 64-bit block cipher of DAT files and increment packages: a 16-round
// Feistel cipher keyed like Blowfish but with its own round function, round-key
// placement and initial tables (dat_format_constants.h). Works in place over
// whole buffers in ECB or CBC mode.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CDATBlowfish : public MemoryBase {
public:
    enum Mode : u32 { MODE_ECB = 0, MODE_CBC = 1 };

    CDATBlowfish();
    ~CDATBlowfish() override;

    // Rebuilds the tables from the initial ones and the key. The key length
    // must be a positive multiple of 4; any other length is refused with
    // false and leaves the object unkeyed.
    bool SetKey(u32 flag, const u8* key, u32 length);
    // 0 ECB, 1 CBC; any other value is refused and the mode stays.
    bool SetMode(u32 mode);
    u32 GetMode() const { return m_mode; }
    // The chain value carries over between calls until it is reset.
    void ResetChain() { m_chain0 = m_chain1 = 0; }

    // In place, block after block. A length that is not a multiple of 8, or an
    // unkeyed object, is refused with false before any byte changes.
    bool EncryptBlocks(u8* buffer, u32 length);
    bool DecryptBlocks(u8* buffer, u32 length);

private:
    u32 Round(u32 x) const;
    void EncryptWords(u32& left, u32& right) const;
    // Deciphers N blocks side by side (their stored words w0[k], w1[k]), so
    // that the rounds of one block run while another waits on its loads.
    template <u32 N>
    void DecryptLanes(u32 (&w0)[N], u32 (&w1)[N]) const;

    u32 m_s[4][256];
    u32 m_p[18];
    u32 m_mode;
    u32 m_chain0;
    u32 m_chain1;
    bool m_keyed;
};
