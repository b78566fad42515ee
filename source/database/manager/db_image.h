// The database image of one DAT file (the content view: 48 filler bytes, then
// the database): its header, keystream and block-record array, and the find,
// names and repair databases that read their sections from it.
//
//   image 48   u16 L (header length after this field); the header covers 0..L+49
//   image 50   u16 checksum, also the keystream seed
//   image 60   u16 n, block records
//   image 68   enciphered flag: everything after the block-record array is
//              XORed with the keystream
//   image 81   u16 format level (must exceed 326)
//   image 95   signature item head; payload (the database signature) at 107
//   L+50       n block records of 16 bytes {u16 14, u32 start, u32 length,
//              u16 chunk count, u16 word 12, u16 word 14}
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class IScanObject;
class IHostCryptoProvider;
class DBSection;
class DBNormalSection;
class DBChunkedSection;

enum : u32 {
    kDBHeaderBytes = 253,
    kDBBlockRecordSize = 16,
    kDBBlockRecordTag = 14,
    kDBChunkHeaderSize = 6,
    kDBMinimumFormatLevel = 327,
    kDBVerifyBuffer = 0x4000,
};

// Database status values.
enum DBStatus : u32 {
    DB_STATUS_OK = 0,
    DB_STATUS_NO_STREAM = 1,
    DB_STATUS_INCOMPLETE = 2,
    DB_STATUS_CHECKSUM = 3,
    DB_STATUS_FORMAT_LEVEL = 4,
    DB_STATUS_EXTRA_INCOMPLETE = 5,
    DB_STATUS_EXTRA_EMPTY = 6,
};

enum DBFileKind : u32 {
    DB_KIND_FIND = 1,
    DB_KIND_NAMES = 2,
    DB_KIND_REPAIR = 3,
    DB_KIND_EXTRA = 4,
};

class DBHeader : public MemoryBase {
public:
    // Reads the first 253 image bytes (what the image lacks reads as 0).
    explicit DBHeader(IScanObject* stream);

    const u8* Bytes() const { return m_bytes; }
    u16 Word(u32 offset) const { return static_cast<u16>(m_bytes[offset] | (m_bytes[offset + 1] << 8)); }
    u32 Long(u32 offset) const;
    u16 HeaderLength() const { return Word(48); }
    u16 Checksum() const { return Word(50); }
    u16 RecordCount() const { return Word(60); }
    u8 Enciphered() const { return m_bytes[68]; }
    u32 SetId() const { return Long(69); }
    u16 FormatLevel() const { return Word(81); }
    u32 Long249() const { return HeaderLength() >= 203 ? Long(249) : 0; }
    // The u16 that opens the block-record array (14 in a valid image).
    u16 RecordTag() const { return m_recordTag; }
    // Image offset of the block-record array: L + 50.
    u32 ArrayOffset() const { return HeaderLength() + 50u; }
    // n x 16 bytes.
    u32 ArraySize() const { return m_arraySize; }
    // L > 196, 0xBB at 95, "ZT\x01" at 98 and 1, 1 at 105 and 106.
    bool HasSignedMarker() const;

private:
    u8 m_bytes[kDBHeaderBytes];
    u16 m_recordTag;
    u32 m_arraySize;
};

class DBEncryptedData : public MemoryBase {
public:
    DBEncryptedData(u16 seed, bool enabled);
    // XORs n bytes that start at image offset `position` with the keystream;
    // nothing when not enabled. Its own inverse.
    void Decipher(u8* data, u32 length, u64 position) const;
    bool Enabled() const { return m_enabled != 0; }
    const u8* Keystream() const { return m_keystream; }

private:
    u8 m_keystream[256];
    u32 m_enabled;
};

class DBBlockRecord {
public:
    explicit DBBlockRecord(const u8* record = nullptr) : m_record(record) {}
    bool Valid() const { return m_record != nullptr; }
    u32 Start() const;
    u32 Length() const;
    u16 ChunkCount() const;
    u16 Word12() const;
    u16 Word14() const;

private:
    const u8* m_record;
};

class NormalDatabase;

class DBBlockRecordArray : public MemoryBase {
public:
    explicit DBBlockRecordArray(NormalDatabase* database);
    ~DBBlockRecordArray() override;
    bool Loaded() const { return m_loaded != 0; }
    // Null for an index at or past n.
    DBBlockRecord Record(u32 index) const;

private:
    DBHeader* m_header;
    u8* m_records;
    u8 m_loaded;
};

class GenericDatabase : public MemoryBase {
public:
    GenericDatabase(IScanObject* stream, u32 kind);

