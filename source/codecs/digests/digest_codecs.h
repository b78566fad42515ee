// The digests as unpacker codecs: each digests the rest of its input stream
// (current position up to the limit) in window-size pieces and writes the
// digest at the output position. The output stream's limit must leave room
// for the whole digest.
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class MD5Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class MD4Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class SHA1Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class SHA256Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class SHA512Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class TigerCodec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

// Not to be confused with CRC32Codec, the length-prefixed block copy: this
// one computes the CRC-32 of the input and writes its 4 bytes little-endian.
class CRC32HashCodec : public PEUnpacker {
public:
    bool DecodeBody() override;
};

class Adler32Codec : public PEUnpacker {
public:
    bool DecodeBody() override;
};
