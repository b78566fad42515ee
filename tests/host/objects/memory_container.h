// A host container held in memory: a list of named members, each handed out
// by NextEntry as a new MemoryScanObject whose parent is the object the
// container was opened on. Built on the library's container base.
#pragma once

#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "scanaccess/containers/container_object.h"

namespace testhost {

class MemoryContainer : public CContainerCommon {
public:
    struct Member {
        std::string name;
        std::vector<u8> data;
        u32 properties;
    };

    static void* operator new(size_t size);
    static void operator delete(void* block);

    // Starts with one reference, the creator's; the last Release deletes it.
    explicit MemoryContainer(const char* name = nullptr);
    ~MemoryContainer() override;

    IContainer* Itf() { return ContainerInterface(); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return m_classId; }
    u32 Release() override;
    u32 AddRef() override { return ++m_refCount; }
    bool Rewind() override;
    bool NextEntry(IScanObject** out) override;
    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    bool HasProperties(u32 mask) override { return (m_properties & mask) == mask; }
    bool Close() override;
    bool OpenDirectory(DirectoryOpenParams* params) override;
    bool OpenContainer(ContainerOpenParams* params) override;
    u32 GetTypeCode() override { return m_typeCode; }

    void AddMember(const std::string& name, std::vector<u8> data, u32 properties = PROP_FILE);
    void SetTypeCode(u32 code) { m_typeCode = code; }
    void SetProperties(u32 properties) { m_properties = properties; }
    void SetClassId(u32 classId) { m_classId = classId; }
    // OpenDirectory answers true and records the path when on (default off:
    // it fails as for a container that is no directory).
    void AcceptDirectories(bool on) { m_acceptDirectories = on; }
    const std::string& OpenedDirectory() const { return m_openedDirectory; }

    u32 RefCount() const { return m_refCount; }
    IScanObject* Parent() const { return m_parent; }
    bool IsClosed() const { return m_closed; }
    ErrorRecord& Record() { return m_record; }

private:
    MemoryScanObject* MakeMember(const Member& member);

    ErrorRecord m_record;
    std::vector<Member> m_members;
    size_t m_next = 0;
    u32 m_refCount = 1;
    u32 m_classId = 0;
    u32 m_properties = PROP_CONTAINER;
    u32 m_typeCode = TYPE_CODE_UNKNOWN;
    IScanObject* m_parent = nullptr;
    u8 m_smallCache = 0;
    bool m_opened = false;
    bool m_closed = false;
    bool m_acceptDirectories = false;
    std::string m_openedDirectory;
};

}  // namespace testhost
