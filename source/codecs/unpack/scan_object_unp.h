// A codec byte stream over a window [base, base + size) of a scanned object.
#pragma once

#include "codecs/unpack/base_unp.h"

class IScanObject;

class ScanObjectUnp : public BaseUnp {
public:
    // Invalid without an object; the object is not referenced.
    ScanObjectUnp(IScanObject* object, u32 base, u32 size);

    bool Seek(u32 newPosition) override;
    // Both succeed only when the object moved the whole length.
    bool Read(void* out, u32 length) override;
    bool Write(const void* data, u32 length) override;

private:
    IScanObject* m_object;
    u32 m_base;
    u32 m_size;
};
