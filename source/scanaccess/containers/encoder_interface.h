// The stream encoder interface: compresses the whole content of one scanned
// object into another. Slots 0 and 1 are the destructors, Encode is slot 2.
#pragma once

#include "runtime/memory/memory_base.h"

class IScanObject;

class IEncoder : public MemoryBase {
public:
    ~IEncoder() override {}
    // The target is open for writing; false when the content could not be
    // encoded into it.
    virtual bool Encode(IScanObject* source, IScanObject* target) = 0;
};

enum EncoderSlot : unsigned {
    ENCODER_SLOT_ENCODE = 2,
};
