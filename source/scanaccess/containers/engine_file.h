// The engine's own file model: a File is a 32-bit positioned byte stream with
// a name, a display path, a status and optional write operations. Archive
// readers derive from it, and the scan-object layer drives it through these
// virtual operations, so their order is a contract: slots 0 and 1 are the
// destructors, the operations below follow from slot 2 in declaration order.
// Operations nothing in the library calls keep their places.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CFileCache;
class Directory;
class FileBuffer;
class USwitchable;

// Four question marks: the type code of a file or directory nobody told.
const u32 ENGINE_TYPE_UNKNOWN = 0x3F3F3F3F;

// Kinds File::IsA answers for the readers of this library.
enum EngineFileKind : u32 {
    FILE_KIND_PLAIN = 0,
    FILE_KIND_GZIP_MEMBER = 20,
    FILE_KIND_RAR_MEMBER = 23,
    FILE_KIND_ENCRYPTED = 24,
    FILE_KIND_UNDECODABLE = 25,
};

// Status values of File::GetStatus.
enum EngineFileStatus : u32 {
    FILE_STATUS_OK = 0,
    FILE_STATUS_COMPONENT_FAILED = 1,
    FILE_STATUS_READ_FAILED = 2,
    FILE_STATUS_NOT_READY = 3,
    FILE_STATUS_NOT_A_MEMBER = 4,
    FILE_STATUS_NO_MEMORY = 5,
};

class File : public MemoryBase {
public:
    File();
    ~File() override;  // slots 0, 1
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    virtual File* GetBackingFile();                                     // slot 2
    // The member's page cache, offered once the member object exists.
    virtual bool AttachCache(CFileCache* cache);                        // slot 3
    virtual bool IsA(u32 kind);                                         // slot 4
    // 0: usable; anything else is a failure the scan-object layer maps.
    virtual u32 GetStatus();                                            // slot 5
    virtual void GetName(char* out, u32 size) = 0;                      // slot 6
    virtual void GetPath(char* out, u32 size) = 0;                      // slot 7
    virtual void GetDisplayName(char* out, u32 size);                   // slot 8
    virtual u32 Reserved9();                                            // slot 9
    virtual void Reserved10(u16* a, u16* b, u16* c);                    // slot 10
    // Position 0; a decoding file restarts its decoder. False when the
    // file cannot be read from its start.
    virtual bool Rewind() = 0;                                          // slot 11
    virtual bool OpenWrite();                                           // slot 12
    virtual bool Create();                                              // slot 13
    virtual void CloseWrite() = 0;                                      // slot 14
    // Bytes read at the position, which advances by them.
    virtual u32 Read(void* buffer, u32 count) = 0;                      // slot 15
    virtual u32 Write(const void* buffer, u32 count);                   // slot 16
    virtual bool SetSize(u32 newSize);                                  // slot 17
    virtual bool Delete();                                              // slot 18
    virtual bool Rename(const char* name);                              // slot 19
    virtual bool Extension20(u32 value);                                // slot 20
    virtual bool Extension21(u32 value);                                // slot 21
    virtual bool Seek(u32 position) = 0;                                // slot 22
    virtual u32 Tell() = 0;                                             // slot 23
    virtual void Reserved24(u16* a, u16* b, u16* c);                    // slot 24
    virtual u32 Reserved25();                                           // slot 25
    virtual u32 Reserved26();                                           // slot 26
    // Tell() at or past the size.
    virtual bool AtEnd();                                               // slot 27
    // At most three characters and a terminator: out holds 4 bytes or more.
    virtual void GetExtension(char* out);                               // slot 28
    virtual Directory* GetParent();                                     // slot 29
    virtual u32 Reserved30();                                           // slot 30
    virtual u32 Reserved31();                                           // slot 31
    virtual bool Commit();                                              // slot 32
    virtual u32 GetBackingWord();                                       // slot 33
    virtual void SetUserWord(u32 value);                                // slot 34
    virtual u32 GetUserWord();                                          // slot 35
    virtual bool InheritsFlag10();                                      // slot 36
    virtual bool DeletesThroughFile();                                  // slot 37
    virtual bool IsDeletable();                                         // slot 38
    virtual u32 GetTypeCode();                                          // slot 39
    virtual FileBuffer* GetSourceBuffer();                              // slot 40
    virtual bool Extension41(u32 a, u32 b);                             // slot 41
    virtual bool Extension42();                                         // slot 42
    virtual bool Extension43(const char* name);                         // slot 43
    virtual bool Extension44(u32 value);                                // slot 44
    virtual bool Extension45(u32 value);                                // slot 45
    virtual bool Extension46(u32 a, u32 b);                             // slot 46
    virtual void SetTypeCode(u32 code);                                 // slot 47

