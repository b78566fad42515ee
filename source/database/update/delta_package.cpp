/*
 * Checks, deciphers and unpacks one increment package, then serves its payload as a stream with a
 * movable position. Open runs its steps in a fixed order: the magic, a first deciphering pass that
 * only hashes, a second pass that keeps the plaintext, the plain header, the payload and, for
 * database packages, the section table. The plaintext and the cipher are dropped when Open ends,
 * while the payload, the section data and the header fields remain. A caller then selects a
 * section or a table, which sets m_position, and Read continues from there.
 */
#include "database/update/delta_package.h"

#include <string.h>

#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/deflate/zip_inflate.h"
#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/input_handler.h"
#include "scanaccess/objects/scan_object_interface.h"
#include "scanaccess/objects/tmp_memory.h"

namespace {

u32 Le32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// Exactly `count` bytes at `offset`.
bool ReadExactly(IScanObject* object, u64 offset, u8* buffer, u32 count) {
    u64 done = 0;
    return object != nullptr && object->Read(offset, buffer, count, &done) && done == count;
}

// Appends `count` bytes at `*at`; false unless all of them were stored.
bool Append(IScanObject* object, u64* at, const u8* data, u32 count) {
    u64 done = 0;
    if (!object->Write(*at, data, count, &done) || done != count) return false;
    *at += count;
    return true;
}

}  // namespace

void BuildDeltaMagic(u8 out[24]) {
    DataObfusticator obfusticator;
    obfusticator.Scramble(kDeltaPackageMagicTable, out, kDeltaMagicSize);
}

// ------------------------------------------------------------------ CDelta

CDelta::CDelta(IScanObject* package, IHostCryptoProvider* crypto)
    : m_package(package), m_crypto(crypto), m_kind(DELTA_KIND_NONE), m_opened(0), m_setType(2),
      m_sourceVersion(0), m_targetVersion(0), m_targetSize(0), m_digestPresent(0), m_position(0) {
    memset(m_digest, 0, sizeof(m_digest));
}

// --------------------------------------------------------------- CDeltaGen

CDeltaGen::CDeltaGen(IScanObject* package, IHostCryptoProvider* crypto)
    : CDelta(package, crypto), m_payloadOffset(0), m_packing(0), m_unpackedSize(0), m_listCount(0),
      m_plaintext(nullptr), m_payload(nullptr), m_cipher(nullptr), m_sectionCount(0), m_sectionTable(nullptr) {
    memset(m_sectionList, 0, sizeof(m_sectionList));
    memset(m_key, 0, sizeof(m_key));
    if (package == nullptr || crypto == nullptr) m_error.SetError(ERR_PARAMETER);
}

CDeltaGen::~CDeltaGen() {
    ReleaseWorkObjects();
    EngineFree(m_sectionTable);
    if (m_payload != nullptr) m_payload->Release();
    // In an accepted package the key equals the digest of the plaintext. It stays in the object
    // after Open, so it is wiped here.
    explicit_bzero(m_key, sizeof(m_key));
}

void CDeltaGen::ReleaseWorkObjects() {
    if (m_plaintext != nullptr) m_plaintext->Release();
    m_plaintext = nullptr;
    delete m_cipher;
    m_cipher = nullptr;
}

// Answers false when called again after a success. A wrong magic gives a plain false with m_error
// untouched, while an unreadable size or a failed digest check records ERR_DAT_CORRUPTED.
bool CDeltaGen::Open() {
    if (m_package == nullptr || m_crypto == nullptr || m_opened) return false;
    u8 magic[kDeltaMagicSize];
    u8 expected[kDeltaMagicSize];
    const bool haveMagic = ReadExactly(m_package, 0, magic, kDeltaMagicSize);
    BuildDeltaMagic(expected);
    const bool match = haveMagic && memcmp(magic, expected, kDeltaMagicSize) == 0;
    explicit_bzero(expected, sizeof(expected));
    if (!match) return false;

    u64 packageSize = 0;
    if (!m_package->GetSize(&packageSize)) return FailWith(m_error, ERR_DAT_CORRUPTED, false);
    // Each step relies on the one before: CheckDigest sets up the cipher and bounds the size,
    // Decipher fills m_plaintext, and ReadPlainHeader supplies the offset, packing and size that
    // Unpack needs.
    bool ok = CheckDigest(packageSize) && Decipher(packageSize) && ReadPlainHeader() && Unpack();
    if (ok && m_kind == DELTA_KIND_DATABASE) ok = ReadSectionTable();
    ReleaseWorkObjects();
    if (ok) m_opened = 1;
    return ok;
}

