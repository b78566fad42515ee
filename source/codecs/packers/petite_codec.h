// The Petite decompressor: 32-bit tag units, literals masked with the low
// byte of the count of bytes still to come, and offset widths chosen by the
// unpacked size. A damaged or short stream still yields what was decoded.
#pragma once

#include "codecs/packers/packer_codec.h"

class Petite32Codec : public PackerCodec {
public:
    Petite32Codec() : m_unpackedSize(0) {}
    // The unpacked size.
    void SetSizeHint(u32 size) override { m_unpackedSize = size; }
    bool DecodeBody() override;
    u32 GetUnpackedSize() const { return m_unpackedSize; }

private:
    // Decodes until the count reaches 0 or the stream fails.
    void DecodeItems();

    u32 m_unpackedSize;
};
