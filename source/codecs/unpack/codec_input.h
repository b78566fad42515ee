// What the codecs that consume a whole input stream take from it: the bytes
// from its current position up to its limit.
#pragma once

#include "codecs/unpack/base_unp.h"

inline u32 RemainingInput(BaseUnp* input) {
    u32 position = input->GetPosition();
    u32 limit = input->GetLimit();
    return limit > position ? limit - position : 0;
}
