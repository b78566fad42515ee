// An LZ decompressor over 32-bit little-endian bit words (most significant
// bit first): literals flagged by a 1 bit, interleaved-gamma offset classes
// with a low byte, a repeated-offset form, and an end code.
#pragma once

#include "codecs/packers/packer_codec.h"

class LZUnknownCodec : public PackerCodec {
public:
    LZUnknownCodec() : m_ok(0) {}
    bool DecodeBody() override;

private:
    // A bit; a failed read clears the ok flag and reads as 0.
    u32 NextBit();

    u32 m_ok;
};
