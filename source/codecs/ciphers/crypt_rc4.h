// RC4 stream cipher: key scheduling over the whole permutation with the key
// repeated, then one keystream byte per data byte.
#pragma once

#include "runtime/types.h"

class CryptRC4 {
public:
    CryptRC4();
    ~CryptRC4();

    // False without a key byte.
    bool SetKey(const u8* key, u32 length);
    // XORs the next length keystream bytes into data.
    void Process(u8* data, u32 length);

private:
    u8 m_state[256];
    u8 m_i;
    u8 m_j;
};
