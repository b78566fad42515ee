// The aPLib decompressor: 8-bit (variant 1) or 32-bit little-endian tag
// units, literals, four-bit single-byte matches, short matches carried in one
// byte and gamma-coded matches with a repeated-offset form.
#pragma once

#include "codecs/packers/packer_codec.h"

class APLIB4Codec : public PackerCodec {
public:
    // Index 0 is the variant; no other parameter exists.
    bool SetParameter(u32 index, u32 value) override;
    bool DecodeBody() override;
};
