/*
 * Opens database images over a scan stream and hands out their sections. The NormalDatabase
 * constructor reads the header, derives the keystream from the header's checksum, verifies the
 * image if asked and loads the block-record array last; its status becomes DB_STATUS_OK only when
 * these steps succeed. Section and chunk requests then go through SectionRecord, which finds the
 * record and checks its extent, and the section object is built from that record and the
 * keystream. Names and repair images are tied to a find database by its set id, which is compared
 * on each read. QuickLUT takes its two dimensions from section 1 of a database.
 */
#include "database/manager/db_image.h"

#include <string.h>

#include "database/manager/db_sections.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// Reads `count` bytes at `offset`; answers the count read (0 on failure).
u32 ReadAt(IScanObject* stream, u64 offset, u8* buffer, u32 count) {
    // A failed read counts as 0 even if the stream reports some bytes, and a reported count above
    // the request is cut back, so callers can use the answer as a bound on `buffer`.
    u64 done = 0;
    if (stream == nullptr || !stream->Read(offset, buffer, count, &done)) return 0;
    return done < count ? static_cast<u32>(done) : count;
}

}  // namespace

// ---------------------------------------------------------------- DBHeader

DBHeader::DBHeader(IScanObject* stream) : m_recordTag(0), m_arraySize(0) {
    // The stream may hold fewer bytes than a full header; whatever is not read stays 0.
    memset(m_bytes, 0, sizeof(m_bytes));
    ReadAt(stream, 0, m_bytes, kDBHeaderBytes);
    const u32 length = HeaderLength();
    // The header ends 50 bytes after its stated length. With a length of 100, bytes from 150 on
    // belong to what follows and are cleared, so fields a short header lacks read as 0.
    if (length < 203) memset(m_bytes + length + 50, 0, kDBHeaderBytes - (length + 50));
    u8 tag[2] = {0, 0};
    // Takes the tag of the first block record. The database constructor compares it to detect an
    // array with another record layout; a short read leaves it 0, which counts as no tag read.
    if (ReadAt(stream, ArrayOffset(), tag, 2) == 2) m_recordTag = static_cast<u16>(tag[0] | (tag[1] << 8));
    m_arraySize = static_cast<u32>(RecordCount()) * kDBBlockRecordSize;
}

// Assembles a little-endian value byte by byte, so the offset need not be aligned. There is no
// range check: offset + 3 must lie inside the header bytes.
u32 DBHeader::Long(u32 offset) const {
    return static_cast<u32>(m_bytes[offset]) | (static_cast<u32>(m_bytes[offset + 1]) << 8) |
           (static_cast<u32>(m_bytes[offset + 2]) << 16) | (static_cast<u32>(m_bytes[offset + 3]) << 24);
}

// The length test comes first because a shorter header cannot carry the marker. Verify computes a
// digest only when this holds.
bool DBHeader::HasSignedMarker() const {
    return HeaderLength() > 196 && m_bytes[95] == 0xBB && m_bytes[98] == 'Z' && m_bytes[99] == 'T' &&
           m_bytes[100] == 0x01 && m_bytes[105] == 1 && m_bytes[106] == 1;
}

// --------------------------------------------------------- DBEncryptedData

DBEncryptedData::DBEncryptedData(u16 seed, bool enabled) : m_enabled(enabled ? 1 : 0) {
    // Both steps are cut to 16 bits. Seed 0 gives 65, so the first key byte is 64; then 65 * 65 %
    // 257 = 113 gives 112. When the product is a multiple of 257, as with seed 256, r stays 0 and
    // each key byte is 0xFF.
    const u16 product = static_cast<u16>(static_cast<u16>(seed + 1) * 65u);
    u32 r = product % 257u;
    for (u32 k = 0; k < 256; ++k) {
        m_keystream[k] = static_cast<u8>(r - 1);
        r = 65u * r % 257u;
    }
}

// The key byte depends on the position modulo 256 alone, so data can be deciphered in pieces of
// any size if each piece passes its own position. Three bytes from position 0x1FE use key bytes
// 0xFE, 0xFF and 0x00.
void DBEncryptedData::Decipher(u8* data, u32 length, u64 position) const {
    if (!m_enabled) return;
    const u32 start = static_cast<u32>(position & 0xFF);
    for (u32 i = 0; i < length; ++i) data[i] ^= m_keystream[(start + i) & 0xFF];
}

