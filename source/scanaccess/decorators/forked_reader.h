// A decorator that reads the backing file through a handle of its own: at
// construction it opens the inner object's file again by name through the
// host directory component, and in a forked child it has the host re-attach
// that handle (IScanObjectExt slots 18 and 17) before the first read.
#pragma once

#include "scanaccess/decorators/scan_object_decorator.h"

class CIScanObjectDecoratorUnixForkedReader : public CIScanObjectDecorator {
public:
    // A failure leaves the error record set (ERR_OUT_OF_MEMORY when nothing
    // more specific was reported) and no own object; every read fails then.
    CIScanObjectDecoratorUnixForkedReader(IHostServices* host, IScanObject* inner);
    ~CIScanObjectDecoratorUnixForkedReader() override;

    u32 GetClassId() override { return CLASS_DECORATOR_FORKED_READER; }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;

    // True in the process that opened the handle; in another one, true once
    // the host re-attached it (the new process id is recorded then). A
    // refused re-attach sets ERR_READ_FAILED unless the host said more.
    bool ReattachIfForked();

    IScanObject* OwnObject() const { return m_own; }
    u32 ProcessId() const { return m_processId; }

private:
    void ReleaseOwnObjects();

    IScanObject* m_own;
    IContainer* m_directory;
    u32 m_processId;
};
