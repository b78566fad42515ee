// Wrappers that turn the engine's own archive classes into what a container
// component needs: a Directory walked member by member (WRAPGFS, WrapArchive)
// or a single File presented as the only member (WrapSingleFile). Each member
// becomes a FileInfo record with a content stream and property bits, from
// which the wrapper makes the member's scanned object.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/objects/scan_object_interface.h"

class File;
class CompressedFile;
class Directory;
class FileBuffer;
class ReaderBase;
class WriterBase;
class WrapperFile;
class CScanObject;
class CFileCache;
class IContainer;
class IHostServices;
struct EngineContext;

// Root of the property mapping of engine files and directories.
class CIsAToProperty : public MemoryBase {
public:
    ~CIsAToProperty() override {}
};

// File::IsA kinds and the property bit each adds to a file's 0x1.
struct KindProperty {
    u32 kind;
    u32 property;
};
extern const KindProperty g_fileKindProperties[12];

// 0x1 plus the bit of every kind the file accepts.
u32 MapFileProperties(File* file);
// 0x2; Directory::IsA (2) adds 0x4, (3) 0x80 and (24, entries enciphered)
// 0x2000; a status of 4 adds 0x40, of 5 0x20.
u32 MapDirectoryProperties(Directory* directory);

// One row of a status map: the record a nonzero engine status leaves.
struct StatusMapping {
    u32 status;
    u32 code;
    u32 detail;  // 0: no detail
};
extern const StatusMapping g_directoryStatusMap[3];
extern const StatusMapping g_fileStatusMap[9];
// Sets `record` from the row of `status`; an unlisted status leaves it unset.
void ApplyStatusMap(const StatusMapping* map, u32 rows, u32 status, ErrorRecord* record);

const u32 DETAIL_NOT_THIS_FORMAT = 0x10001;
const u32 DETAIL_STREAM_NOT_READY = 0x10002;

class WrapperBase : public CIsAToProperty {
public:
    // The record of one member. Members copy it; the wrapper gets it back
    // through ReleaseEntry.
    class FileInfo : public MemoryBase {
    public:
        FileInfo()
            : file(nullptr), context(nullptr), properties(0), open(0), modified(0), stream(nullptr),
              typeCode(TYPE_CODE_UNKNOWN), move(0) {}
        FileInfo(const FileInfo& other) : MemoryBase() { *this = other; }
        FileInfo& operator=(const FileInfo& other) {
            file = other.file;
            context = other.context;
            properties = other.properties;
            open = other.open;
            modified = other.modified;
            stream = other.stream;
            typeCode = other.typeCode;
            move = other.move;
            return *this;
        }
        ~FileInfo() override {}

        File* file;
        EngineContext* context;
        u32 properties;
        u8 open;
        u8 modified;
        WriterBase* stream;
        u32 typeCode;
        // The wrapper's move count when the member was made: the directory
        // destroys the member's File on its next move.
        u32 move;
    };
    typedef FileInfo Entry;

    explicit WrapperBase(IHostServices* host);
    ~WrapperBase() override {}
    WrapperBase(const WrapperBase&) = delete;
    WrapperBase& operator=(const WrapperBase&) = delete;

    virtual bool Open(ContainerOpenParams* params) = 0;
    // A new member object over a copy of the record, or null.
    virtual CScanObject* CreateEntryObject(FileInfo* info, IContainer* producer) = 0;
    virtual bool Rewind() = 0;
    virtual bool NextEntry(FileInfo* out) = 0;
    virtual bool FindEntry(const char* name, FileInfo* out, u8 flag);
    virtual bool ReleaseEntry(FileInfo* info) = 0;
    virtual bool HasProperties(u32 mask) = 0;
    virtual bool IsRealFile() = 0;
    virtual u32 GetTypeCode() = 0;
    // True while the record's File still lives: the member may call it.
    virtual bool EntryCurrent(const FileInfo& info) = 0;