// ----------------------------------------------------------- DBBlockRecord

namespace {
u16 Word16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 Long32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
}  // namespace

// These readers answer 0 for an absent record, so a caller that must tell absent from empty has to
// ask Valid().
u32 DBBlockRecord::Start() const { return m_record ? Long32(m_record + 2) : 0; }
u32 DBBlockRecord::Length() const { return m_record ? Long32(m_record + 6) : 0; }
u16 DBBlockRecord::ChunkCount() const { return m_record ? Word16(m_record + 10) : 0; }
u16 DBBlockRecord::Word12() const { return m_record ? Word16(m_record + 12) : 0; }
u16 DBBlockRecord::Word14() const { return m_record ? Word16(m_record + 14) : 0; }

// The header is borrowed from the database, which must already have created it and must keep it
// while this array is in use.
DBBlockRecordArray::DBBlockRecordArray(NormalDatabase* database)
    : m_header(database->GetHeader()), m_records(nullptr), m_loaded(0) {
    if (m_header == nullptr) return;
    const u32 size = m_header->ArraySize();
    // An image without records counts as loaded, so its database can still open; Record then
    // answers an absent record for any index.
    if (size == 0) {
        m_loaded = 1;
        return;
    }
    m_records = static_cast<u8*>(EngineAlloc(size));
    if (m_records == nullptr) return;
    // The array is accepted whole or not at all: after a short read m_loaded stays 0 and Record
    // ignores the bytes that did arrive.
    if (ReadAt(database->GetStream(), m_header->ArrayOffset(), m_records, size) == size) m_loaded = 1;
}

DBBlockRecordArray::~DBBlockRecordArray() { EngineFree(m_records); }

// The result points into this array and does not own the bytes, so it must not be used after the
// array is gone.
DBBlockRecord DBBlockRecordArray::Record(u32 index) const {
    if (!m_loaded || m_records == nullptr || index >= m_header->RecordCount()) return DBBlockRecord();
    return DBBlockRecord(m_records + index * kDBBlockRecordSize);
}

// --------------------------------------------------------- GenericDatabase

GenericDatabase::GenericDatabase(IScanObject* stream, u32 kind)
    : m_stream(stream), m_position(0), m_status(stream ? DB_STATUS_OK : DB_STATUS_NO_STREAM), m_kind(kind) {}

u32 GenericDatabase::GetKind() { return m_kind; }

u32 GenericDatabase::Read(u8* buffer, u32 count) {
    if (buffer == nullptr) return 0;
    const u32 done = ReadAt(m_stream, m_position, buffer, count);
    // The position moves by the bytes really read, so a short read leaves it just behind the last
    // byte delivered.
    m_position += done;
    return done;
}

// Any position is accepted without a look at the stream's size; a bad one shows up in the read
// that follows.
bool GenericDatabase::Seek(u32 position) {
    m_position = position;
    return true;
}

// Takes zero or a negative distance. The value is widened before it is negated, so even the lowest
// 32-bit number has a proper positive counterpart. A step beyond the start is refused and leaves
// the position unchanged.
bool GenericDatabase::SeekBack(i32 delta) {
    if (delta > 0) return false;
    const u64 back = static_cast<u64>(-static_cast<i64>(delta));
    if (back > m_position) return false;
    m_position -= back;
    return true;
}

u32 GenericDatabase::Tell() { return LowWord(m_position); }

// True from one byte past the size on: in a 100-byte stream position 100 is not yet the end and
// 101 is. Loops that read to the end therefore also have to stop on a read of 0 bytes.
bool GenericDatabase::AtEnd() {
    return static_cast<i64>(m_position) - 1 >= static_cast<i64>(StreamSize());
}

IScanObject* GenericDatabase::GetStream() { return m_stream; }

void GenericDatabase::CloseSection(DBSection* section) { delete section; }

u64 GenericDatabase::StreamSize() const {
    u64 size = 0;
    if (m_stream == nullptr || !m_stream->GetSize(&size)) return 0;
    return size;
}

// ---------------------------------------------------------- NormalDatabase

