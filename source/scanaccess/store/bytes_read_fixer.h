// The outermost layer of the store: a failed read always reports 0 bytes
// done, whatever the layers beneath left in the count.
#pragma once

#include "scanaccess/decorators/scan_object_decorator.h"

class CIScanObjectDecoratorBytesReadFixer : public CIScanObjectDecorator {
public:
    CIScanObjectDecoratorBytesReadFixer(IHostServices* host, IScanObject* inner) : CIScanObjectDecorator(host, inner) {}

    u32 GetClassId() override { return CLASS_DECORATOR_BYTES_READ_FIXER; }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        if (CIScanObjectDecorator::Read(offset, buffer, count, done)) return true;
        if (done) *done = 0;
        return false;
    }
};
