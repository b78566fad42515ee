/*
 * Reads sections and chunks out of a database image and, behind the same interface, out of a plain
 * memory buffer. Plain and chunked sections move the position of the database they point to, so a
 * read starts wherever the last seek or read on that database left it. A chunked section yields no
 * data until SelectChunk or LoadChunkAt has accepted a chunk header, which also sets the data
 * start that Seek and Tell count from.
 */
#include "database/manager/db_sections.h"

#include <string.h>

DBNormalSection::DBNormalSection(GenericDatabase* database, DBBlockRecord record, const DBEncryptedData* keystream)
    : m_database(database), m_record(record), m_keystream(keystream) {}

bool SectionBytesPresent(DBSection* section) {
    const u32 length = section->GetLength();
    u8 last = 0;
    return length == 0 || (section->Seek(length - 1) && section->Read(&last, 1, false));
}

bool DBNormalSection::Read(u8* buffer, u32 count, bool positionIsAfter) {
    if (buffer == nullptr) return false;
    if (count == 0) return true;
    if (m_database->Read(buffer, count) != count) return false;
    const u32 tell = m_database->Tell();
    // The keystream depends on the image offset. After 16 bytes read from offset 100 the position
    // is 116: false deciphers from 100, true from 116.
    const u32 at = positionIsAfter ? tell : tell - count;
    if (m_keystream != nullptr) m_keystream->Decipher(buffer, count, at);
    return true;
}

bool DBNormalSection::Seek(u32 offset) { return m_database->Seek(m_record.Start() + offset); }

u32 DBNormalSection::Tell() { return m_database->Tell() - m_record.Start(); }

DBChunkedSection::DBChunkedSection(GenericDatabase* database, DBBlockRecord record,
                                   const DBEncryptedData* keystream)
    : DBNormalSection(database, record, keystream), m_chunkLength(0), m_dataStart(0), m_kind(0), m_word(0) {}

bool DBChunkedSection::Read(u8* buffer, u32 count, bool positionIsAfter) {
    if (m_chunkLength == 0) return false;
    return DBNormalSection::Read(buffer, count, positionIsAfter);
}

bool DBChunkedSection::Seek(u32 offset) { return m_database->Seek(m_record.Start() + m_dataStart + offset); }

u32 DBChunkedSection::Tell() { return m_database->Tell() - m_record.Start() - m_dataStart; }

bool DBChunkedSection::ReadChunkHeader() {
    u8 head[kDBChunkHeaderSize];
    // Taken before the read, because the header is deciphered at the offset it came from.
    const u32 at = m_database->Tell();
    if (m_database->Read(head, sizeof(head)) != sizeof(head)) {
        m_chunkLength = 0;
        m_kind = 0;
        return false;
    }
    if (m_keystream != nullptr) m_keystream->Decipher(head, sizeof(head), at);
    m_chunkLength = static_cast<u16>(head[0] | (head[1] << 8));
    m_kind = static_cast<u16>(head[2] | (head[3] << 8));
    if (m_kind > 7) m_kind = 0;
    m_word = static_cast<u16>(head[4] | (head[5] << 8));
    m_dataStart = m_database->Tell() - m_record.Start();
    // A chunk counts only when its header fields fit and its data end inside
    // the section.
    const u64 end = static_cast<u64>(m_dataStart) + m_chunkLength - 4;
    // The stored length counts 4 bytes more than the data: data start 106 and length 54 end at
    // 156, which a section of 155 bytes refuses.
    if (m_chunkLength < 4 || end > m_record.Length()) {
        m_chunkLength = 0;
        return false;
    }
    return true;
}

void DBChunkedSection::SelectChunk(u32 chunk) {
    m_chunkLength = 0;
    m_dataStart = 0;
    m_kind = 0;
    m_word = 0;
    m_database->Seek(m_record.Start());
    if (chunk >= m_record.ChunkCount()) return;
    // Chunk positions are not indexed, so each earlier header has to be read to find the next one.
    for (u32 j = 0; j <= chunk; ++j) {
        if (!ReadChunkHeader()) return;
        if (j != chunk) m_database->Seek(m_record.Start() + m_dataStart + m_chunkLength - 4);
    }
}

u32 DBChunkedSection::LoadChunkAt(u32 offset) {
    m_database->Seek(m_record.Start() + offset);
    // After a failure the section's length is the answer; a header read from there cannot fit, so
    // a caller's walk stays at its end.
    if (!ReadChunkHeader()) return m_record.Length();
    return m_dataStart + m_chunkLength - 4;
}

bool DBChunkedSection::ReadChunk(u8* buffer) {
    if (m_chunkLength == 0 || !Seek(0)) return false;
    if (ChunkDataLength() == 0) return true;
    return Read(buffer, ChunkDataLength(), false);
}

bool DBExtraSection::Read(u8* buffer, u32 count, bool) {
    // Testing the count first keeps the subtraction from wrapping; with length 10 and count 4,
    // positions up to 6 pass.
    if (count > m_length || m_position > m_length - count) return false;
    if (count == 0) return true;
    if (buffer == nullptr) return false;
    memcpy(buffer, m_buffer + m_position, count);
    m_position += count;
    return true;
}

bool DBExtraSection::Seek(u32 offset) {
    if (offset > m_length) return false;
    m_position = offset;
    return true;
}
