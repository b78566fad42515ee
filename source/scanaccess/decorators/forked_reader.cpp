/*
 * The constructor splits the inner object's path into a folder and a file name, opens the folder
 * through a directory component and the entry through that, and keeps both references until
 * destruction. Read goes to this own handle and not to the inner object, after ReattachIfForked
 * has compared the current process id with the recorded one. While the error record is set, reads
 * fail at that check.
 */
#include "scanaccess/decorators/forked_reader.h"

#include <unistd.h>

#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/scan_object_ext.h"

namespace {

const u32 kClassHostDirectory = 1;
const u32 kInterfaceContainer = 3;

}  // namespace

CIScanObjectDecoratorUnixForkedReader::CIScanObjectDecoratorUnixForkedReader(IHostServices* host, IScanObject* inner)
    : CIScanObjectDecorator(host, inner),
      m_own(nullptr),
      m_directory(nullptr),
      m_processId(static_cast<u32>(getpid())) {
    void* directory = nullptr;
    m_error.SetFromStatus(CreateHostComponent(&directory, kClassHostDirectory, kInterfaceContainer, host, nullptr));
    m_directory = static_cast<IContainer*>(directory);
    bool ok = false;
    TSFilename path;
    if (m_directory && !m_error.IsSet() && GetScanObjectPath(inner, &path)) {
        // The folder is cut from a second copy, so path and the name taken from it stay whole for
        // OpenEntry: /data/x.bin gives the name x.bin and a folder path without it.
        TSFilename folder;
        const char* name = path.GetFileName();
        bool named = name && *name && folder.SetPath(path.GetPath());
        if (named) folder.RemoveFileName();
        DirectoryOpenParams params = {folder.GetPath(), nullptr, 0};
        if (!named) {
            // No file name: nothing to open; the record below says so.
        } else if (!m_directory->OpenDirectory(&params)) {
            ErrorRecord* record = m_directory->GetError();
            if (record) m_error.CopyFrom(*record);
        } else {
            IScanObject* own = nullptr;
            bool opened = m_directory->OpenEntry(name, 1, &own);
            // An object left behind by a failed open is not adopted; it is released below, after
            // the directory's error has been copied.
            m_own = opened ? own : nullptr;
            ErrorRecord* record = m_own ? m_own->GetError() : m_directory->GetError();
            if (record) m_error.CopyFrom(*record);
            // The record must exist too: an object that gives no error record counts as a failed
            // open.
            ok = m_own && record && !m_error.IsSet();
            if (!opened && own) own->Release();
        }
    }
    if (!ok) {
        ReleaseOwnObjects();
        if (!m_error.IsSet()) m_error.SetError(ERR_OUT_OF_MEMORY);
    }
}

CIScanObjectDecoratorUnixForkedReader::~CIScanObjectDecoratorUnixForkedReader() { ReleaseOwnObjects(); }

void CIScanObjectDecoratorUnixForkedReader::ReleaseOwnObjects() {
    // The entry goes before the directory that opened it.
    if (m_own) m_own->Release();
    m_own = nullptr;
    if (m_directory) m_directory->Release();
    m_directory = nullptr;
}

bool CIScanObjectDecoratorUnixForkedReader::ReattachIfForked() {
    if (m_error.IsSet()) return false;
    u32 current = static_cast<u32>(getpid());
    if (m_processId == current) return true;
    if (!m_own) {
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    void* found = nullptr;
    m_error.SetFromStatus(m_own->QueryInterface(INTERFACE_SCAN_OBJECT_EXT, &found));
    IScanObjectExt* ext = static_cast<IScanObjectExt*>(found);
    if (m_error.IsSet() || !ext) {
        if (ext) ext->Release();
        if (!m_error.IsSet()) m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    // The inherited state is dropped before the reopen. The new process id is stored only after
    // success, so later reads in this process skip the whole step.
    ext->DropInherited();
    if (ext->ReopenInProcess()) {
        ext->Release();
        if (m_error.IsSet()) return false;
        m_processId = current;
        return true;
    }
    ErrorRecord* record = ext->GetError();
    if (record) m_error.CopyFrom(*record);
    if (!m_error.IsSet()) m_error.SetError(ERR_READ_FAILED);
    ext->Release();
    return false;
}

bool CIScanObjectDecoratorUnixForkedReader::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (!ReattachIfForked() || !m_own) return false;
    return m_own->Read(offset, buffer, count, done);
}