    bool SetEntryCache(FileInfo* info, CFileCache* cache);

    // What the member objects take from the family.
    static ReaderBase* EntryStream(const FileInfo& info);
    static WriterBase* EntryWriter(const FileInfo& info) { return info.stream; }
    static bool EntryHasProperties(const FileInfo& info, u32 mask) { return (info.properties & mask) == mask; }
    // A member whose stream has no name answers GetName with false.
    static const bool kAnswerMissingName = false;

    ErrorRecord* Error() { return &m_error; }
    IHostServices* Host() const { return m_host; }
    IScanObject* Parent() const { return m_parent; }

protected:
    // Fills the stream, property and context fields of a member's record;
    // false (ERR_OUT_OF_MEMORY) when no stream could be made.
    bool FillRecord(File* file, WrapperFile* stream, bool alwaysDeletable, FileInfo* out);
    bool ParentHas(u32 bits);
    // The first step of Open: takes the parent and builds the file buffer
    // over it (ERR_OUT_OF_MEMORY when it cannot be had, ERR_OPERATION_FAILED
    // when it is not usable); while the error record stays unset, the buffer
    // reports to the open's monitor. The buffer, null when none was made.
    FileBuffer* OpenParentBuffer(ContainerOpenParams* params);

    ErrorRecord m_error;
    IHostServices* m_host;
    IScanObject* m_parent;
};

// Walks a Directory the wrapper owns.
class WRAPGFS : public WrapperBase {
public:
    explicit WRAPGFS(IHostServices* host);
    ~WRAPGFS() override;

    CScanObject* CreateEntryObject(FileInfo* info, IContainer* producer) override;
    bool Rewind() override;
    bool NextEntry(FileInfo* out) override;
    bool ReleaseEntry(FileInfo* info) override;
    bool HasProperties(u32 mask) override;
    bool IsRealFile() override;
    u32 GetTypeCode() override;
    bool EntryCurrent(const FileInfo& info) override { return info.move == m_moves; }

    Directory* GetDirectory() const { return m_directory; }
    u32 Moves() const { return m_moves; }

protected:
    Directory* m_directory;
    EngineContext* m_context;
    u8 m_rewindPending;
    u32 m_containerProperties;
    u32 m_moves;
};

// Opens the Directory over a buffered view of the parent through the format
// hook.
class WrapArchive : public WRAPGFS {
public:
    explicit WrapArchive(IHostServices* host);
    ~WrapArchive() override;

    bool Open(ContainerOpenParams* params) override;
    virtual Directory* CreateDirectoryObject(FileBuffer* buffer, const char* pattern, EngineContext* context) = 0;

    FileBuffer* Buffer() const { return m_buffer; }

protected:
    FileBuffer* m_buffer;
};

// Presents one File, made by the format hook over a buffered view of the
// parent, as the only member; it is yielded once per Rewind.
class WrapSingleFile : public WrapperBase {
public:
    explicit WrapSingleFile(IHostServices* host);
    ~WrapSingleFile() override;

    bool Open(ContainerOpenParams* params) override;
    CScanObject* CreateEntryObject(FileInfo* info, IContainer* producer) override;
    bool Rewind() override;
    bool NextEntry(FileInfo* out) override;
    bool ReleaseEntry(FileInfo* info) override;
    bool HasProperties(u32 mask) override;
    bool IsRealFile() override { return false; }
    u32 GetTypeCode() override;
    bool EntryCurrent(const FileInfo&) override { return m_file != nullptr; }
    virtual CompressedFile* CreateFileObject(FileBuffer* buffer, EngineContext* context) = 0;

    File* GetFile() const;

protected:
    FileBuffer* m_buffer;
    CompressedFile* m_file;
    WrapperFile* m_stream;
    EngineContext* m_context;
    u8 m_entryPending;
    u32 m_containerProperties;
    u32 m_typeCode;
};
