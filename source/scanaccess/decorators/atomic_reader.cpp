/*
 * Each read takes the layer's mutex and then runs the inherited forwarding read.
 */
#include "scanaccess/decorators/atomic_reader.h"

CIScanObjectDecoratorAtomicReader::CIScanObjectDecoratorAtomicReader(IHostServices* host, IScanObject* inner)
    : CIScanObjectDecorator(host, inner) {
    MutexInit(&m_mutex);
}

CIScanObjectDecoratorAtomicReader::~CIScanObjectDecoratorAtomicReader() { MutexDestroy(&m_mutex); }

bool CIScanObjectDecoratorAtomicReader::Read(u64 offset, void* buffer, u64 count, u64* done) {
    // Held until the inner read has returned; the other forwarded operations take no lock.
    MutexGuard guard(&m_mutex);
    return CIScanObjectDecorator::Read(offset, buffer, count, done);
}
