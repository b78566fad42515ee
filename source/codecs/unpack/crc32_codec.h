// The length-prefixed block copy. The name is historical: no checksum is
// computed or tested (the CRC-32 digest codec is CRC32HashCodec).
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class CRC32Codec : public PEUnpacker {
public:
    // A little-endian u32 length L, then L bytes copied to the start of the
    // output, whose limit is lowered to the block's end.
    bool DecodeBody() override;
    // Kept for the stub records; the copy has no variants.
    void SetVariant(u32 variant) { m_variant = variant; }
    u32 GetVariant() const { return m_variant; }
};