NormalDatabase::NormalDatabase(IScanObject* stream, u32 kind, IHostCryptoProvider* crypto, bool verify)
    : GenericDatabase(stream, kind), m_crypto(crypto), m_header(nullptr), m_keystream(nullptr),
      m_records(nullptr), m_checksum(0), m_verify(verify ? 1 : 0), m_verifyOutOfMemory(0) {
    memset(m_digest, 0, sizeof(m_digest));
    if (stream == nullptr) return;
    // Replaces the base class's OK status at once, so any early return below leaves the database
    // marked incomplete.
    m_status = DB_STATUS_INCOMPLETE;
    m_position = 0;
    m_header = new DBHeader(stream);
    if (m_header == nullptr) return;
    // The header checksum serves twice: as the seed of the keystream here and as the value Verify
    // compares its sum with.
    m_keystream = new DBEncryptedData(m_header->Checksum(), m_header->Enciphered() != 0);
    if (m_keystream == nullptr) return;
    // The array is addressed with a 16-byte stride; any other record size is
    // a damaged image.
    if (m_header->RecordCount() != 0 && m_header->RecordTag() != kDBBlockRecordTag) {
        m_status = DB_STATUS_CHECKSUM;
        return;
    }
    if (m_verify && !Verify()) {
        // Verify answers false for lack of memory as well as for a bad image; the flag keeps the
        // two apart, so a sound image is not reported as damaged.
        m_status = m_verifyOutOfMemory ? DB_STATUS_INCOMPLETE : DB_STATUS_CHECKSUM;
        return;
    }
    if (m_header->FormatLevel() < kDBMinimumFormatLevel) {
        m_status = DB_STATUS_FORMAT_LEVEL;
        return;
    }
    // Created last, since its constructor asks this object for the header and the stream.
    m_records = new DBBlockRecordArray(this);
    if (m_records != nullptr && m_records->Loaded()) m_status = DB_STATUS_OK;
}

NormalDatabase::~NormalDatabase() {
    // The record array refers to the header, so it is deleted before it.
    delete m_records;
    delete m_keystream;
    delete m_header;
    explicit_bzero(m_digest, sizeof(m_digest));
}

u32 NormalDatabase::HeaderWord(u32 offset) const { return m_header ? m_header->Word(offset) : 0; }
u32 NormalDatabase::HeaderLong(u32 offset) const { return m_header ? m_header->Long(offset) : 0; }

u32 NormalDatabase::GetWord52() { return HeaderWord(52); }
u32 NormalDatabase::GetLong73() { return HeaderLong(73); }
u32 NormalDatabase::GetLong77() { return HeaderLong(77); }
u32 NormalDatabase::GetRecordCount() { return HeaderWord(60); }
u32 NormalDatabase::GetWord62() { return HeaderWord(62); }
u32 NormalDatabase::GetSetId() { return HeaderLong(69); }
u32 NormalDatabase::GetLong249() { return m_header ? m_header->Long249() : 0; }
u32 NormalDatabase::GetWord54() { return HeaderWord(54); }
u32 NormalDatabase::GetChecksum() { return m_checksum; }
u32 NormalDatabase::GetFormatLevel() { return HeaderWord(81); }
u32 NormalDatabase::GetLong91() { return HeaderLong(91); }
DBHeader* NormalDatabase::GetHeader() { return m_header; }

// The digest is all zero unless Verify hashed the image, so true tells just that the database is
// usable and the buffer large enough.
bool NormalDatabase::GetDigest(u8* out, u32 size) const {
    if (m_status != DB_STATUS_OK || out == nullptr || size < sizeof(m_digest)) return false;
    memcpy(out, m_digest, sizeof(m_digest));
    return true;
}

