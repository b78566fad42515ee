// An in-memory engine archive: a Directory of members described by the test
// (name, bytes, stored name bytes, IsA kinds, status, deletion and
// inheritance answers), before its first entry when fresh, destroying the
// File it handed out on every move, and counting the calls its files get.
// MemoryWrapArchive makes it through the wrapper's format hook (or fails to);
// WrapperTestContainer is a container component that makes its members the
// way the library's wrapped containers do.
#pragma once

#include <string>
#include <vector>

#include "scanaccess/containers/engine_directory.h"
#include "scanaccess/containers/engine_file.h"
#include "scanaccess/containers/container_object.h"
#include "scanaccess/containers/container_wrappers.h"

namespace testhost {

struct ArchiveCounters {
    u32 reads = 0;
    u32 largestRead = 0;
    u32 seeks = 0;
    u32 refusedSeeks = 0;
    u32 rewinds = 0;
    u32 writes = 0;
    u32 setSizes = 0;
    u32 deletes = 0;
    u32 renames = 0;
    u32 commits = 0;
    u32 firsts = 0;
    u32 nexts = 0;
    u32 filesMade = 0;
    u32 filesDestroyed = 0;
    std::vector<u32> readSizes;
};

struct ArchiveMemberSpec {
    std::string name;
    std::vector<u8> data;
    std::vector<u8> nameBytes;
    std::vector<u32> kinds;
    u32 status = 0;
    bool inheritsFlag10 = false;
    bool deletesThroughFile = false;
    bool deletable = false;
    bool refuseDelete = false;
    bool refuseRewind = false;
    bool refuseSeek = false;
    bool writable = false;
    bool imageInMemory = false;
};

struct ArchiveSpec {
    std::vector<ArchiveMemberSpec> members;
    std::vector<u32> kinds;  // Directory::IsA answers
    u32 status = 0;
    bool realFile = true;
    u32 typeCode = 0x3F3F3F3F;
};

class MemoryArchiveFile : public File {
public:
    MemoryArchiveFile(ArchiveMemberSpec* spec, ArchiveCounters* counters);
    ~MemoryArchiveFile() override;

    bool IsA(u32 kind) override;
    u32 GetStatus() override { return m_spec->status; }
    void GetName(char* out, u32 outSize) override;
    void GetPath(char* out, u32 outSize) override;
    bool Rewind() override;
    bool OpenWrite() override { return m_spec->writable; }
    void CloseWrite() override {}
    u32 Read(void* buffer, u32 count) override;
    u32 Write(const void* buffer, u32 count) override;
    bool SetSize(u32 newSize) override;
    bool Delete() override;
    bool Rename(const char* name) override;
    bool Seek(u32 position) override;
    u32 Tell() override { return m_position; }
    bool Commit() override;
    bool InheritsFlag10() override { return m_spec->inheritsFlag10; }
    bool DeletesThroughFile() override { return m_spec->deletesThroughFile; }
    bool IsDeletable() override { return m_spec->deletable; }

private:
    ArchiveMemberSpec* m_spec;
    ArchiveCounters* m_counters;
    u32 m_position = 0;
};

class MemoryDirectory : public Directory {
public:
    MemoryDirectory(ArchiveSpec* spec, ArchiveCounters* counters);
    ~MemoryDirectory() override;

    bool IsA(u32 kind) override;
    u32 GetStatus() override { return m_spec->status; }
    void GetName(char* out, u32 outSize) override;
    void First() override;
    bool AtEnd() override;
    bool Next() override;
    u32 CheckBeforeEntry() override { return 0; }
    File* GetFile() override { return m_file; }
    u32 Reserved10() override { return 0; }
    bool IsRealFile() override { return m_spec->realFile; }
    u32 GetTypeCode() override { return m_spec->typeCode; }

private:
    void MoveTo(size_t index);

    ArchiveSpec* m_spec;
    ArchiveCounters* m_counters;
    size_t m_index = static_cast<size_t>(-1);  // before the first entry
    MemoryArchiveFile* m_file = nullptr;
};

class MemoryWrapArchive : public WrapArchive {
public:
    MemoryWrapArchive(IHostServices* host, ArchiveSpec* spec, ArchiveCounters* counters)
        : WrapArchive(host), m_spec(spec), m_counters(counters) {}

    // The format hook answers null (as for no memory).
    void FailCreate(bool on) { m_failCreate = on; }
    Directory* CreateDirectoryObject(FileBuffer* buffer, const char* pattern, EngineContext* context) override;
    std::string Pattern() const { return m_pattern; }

private:
    ArchiveSpec* m_spec;
    ArchiveCounters* m_counters;
    bool m_failCreate = false;
    std::string m_pattern;
};

// A counted container component over a wrapper (not owned), class number 42.
class WrapperTestContainer : public CContainerCommon {
public:
    static void* operator new(size_t size);
    static void operator delete(void* block);

    // Starts with one reference, the creator's.
    explicit WrapperTestContainer(WrapperBase* wrapper);
    ~WrapperTestContainer() override;

    IContainer* Itf() { return ContainerInterface(); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 42; }
    u32 Release() override;
    u32 AddRef() override { return ++m_refCount; }
    bool Rewind() override;
    bool NextEntry(IScanObject** out) override;
    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    bool HasProperties(u32 mask) override { return m_wrapper->HasProperties(mask); }
    bool Close() override { return true; }
    bool OpenDirectory(DirectoryOpenParams*) override { return FailWith(m_record, ERR_OPERATION_FAILED, false); }
    bool OpenContainer(ContainerOpenParams* params) override;
    u32 GetTypeCode() override { return m_wrapper->GetTypeCode(); }

    ErrorRecord& Record() { return m_record; }
    u32 RefCount() const { return m_refCount; }

private:
    ErrorRecord m_record;
    WrapperBase* m_wrapper;
    IScanObject* m_parent = nullptr;
    u8 m_smallCache = 0;
    u32 m_refCount = 1;
};

}  // namespace testhost
