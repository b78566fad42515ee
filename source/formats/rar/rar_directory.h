// The directory of a RAR archive of the 1.5 to 2.9 block format: it finds the
// marker (also behind a self-extracting image), walks the blocks and offers
// the members, NTFS stream sub-blocks and "STM" sub-blocks as entries, one
// RARFile at a time. It owns the decoders and keeps the main one between
// entries, so that the members of a solid archive decode in sequence.
#pragma once

#include "scanaccess/containers/engine_directory.h"
#include "runtime/types.h"

class FileBuffer;
class RARDecode;
class RARFile;
struct EngineContext;

// Block types.
enum RARBlockType : u8 {
    RAR_BLOCK_MAIN = 0x73,      // 's'
    RAR_BLOCK_FILE = 0x74,      // 't'
    RAR_BLOCK_OLD_SUB = 0x77,   // 'w'
    RAR_BLOCK_NEW_SUB = 0x7A,   // 'z'
    RAR_BLOCK_END = 0x7B,       // '{'
};

// Block and file flags.
enum RARFlag : u16 {
    RAR_MAIN_COMMENT = 0x02,
    RAR_MAIN_SOLID = 0x08,
    RAR_MAIN_HEADERS_ENCRYPTED = 0x80,
    RAR_FILE_CONTINUED = 0x01,
    RAR_FILE_ENCRYPTED = 0x04,
    RAR_FILE_COMMENT = 0x08,
    RAR_FILE_SOLID = 0x10,
    RAR_FILE_DICTIONARY = 0xE0,
    RAR_FILE_LARGE = 0x100,
    RAR_FILE_SALT = 0x400,
    RAR_BLOCK_LONG = 0x8000,
};

const u8 RAR_METHOD_STORED = 0x30;
const u32 RAR_FOUR_CC_RAR3 = 0x52415233;  // 'RAR3': the host wants 2.9 members left alone
const u32 RAR_TYPE_CODE = 0x00524152;     // "RAR"

// The fields of the current entry, as its block stores them.
struct RAREntryRecord {
    enum { kNameCapacity = 261 };

    u16 headerCrc;
    u8 type;
    u16 flags;
    u16 headerSize;
    u32 packedSize;
    u32 unpackedSize;
    u8 hostSystem;
    u32 fileCrc;
    u32 fileTime;
    u8 unpackVersion;
    u8 method;
    u16 nameSize;
    u32 attributes;
    u32 highPackedSize;
    u32 highUnpackedSize;
    char name[kNameCapacity];  // the display name: upper case, '/' separators

    bool IsSubBlock() const { return type == RAR_BLOCK_OLD_SUB || type == RAR_BLOCK_NEW_SUB; }
    bool IsStored() const { return method == RAR_METHOD_STORED; }
    bool IsSolid() const { return (flags & RAR_FILE_SOLID) != 0; }
    u32 DictionarySize() const { return 0x10000u << ((flags >> 5) & 7); }
};

// A position in the walk over the blocks, with the header buffer it reads
// into. The directory's current entry has one; a solid replay walks with a
// second one so that the current entry stays as it is.
struct RARWalk {
    enum : u32 { kHeaderCapacity = 0x10000 };
    // The position after the last block: the walk is over.
    static const u64 kEnd = 0x100000000ull;

    u8* header;          // kHeaderCapacity bytes, owned by the directory
    u32 headerLength;    // bytes read into it
    u64 next;            // position of the next block
    u64 dataStart;       // data of the entry last read
    u64 blockStart;      // where the entry's block began
    RAREntryRecord entry;
};

class RARDirectory : public Archive {
public:
    enum : u32 {
        kHighestVersion = 29,
        kHighestVersionRAR3 = 20,
        kEntryNameCapacity = 8192,
        kLastNameCapacity = 4096,
        kNoIndex = 0xFFFFFFFF,
    };

    RARDirectory(FileBuffer* buffer, EngineContext* context, const char* pattern);
    ~RARDirectory() override;

    // Kind 24: the archive's block headers are enciphered (main header flag
    // 0x80), so no entry can be listed.
    bool IsA(u32 kind) override;
    u32 GetStatus() override { return m_status; }
    void GetName(char* out, u32 size) override;
    void First() override;
    bool AtEnd() override { return m_atEnd != 0; }
    bool Next() override;
    u32 CheckBeforeEntry() override { return 0; }
    File* GetFile() override;
    u32 Reserved10() override { return 0; }
    u32 SwitchTypeCode() override { return RAR_TYPE_CODE; }