// Sums the bytes from offset 52 on modulo 65536 and compares the result with the header's
// checksum. The header part and the record array are summed as stored, the rest after deciphering.
// For an image with the signed marker, and with a crypto provider at hand, the same pass also
// builds the digest.
bool NormalDatabase::Verify() {
    m_checksum = 0;
    if (m_header == nullptr || m_keystream == nullptr) return false;
    u8* buffer = static_cast<u8*>(EngineAlloc(kDBVerifyBuffer));
    if (buffer == nullptr) {
        m_status = DB_STATUS_INCOMPLETE;
        m_verifyOutOfMemory = 1;
        return false;
    }
    // Header bytes from image offset 52 through the end of the block-record
    // array, taken as they stand.
    const u32 arraySize = m_header->ArraySize();
    // The array ends at header length + 50 + array size, and 52 bytes are left out, hence the 2. A
    // header length of 100 with two 16-byte records gives a span of 130.
    const u32 span = static_cast<u32>(m_header->HeaderLength()) + arraySize - 2u;
    // The first test catches the case where the subtraction wrapped below zero; the second keeps
    // the span within the one buffer it is read into.
    if (m_header->HeaderLength() + arraySize < 2u || span > kDBVerifyBuffer) {
        EngineFree(buffer);
        m_status = DB_STATUS_CHECKSUM;
        return false;
    }
    u16 sum = 0;
    Seek(52);
    const u32 got = NormalDatabase::ReadMoving(buffer, span);
    for (u32 i = 0; i < got; ++i) sum = static_cast<u16>(sum + buffer[i]);

    const bool sign = m_header->HasSignedMarker() && m_crypto != nullptr;
    if (sign) {
        m_crypto->HashReset();
        // The array's place inside the buffer, which begins at image offset 52. The digest starts
        // with the array and leaves out the header fields before it, while the sum includes them.
        const u32 arrayAt = m_header->HeaderLength() - 2u;
        if (arrayAt < got) {
            // The read may have been short, so no more of the array is hashed than arrived.
            const u32 available = got - arrayAt;
            m_crypto->HashUpdate(buffer + arrayAt, arraySize < available ? arraySize : available);
        }
    }
    for (;;) {
        if (AtEnd()) break;
        // Saved before the read moves the position, because Decipher needs the image offset of the
        // first byte in the buffer.
        const u64 at = m_position;
        const u32 count = NormalDatabase::ReadMoving(buffer, kDBVerifyBuffer);
        // This is the usual way out of the loop: AtEnd is still false when the position equals the
        // image size, and the next read then brings nothing.
        if (count == 0) break;
        m_keystream->Decipher(buffer, count, at);
        if (sign) m_crypto->HashUpdate(buffer, count);
        for (u32 i = 0; i < count; ++i) sum = static_cast<u16>(sum + buffer[i]);
    }
    if (sign) {
        const u8* digest = m_crypto->HashFinal();
        if (digest != nullptr) memcpy(m_digest, digest, sizeof(m_digest));
    }
    // An image that is not enciphered is expected to carry a checksum one higher than its byte
    // sum: a sum of 0x1233 must be stored as 0x1234.
    if (!m_header->Enciphered()) sum = static_cast<u16>(sum + 1);
    m_checksum = sum;
    // The buffer still holds deciphered contents, so it is wiped before it goes back to the
    // allocator.
    explicit_bzero(buffer, kDBVerifyBuffer);
    EngineFree(buffer);
    return sum == m_header->Checksum();
}

// Names the base read explicitly, because the read in SetMemberDatabase does not move the position
// and Verify's loop would not advance with it.
u32 NormalDatabase::ReadMoving(u8* buffer, u32 count) { return GenericDatabase::Read(buffer, count); }

DBBlockRecord NormalDatabase::SectionRecord(u32 index) {
    if (m_header == nullptr || m_records == nullptr || index >= m_header->RecordCount()) return DBBlockRecord();
    const DBBlockRecord record = m_records->Record(index);
    // The sum is made in 64 bits so that a large start and length cannot wrap into range. In a
    // 1000-byte image, start 900 with length 100 is accepted and length 101 is not.
    if (!record.Valid()) return record;
    // A section outside the image is absent.
    if (static_cast<u64>(record.Start()) + record.Length() > StreamSize()) return DBBlockRecord();
    return record;
}

// ------------------------------------------------------------ FindDatabase

FindDatabase::FindDatabase(IScanObject* stream, IHostCryptoProvider* crypto, bool verify)
    : NormalDatabase(stream, DB_KIND_FIND, crypto, verify) {}

DBSection* FindDatabase::OpenSection(u32 index) {
    const DBBlockRecord record = SectionRecord(index);
    if (!record.Valid()) return nullptr;
    return new DBNormalSection(this, record, m_keystream);
}

