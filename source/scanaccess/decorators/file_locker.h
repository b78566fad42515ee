// A decorator that keeps a shared lock on the backing file while the layer
// lives, so that no sweep or release step of any process deletes the file
// under it. In a forked child it takes a lock of its own before the next
// read; the inherited descriptor is closed then (closing never drops the
// lock the parent holds, see runtime/host/file_locks.h). The layer closes its
// descriptor when it goes, unless the owner closed it first.
#pragma once

#include "scanaccess/decorators/scan_object_decorator.h"

class CIScanObjectDecoratorFileLocker : public CIScanObjectDecorator {
public:
    // Locks the file named by this layer's own path (GetScanObjectPath);
    // a path that cannot be formed or a refused lock sets
    // ERR_OPERATION_FAILED and every read fails.
    CIScanObjectDecoratorFileLocker(IHostServices* host, IScanObject* inner);
    ~CIScanObjectDecoratorFileLocker() override;

    u32 GetClassId() override { return CLASS_DECORATOR_FILE_LOCKER; }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;

    // In a process other than the recorded one: locks the file again, closes
    // the inherited descriptor and keeps the new one with the new process id.
    // True when nothing was to do or the new lock is held; a failure sets
    // ERR_OPERATION_FAILED. False at once while the record is set.
    bool RelockIfForked();
    // Closes the descriptor (and with it this layer's hold on the lock);
    // the descriptor is -1 afterwards, whatever close answered. True when
    // the close succeeded; false without a descriptor.
    bool CloseDescriptor();

    int Descriptor() const { return m_descriptor; }
    u32 ProcessId() const { return m_processId; }

private:
    int LockOwnPath();

    u32 m_processId;
    int m_descriptor;
};
