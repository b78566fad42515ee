/*
 * Edits a database image in place and moves the offset fields inside it to and from tables
 * installed by the caller. For item tokens, a walker reads each token through the database and
 * hands it back with a running index; the 16-bit offsets sit in counted groups and move as whole
 * ranges. A walk that puts must meet the same items in the same order as the walk that numbered
 * the table. The failure mark is not cleared here, and the returned count does not show it, so
 * Failed has to be checked after a walk.
 */
#include "database/update/intermediate_database.h"

#include <string.h>

#include "database/manager/db_sections.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

enum : u8 { kOpEnd = 0, kOpDriverEnd = 7, kOpItem = 0x81 };

// Works byte by byte because a field can start at an odd address inside a token and is
// little-endian whatever the host: 78 56 34 12 gives 0x12345678.
u32 Le32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
void Put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// --------------------------------------------------------- DecryptDatabase

DecryptDatabase::DecryptDatabase(IScanObject* image, IHostCryptoProvider* crypto, u32 raw)
    : FindDatabase(image, crypto, true), m_raw(raw) {
    // A new image is checked once its offsets are back (Reverify); its block
    // records are needed before that.
    if (raw == 1 && m_status == DB_STATUS_CHECKSUM && m_header != nullptr &&
        m_header->FormatLevel() >= kDBMinimumFormatLevel && m_records == nullptr &&
        (m_header->RecordCount() == 0 || m_header->RecordTag() == kDBBlockRecordTag)) {
        m_records = new DBBlockRecordArray(this);
        if (m_records != nullptr && m_records->Loaded()) m_status = DB_STATUS_OK;
    }
}

u32 DecryptDatabase::ReadRaw(u8* buffer, u32 count) { return GenericDatabase::Read(buffer, count); }

u32 DecryptDatabase::Write(u8* buffer, u32 count) {
    if (m_stream == nullptr || buffer == nullptr) return 0;
    // Decipher changes the caller's buffer itself and depends on the position the bytes will get,
    // so it runs before m_position moves. Pass a copy if the data is still needed afterwards.
    if (m_raw == 0 && m_keystream != nullptr) m_keystream->Decipher(buffer, count, m_position);
    u64 done = 0;
    if (!m_stream->Write(m_position, buffer, count, &done) || done > count) return 0;
    m_position += done;
    return static_cast<u32>(done);
}

u32 DecryptDatabase::ReadAt(u32 position, u8* buffer, u32 count) {
    Seek(position);
    return ReadRaw(buffer, count);
}

u32 DecryptDatabase::WriteAt(u32 position, u8* buffer, u32 count) {
    Seek(position);
    return Write(buffer, count);
}

bool DecryptDatabase::Reverify() {
    const bool good = Verify();
    // Sets the status in both directions, so an image accepted at opening for its records alone
    // can still end as a checksum failure.
    m_status = good ? DB_STATUS_OK : DB_STATUS_CHECKSUM;
    return good;
}

// ---------------------------------------------------- IntermediateDatabase

IntermediateDatabase::IntermediateDatabase(IScanObject* image, IHostCryptoProvider* crypto, u32 raw)
    : DecryptDatabase(image, crypto, raw), m_ready(0), m_failed(0), m_table16(nullptr), m_table32(nullptr),
      m_table16Count(0), m_table32Count(0), m_base16(0), m_base32(0), m_groupScratch(nullptr),
      m_groupScratchSize(0) {
    // Fixed once here; a later Reverify changes the status but not this flag.
    m_ready = m_status == DB_STATUS_OK ? 1 : 0;
}

IntermediateDatabase::~IntermediateDatabase() { EngineFree(m_groupScratch); }

u32 IntermediateDatabase::WalkSection(u32 section, u32 flags) {
    const DBBlockRecord record = SectionRecord(section);
    // A missing or chunked section counts as zero items and sets no failure mark.
    if (!record.Valid() || record.ChunkCount() != 0) return 0;
    m_base32 = 0;
    NeuterVirtran walker(this);
    return walker.WalkItems(section, record.Start(), record.Length(), flags);
}

u32 IntermediateDatabase::WalkChunkedSection(u32 section, u32 flags) {
    if (!m_ready) return 0;
    const DBBlockRecord record = SectionRecord(section);
    if (!record.Valid() || record.ChunkCount() == 0) return 0;
    u32 total = 0;
    for (u32 chunk = 0; chunk < record.ChunkCount() && !m_failed; ++chunk) {
        DBChunkedSection* part = OpenChunk(section, chunk);
        if (part == nullptr) {
            m_failed = 1;
            break;
        }
        const u32 start = record.Start() + part->ChunkDataStart();
        const u32 length = part->ChunkDataLength();
        const bool present = part->ChunkLength() != 0;
        CloseChunk(part);
        if (!present) continue;
        if (section == 2) {
            // Entry numbers run on across chunks: if the first chunk held 10 entries, the first
            // one of the second chunk uses table index 10.
            m_base16 = total;
            total += WalkGroupChunk(start, length, flags);
        } else {
            m_base32 = total;
            NeuterVirtran walker(this);
            total += walker.WalkItems(section, start, length, flags);
        }
    }
    m_base16 = m_base32 = 0;
    return total;
}

