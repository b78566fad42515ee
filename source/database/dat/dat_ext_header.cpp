/*
 * Keeps a private copy of the extended header, descrambles it in place, checks the signature over
 * its records area and splits that area into records. ParseExtHeader drives this: descrambling,
 * head check, DigestRecords, CheckSignature, then AppendRecord, so no record is listed before the
 * signature has passed. The records point into the copy, which ties what FindExtRecord returns to
 * the lifetime of the CDATExtHdr. CDATExtHdrDef takes its own copy and can outlive the header.
 */
#include "database/dat/dat_ext_header.h"

#include <string.h>

#include "database/dat/dat_format.h"
#include "database/dat/dat_signature.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"

namespace {

u32 LoadU32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

}  // namespace

CDATExtHdr::CDATExtHdr(const u8* data, u32 length, IHostCryptoProvider* crypto)
    : m_error(0), m_copy(nullptr), m_length(0), m_block(nullptr), m_blockLength(0), m_records(nullptr),
      m_recordCount(0), m_recordCapacity(0), m_crypto(crypto) {
    // An empty header is no error at this point: m_copy stays null, and ParseExtHeader fails on
    // that later.
    if (length == 0) return;
    if (data == nullptr) {
        m_error = 1;
        return;
    }
    m_copy = static_cast<u8*>(EngineAlloc(length));
    if (m_copy == nullptr) {
        m_error = 1;
        return;
    }
    memcpy(m_copy, data, length);
    m_length = length;
}

CDATExtHdr::~CDATExtHdr() {
    // This frees the record nodes and not their data, which lies inside m_copy.
    for (u32 i = 0; i < m_recordCount; ++i) delete m_records[i];
    EngineFree(m_records);
    WipeAndFree(m_copy, m_length);
}

bool CDATExtHdr::CheckSignature(IHostCryptoProvider* crypto, const u8* block, u32 blockLength, const u8* digest) {
    CDBDatSignature signature(crypto, block, blockLength);
    // A key without the certified flag is refused before the items are parsed, so a signature that
    // matches the digest is not enough.
    if ((signature.GetSignatureFlags() & DAT_KEY_CERTIFIED) == 0) return false;
    CDATExtHdrHash items(block, blockLength);
    if (!items.ParseItems()) return false;
    return signature.VerifyDigestSignature(items.KeyItem().Payload(kDatKeyBlobSize),
                                           items.SignatureItem().Payload(kDatSignatureSize), digest);
}

bool CDATExtHdr::DigestRecords(u8 digest[20]) const {
    // The digest starts behind the signature block, for example at 304 when S is 300, so
    // m_blockLength must be set first. It restarts the hash of the shared provider, so a caller
    // must have finished its own digest.
    const u32 start = kDatExtHeaderHeadSize + m_blockLength;
    m_crypto->HashReset();
    for (u32 offset = start; offset < m_length;) {
        const u32 step = m_length - offset < kDatPieceSize ? m_length - offset : kDatPieceSize;
        m_crypto->HashUpdate(m_copy + offset, step);
        offset += step;
    }
    const u8* result = m_crypto->HashFinal();
    if (result == nullptr) return false;
    memcpy(digest, result, kDatDigestSize);
    return true;
}

bool CDATExtHdr::AppendRecord(u32 id, u32 length, const u8* data) {
    if (m_recordCount == m_recordCapacity) {
        // Capacity goes 4, 8, 16. The old array is released after the new one is filled, so a
        // failed allocation leaves the existing records listed and owned.
        const u32 capacity = m_recordCapacity ? m_recordCapacity * 2 : 4;
        ExtRecord** grown = static_cast<ExtRecord**>(EngineAlloc(capacity * sizeof(ExtRecord*)));
        if (grown == nullptr) return false;
        if (m_recordCount) memcpy(grown, m_records, m_recordCount * sizeof(ExtRecord*));
        EngineFree(m_records);
        m_records = grown;
        m_recordCapacity = capacity;
    }
    ExtRecord* record = new ExtRecord;
    if (record == nullptr) return false;
    record->id = id;
    record->length = length;
    record->data = data;
    m_records[m_recordCount++] = record;
    return true;
}

bool CDATExtHdr::ParseExtHeader() {
    // Descrambling is an XOR, so a second pass would scramble the bytes again; a copy that already
    // has records is therefore refused.
    if (m_error || m_copy == nullptr || m_crypto == nullptr || m_recordCount != 0) {
        m_error = 1;
        return false;
    }
    DescrambleExtHeader(m_copy, m_length);
    // S is little-endian: bytes 2C 01 give 300. The length test comes first in the condition
    // below, so the subtraction there cannot wrap.
    const u32 s = m_length >= kDatExtHeaderHeadSize ? (m_copy[2] | (static_cast<u32>(m_copy[3]) << 8)) : 0;
    if (m_length < kDatExtHeaderHeadSize || m_copy[0] != kDatExtHeaderMarker || m_copy[1] == 0 ||
        s > m_length - kDatExtHeaderHeadSize) {
        m_blockLength = 0;
        m_error = 1;
        return false;
    }
    m_block = m_copy + kDatExtHeaderHeadSize;
    m_blockLength = s;

    u8 digest[kDatDigestSize];
    if (!DigestRecords(digest) || !CheckSignature(m_crypto, m_block, m_blockLength, digest)) {
        m_error = 1;
        return false;
    }

    u32 offset = kDatExtHeaderHeadSize + s;
    while (m_length - offset >= kDatExtRecordHeadSize) {
        const u32 id = LoadU32(m_copy + offset);
        const u32 length = LoadU32(m_copy + offset + 4);
        const u32 after = m_length - offset - kDatExtRecordHeadSize;
        // Comparing with the bytes left avoids adding an unchecked length to offset, which could
        // wrap in 32 bits. It also keeps offset at or below m_length for the loop condition.
        if (length > after) {
            m_error = 1;
            break;
        }
        if (!AppendRecord(id, length, m_copy + offset + kDatExtRecordHeadSize)) {
            m_error = 1;
            break;
        }
        offset += kDatExtRecordHeadSize + length;
    }
    // One to seven trailing bytes cannot hold a record head and make the parse fail; records found
    // before that stay listed beside the error flag.
    if (!m_error && offset != m_length) m_error = 1;
    return m_error == 0;
}

bool CDATExtHdr::FindExtRecord(u32 id, const u8** data, u32* length) const {
    for (u32 i = 0; i < m_recordCount; ++i) {
        if (m_records[i]->id != id) continue;
        if (data) *data = m_records[i]->data;
        if (length) *length = m_records[i]->length;
        return true;
    }
    return false;
}

CDATExtHdrDef::CDATExtHdrDef(const u8* data, u32 length) : m_error(0), m_data(nullptr), m_length(0) {
    // Null or empty input leaves Data() null with no error, so HasError() tells an empty record
    // from a failed allocation.
    if (data == nullptr || length == 0) return;
    m_data = static_cast<u8*>(EngineAlloc(length));
    if (m_data == nullptr) {
        m_error = 1;
        return;
    }
    memcpy(m_data, data, length);
    m_length = length;
}

CDATExtHdrDef::~CDATExtHdrDef() { EngineFree(m_data); }
