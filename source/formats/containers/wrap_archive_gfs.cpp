#include "formats/containers/wrap_archive_gfs.h"

#include "scanaccess/containers/container_entry.h"
#include "scanaccess/objects/scan_object.h"

CWrapArchiveGFS::CWrapArchiveGFS(IHostServices* host, WrapArchive* wrapper, u32 classNumber)
    : CContainerNoWrite<WrapperBase>(&m_record, wrapper), CZULCmdTarget(host), m_types(nullptr),
      m_classNumber(classNumber), m_wrapper(wrapper) {}

CWrapArchiveGFS::~CWrapArchiveGFS() { ReleaseHeld(); }

void CWrapArchiveGFS::ReleaseHeld() {
    if (m_parent) m_parent->Release();
    m_parent = nullptr;
    if (m_types) m_types->Release();
    m_types = nullptr;
}

u32 CWrapArchiveGFS::QueryInterface(u32 interfaceNumber, void** out) {
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CONTAINER) return HandOut(ContainerInterface(), out);
    return Refuse(out);
}

bool CWrapArchiveGFS::Rewind() {
    m_wrapper->Rewind();
    return true;
}

bool CWrapArchiveGFS::HasProperties(u32 mask) {
    // Before a successful open there is no directory to ask.
    if (!m_wrapper->GetDirectory() || !m_parent) return false;
    return m_wrapper->HasProperties(mask);
}

bool CWrapArchiveGFS::OpenContainer(ContainerOpenParams* params) {
    if (!params || !params->parent) return FailWith(m_record, ERR_PARAMETER, false);
    // One parent per component: the wrapper's view and directory stay on it.
    if (m_parent || m_wrapper->Buffer()) return FailWith(m_record, ERR_OPERATION_FAILED, false);
    if (!SetNameFromObject(params->parent)) return false;
    m_smallCache = params->smallCache;
    if (!m_wrapper->Open(params)) {
        const ErrorRecord* error = m_wrapper->Error();
        // A file of another format is refused with no error recorded, as
        // every other container class refuses one.
        if (error->code == ERR_OPERATION_FAILED && error->detailSet && error->detail == DETAIL_NOT_THIS_FORMAT)
            m_record.Reset();
        else
            m_record.CopyFrom(*error);
        return false;
    }
    m_parent = params->parent;
    m_parent->AddRef();
    m_types = params->types;
    if (m_types) m_types->AddRef();
    return true;
}

bool CWrapArchiveGFS::NextEntry(IScanObject** out) {
    if (!out) return FailWith(m_record, ERR_PARAMETER, false);
    *out = nullptr;
    WrapperBase::FileInfo info;
    // A failure a member's read left in the record stays there for the
    // host to find after the walk: the walk's own steps only set it.
    if (!m_wrapper->NextEntry(&info)) {
        if (m_wrapper->Error()->IsSet()) m_record.CopyFrom(*m_wrapper->Error());
        return false;
    }
    // Members keep the producing container without a reference.
    void* self = nullptr;
    u32 status = QueryInterface(IID_CONTAINER, &self);
    if (status) {
        m_record.SetFromStatus(status);
        m_wrapper->ReleaseEntry(&info);
        return false;
    }
    IContainer* producer = static_cast<IContainer*>(self);
    producer->Release();
    CScanObject* member = m_wrapper->CreateEntryObject(&info, producer);
    if (!member) {
        m_wrapper->ReleaseEntry(&info);
        return FailWith(m_record, ERR_OUT_OF_MEMORY, false);
    }
    member->SetParentObject(m_parent);
    member->SetSmallCache(m_smallCache);
    void* face = nullptr;
    status = member->QueryInterface(IID_SCAN_OBJECT, &face);
    if (status) {
        m_record.SetFromStatus(status);
        delete member;
        return false;
    }
    CFileCache* cache = member->ObtainFileCache(true);
    if (cache) m_wrapper->SetEntryCache(&info, cache);
    *out = static_cast<IScanObject*>(face);
    return *out != nullptr;
}

bool CWrapArchiveGFS::OpenEntry(const char* name, u8 flag, IScanObject** out) {
    if (!out) return FailWith(m_record, ERR_PARAMETER, false);
    *out = nullptr;
    WrapperBase::FileInfo info;
    if (!m_wrapper->FindEntry(name, &info, flag)) {
        m_record.CopyFrom(*m_wrapper->Error());
        return false;
    }
    m_wrapper->ReleaseEntry(&info);
    return false;
}
