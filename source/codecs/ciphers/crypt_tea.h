// The TEA block cipher with a chosen delta and 16 cycles; key and block words
// are little-endian.
#pragma once

#include "runtime/types.h"

class CryptTEA {
public:
    enum { kBlockSize = 8, kKeySize = 16 };

    CryptTEA();
    ~CryptTEA();

    // The first 16 bytes of key; a delta of 0 counts as 1.
    void SetKey(const u8 key[16], u32 delta);
    void EncryptBlock(u8 block[8]) const;
    void DecryptBlock(u8 block[8]) const;

private:
    u32 m_delta;
    u32 m_cycles;
    u32 m_key[4];
};
