/*
 * Turns a text stream of decimal numbers into one packed buffer of driver records. The constructor
 * runs Parse once, provided that both this stream and the find database are usable. Parse pulls
 * numbers through ReadNumber, unmasks and sums each record in place, then keeps, drops or widens
 * it. Records that are kept lie back to back from the start of the buffer, and OpenSection serves
 * that whole buffer as a section.
 */
#include "database/manager/db_extra.h"

#include <string.h>

#include "database/manager/db_sections.h"
#include "runtime/memory/host_allocator.h"

namespace {

const u32 kMaximumBuffer = 0x3FFFF;
const u8 kRecordSeed = 0xE6;
const u16 kWidenTable[8] = {4, 16, 20, 16, 28, 1, 2, 3};

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

}  // namespace

ExtraDatabase::ExtraDatabase(IScanObject* stream, FindDatabase* find)
    : GenericDatabase(stream, DB_KIND_EXTRA), m_buffer(nullptr), m_recordCount(0), m_level(0), m_length(0) {
    if (m_status == DB_STATUS_OK && find != nullptr && find->GetStatus() == DB_STATUS_OK) Parse(find);
}

ExtraDatabase::~ExtraDatabase() {
    if (m_buffer != nullptr) {
        // The records are stored unmasked, so the block is wiped over its full allocated length
        // before it is released.
        explicit_bzero(m_buffer, m_length);
        EngineFree(m_buffer);
    }
}

DBSection* ExtraDatabase::OpenSection(u32) { return new DBExtraSection(m_buffer, m_buffer ? m_length : 0); }

bool ExtraDatabase::NextChar(u8* out) { return Read(out, 1) == 1; }

// Treats CR, LF and a two-character line ending alike: after the first break one more character is
// read, and put back if it is not a break.
void ExtraDatabase::SkipLine() {
    u8 c = 0;
    do {
        if (!NextChar(&c)) return;
    } while (c != '\r' && c != '\n');
    if (!NextChar(&c)) return;
    if (c != '\r' && c != '\n') SeekBack(-1);
}

// Skips anything that is not a digit, and whole comments, before the number. The character that
// ends the number is consumed with it; the end of the stream also ends a number that has begun.
bool ExtraDatabase::ReadNumber(u32* out, u32 width) {
    u8 c = 0;
    for (;;) {
        if (!NextChar(&c)) return false;
        if (IsDigit(c)) break;
        if (c == ';') SkipLine();
    }
    u32 value = 0;
    for (;;) {
        value = value * 10u + static_cast<u32>(c - '0');
        // A 16-bit number wraps instead of failing: 65537 is read as 1.
        if (width == 16) value &= 0xFFFF;
        if (!NextChar(&c) || !IsDigit(c)) break;
    }
    *out = value;
    return true;
}

void ExtraDatabase::Parse(FindDatabase* find) {
    // Set first so that each plain return on text that ends too early reports an incomplete file.
    m_status = DB_STATUS_EXTRA_INCOMPLETE;
    if (!Seek(0)) {
        m_status = DB_STATUS_NO_STREAM;
        return;
    }
    const u64 size = StreamSize();
    // The buffer is a quarter of the text size, capped at 262143 bytes; 4000 bytes of text give
    // 1000. A stream under 4 bytes gives 0 and ends the parse.
    const u32 length = size / 4 > kMaximumBuffer ? kMaximumBuffer : static_cast<u32>(size / 4);
    if (length == 0) return;
    m_buffer = static_cast<u8*>(EngineAlloc(length));
    if (m_buffer == nullptr) {
        m_status = DB_STATUS_INCOMPLETE;
        return;
    }
    m_length = length;
    memset(m_buffer, 0, length);

    u32 n = 0;
    if (!ReadNumber(&n, 32)) return;
    u32 kept = 0;
    while (n != 0) {
        if (static_cast<u64>(kept) + n > length) return;
        u8* record = m_buffer + kept;
        for (u32 i = 0; i < n; ++i) {
            u32 value = 0;
            if (!ReadNumber(&value, 16)) return;
            record[i] = static_cast<u8>(value);
        }
        u32 checksum = 0, level = 0, bound = 0;
        if (!ReadNumber(&checksum, 16)) return;
        // The mask restarts from the seed for each record: 230 * 63 = 14490 gives 0x9A for the
        // first byte, and the next step gives 0xE6. The sum runs over the unmasked bytes.
        u8 c = kRecordSeed;
        u16 sum = 0;
        for (u32 i = 0; i < n; ++i) {
            c = static_cast<u8>(c * 63u);
            record[i] ^= c;
            sum = static_cast<u16>(sum + record[i]);
        }
        if (sum != checksum) {
            m_status = DB_STATUS_CHECKSUM;
            return;
        }
        if (!ReadNumber(&level, 16) || !ReadNumber(&bound, 16)) return;
        SkipLine();
        m_level = static_cast<u16>(level);
        // With a find value of 5, a record bound of 5 is dropped and 6 is kept. A dropped record
        // does not advance `kept`, so the next one is written over its place, though its level has
        // already been stored in m_level.
        if (find->GetWord54() >= bound) {
            memset(record, 0, n);
        } else {
            if (level < 22 || level > 256) {
                m_status = DB_STATUS_FORMAT_LEVEL;
                return;
            }
            if (level <= 255) {
                // The older form grows by one byte; one that has no byte 3 with
                // a value in the table, or no room left, cannot.
                if (n < 4 || record[3] >= 8 || static_cast<u64>(kept) + n + 1 > length) {
                    m_status = DB_STATUS_FORMAT_LEVEL;
                    return;
                }
                const u16 value = kWidenTable[record[3]];
                // Byte 3 becomes a 16-bit value, low byte first, so everything after it moves up
                // by one. A byte 3 of 1 selects 16 and leaves 16, 0 in bytes 3 and 4; byte 1 is
                // raised to match.
                memmove(record + 4, record + 3, n - 3);
                record[1] = static_cast<u8>(record[1] + 1);
                record[3] = static_cast<u8>(value);
                record[4] = static_cast<u8>(value >> 8);
                ++n;
            }
            ++m_recordCount;
            kept += n;
        }
        // A stream that ends here, between records, closes the file just as a record length of 0
        // does.
        if (!ReadNumber(&n, 32)) break;
    }
    if (kept == 0) {
        memset(m_buffer, 0, m_length);
        m_status = DB_STATUS_EXTRA_EMPTY;
        return;
    }
    m_status = DB_STATUS_OK;
}
