// One ZIP member as a scanned object: its content is the member's data,
// stored or decoded on demand by the decoder its method calls for, kept in a
// page cache sized for the kind of content. Encrypted members and methods
// without a decoder read as empty. The object is counted: the entry that made
// it hands out references, and the last Release gives it back to the entry.
#pragma once

#include "formats/zip/zip_records.h"
#include "runtime/component/error_record.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

class BasicRead;
class CZIPDecode_inflate;
class CZIPDecode_bzip2;
class CTmpFileWrite;
class IDecoder;
class InputBuffer;
class ReaderBase;
class WriterBase;

enum : u32 {
    ZIP_MEMBER_ENCRYPTED = 0x2000,
};

class CZIPFile : public IScanObject {
public:
    CZIPFile(EngineContext* context, CZIPEntry* entry);
    ~CZIPFile() override;
    CZIPFile(const CZIPFile&) = delete;
    CZIPFile& operator=(const CZIPFile&) = delete;

    bool Open(IScanObject* archive, u64 dataOffset, const ZIPEntryInfo* info, bool noTrailer);
    // The member's data moved inside the archive.
    void Relocate(u64 delta);
    // Deletes the object whatever its count (its entry is going).
    void Destroy() { delete this; }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 0xFFFFFFFF; }
    u32 Release() override;
    u32 AddRef() override { return ++m_refCount; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override;

    CFileCache* GetFileCache() override { return &m_cache; }
    bool HasProperties(u32 mask) override { return (m_properties & mask) == mask; }
    bool GetName(const char** out) override;
    bool GetSize(u64* out) override;
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override;
    bool OpenWrite() override;
    bool CloseWrite() override;
    bool Write(u64 offset, const void* buffer, u64 count, u64* done) override;
    bool SetSize(u64 size) override;
    bool Rename(const char*) override { return false; }
    bool Delete() override;
    bool Commit() override;
    bool GetContainer(IContainer**) override { return false; }
    bool GetRootObject(IScanObject**) override { return false; }
    bool GetFileObject(IScanObject**) override { return false; }
    bool GetParent(IScanObject**) override { return false; }
    bool GetMemoryImage(const void**, u32*) override { return false; }

    u64 DataOffset() const { return m_dataOffset; }
    const ZIPEntryInfo& Info() const { return m_info; }

private:
    void ComputeProperties();
    bool SetupCache();
    bool BuildStreams();
    bool BuildStored();
    bool BuildDecoded();
    IDecoder* MakeDecoder();
    // A deflate stream that stopped at a fault rather than at its end sets
    // the record (ERR_OPERATION_FAILED): its bytes up to the fault are the
    // member's all the same, and only the record tells them from a whole
    // stream's.
    void NoteStreamFault();
    bool BuildWriter();
    bool BuildEmpty();
    // Deflates (or stores) the written copy and puts it into the archive.
    bool CommitContent();
    void DestroyStreams();
    bool IsCompressed() const { return m_info.method != 0 && !(m_info.flags & ZIP_FLAG_ENCRYPTED); }

    CFileCache m_cache;
    ErrorRecord m_error;
    EngineContext* m_context;
    IScanObject* m_archive;
    u64 m_dataOffset;
    CZIPEntry* m_entry;
    ZIPEntryInfo m_info;
    ReaderBase* m_reader;
    WriterBase* m_writer;
    CTmpFileWrite* m_tmpWriter;  // the writer when the member can be written
    BasicRead* m_stored;
    IDecoder* m_decoder;
    CZIPDecode_inflate* m_inflate;  // m_decoder when it inflates
    CZIPDecode_bzip2* m_bzip2;      // m_decoder when it decodes bzip2
    InputBuffer* m_input;
    u32 m_properties;
    u32 m_refCount;
    u8 m_noTrailer;
    u8 m_deleted;
    u8 m_removed;  // the deletion reached the archive
};
