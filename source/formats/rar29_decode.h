// The decoder of the 2.9 method. For now it is never ready: members of that
// method are listed but read nothing.
#pragma once

#include "formats/rar_decode.h"

class RAR29Decode : public RARDecode {
public:
    RAR29Decode(u32 dictionarySize, EngineContext* context);
    ~RAR29Decode() override {}
};