    // The name bytes exactly as the archive stores them (a copy the file
    // owns). False, the old block kept, when the copy cannot be allocated.
    bool SetNameBlock(const void* bytes, u32 length);
    // False when there is no block.
    bool GetNameBlock(const u8** bytes, u32* length) const;
    // A copy of the whole content held in memory, which the scan-object
    // layer offers as the member's memory image. The bytes stay the deriving
    // class's; they must live as long as the file. No reader of this library
    // keeps one: the pair is empty unless a derived class sets it.
    void SetMemoryImage(const u8* data, u32 length);
    // False unless both the address and the length are nonzero.
    bool GetMemoryImage(const u8** data, u32* length) const;
    // The switchable part of a compressed file or archive, else null.
    USwitchable* GetSwitchable() const { return switchable; }

    u32 reservedA;        // answered by GetBackingWord when the file backs itself
    addr_word hostWord;   // the host service object, stored by the wrappers
    u32 size;             // byte length of the content
    u32 userWord;         // 1 at construction
    u8* nameBlock;        // stored name bytes (owned)
    u32 nameBlockLength;
    u32 typeCode;
    const u8* image;      // in-memory content (not owned), see SetMemoryImage
    u32 imageLength;

protected:
    USwitchable* switchable;
};

// A secondary base carrying one format word; slots 0 and 1 are its
// destructors, GetTypeCode is slot 2. A class that joins it to File or
// Directory inherits two GetTypeCode operations of one signature: it answers
// this one through SwitchTypeCode (slot 3), which leaves the primary base's
// own type code alone.
class USwitchable {
public:
    USwitchable() : word(0) {}
    virtual ~USwitchable() { word = 0; }
    virtual u32 GetTypeCode() final { return SwitchTypeCode(); }
    virtual u32 SwitchTypeCode() { return 0xFFFFFFFF; }

    addr_word GetWord() const { return word; }
    void SetWord(addr_word value) { word = value; }

protected:
    addr_word word;
};

enum EngineFileSlot : unsigned {
    FILE_SLOT_GET_BACKING_FILE = 2,
    FILE_SLOT_ATTACH_CACHE = 3,
    FILE_SLOT_IS_A = 4,
    FILE_SLOT_GET_STATUS = 5,
    FILE_SLOT_GET_NAME = 6,
    FILE_SLOT_GET_PATH = 7,
    FILE_SLOT_GET_DISPLAY_NAME = 8,
    FILE_SLOT_REWIND = 11,
    FILE_SLOT_OPEN_WRITE = 12,
    FILE_SLOT_CREATE = 13,
    FILE_SLOT_CLOSE_WRITE = 14,
    FILE_SLOT_READ = 15,
    FILE_SLOT_WRITE = 16,
    FILE_SLOT_SET_SIZE = 17,
    FILE_SLOT_DELETE = 18,
    FILE_SLOT_RENAME = 19,
    FILE_SLOT_SEEK = 22,
    FILE_SLOT_TELL = 23,
    FILE_SLOT_AT_END = 27,
    FILE_SLOT_GET_EXTENSION = 28,
    FILE_SLOT_GET_PARENT = 29,
    FILE_SLOT_COMMIT = 32,
    FILE_SLOT_GET_BACKING_WORD = 33,
    FILE_SLOT_SET_USER_WORD = 34,
    FILE_SLOT_GET_USER_WORD = 35,
    FILE_SLOT_INHERITS_FLAG10 = 36,
    FILE_SLOT_DELETES_THROUGH_FILE = 37,
    FILE_SLOT_IS_DELETABLE = 38,
    FILE_SLOT_GET_TYPE_CODE = 39,
    FILE_SLOT_GET_SOURCE_BUFFER = 40,
    FILE_SLOT_SET_TYPE_CODE = 47,
    FILE_SLOT_GET_NAME_TEXT = 48,
    FILE_SLOT_GET_PATH_TEXT = 49,
    FILE_SLOT_GET_MEMORY_LIMIT = 50,
};
