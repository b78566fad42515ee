// A container component over an engine archive directory: the component owns
// a wrapper (WrapArchive) that builds a buffered view of the parent and the
// directory over it, walks the directory and turns each entry's File into a
// counted scanned object. ArchiveCreator<X> supplies the one operation that
// differs per format, making the X directory; WrapArchiveGFS<Creator, N>
// embeds it and answers class number N.
#pragma once

#include "formats/containers/archive_gfs.h"
#include "scanaccess/containers/engine_directory.h"
#include "runtime/component/component.h"
#include "scanaccess/containers/container_wrappers.h"

// The outer object shared by every wrapped archive component. The wrapper is
// the embedded member of the deriving class.
class CWrapArchiveGFS : public CContainerNoWrite<WrapperBase>, public CZULCmdTarget {
public:
    static void* operator new(size_t size) noexcept { return EngineAlloc(static_cast<u32>(size)); }
    static void operator delete(void* block) noexcept { EngineFree(block); }

    CWrapArchiveGFS(IHostServices* host, WrapArchive* wrapper, u32 classNumber);
    ~CWrapArchiveGFS() override;

    // Outer slots 2 to 14.
    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return m_classNumber; }
    u32 Release() override { return ComponentRelease(); }
    u32 AddRef() override { return ComponentAddRef(); }
    bool Rewind() override;
    bool NextEntry(IScanObject** out) override;
    bool OpenEntry(const char* name, u8 flag, IScanObject** out) override;
    bool HasProperties(u32 mask) override;
    bool Close() override { return true; }
    bool OpenDirectory(DirectoryOpenParams*) override { return FailWith(m_record, ERR_OPERATION_FAILED, false); }
    bool OpenContainer(ContainerOpenParams* params) override;
    u32 GetTypeCode() override { return m_wrapper->GetTypeCode(); }

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override { return QueryInterface(interfaceNumber, out); }
    u32 ComponentClassId() override { return m_classNumber; }
    ErrorRecord* ComponentError() override { return &m_record; }

    WrapArchive* Wrapper() const { return m_wrapper; }

protected:
    // Releases the parent and the type identifier; the deriving class does so
    // before its wrapper (with the directory and the view) goes.
    void ReleaseHeld();

    ITypeIdentify* m_types;
    ErrorRecord m_record;
    u32 m_classNumber;
    WrapArchive* m_wrapper;  // the deriving class's member
};

// The format hook of a wrapped archive: makes the X directory and hands it the
// host service object in its switchable word.
template <class X>
class ArchiveCreator : public WrapArchive {
public:
    explicit ArchiveCreator(IHostServices* host) : WrapArchive(host) {}
    ~ArchiveCreator() override {}

    Directory* CreateDirectoryObject(FileBuffer* buffer, const char* pattern, EngineContext* context) override {
        X* directory = Create(buffer, pattern, context);
        if (directory) directory->SetWord(AddressWord(m_host));
        return directory;
    }

    // Each format defines this one.
    static X* Create(FileBuffer* buffer, const char* pattern, EngineContext* context);
};

template <class Creator, u32 ClassNumber>
class WrapArchiveGFS : public CWrapArchiveGFS {
public:
    explicit WrapArchiveGFS(IHostServices* host) : CWrapArchiveGFS(host, &m_creator, ClassNumber), m_creator(host) {}
    ~WrapArchiveGFS() override { ReleaseHeld(); }

private:
    Creator m_creator;
};
