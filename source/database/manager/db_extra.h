// The extra database: a text file of decimal numbers (';' starts a comment
// to the end of the line) holding records unmasked from a one-byte seed and
// checked by a 16-bit sum.
//
//   N  b0 .. bN-1  checksum  level  version-bound  (rest of line ignored)
//   ... next N; a record length of 0 ends the file
#pragma once

#include "database/manager/db_image.h"

class ExtraDatabase : public GenericDatabase {
public:
    // Parses the stream when it and the find database are both usable;
    // otherwise keeps an empty record buffer.
    ExtraDatabase(IScanObject* stream, FindDatabase* find);
    ~ExtraDatabase() override;

    u32 GetWord52() override { return m_level; }  // the level of the last record read
    u32 GetLong73() override { return m_recordCount; }
    u32 GetLong77() override { return 0; }
    u32 GetRecordCount() override { return 1; }
    u32 GetWord62() override { return 0xFFFF; }
    u32 GetSetId() override { return 0xFFFFFFFFu; }
    u32 GetLong249() override { return 0xFFFFFFFFu; }
    u32 GetWord54() override { return 0; }
    u32 GetChecksum() override { return 0; }
    // The whole record buffer; the index is not used.
    DBSection* OpenSection(u32 index) override;

    u32 GetLevel() const { return m_level; }
    const u8* Buffer() const { return m_buffer; }
    u32 BufferLength() const { return m_length; }

private:
    void Parse(FindDatabase* find);
    // One byte; false at the end of the stream.
    bool NextChar(u8* out);
    void SkipLine();
    bool ReadNumber(u32* out, u32 width);

    u8* m_buffer;
    u32 m_recordCount;
    u16 m_level;
    u32 m_length;
};
