// The IDEA block cipher: 8.5 rounds over big-endian 16-bit words, with
// multiplication modulo 65537 where 0 stands for 65536.
#pragma once

#include "runtime/types.h"

class CryptIDEA {
public:
    enum { kBlockSize = 8, kKeySize = 16 };

    CryptIDEA();
    ~CryptIDEA();

    // The first 16 bytes of key: both subkey sets, and the key becomes valid.
    void SetKey(const u8 key[16]);
    // Without a valid key the block is left unchanged.
    void EncryptBlock(u8 block[8]) const;
    void DecryptBlock(u8 block[8]) const;

private:
    static void Cipher(const u16 subkeys[52], u8 block[8]);

    u16 m_encrypt[52];
    u16 m_decrypt[52];
    u32 m_valid;
};