// Recovers the key from its masked form and deciphers the package piece by piece, keeping nothing
// but the running hash. The recovered key serves twice: it keys the cipher, and it must equal the
// hash of the resulting plaintext, so a damaged key or ciphertext shows up as a mismatch.
bool CDeltaGen::CheckDigest(u64 packageSize) {
    u8 masked[kDatDigestSize];
    // The whole package is held in memory later: its size obeys the bound.
    if (packageSize > kDeltaSizeLimit || !ReadExactly(m_package, kDeltaKeyOffset, masked, kDatDigestSize))
        return FailWith(m_error, ERR_DAT_CORRUPTED, false);
    DeriveDatKey(masked, m_key);
    m_cipher = new CDATBlowfish();
    if (m_cipher == nullptr || !DatKeyCipher(m_cipher, m_key)) return FailWith(m_error, ERR_DAT_CORRUPTED, false);
    u8 piece[kDeltaPiece];
    m_crypto->HashReset();
    for (u64 at = kDeltaCipherOffset; at < packageSize;) {
        // With full reads, a ciphertext of 2056 bytes comes in as 1024, 1024 and 8. Shorter reads
        // are accepted as long as they bring whole 8-byte cipher blocks, so a ciphertext whose
        // length is not a multiple of 8 fails.
        u64 want = packageSize - at;
        if (want > kDeltaPiece) want = kDeltaPiece;
        u64 done = 0;
        // A read that brings nothing would never reach the end.
        if (!m_package->Read(at, piece, want, &done) || done == 0 || done > want || done % 8 != 0 ||
            !m_cipher->DecryptBlocks(piece, static_cast<u32>(done))) {
            explicit_bzero(piece, sizeof(piece));
            return FailWith(m_error, ERR_DAT_CORRUPTED, false);
        }
        m_crypto->HashUpdate(piece, static_cast<u32>(done));
        at += done;
    }
    explicit_bzero(piece, sizeof(piece));
    const u8* digest = m_crypto->HashFinal();
    if (digest == nullptr || memcmp(digest, m_key, kDatDigestSize) != 0) return FailWith(m_error, ERR_DAT_CORRUPTED, false);
    return true;
}

// Deciphers the package a second time, now into memory, after the digest has matched. The cast to
// 32 bits loses nothing because CheckDigest refused sizes above 256 MiB.
bool CDeltaGen::Decipher(u64 packageSize) {
    const u32 size = static_cast<u32>(packageSize);
    m_plaintext = new CTmpMemory(size, size);
    if (m_plaintext == nullptr || m_plaintext->GetError()->IsSet()) return false;
    // The first pass left the CBC chain at the last ciphertext block; without the reset the first
    // 8 bytes of plaintext would come out wrong.
    m_cipher->ResetChain();
    u8 piece[kDeltaPiece];
    u64 out = 0;
    bool ok = true;
    for (u64 at = kDeltaCipherOffset; at < packageSize && ok;) {
        u64 want = packageSize - at;
        if (want > kDeltaPiece) want = kDeltaPiece;
        u64 done = 0;
        ok = m_package->Read(at, piece, want, &done) && done != 0 && done <= want && done % 8 == 0 &&
             m_cipher->DecryptBlocks(piece, static_cast<u32>(done)) &&
             Append(m_plaintext, &out, piece, static_cast<u32>(done));
        at += done;
    }
    explicit_bzero(piece, sizeof(piece));
    return ok;
}

