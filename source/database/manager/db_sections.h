// Sections of a database image: a plain section addressed by its block
// record, one chunk of a chunked section, and the record buffer of the extra
// database. Positions count from the section (or chunk data) start.
#pragma once

#include "database/manager/db_image.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class DBSection : public MemoryBase {
public:
    virtual bool Read(u8* buffer, u32 count, bool positionIsAfter) = 0;  // slot 2
    virtual bool Seek(u32 offset) = 0;                                   // slot 3
    virtual u32 Tell() = 0;                                              // slot 4
    virtual u32 GetLength() = 0;                                         // slot 5
    virtual u32 GetWord12() = 0;                                         // slot 6
    virtual u32 GetWord14() = 0;                                         // slot 7
};

// Whether a section's last byte can be read. A section's length comes from
// its block record, and the image's size from the DAT header's content size:
// a body that unpacks to less than that claim ends early. Asked before a
// whole section is copied, so that a length the body does not back costs no
// memory. Moves the section's position.
bool SectionBytesPresent(DBSection* section);

class DBNormalSection : public DBSection {
public:
    DBNormalSection(GenericDatabase* database, DBBlockRecord record, const DBEncryptedData* keystream);

    // Exactly `count` bytes from the database's position, deciphered at the
    // image offset they came from.
    bool Read(u8* buffer, u32 count, bool positionIsAfter) override;
    bool Seek(u32 offset) override;
    u32 Tell() override;
    u32 GetLength() override { return m_record.Length(); }
    u32 GetWord12() override { return m_record.Word12(); }
    u32 GetWord14() override { return m_record.Word14(); }

    const DBBlockRecord& Record() const { return m_record; }

protected:
    GenericDatabase* m_database;
    DBBlockRecord m_record;
    const DBEncryptedData* m_keystream;
};

class DBChunkedSection : public DBNormalSection {
public:
    DBChunkedSection(GenericDatabase* database, DBBlockRecord record, const DBEncryptedData* keystream);

    bool Read(u8* buffer, u32 count, bool positionIsAfter) override;
    bool Seek(u32 offset) override;
    u32 Tell() override;

    // Walks from the section start to chunk `chunk`; empty (chunk length 0)
    // when the section has fewer chunks or a chunk does not fit its section.
    void SelectChunk(u32 chunk);
    // Reads one chunk header at section-relative `offset`; answers the
    // section-relative offset of the next chunk header.
    u32 LoadChunkAt(u32 offset);
    // The chunk's data: CL - 4 bytes from the chunk data start.
    bool ReadChunk(u8* buffer);

    u16 ChunkLength() const { return m_chunkLength; }
    u32 ChunkDataLength() const { return m_chunkLength >= 4 ? m_chunkLength - 4u : 0; }
    u32 ChunkDataStart() const { return m_dataStart; }
    u16 ChunkKind() const { return m_kind; }
    u16 ChunkWord() const { return m_word; }

private:
    // Reads the header at the database's position; false leaves the chunk empty.
    bool ReadChunkHeader();

    u16 m_chunkLength;
    u32 m_dataStart;
    u16 m_kind;
    u16 m_word;
};

class DBExtraSection : public DBSection {
public:
    DBExtraSection(const u8* buffer, u32 length) : m_buffer(buffer), m_length(length), m_position(0) {}

    bool Read(u8* buffer, u32 count, bool positionIsAfter) override;
    bool Seek(u32 offset) override;
    u32 Tell() override { return m_position; }
    u32 GetLength() override { return m_length; }
    u32 GetWord12() override { return 0; }
    u32 GetWord14() override { return 0; }

private:
    const u8* m_buffer;
    u32 m_length;
    u32 m_position;
};
