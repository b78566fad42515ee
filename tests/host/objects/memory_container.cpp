/*
 * Serves a list of in-memory members as scan objects, either in order through one cursor or by a
 * linear search on the name. Both paths end in MakeMember, which builds a new object with its own
 * copy of the bytes, so writes to a handed-out object do not reach the stored member.
 * OpenContainer succeeds once and supplies the parent and the small-cache value, so it has to come
 * before the members that should carry them.
 */
#include "host/objects/memory_container.h"

#include <cstdlib>

namespace testhost {

void* MemoryContainer::operator new(size_t size) { return malloc(size); }
void MemoryContainer::operator delete(void* block) { free(block); }

MemoryContainer::MemoryContainer(const char* name) : CContainerCommon(&m_record) {
    if (name) SetNameFromText(name);
}

MemoryContainer::~MemoryContainer() {
    // Pairs with the AddRef in OpenContainer; a container that was never opened has no parent to
    // release.
    if (m_parent) m_parent->Release();
}

u32 MemoryContainer::QueryInterface(u32 interfaceNumber, void** out) {
    if (!out) return RESULT_NO_INTERFACE;
    if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_CONTAINER) {
        *out = ContainerInterface();
        AddRef();
        return RESULT_OK;
    }
    *out = nullptr;
    return RESULT_NO_INTERFACE;
}

u32 MemoryContainer::Release() {
    if (m_refCount == 0) return 0;
    // The count is kept in a local because the object, and m_refCount with it, is gone after the
    // delete.
    u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
}

void MemoryContainer::AddMember(const std::string& name, std::vector<u8> data, u32 properties) {
    m_members.push_back(Member{name, std::move(data), properties});
}

bool MemoryContainer::Rewind() {
    m_next = 0;
    return true;
}

MemoryScanObject* MemoryContainer::MakeMember(const Member& member) {
    // The new object starts with one reference, which passes to whoever receives it through out.
    MemoryScanObject* object = new MemoryScanObject(member.data, member.name.c_str());
    object->SetProperties(member.properties);
    // The member stores this pointer without adding a reference, so the container must outlive any
    // use of it through the member.
    object->SetContainer(ContainerInterface());
    object->SetParent(m_parent);
    object->SetSmallCache(m_smallCache);
    return object;
}

bool MemoryContainer::NextEntry(IScanObject** out) {
    if (!out) {
        m_record.SetError(ERR_PARAMETER);
        return false;
    }
    *out = nullptr;
    // The end of the list answers false with no error set, which tells it apart from a null out.
    if (m_next >= m_members.size()) return false;
    *out = MakeMember(m_members[m_next++])->Itf();
    return true;
}

bool MemoryContainer::OpenEntry(const char* name, u8 flag, IScanObject** out) {
    if (!out || !name) {
        m_record.SetError(ERR_PARAMETER);
        return false;
    }
    *out = nullptr;
    for (const Member& member : m_members) {
        if (member.name != name) continue;
        *out = MakeMember(member)->Itf();
        return true;
    }
    // Only flag 1 creates a missing member. It is empty and stays in the list, so a later
    // NextEntry or OpenEntry finds it too.
    if (flag != 1) return false;
    AddMember(name, {});
    *out = MakeMember(m_members.back())->Itf();
    return true;
}

bool MemoryContainer::Close() {
    m_closed = true;
    return true;
}

bool MemoryContainer::OpenDirectory(DirectoryOpenParams* params) {
    if (m_acceptDirectories && params && params->path) {
        m_openedDirectory = params->path;
        return true;
    }
    m_record.SetError(ERR_OPERATION_FAILED);
    return false;
}

bool MemoryContainer::OpenContainer(ContainerOpenParams* params) {
    if (!params || !params->parent) {
        m_record.SetError(ERR_PARAMETER);
        return false;
    }
    if (m_opened) {
        m_record.SetError(ERR_OPERATION_FAILED);
        return false;
    }
    // Taking the name first means that a failure leaves the container unopened and holding no
    // reference, so OpenContainer can be tried again.
    if (!SetNameFromObject(params->parent)) return false;
    m_parent = params->parent;
    m_parent->AddRef();
    m_smallCache = params->smallCache;
    m_opened = true;
    return true;
}

}  // namespace testhost
