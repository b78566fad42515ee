// The JCALG1 decompressor: a "JC" header, 32-bit tag units, literals of 7 or
// 8 bits over a base, gamma-coded matches with a variable index width, short
// matches, single bytes, raw 256-byte blocks and an end code.
#pragma once

#include "codecs/packers/packer_codec.h"

class JCALG1Codec : public PackerCodec {
public:
    JCALG1Codec();
    bool DecodeBody() override;

private:
    bool DecodeItem();
    bool Match();
    bool ShortItem();
    bool ControlItem();
    bool WideItem();

    // The six working words.
    u32 m_literalBits;
    u32 m_literalBase;
    u32 m_lastDistance;
    u32 m_indexBits;
    u32 m_length;
    u32 m_offset;
};