    virtual u32 GetKind();                                   // slot 2
    virtual u32 Read(u8* buffer, u32 count);                 // slot 3
    virtual bool Seek(u32 position);                         // slot 4
    virtual bool SeekBack(i32 delta);                        // slot 5
    virtual u32 Tell();                                      // slot 6
    virtual bool AtEnd();                                    // slot 7
    virtual IScanObject* GetStream();                        // slot 8
    virtual u32 GetWord52() = 0;                             // slot 9
    virtual u32 GetLong73() = 0;                             // slot 10
    virtual u32 GetLong77() = 0;                             // slot 11
    virtual u32 GetRecordCount() = 0;                        // slot 12
    virtual u32 GetWord62() = 0;                             // slot 13
    virtual u32 GetSetId() = 0;                              // slot 14
    virtual u32 GetLong249() = 0;                            // slot 15
    virtual u32 GetWord54() = 0;                             // slot 16
    virtual u32 GetChecksum() = 0;                           // slot 17
    virtual DBSection* OpenSection(u32 index) = 0;           // slot 18
    virtual void CloseSection(DBSection* section);           // slot 19

    u32 GetStatus() const { return m_status; }
    u64 Position() const { return m_position; }
    // The stream's size, 0 when it cannot tell.
    u64 StreamSize() const;

protected:
    IScanObject* m_stream;
    u64 m_position;
    u32 m_status;
    u32 m_kind;
};

class NormalDatabase : public GenericDatabase {
public:
    ~NormalDatabase() override;

    u32 GetWord52() override;
    u32 GetLong73() override;
    u32 GetLong77() override;
    u32 GetRecordCount() override;
    u32 GetWord62() override;
    u32 GetSetId() override;
    u32 GetLong249() override;
    u32 GetWord54() override;
    u32 GetChecksum() override;
    virtual u32 GetFormatLevel();   // slot 20
    virtual u32 GetLong91();        // slot 21
    virtual DBHeader* GetHeader();  // slot 22
    virtual bool Verify();          // slot 23

    bool GetDigest(u8* out, u32 size) const;
    // The constructor's verify argument: the image was checked, and its set
    // is checked for signatures.
    bool VerifyFlag() const { return m_verify != 0; }
    IHostCryptoProvider* Crypto() const { return m_crypto; }
    DBEncryptedData* Keystream() const { return m_keystream; }
    DBBlockRecordArray* Records() const { return m_records; }
    // The block record `index` when its section lies inside the image.
    DBBlockRecord SectionRecord(u32 index);

protected:
    NormalDatabase(IScanObject* stream, u32 kind, IHostCryptoProvider* crypto, bool verify);
    // The position-moving read of every image, also used while a names or
    // repair database is being constructed.
    u32 ReadMoving(u8* buffer, u32 count);
    u32 HeaderWord(u32 offset) const;
    u32 HeaderLong(u32 offset) const;

    IHostCryptoProvider* m_crypto;
    DBHeader* m_header;
    DBEncryptedData* m_keystream;
    DBBlockRecordArray* m_records;
    u8 m_digest[20];
    u16 m_checksum;
    u8 m_verify;
    u8 m_verifyOutOfMemory;
};

class FindDatabase : public NormalDatabase {
public:
    FindDatabase(IScanObject* stream, IHostCryptoProvider* crypto, bool verify);

    DBSection* OpenSection(u32 index) override;
    virtual u16 GetChunkCount(u32 index);                                   // slot 24
    virtual DBChunkedSection* OpenChunkAt(u32 index, u32* position);        // slot 25
    virtual void CloseChunk(DBChunkedSection* section);                     // slot 26

    // Chunk `chunk` of block record `index` (empty when past its chunk count).
    DBChunkedSection* OpenChunk(u32 index, u32 chunk);
};

// The names and repair databases read only after their set id matched the
// find database's, and their reads do not move the position.
class SetMemberDatabase : public NormalDatabase {
public:
    u32 Read(u8* buffer, u32 count) override;
    DBSection* OpenSection(u32 index) override;

protected:
    SetMemberDatabase(IScanObject* stream, u32 kind, FindDatabase* find, bool verify, bool zeroOnFailedRead);
    FindDatabase* m_find;
    bool m_zeroOnFailedRead;
};

class NamesDatabase : public SetMemberDatabase {
public:
    NamesDatabase(IScanObject* stream, FindDatabase* find, bool verify);
};

class RepairDatabase : public SetMemberDatabase {
public:
    RepairDatabase(IScanObject* stream, FindDatabase* find, bool verify);
};

// The quick lookup table at the start of section 1 of a find image.
class QuickLUT : public MemoryBase {
public:
    explicit QuickLUT(NormalDatabase* database);
    bool Incomplete() const { return m_incomplete != 0; }
    u8 EntriesPerGroup() const { return m_n; }
    u8 GroupCount() const { return m_m; }

private:
    u32 m_incomplete;
    u8 m_n;
    u8 m_m;
};
