// The decoder of the 1.5 and 2.0 methods (2.0 with its audio mode).
#pragma once

#include "formats/rar_decode.h"

class RAR20Decode : public RARDecode {
public:
    RAR20Decode(u32 dictionarySize, EngineContext* context);
    ~RAR20Decode() override;
};