// Takes the count straight from the record array without the extent check, so it can be above 0
// for a section that OpenSection refuses.
u16 FindDatabase::GetChunkCount(u32 index) {
    if (m_header == nullptr || m_records == nullptr || index >= m_header->RecordCount()) return 0;
    return m_records->Record(index).ChunkCount();
}

// `position` goes in as the place to load from and comes back as LoadChunkAt's answer, so a caller
// can pass it on to the next call. It is left alone when null is returned. The section belongs to
// the caller and goes back through CloseChunk.
DBChunkedSection* FindDatabase::OpenChunkAt(u32 index, u32* position) {
    const DBBlockRecord record = SectionRecord(index);
    if (!record.Valid() || position == nullptr) return nullptr;
    DBChunkedSection* section = new DBChunkedSection(this, record, m_keystream);
    if (section == nullptr) return nullptr;
    *position = section->LoadChunkAt(*position);
    return section;
}

void FindDatabase::CloseChunk(DBChunkedSection* section) { delete section; }

DBChunkedSection* FindDatabase::OpenChunk(u32 index, u32 chunk) {
    const DBBlockRecord record = SectionRecord(index);
    if (!record.Valid()) return nullptr;
    DBChunkedSection* section = new DBChunkedSection(this, record, m_keystream);
    if (section != nullptr) section->SelectChunk(chunk);
    return section;
}

// ------------------------------------------------------- names and repair

SetMemberDatabase::SetMemberDatabase(IScanObject* stream, u32 kind, FindDatabase* find, bool verify,
                                     bool zeroOnFailedRead)
    : NormalDatabase(stream, kind, find ? find->Crypto() : nullptr, verify), m_find(find),
      m_zeroOnFailedRead(zeroOnFailedRead) {}

// Reads at the current position without moving it, so callers must seek between reads. The set id
// at offset 69 is fetched from the stream each time, and a mismatch with the find database gives 0
// bytes.
u32 SetMemberDatabase::Read(u8* buffer, u32 count) {
    if (buffer == nullptr || m_find == nullptr) return 0;
    u8 setId[4];
    if (ReadAt(m_stream, 69, setId, 4) != 4) return 0;
    const u32 id = static_cast<u32>(setId[0]) | (static_cast<u32>(setId[1]) << 8) |
                   (static_cast<u32>(setId[2]) << 16) | (static_cast<u32>(setId[3]) << 24);
    if (id != m_find->GetSetId()) return 0;
    u64 done = 0;
    const bool ok = m_stream->Read(m_position & 0xFFFFFFFFull, buffer, count, &done);
    // On a failed read the repair database answers 0, while the names database passes on the count
    // that the stream reported.
    if (!ok && m_zeroOnFailedRead) return 0;
    return done < count ? static_cast<u32>(done) : count;
}

// The index is ignored: whatever is asked for, the image's first record is opened.
DBSection* SetMemberDatabase::OpenSection(u32) {
    const DBBlockRecord record = SectionRecord(0);
    if (!record.Valid()) return nullptr;
    return new DBNormalSection(this, record, m_keystream);
}

NamesDatabase::NamesDatabase(IScanObject* stream, FindDatabase* find, bool verify)
    : SetMemberDatabase(stream, DB_KIND_NAMES, find, verify, false) {}

RepairDatabase::RepairDatabase(IScanObject* stream, FindDatabase* find, bool verify)
    : SetMemberDatabase(stream, DB_KIND_REPAIR, find, verify, true) {}

// ---------------------------------------------------------------- QuickLUT

QuickLUT::QuickLUT(NormalDatabase* database) : m_incomplete(1), m_n(0), m_m(0) {
    // The table starts out incomplete and stays so if the database or its section 1 is missing.
    if (database == nullptr) return;
    DBSection* section = database->OpenSection(1);
    if (section == nullptr) return;
    u8 head[2];
    // A section too short for {m, n} leaves the table incomplete.
    if (section->GetLength() >= 2 && section->Seek(0) && section->Read(head, 2, false)) {
        // Byte 0 goes to m_m and byte 1 to m_n, and the flag is cleared only after both are set.
        m_m = head[0];
        m_n = head[1];
        m_incomplete = 0;
    }
    // Reached whether or not the two bytes could be read, so the section is released on either
    // path.
    database->CloseSection(section);
}
