// A decorator that serialises every read through it under its own mutex, for
// a backing object that may not be read from two threads at once.
#pragma once

#include <pthread.h>

#include "scanaccess/decorators/scan_object_decorator.h"

class CIScanObjectDecoratorAtomicReader : public CIScanObjectDecorator {
public:
    CIScanObjectDecoratorAtomicReader(IHostServices* host, IScanObject* inner);
    ~CIScanObjectDecoratorAtomicReader() override;

    u32 GetClassId() override { return CLASS_DECORATOR_ATOMIC_READER; }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;

private:
    pthread_mutex_t m_mutex;
};