// Put comes before take and take before zero, so WALK_TAKE with WALK_ZERO saves the old value
// before clearing it. A token too short for its field is left alone but still uses up its index,
// which keeps later items in step.
void IntermediateDatabase::ApplyItemOffsets(NeuterVirtran* walker, u32 item, u32 type, u32 flags) {
    u8* token = walker->Token();
    const u32 length = token[1];
    const u32 index = m_base32 + item;
    const bool needTable = (flags & (WALK_PUT | WALK_TAKE | WALK_PUT_FIRST | WALK_PUT_SECOND | WALK_TAKE_FIRST |
                                     WALK_TAKE_SECOND)) != 0;
    if (needTable && (m_table32 == nullptr || index >= m_table32Count)) {
        m_failed = 1;
        return;
    }
    bool changed = false;
    if (type == 0 || type == 2 || type == 3 || type == 4 || type == 5) {
        if (length < 7) return;  // no field in so short a token
        u8* field = token + 2 + 3;
        if (flags & WALK_PUT) {
            Put32(field, m_table32[index]);
            changed = true;
        }
        if (flags & WALK_TAKE) m_table32[index] = Le32(field);
        if (flags & WALK_ZERO) {
            Put32(field, 0);
            changed = true;
        }
    } else if (type == 6) {
        if (length < 8) return;
        // Both fields share one table entry per item, so the two takes need separate walks with
        // separate tables; in one walk the second would overwrite the first. Zeroing clears both
        // fields, so it must not happen until both values are saved.
        u8* first = token + 2;
        u8* second = token + 2 + 4;
        if (flags & WALK_PUT_FIRST) {
            Put32(first, m_table32[index]);
            changed = true;
        }
        if (flags & WALK_PUT_SECOND) {
            Put32(second, m_table32[index]);
            changed = true;
        }
        if (flags & WALK_TAKE_FIRST) m_table32[index] = Le32(first);
        if (flags & WALK_TAKE_SECOND) m_table32[index] = Le32(second);
        if (flags & WALK_ZERO) {
            Put32(first, 0);
            Put32(second, 0);
            changed = true;
        }
    }
    if (changed) {
        // The largest token is 257 bytes: opcode, length byte and 255 data bytes. A copy is
        // written because Write may change its buffer, and the walker's token should stay
        // readable.
        u8 copy[257];
        const u32 size = walker->TokenSize();
        memcpy(copy, token, size);
        if (WriteAt(walker->TokenStart(), copy, size) != size) m_failed = 1;
    }
}

// Each group is n 16-bit counts followed by two blocks of f bytes, where f is twice the sum of the
// counts; only the second block is transferred. With n = 2 and counts 3 and 1, f is 8: 4 bytes of
// counts, 8 skipped, 8 transferred, and the total grows by 4 entries.
u32 IntermediateDatabase::WalkGroupChunk(u32 start, u32 length, u32 flags) {
    const QuickLUT lut(this);
    // Without the lookup table there is no group layout to walk.
    if (lut.Incomplete()) {
        m_failed = 1;
        return 0;
    }
    const u32 m = lut.GroupCount();
    const u32 n = lut.EntriesPerGroup();
    if (m_groupScratch == nullptr && n != 0) {
        m_groupScratch = static_cast<u16*>(EngineAlloc(2 * n));
        if (m_groupScratch == nullptr) {
            m_failed = 1;
            return 0;
        }
        m_groupScratchSize = n;
    }
    const u64 end = static_cast<u64>(start) + length;
    u64 position = start;
    u32 total = 0;
    for (u32 g = 0; g < m; ++g) {
        // The scratch buffer is sized on first use and kept, so a larger n in a later call is
        // refused here instead of overrunning it.
        if (n > m_groupScratchSize || position + 2ull * n > end ||
            ReadAt(static_cast<u32>(position), reinterpret_cast<u8*>(m_groupScratch), 2 * n) != 2 * n) {
            m_failed = 1;
            return total;
        }
        position += 2ull * n;
        u64 sum = 0;
        for (u32 i = 0; i < n; ++i) {
            const u8* p = reinterpret_cast<const u8*>(m_groupScratch + i);
            sum += static_cast<u32>(p[0] | (p[1] << 8));
        }
        const u64 f = 2 * sum;
        if (position + 2 * f > end) {
            m_failed = 1;
            return total;
        }
        if (f > 0) {
            if (!TransferGroupRange(static_cast<u32>(position + f), m_base16 + total, static_cast<u32>(f), flags)) {
                m_failed = 1;
                return total;
            }
            total += static_cast<u32>(f / 2);
            position += 2 * f;
        }
    }
    return total;
}

