// The decompress view of a bzip2 DAT body: the deciphered body, with the
// stream signature "BZh" put back in front, is opened through the host's
// bzip2 container component (class 10) and read through its first member.
#pragma once

#include "database/dat/dat_views.h"
#include "scanaccess/containers/container_interface.h"

class IClassRegistry;

class CDATDecompress : public CDATCacheBase {
public:
    // The parent the container is opened on: "BZh", then the source.
    class CBZIP2File : public CDATCacheBase {
    public:
        // A container named "noname" that holds nothing.
        class CDummyContainer : public IContainer {
        public:
            explicit CDummyContainer(const char* name) : m_name(name) {}

            u32 QueryInterface(u32, void**) override { return 3; }
            u32 GetClassId() override { return 0xFFFFFFFFu; }
            u32 Release() override { return 0; }
            u32 AddRef() override { return 0; }
            ErrorRecord* GetError() override { return &m_error; }
            ErrorRecord* ClearError() override;
            bool Rewind() override { return false; }
            bool NextEntry(IScanObject**) override { return false; }
            bool OpenEntry(const char*, u8, IScanObject**) override { return false; }
            bool GetName(const char** out) override;
            bool HasProperties(u32) override { return false; }
            bool Close() override { return false; }
            bool OpenDirectory(DirectoryOpenParams*) override { return false; }
            bool OpenContainer(ContainerOpenParams*) override { return false; }
            u32 GetTypeCode() override { return TYPE_CODE_UNKNOWN; }

        private:
            const char* m_name;
            ErrorRecord m_error;
        };

        explicit CBZIP2File(IScanObject* source);

        bool GetName(const char** out) override;
        bool GetSize(u64* out) override;
        bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
        bool GetContainer(IContainer** out) override;

    private:
        IScanObject* m_source;
        CDummyContainer m_container;
    };

    // With `stored` set the view only records ERR_NOT_AVAILABLE.
    CDATDecompress(IClassRegistry* registry, IScanObject* source, bool stored);
    ~CDATDecompress() override;

    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;

    CBZIP2File* File() { return &m_file; }

private:
    CBZIP2File m_file;
    IContainer* m_container;
    IScanObject* m_member;
};
