// The shape of a PE file's resource directory condensed into three 16-byte
// records: a rolling hash over the tree's entry counts, ids, names and data
// sizes, combined with the tree path and size of the largest resource, the
// directory's time stamp and version, and the file size. Detection programs
// compare a record of their own with these.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class FileBufferPlus;
class CVBufferManager;

const u32 RESOURCE_SIGNATURE_READ = 6144;
const u32 RESOURCE_RECORD_SIZE = 16;

// Byte 0: kind in bits 4-6 (1, 2 or 3); byte 7: values fed; bytes 8-15: the
// hash, low word first. Bytes 1-6 by kind: 1 the largest resource's path
// (depths 0-2) and the low three bytes of its size; 2 the time stamp and the
// directory's major version; 3 the file size and two zero bytes.
struct ResourceSignatureRecord {
    u8 bytes[RESOURCE_RECORD_SIZE];
};

static_assert(sizeof(ResourceSignatureRecord) == 16, "ResourceSignatureRecord layout");

class ResourceSignature : public MemoryBase {
public:
    // Reads at most 6144 bytes of the directory at `directoryOffset` once
    // and builds the records; the object is usable only when IsValid.
    ResourceSignature(FileBufferPlus* file, u32 directoryOffset);
    ~ResourceSignature() override {}
    ResourceSignature(const ResourceSignature&) = delete;
    ResourceSignature& operator=(const ResourceSignature&) = delete;

    bool IsValid() const { return m_count != 0; }
    // Records of kinds 1, 2 and 3 as buffers 0x60000104 to 0x60000106.
    void RegisterBuffers(CVBufferManager& buffers) const;
    // False for no record or a kind other than 1 to 3; otherwise whether
    // bytes 1-15 equal the record of that kind.
    bool Compare(const u8* record) const;

    const ResourceSignatureRecord& Record(u32 kind) const { return m_records[kind >= 1 && kind <= 3 ? kind - 1 : 0]; }
    u64 Hash() const { return m_hash; }
    u8 Count() const { return m_count; }

private:
    enum WalkResult { WALK_FAILED, WALK_DONE };

    bool Compute(u32 directoryOffset);
    WalkResult Walk(const u8* data, u32 n, u32 directory, u32 depth);
    void Mix(u32 value) { m_hash = ((m_hash << 1) | (m_hash >> 63)) ^ value; }
    // True once the count reaches 255: the walk ends.
    bool Feed(u32 value);
    bool TrackLargest(u32 size);
    void BuildRecords();

    FileBufferPlus* m_file;
    u64 m_hash;
    u8 m_count;
    u32 m_timeStamp;
    u16 m_majorVersion;
    u32 m_fileSize;
    u16 m_zeroWord;
    u32 m_largestClass;
    u32 m_largestSize;
    u8 m_largestPath[3];
    u8 m_currentPath[3];
    ResourceSignatureRecord m_records[3];
};
