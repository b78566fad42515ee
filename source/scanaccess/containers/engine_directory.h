// The engine's archive directories: a Directory enumerates File objects it
// owns; an Archive is a Directory that also answers a format word and keeps
// the current entry's stored name bytes. The scan-object layer drives them
// through these virtual operations by slot: 0 and 1 are the destructors, the
// operations follow from slot 2 in declaration order.
#pragma once

#include "scanaccess/containers/engine_file.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class File;
class IScanObject;

// What Directory::GetOwnerRecord answers: the second word is the scanned
// object standing for the directory's own file.
struct DirectoryOwnerRecord {
    u32 reserved;
    IScanObject* object;
};

// Status values of Directory::GetStatus.
enum DirectoryStatus : u32 {
    DIRECTORY_STATUS_OK = 0,
    DIRECTORY_STATUS_COMPONENT_FAILED = 1,
    DIRECTORY_STATUS_NOT_THIS_FORMAT = 2,
    DIRECTORY_STATUS_NO_MEMORY = 3,
};

class Directory : public MemoryBase {
public:
    static const u32 PATTERN_CAPACITY = 4096;

    Directory();
    ~Directory() override;  // slots 0, 1
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    virtual bool IsA(u32 kind);                      // slot 2
    virtual u32 GetStatus();                         // slot 3
    virtual void GetName(char* out, u32 size) = 0;   // slot 4
    // Restarts at the first matching entry.
    virtual void First();                            // slot 5
    virtual bool AtEnd() = 0;                        // slot 6
    virtual bool Next() = 0;                         // slot 7
    virtual u32 CheckBeforeEntry() = 0;              // slot 8
    // The current entry's file, owned by the directory and destroyed by its
    // next move.
    virtual File* GetFile() = 0;                     // slot 9
    virtual u32 Reserved10() = 0;                    // slot 10
    virtual u32 Reserved11();                        // slot 11
    virtual DirectoryOwnerRecord* GetOwnerRecord();  // slot 12
    virtual bool Commit();                           // slot 13
    virtual bool IsRealFile();                       // slot 14
    virtual u32 GetTypeCode();                       // slot 15
    virtual void SetTypeCode(u32 code);              // slot 16

    // The name pattern the directory was opened with, cut to 4095 characters.
    void SetPattern(const char* text);
    const char* GetPattern() const { return pattern; }

protected:
    u32 typeCode;
    char pattern[PATTERN_CAPACITY];
};

class Archive : public Directory, public USwitchable {
public:
    Archive();
    ~Archive() override;

    // Keeps a copy of the current entry's stored name bytes; the block is
    // reallocated only when it is too small. False when that fails.
    bool StoreNameBytes(const void* bytes, u32 length);
    // False when no bytes are kept.
    bool GetNameBytes(const u8** bytes, u32* length) const;

protected:
    u8* nameBytes;
    u32 nameLength;
    u32 nameCapacity;
};

enum DirectorySlot : unsigned {
    DIRECTORY_SLOT_IS_A = 2,
    DIRECTORY_SLOT_GET_STATUS = 3,
    DIRECTORY_SLOT_GET_NAME = 4,
    DIRECTORY_SLOT_FIRST = 5,
    DIRECTORY_SLOT_AT_END = 6,
    DIRECTORY_SLOT_NEXT = 7,
    DIRECTORY_SLOT_CHECK_BEFORE_ENTRY = 8,
    DIRECTORY_SLOT_GET_FILE = 9,
    DIRECTORY_SLOT_RESERVED10 = 10,
    DIRECTORY_SLOT_RESERVED11 = 11,
    DIRECTORY_SLOT_GET_OWNER_RECORD = 12,
    DIRECTORY_SLOT_COMMIT = 13,
    DIRECTORY_SLOT_IS_REAL_FILE = 14,
    DIRECTORY_SLOT_GET_TYPE_CODE = 15,
    DIRECTORY_SLOT_SET_TYPE_CODE = 16,
};
