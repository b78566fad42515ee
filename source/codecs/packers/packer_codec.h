// What the executable-packer decompressors share on top of the codec base:
// a fresh bit reader per run, whole bytes read between the tag units, and
// back-references whose distance is checked in 64 bits before any copy.
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class PackerCodec : public PEUnpacker {
public:
    // The format variant; a stub record sets it.
    void SetVariant(u32 variant) { m_variant = variant; }
    u32 GetVariant() const { return m_variant; }

protected:
    // The bit reader starts over in the given unit width.
    void StartBits(u8 mode) {
        m_bitMode = mode;
        m_tag8 = 0x80;
        m_tag16 = 0;
        m_tag32 = 0;
    }
    bool ReadByte(u32* value);
    bool ReadU32(u32* value);
    // count bytes from distance back; a distance of 0 or past the output
    // produced so far fails.
    bool CopyFar(u64 distance, u64 count);
    // The byte at distance back, put again.
    bool RepeatByte(u64 distance);
    // A bit-by-bit value of up to 63 bits.
    bool ReadWide(u32 count, u64* value);
    bool Bit(u32* value) {
        u8 bit;
        if (!GetBit(&bit)) return false;
        *value = bit;
        return true;
    }
};
