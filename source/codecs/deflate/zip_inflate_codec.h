// Deflate (RFC 1951) as an unpacker codec: the compressed bytes are the
// input stream's, from its position to its limit; the output stream is
// filled from its position up to its limit.
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class ZIPInflateCodec : public PEUnpacker {
public:
    u32 QueryCapability() override { return 1; }
    // Parameter 0 nonzero tolerates a stored block whose length check fails.
    // A file buffer, when set, only lends its stop poll.
    bool DecodeBody() override;
};