bool CDeltaGen::ReadPlainHeader() {
    u8 header[kDeltaPlainHeaderSize];
    if (!ReadExactly(m_plaintext, 0, header, kDeltaPlainHeaderSize) || Le32(header) != kDeltaPlainSignature)
        return false;
    m_payloadOffset = static_cast<u16>(header[4] | (header[5] << 8));
    m_sourceVersion = Le32(header + 7);
    m_targetVersion = Le32(header + 11);
    m_packing = static_cast<u16>(header[15] | (header[16] << 8));
    m_unpackedSize = Le32(header + 17);
    m_listCount = header[21];
    // The count is one byte, so at most 255 entries of 4 bytes can follow, and both this buffer
    // and m_sectionList have room for them.
    u8 list[4 * 255];
    if (m_listCount != 0 && !ReadExactly(m_plaintext, kDeltaPlainHeaderSize, list, 4u * m_listCount)) return false;
    for (u32 i = 0; i < m_listCount; ++i) m_sectionList[i] = Le32(list + 4 * i);
    // Byte 15 holds two nibbles: 0x11 gives packing 1, deflate, and kind 1, byte differences; 0x00
    // gives bzip2 and database differences. A kind nibble above 1 leaves DELTA_KIND_NONE without
    // failing here.
    const u32 kindNibble = header[15] >> 4;
    m_kind = kindNibble == 0 ? DELTA_KIND_DATABASE : (kindNibble == 1 ? DELTA_KIND_BYTES : DELTA_KIND_NONE);
    m_setType = static_cast<u16>(header[16] & 0x0F);
    return true;
}

bool CDeltaGen::Unpack() {
    const u32 packing = m_packing & 0x0F;
    // Another packing value succeeds with m_payload still null; ReadSectionTable, SelectSection
    // and ReadAt then answer false.
    if (packing != DELTA_PACKING_BZIP2 && packing != DELTA_PACKING_DEFLATE) return true;
    // Nothing to hold, or more than a package may ask for.
    if (m_unpackedSize == 0 || m_unpackedSize > kDeltaSizeLimit) return false;
    m_payload = new CTmpMemory(m_unpackedSize, m_unpackedSize);
    if (m_payload == nullptr) return false;
    if (m_payload->GetError()->IsSet()) {
        m_payload->Release();
        m_payload = nullptr;
        return false;
    }
    return packing == DELTA_PACKING_BZIP2 ? UnpackBzip2() : UnpackDeflate();
}

bool CDeltaGen::UnpackBzip2() {
    CScanObjectInput input(m_plaintext);
    if (!input.Seek(m_payloadOffset)) return false;
    BZIP2Unpack* unpacker = new BZIP2Unpack(nullptr, BZIP2_MODE_STANDARD);
    if (unpacker == nullptr) return false;
    i32 status = 0;
    BZIP2ReadHandle* handle = unpacker->Open(&status, &input, 0, 0, nullptr, 0);
    if (handle == nullptr) {
        delete unpacker;
        return false;
    }
    unpacker->ResetStream(&status, handle);
    u8* window = static_cast<u8*>(EngineAlloc(kDeltaBzip2Piece));
    bool ok = window != nullptr && input.Seek(m_payloadOffset);
    u64 out = 0;
    status = 0;
    while (ok) {
        const i32 count = unpacker->Read(&status, handle, window, static_cast<i32>(kDeltaBzip2Piece));
        // Bytes are stored before the status is looked at, because the read that reports the end
        // of the stream may still bring the last ones.
        if (count < 0 || (count > 0 && !Append(m_payload, &out, window, static_cast<u32>(count)))) ok = false;
        if (status != BZIP2_OK) break;
        if (count == 0) ok = false;  // neither bytes nor an end
    }
    ok = ok && status == BZIP2_STREAM_END;
    unpacker->Close(&status, handle);
    delete unpacker;
    EngineFree(window);
    return ok;
}