    // The decoder the current entry reads through: the stream decoder of a
    // sub-block entry, the main decoder of a member (replaying the solid group
    // up to the member when it continues one). With `restart` a member's
    // group is decoded again from its start. True with *out null for a stored
    // entry.
    bool PrepareDecoder(RARDecode** out, bool restart);
    // Called as the current entry's file goes: decodes what is left of the
    // member so that the next solid member can continue, and moves the
    // checkpoint past it.
    void FinishMember(RARFile* file);

    const RAREntryRecord& Entry() const { return m_walk.entry; }
    const char* EntryName() const { return m_entryName; }
    u16 MainFlags() const { return m_mainFlags; }
    u32 HighestVersion() const { return m_highestVersion; }
    u32 FirstBlock() const { return m_firstBlock; }
    u32 EntryCount() const { return m_entryCount; }
    FileBuffer* Buffer() const { return m_buffer; }
    EngineContext* Context() const { return m_context; }
    u64 CheckpointPosition() const { return m_checkpointPosition; }
    u32 CheckpointIndex() const { return m_checkpointIndex; }
    RARDecode* MainDecoder() const { return m_mainDecoder; }
    // Tells whether the entry is a directory or a volume label.
    static bool IsDirectoryEntry(const RAREntryRecord& entry);
    static bool IsVolumeLabel(const RAREntryRecord& entry);

private:
    // Reads the block at `position` into walk->header; false for a bad block.
    // walk->next becomes the position after the block's data, or kEnd when
    // that would lie beyond the 32-bit range.
    bool ReadBlockHeader(u64 position, RARWalk* walk);
    // Reads blocks from walk->next until one that is an entry; false at the
    // end of the archive or at a bad block. With `current` the name bytes and
    // the display name are the directory's current entry's.
    bool NextEntryBlock(RARWalk* walk, bool current);
    bool ReadMainHeader();
    // The version-15 solid rule and the entries counted.
    bool Counted(const RAREntryRecord& entry) const;
    void ApplySolidRule(RAREntryRecord* entry, u32 index) const;
    // The walk state before the first entry.
    void Reset();
    bool MakeEntryFile();
    void DestroyFile(bool finish);
    void DestroyDecoders();
    bool ReplaySolidGroup();
    void SetCheckpoint(u64 position, u32 index);
    void ClearCheckpoint();
    // The entry's decoder for its unpack version and dictionary, null when
    // none can be made ready.
    RARDecode* MakeDecoder(const RAREntryRecord& entry);
    bool RecycleMainDecoder(const RAREntryRecord& entry);

    u32 m_status;
    u8 m_atEnd;
    u8 m_closing;
    EngineContext* m_context;
    FileBuffer* m_buffer;
    u16 m_mainCrc;
    u8 m_mainType;
    u16 m_mainFlags;
    u16 m_mainSize;
    RARWalk m_walk;
    u8* m_replayHeader;
    RARFile* m_file;
    char m_entryName[kEntryNameCapacity];
    char m_lastName[kLastNameCapacity];
    u32 m_firstBlock;
    u32 m_entryTime;
    u32 m_entrySize;
    u8 m_groupValid;
    u64 m_groupPosition;
    u32 m_groupIndex;
    u8 m_checkpointValid;
    u64 m_checkpointPosition;
    u32 m_checkpointIndex;
    u32 m_entryCount;
    RARDecode* m_mainDecoder;
    u32 m_mainDictionary;
    // The main decoder is this library's 1.5/2.0 decoder: a non-solid member
    // with the same dictionary size takes it over (window and all) instead of
    // a new one.
    u8 m_mainRecyclable;
    RARDecode* m_streamDecoder;
    u32 m_highestVersion;
};

// What makes the decoder of an entry: CreateRARDecode unless a test host put
// a scripted decoder in its place (null restores it).
typedef RARDecode* (*RARDecoderMaker)(u32 unpackVersion, u32 dictionarySize, EngineContext* context);
void SetRARDecoderMaker(RARDecoderMaker maker);

// A new directory over the archive's buffered view, null when it cannot be
// allocated.
RARDirectory* CreateRARDirectory(FileBuffer* buffer, const char* pattern, EngineContext* context);
