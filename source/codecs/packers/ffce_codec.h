// The FFCE decompressor: Fibonacci-coded offset classes, gamma-coded lengths
// and a repeated-offset form. Variants: 0 = 32-bit tag units, offsets
// extended by 6 bits, size stored in front; 1 = 8-bit units, offsets extended
// by a byte, size given by the creator; 2 = 32-bit units, byte extension,
// size stored; 3 and above = 32-bit units, 6-bit extension, size given.
#pragma once

#include "codecs/packers/packer_codec.h"

class FFCECodec : public PackerCodec {
public:
    bool DecodeBody() override;

private:
    // v = 1 plus the Fibonacci weights (1, 2, 3, 5, ...) of the 1 bits, up to
    // the second of two consecutive 1 bits.
    bool ReadFibonacci(u64* value);
};
