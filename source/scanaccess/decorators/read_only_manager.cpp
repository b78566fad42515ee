/*
 * Each changing call first asks IsWritable and returns false without touching the inner object
 * when the answer is no; reads and queries are inherited and work in both states.
 */
#include "scanaccess/decorators/read_only_manager.h"

bool CIScanObjectDecoratorReadOnlyManager::OpenWrite() { return IsWritable() && CIScanObjectDecorator::OpenWrite(); }

bool CIScanObjectDecoratorReadOnlyManager::CloseWrite() { return IsWritable() && CIScanObjectDecorator::CloseWrite(); }

bool CIScanObjectDecoratorReadOnlyManager::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    return IsWritable() && CIScanObjectDecorator::Write(offset, buffer, count, done);
}

bool CIScanObjectDecoratorReadOnlyManager::SetSize(u64 size) {
    return IsWritable() && CIScanObjectDecorator::SetSize(size);
}

bool CIScanObjectDecoratorReadOnlyManager::Rename(const char* name) {
    return IsWritable() && CIScanObjectDecorator::Rename(name);
}

bool CIScanObjectDecoratorReadOnlyManager::Delete() { return IsWritable() && CIScanObjectDecorator::Delete(); }

bool CIScanObjectDecoratorReadOnlyManager::Commit() { return IsWritable() && CIScanObjectDecorator::Commit(); }

bool CIScanObjectDecoratorReadOnlyManager::OnBeforeReadOnly() {
    // Only the success of the query counts and the value is dropped, so an object of size 0 still
    // passes.
    u64 size = 0;
    return GetSize(&size);
}
