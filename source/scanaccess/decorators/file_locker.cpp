#include "scanaccess/decorators/file_locker.h"

#include <unistd.h>

#include "runtime/host/file_locks.h"

CIScanObjectDecoratorFileLocker::CIScanObjectDecoratorFileLocker(IHostServices* host, IScanObject* inner)
    : CIScanObjectDecorator(host, inner), m_processId(static_cast<u32>(getpid())), m_descriptor(-1) {
    m_descriptor = LockOwnPath();
    if (m_descriptor < 0) m_error.SetError(ERR_OPERATION_FAILED);
}

CIScanObjectDecoratorFileLocker::~CIScanObjectDecoratorFileLocker() { CloseDescriptor(); }

int CIScanObjectDecoratorFileLocker::LockOwnPath() {
    TSFilename path;
    if (!GetScanObjectPath(ScanObjectInterface(), &path)) return -1;
    return OpenFileReadLocked(path.GetPath());
}

bool CIScanObjectDecoratorFileLocker::CloseDescriptor() {
    if (m_descriptor < 0) return false;
    // A failed close still frees the number on Linux; it is never closed a
    // second time, where it may name another file by then.
    bool closed = UnlockAndCloseFile(m_descriptor);
    m_descriptor = -1;
    return closed;
}

bool CIScanObjectDecoratorFileLocker::RelockIfForked() {
    if (m_error.IsSet()) return false;
    u32 current = static_cast<u32>(getpid());
    if (m_processId == current) return true;
    // The new lock is taken before the inherited descriptor goes, so the
    // file is never left without this process's hold.
    int fresh = LockOwnPath();
    if (fresh < 0) {
        m_error.SetError(ERR_OPERATION_FAILED);
        return false;
    }
    if (m_descriptor >= 0) UnlockAndCloseFile(m_descriptor);
    m_descriptor = fresh;
    m_processId = current;
    return true;
}

bool CIScanObjectDecoratorFileLocker::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!RelockIfForked()) return false;
    return CIScanObjectDecorator::Read(offset, buffer, count, done);
}
