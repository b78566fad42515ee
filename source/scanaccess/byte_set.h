// A set of byte values: clear, add, test.
#pragma once

#include <cstring>

#include "runtime/types.h"

class ByteSet {
public:
    ByteSet() { Clear(); }
    void Clear() { memset(m_bits, 0, sizeof m_bits); }
    void Add(u8 value) { m_bits[value >> 5] |= 1u << (value & 31); }
    bool Test(u8 value) const { return (m_bits[value >> 5] >> (value & 31)) & 1u; }

private:
    u32 m_bits[8];
};
