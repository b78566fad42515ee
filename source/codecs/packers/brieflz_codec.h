// The BriefLZ decompressor: 16-bit tag units with the output size given by
// the creator (variant 1), or 32-bit tag units with the size stored in front
// of the stream (any other variant).
#pragma once

#include "codecs/packers/packer_codec.h"

class BRIEFLZCodec : public PackerCodec {
public:
    bool DecodeBody() override;
};