bool CDeltaGen::UnpackDeflate() {
    CScanObjectInput input(m_plaintext);
    u64 plainSize = 0;
    if (!m_plaintext->GetSize(&plainSize)) return false;
    InputBuffer* buffer = new InputBuffer(&input, 0, plainSize);
    if (buffer == nullptr) return false;
    ZIPInflate* inflater = new ZIPInflate(nullptr, buffer, nullptr, nullptr, 0, 0, nullptr);
    u8* window = static_cast<u8*>(EngineAlloc(kDeltaPiece));
    bool ok = inflater != nullptr && inflater->IsValid() && window != nullptr && buffer->Seek(m_payloadOffset);
    // The decoder state and the position live outside the loop because each pass fills at most one
    // window and the next pass resumes from them.
    u16 state = 0;
    u32 position = 0;
    u64 out = 0;
    while (ok && out < m_unpackedSize) {
        OutputBuffer output(window, position, out, static_cast<u16>(kDeltaPiece), m_unpackedSize);
        inflater->Decode32(&state, &output, &position);
        u32 filled = output.filled;
        if (filled > kDeltaPiece) filled = kDeltaPiece;
        // A window that stays empty ends the stream short of its size.
        ok = filled != 0 && Append(m_payload, &out, window, filled);
    }
    EngineFree(window);
    delete inflater;
    delete buffer;
    return ok;
}

// The payload of a database package begins with a count byte and that many 5-byte entries, each an
// id and a 32-bit offset: a count of 9 means 45 bytes from offset 1. An empty table is accepted
// here, and later lookups then fail.
bool CDeltaGen::ReadSectionTable() {
    u8 count = 0;
    if (!ReadExactly(m_payload, 0, &count, 1)) return false;
    if (count == 0) return true;
    const u32 bytes = kDeltaSectionEntrySize * count;
    m_sectionTable = static_cast<u8*>(EngineAlloc(bytes));
    if (m_sectionTable == nullptr || !ReadExactly(m_payload, 1, m_sectionTable, bytes)) return false;
    // Set only once the entries are read, so FindSection does not walk a table that is missing or
    // half filled.
    m_sectionCount = count;
    return true;
}

bool CDeltaGen::FindSection(u8 id, u32* offset) const {
    for (u32 i = 0; i < m_sectionCount; ++i) {
        const u8* entry = m_sectionTable + kDeltaSectionEntrySize * i;
        if (entry[0] == id) {
            *offset = Le32(entry + 1);
            return true;
        }
    }
    return false;
}

// Puts the position at the difference stream of one file and records its target size.
// Byte-difference packages use the section list of the plain header and also carry a digest;
// database packages use the section table, ids 0 to 2.
bool CDeltaGen::SelectSection(u16 fileKind) {
    if (m_kind == DELTA_KIND_BYTES) {
        if (fileKind >= m_listCount) return false;
        u8 header[kDeltaSectionHeaderSize];
        const u64 at = m_sectionList[fileKind];
        if (!ReadExactly(m_payload, at, header, kDeltaSectionHeaderSize)) return false;
        // A header shorter than its own fields, or of another file.
        const u16 length = static_cast<u16>(header[0] | (header[1] << 8));
        if (length < kDeltaSectionHeaderSize || header[2] != fileKind) return false;
        m_targetSize = Le32(header + 23);
        memcpy(m_digest, header + 3, sizeof(m_digest));
        m_digestPresent = 1;
        m_position = at + kDeltaSectionHeaderSize;
        return true;
    }
    if (fileKind > 2) return false;
    u32 offset = 0;
    u8 size[4];
    if (!FindSection(static_cast<u8>(fileKind), &offset) || !ReadExactly(m_payload, offset, size, 4)) return false;
    m_targetSize = Le32(size);
    // The stream follows its own 4-byte size: a section at offset 500 starts its stream at 504.
    m_position = static_cast<u64>(offset) + 4;
    return true;
}

// Offset tables 0 to 5 have the ids 3 to 8, after the three file sections. In a package that is
// not of the database kind the position stays as it is and the answer is true.
bool CDeltaGen::SelectTable(u32 table) {
    if (m_kind != DELTA_KIND_DATABASE) return true;
    u32 offset = 0;
    if (table > 5 || !FindSection(static_cast<u8>(table + 3), &offset)) return false;
    m_position = offset;
    return true;
}

bool CDeltaGen::ReadAt(u64 offset, u8* buffer, u64 count, u64* done) {
    if (m_payload == nullptr) return false;
    return m_payload->Read(offset, buffer, count, done);
}

// May return fewer bytes than asked for, so a caller that needs all of them compares the result
// with count.
u32 CDeltaGen::Read(u8* buffer, u32 count) {
    u64 done = 0;
    if (!ReadAt(m_position, buffer, count, &done) || done > count) return 0;
    m_position += done;
    return static_cast<u32>(done);
}
