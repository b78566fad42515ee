// Writable views of the database images a database-difference package works
// on, and the walk over the driver tokens of a find image that extracts,
// zeroes and restores the offset fields of its item tokens.
#pragma once

#include "database/manager/db_image.h"

class NeuterVirtran;

// Walk flags.
enum : u32 {
    WALK_ZERO = 0x01,          // zero the offset fields
    WALK_TAKE = 0x08,          // table = field (sections 0, 2 to 5)
    WALK_TAKE_FIRST = 0x10,    // section 6
    WALK_TAKE_SECOND = 0x20,   // section 6
    WALK_TAKE_GROUPS = 0x40,   // section 2, 16-bit table
    WALK_PUT = 0x80,           // field = table
    WALK_PUT_FIRST = 0x100,
    WALK_PUT_SECOND = 0x200,
    WALK_PUT_GROUPS = 0x400,
};

class DecryptDatabase : public FindDatabase {
public:
    // Verifies as it opens. With `raw` 1 writes go to the image unchanged and
    // a checksum failure at opening is left to Reverify.
    DecryptDatabase(IScanObject* image, IHostCryptoProvider* crypto, u32 raw);

    virtual u32 ReadRaw(u8* buffer, u32 count);                 // slot 27
    virtual u32 Write(u8* buffer, u32 count);                   // slot 28
    virtual u32 ReadAt(u32 position, u8* buffer, u32 count);     // slot 29
    virtual u32 WriteAt(u32 position, u8* buffer, u32 count);    // slot 30
    virtual bool Reverify();                                     // slot 31

protected:
    u32 m_raw;
};

class IntermediateDatabase : public DecryptDatabase {
public:
    IntermediateDatabase(IScanObject* image, IHostCryptoProvider* crypto, u32 raw);
    ~IntermediateDatabase() override;

    bool IsReady() const { return m_ready != 0; }
    // Installs the table the next walk reads or fills; `count` entries.
    void SetTable32(u32* table, u32 count) {
        m_table32 = table;
        m_table32Count = count;
    }
    void SetTable16(u16* table, u32 count) {
        m_table16 = table;
        m_table16Count = count;
    }
    // Items (offsets for section 2) walked; a walk that failed sets Failed.
    u32 WalkChunkedSection(u32 section, u32 flags);
    u32 WalkSection(u32 section, u32 flags);
    u32 WalkGroupChunk(u32 start, u32 length, u32 flags);
    void ApplyItemOffsets(NeuterVirtran* walker, u32 item, u32 type, u32 flags);
    bool TransferGroupRange(u32 position, u32 index, u32 bytes, u32 flags);
    u32 OnItem(NeuterVirtran*) { return 1; }
    bool Failed() const { return m_failed != 0; }
    void MarkFailed() { m_failed = 1; }

private:
    u8 m_ready;
    u8 m_failed;
    u16* m_table16;
    u32* m_table32;
    u32 m_table16Count;
    u32 m_table32Count;
    u32 m_base16;  // entries of earlier chunks
    u32 m_base32;
    u16* m_groupScratch;
    u32 m_groupScratchSize;
};

class NeuterVirtran : public MemoryBase {
public:
    explicit NeuterVirtran(IntermediateDatabase* database);

    // Visits the first item token of every driver in [start, start + length).
    u32 WalkItems(u32 type, u32 start, u32 length, u32 flags);
    bool Next();
    bool FindOpcode(u8 opcode);
    bool ParseItem(u32 type, u32 flags);

    // The current token: opcode, length byte, data.
    const u8* Token() const { return m_token; }
    u8* Token() { return m_token; }
    u32 TokenStart() const { return m_tokenStart; }
    u32 TokenSize() const { return m_token[0] >= 0x80 ? 2u + m_token[1] : 1u; }

private:
    u32 m_position;
    u32 m_end;
    u32 m_tokenStart;
    u8 m_token[257];
    u32 m_item;
    IntermediateDatabase* m_reader;
    IntermediateDatabase* m_target;
};
