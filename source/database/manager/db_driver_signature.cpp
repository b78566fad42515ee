// The set form of the signature checks: the database headers of a loaded set
// and the signatures inside the extra driver records, under the key that the
// signature block carries and the root key certifies.
#include <string.h>

#include "database/dat/dat_format.h"
#include "database/dat/dat_signature.h"
#include "database/manager/db_image.h"
#include "database/manager/db_store.h"
#include "database/manager/driver_tokens.h"
#include "runtime/host/host_services.h"

namespace {

// A record's signature token holds a whole signature item: its 12-byte head
// and the 128-byte signature.
const u32 kDriverSignatureItem = kDatSignatureItemPayload + kDatSignatureSize;

}  // namespace

// Each header is checked on its own, so one that fails just leaves its bit clear and the others
// can still be reported.
u32 CDBDatSignature::SetFlags(const u8* keyBlob) {
    u32 flags = 0;
    if (VerifyDatabaseHeader(m_store->Find(), keyBlob)) flags |= DAT_SIGNED_FIND_HEADER;
    if (VerifyDatabaseHeader(m_store->Repair(), keyBlob)) flags |= DAT_SIGNED_REPAIR_HEADER;
    if (VerifyDatabaseHeader(m_store->Names(), keyBlob)) flags |= DAT_SIGNED_NAMES_HEADER;
    return flags | VerifyDriverSignatures(keyBlob);
}

// Walks the extra driver section record by record and merges the answers. One record without the
// not-failing bit discards what was gathered so far and gives 0. Records without a checked
// signature add the not-failing bit alone, so that bit can be set without DAT_DRIVERS_SIGNED.
u32 CDBDatSignature::VerifyDriverSignatures(const u8* keyBlob) {
    const SectionStore* section = SectionByType(m_store, SECTION_EXTRA_DRIVERS);
    if (section == nullptr || !section->IsGood() || section->Data() == nullptr || section->Length() == 0) return 0;
    // The section start and the cursor are members because VerifyDriverRecord reads both and moves
    // the cursor past the record it handled, which is what lets this loop advance.
    m_sectionStart = section->Data();
    const u8* end = m_sectionStart + section->Length();
    m_cursor = m_sectionStart;
    u32 result = 0;
    while (SkipDriverTokens(DRIVER_TOKEN_ITEM, &m_cursor, end)) {
        const u32 answer = VerifyDriverRecord(section->Length(), keyBlob);
        if ((answer & DAT_DRIVERS_NOT_FAILING) == 0) return 0;
        result |= answer;
    }
    return result;
}

u32 CDBDatSignature::VerifyDriverRecord(u32 sectionLength, const u8* keyBlob) {
    const u8* end = m_sectionStart + sectionLength;
    m_recordStart = m_cursor;
    const u8* p = m_cursor;
    const u32 itemLength = DriverTokenLength(p, end);
    // An item token without a length gives no way to find the next token, so the cursor goes to
    // the end and the walk stops.
    if (itemLength == 0) {
        m_cursor = end;
        return DAT_DRIVERS_NOT_FAILING;
    }
    p += itemLength;
    const u8* signature = nullptr;
    u32 signatureLength = 0;
    bool atRecordEnd = false;
    while (p < end) {
        if (*p == DRIVER_TOKEN_RECORD_END) {
            atRecordEnd = true;
            break;
        }
        // Another item or the end token closes this record without a record-end token. The cursor
        // stays on it, so a following item is picked up as the next record.
        if (*p == DRIVER_TOKEN_ITEM || *p == DRIVER_TOKEN_END) break;
        // Each escape adds 0x100 to the code of the token two bytes further on.
        const u8* inner = p;
        u32 code = 0;
        // Two escapes before a token byte b give code 0x200 + b. The pair may step past the end,
        // hence the test against `end` before the length is taken.
        while (inner < end && *inner == DRIVER_TOKEN_ESCAPE) {
            code += 0x100;
            inner += 2;
        }
        const u32 length = inner < end ? DriverTokenLength(inner, end) : 0;
        if (length == 0) {
            p = end;
            break;
        }
        code += *inner;
        // The first signature token that fits is used and later ones are passed over. The length
        // test comes first so that the bytes read below lie inside the token.
        if (code == DRIVER_TOKEN_SIGNATURE && signature == nullptr && length >= 2 + kDriverSignatureItem) {
            const u8* data = inner + 2;
            // The length is a single byte, at most 255, so the signature data fits the 256-byte
            // buffers below.
            const u32 dataLength = inner[1];
            // The item's length field is big-endian and does not count its own 3 leading bytes: 00
            // 89 is 137, so the data must hold at least 140 bytes.
            const u32 itemField = (static_cast<u32>(data[1]) << 8) | data[2];
            if (itemField + 3 <= dataLength) {
                signature = data;
                signatureLength = dataLength;
            }
        }
        p = inner + length;
    }
    m_cursor = p;
    if (!atRecordEnd || signature == nullptr || m_crypto == nullptr) return DAT_DRIVERS_NOT_FAILING;

    // The record digested with zeros in place of its signature data.
    u8 copy[256];
    u8 zeros[256];
    memcpy(copy, signature, signatureLength);
    memset(zeros, 0, signatureLength);
    m_crypto->HashReset();
    // Three updates cover the record through its record-end byte. For a 200-byte record with 140
    // bytes of signature data at offset 40, they take 40 bytes, 140 zeros and the last 20 bytes.
    m_crypto->HashUpdate(m_recordStart, static_cast<u32>(signature - m_recordStart));
    m_crypto->HashUpdate(zeros, signatureLength);
    const u8* rest = signature + signatureLength;
    m_crypto->HashUpdate(rest, static_cast<u32>(p + 1 - rest));
    const u8* digest = m_crypto->HashFinal();
    bool verified = false;
    if (digest != nullptr) {
        u8 expected[kDatDigestSize];
        // The digest is copied before the same provider imports the key and recovers the signed
        // digest, so the comparison does not depend on the provider's buffer staying unchanged.
        memcpy(expected, digest, sizeof(expected));
        HostKeyBlob blob;
        memcpy(blob.bytes, keyBlob, sizeof(blob.bytes));
        u8 recovered[kDatDigestSize];
        verified = m_crypto->ImportKey(blob) && m_crypto->RecoverDigest(copy + kDatSignatureItemPayload, recovered) &&
                   memcmp(recovered, expected, sizeof(expected)) == 0;
    }
    // A missing digest, a key that does not import and a mismatch all lack the not-failing bit,
    // which makes the caller answer 0 for the whole section.
    return verified ? DAT_DRIVERS_SIGNED | DAT_DRIVERS_NOT_FAILING : DAT_DRIVERS_SIGNED;
}
