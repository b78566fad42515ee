// The RSA public-key operation as a codec: blob 0 is the modulus, blob 1 the
// public exponent, both in MPI form (4-byte big-endian length, then the
// big-endian magnitude). Each window-size piece of the input is one RSA
// block; the recovered data of every block that checks is written out,
// blocks that do not are skipped. Parameter 1 is the padding mode; only
// PKCS #1 type 1 (1) is supported.
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class RSACodec : public PEUnpacker {
public:
    static constexpr u32 kPkcs1Padding = 1;
    bool DecodeBody() override;
};