bool IntermediateDatabase::TransferGroupRange(u32 position, u32 index, u32 bytes, u32 flags) {
    const u32 entries = bytes / 2;
    // Testing index first keeps the subtraction from wrapping. With 10 entries and index 8, a
    // range of 3 is refused because only 2 are left.
    if ((flags & (WALK_TAKE_GROUPS | WALK_PUT_GROUPS)) != 0 &&
        (m_table16 == nullptr || index > m_table16Count || entries > m_table16Count - index))
        return false;
    if (flags & WALK_TAKE_GROUPS) {
        if (ReadAt(position, reinterpret_cast<u8*>(m_table16 + index), bytes) != bytes) return false;
    }
    if (flags & WALK_PUT_GROUPS) {
        if (WriteAt(position, reinterpret_cast<u8*>(m_table16 + index), bytes) != bytes) return false;
    }
    if (flags & WALK_ZERO) {
        u8 zeros[100];
        Seek(position);
        for (u32 left = bytes; left != 0;) {
            const u32 piece = left < sizeof(zeros) ? left : static_cast<u32>(sizeof(zeros));
            // Write may have changed the buffer in the last pass, so it is cleared again each
            // time. Write also advances the position, so one Seek is enough: 250 bytes go out as
            // 100, 100 and 50.
            memset(zeros, 0, sizeof(zeros));
            if (Write(zeros, piece) != piece) return false;
            left -= piece;
        }
    }
    return true;
}

// ------------------------------------------------------------ NeuterVirtran

NeuterVirtran::NeuterVirtran(IntermediateDatabase* database)
    : m_position(0), m_end(0), m_tokenStart(0), m_item(0), m_reader(database), m_target(database) {
    memset(m_token, 0, sizeof(m_token));
}

// Opcodes below 0x80 stand alone; the rest carry a length byte and data, so 81 07 and seven data
// bytes advance by 9. False can mean the end of the range, a failed read or a token that does not
// fit, and the position then stays where it was.
bool NeuterVirtran::Next() {
    if (m_position >= m_end) return false;
    m_tokenStart = m_position;
    if (m_reader->ReadAt(m_position, m_token, 1) != 1) return false;
    if (m_token[0] < 0x80) {
        m_token[1] = 0;
        m_position += 1;
        return true;
    }
    if (m_end - m_position < 2 || m_reader->ReadAt(m_position + 1, m_token + 1, 1) != 1) return false;
    const u32 length = m_token[1];
    // The token must lie inside the walked range.
    if (static_cast<u64>(m_position) + 2 + length > m_end) return false;
    if (length != 0 && m_reader->ReadAt(m_position + 2, m_token + 2, length) != length) return false;
    m_position += 2 + length;
    return true;
}

bool NeuterVirtran::FindOpcode(u8 opcode) {
    while (Next()) {
        if (m_token[0] == kOpEnd) return false;
        if (m_token[0] == opcode) return true;
    }
    return false;
}

bool NeuterVirtran::ParseItem(u32 type, u32 flags) {
    // The offsets have to be handled first, since the Next calls below replace the token and its
    // start.
    m_target->ApplyItemOffsets(this, m_item, type, flags);
    // Up to the end of the driver or the next item token; a range that ends
    // first is a damaged stream.
    for (;;) {
        if (!Next()) return false;
        if (m_token[0] == kOpDriverEnd || m_token[0] == kOpItem) return true;
    }
}

u32 NeuterVirtran::WalkItems(u32 type, u32 start, u32 length, u32 flags) {
    m_position = start;
    // The end is held in 32 bits, so a longer range is cut: start 0xFFFFFF00 with length 0x200
    // ends at 0xFFFFFFFF.
    m_end = static_cast<u64>(start) + length > 0xFFFFFFFFull ? 0xFFFFFFFFu : start + length;
    m_item = 0;
    while (FindOpcode(kOpItem)) {
        if (!ParseItem(type, flags)) {
            m_target->MarkFailed();
            // The damaged item is counted too, because its offsets were already handled.
            ++m_item;
            break;
        }
        m_target->OnItem(this);
        ++m_item;
        if (m_target->Failed()) break;
    }
    return m_item;
}
