/*
 * Checks public-key signatures along a two-level chain. Constructing a CDBDatSignature unmasks the
 * root key and tests it against its check value; once that holds, GetSignatureFlags looks for a
 * key item and a certificate item in the block and has the root key vouch for the key. The
 * certified key can then be passed to VerifyDigestSignature or VerifyDatabaseHeader. The crypto
 * provider's imported key is shared state, so each check imports its own key just before using it.
 */
#include "database/dat/dat_signature.h"

#include <string.h>

#include "database/dat/dat_format.h"
#include "database/dat_root_material.h"
#include "database/manager/db_image.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"

namespace {

const u32 kKeyItemMinimum = kDatSignatureItemPayload + kDatKeyBlobSize;          // 152
const u32 kSignatureItemMinimum = kDatSignatureItemPayload + kDatSignatureSize;  // 140

// The length is stored high byte first, so 00 98 gives 152. A signature item that stores 0 counts
// as 140 bytes, its minimum. The caller must have three readable bytes.
u32 ItemLength(const u8* item) {
    u32 length = (static_cast<u32>(item[1]) << 8) | item[2];
    if (item[0] == kDatItemSignature && length == 0) length = 140;
    return length;
}

u32 ItemMinimum(u8 type) { return type == kDatItemKey ? kKeyItemMinimum : kSignatureItemMinimum; }

// Copies a fixed number of bytes and cannot check the source, so callers must first make sure that
// a whole blob is there.
HostKeyBlob BlobOf(const u8* bytes) {
    HostKeyBlob blob;
    memcpy(blob.bytes, bytes, sizeof(blob.bytes));
    return blob;
}

}  // namespace

void UnmaskRootKeyBlob(u8 out[140]) {
    for (u32 i = 0; i < 140; ++i) out[i] = kDatRootKeyBlobMasked[i] ^ kDatRootMask;
}

void UnmaskRootCheckValue(u8 out[128]) {
    for (u32 i = 0; i < 128; ++i) out[i] = kDatRootCheckValueMasked[i] ^ kDatRootMask;
}

bool CZULDSF::Parse(const u8* data, u32 available) {
    m_error = 0;
    m_item = data;
    m_length = 0;
    // Three bytes must be available before ItemLength reads the length field; when this test
    // fails, Length() stays 0.
    if (data == nullptr || available < 3 || (data[0] != kDatItemKey && data[0] != kDatItemSignature)) {
        m_error = 1;
        return false;
    }
    m_length = ItemLength(data);
    // An item counts only when it lies inside what is available and holds its
    // whole payload.
    if (m_length > available || m_length < ItemMinimum(data[0])) m_error = 1;
    return m_error == 0;
}

const u8* CZULDSF::Payload(u32 size) const {
    if (m_error || m_item == nullptr || m_length < kDatSignatureItemPayload + size) return nullptr;
    return m_item + kDatSignatureItemPayload;
}

CDATExtHdrHash::CDATExtHdrHash(const u8* block, u32 length) : m_error(0), m_block(block), m_length(length) {}

bool CDATExtHdrHash::ParseItems() {
    // The error stands from the start, so that an early return leaves it set; it is cleared only
    // once the three lengths fill the block exactly, as 152 + 140 + 140 do for a block of 432.
    m_error = 1;
    if (m_block == nullptr) return false;
    u32 offset = 0;
    for (int i = 0; i < 3; ++i) {
        // A parsed item is no longer than what was left, so m_length - offset cannot wrap.
        if (!m_items[i].Parse(m_block + offset, m_length - offset)) return false;
        offset += m_items[i].Length();
    }
    if (offset != m_length) return false;
    m_error = 0;
    return true;
}

CDBDatSignature::CDBDatSignature(IHostCryptoProvider* crypto, const u8* block, u32 length)
    : m_flags(0), m_store(nullptr), m_block(block), m_length(length), m_rootBlob(nullptr), m_ready(0),
      m_crypto(crypto), m_certifiedKey(nullptr), m_cursor(nullptr), m_recordStart(nullptr),
      m_sectionStart(nullptr) {
    Prepare();
}

CDBDatSignature::CDBDatSignature(IHostServices* host, DBStore* store, const u8* block, u32 length)
    : m_flags(0), m_store(store), m_block(block), m_length(length), m_rootBlob(nullptr), m_ready(0),
      m_crypto(host != nullptr ? host->GetCryptoProvider() : nullptr), m_certifiedKey(nullptr),
      m_cursor(nullptr), m_recordStart(nullptr), m_sectionStart(nullptr) {
    Prepare();
}

CDBDatSignature::~CDBDatSignature() {
    WipeAndFree(m_rootBlob, kDatKeyBlobSize);
}

void CDBDatSignature::Prepare() {
    if (m_ready || m_crypto == nullptr) return;
    if (m_rootBlob == nullptr) {
        m_rootBlob = static_cast<u8*>(EngineAlloc(kDatKeyBlobSize));
        if (m_rootBlob == nullptr) return;
    }
    UnmaskRootKeyBlob(m_rootBlob);
    u8 check[kDatSignatureSize];
    UnmaskRootCheckValue(check);
    // The root key is checked as its own issuer. Until that succeeds m_ready stays 0 and
    // GetSignatureFlags does not walk the block.
    if (CheckKeyCertificate(m_rootBlob, check, m_rootBlob)) m_ready = 1;
    explicit_bzero(check, sizeof(check));
}

bool CDBDatSignature::CheckKeyCertificate(const u8* blob, const u8* certificate, const u8* issuer) {
    // CheckKey is given no issuer, so the issuer's import must come first.
    if (!m_crypto->ImportKey(BlobOf(issuer))) return false;
    return m_crypto->CheckKey(BlobOf(blob), certificate);
}

u32 CDBDatSignature::GetSignatureFlags() {
    if (!m_ready) return m_flags;
    const u8* keyItem = nullptr;
    const u8* certificateItem = nullptr;
    if (m_block == nullptr) return 0;
    // 64 bits wide, so that adding an item length near the 32-bit limit cannot wrap the walk back
    // into the block.
    u64 offset = 0;
    while (offset < m_length && (keyItem == nullptr || certificateItem == nullptr)) {
        const u8* item = m_block + offset;
        const u8 type = item[0];
        if (type != kDatItemKey && type != kDatItemSignature) return 0;
        if (m_length - offset < 3) return 0;
        const u32 lengthField = (static_cast<u32>(item[1]) << 8) | item[2];
        const u32 length = ItemLength(item);
        // The item is held only when its whole payload lies inside the block
        // and it carries the marker.
        const bool counts = length >= ItemMinimum(type) && length <= m_length - offset &&
                            memcmp(item + 3, kDatItemMarker, 3) == 0;
        // The step uses the stored length, not ItemLength: a signature item storing 140 moves the
        // walk 143 bytes and one storing 0 moves it 3, while a key item storing 152 moves it 152.
        const u32 advance = type == kDatItemSignature ? lengthField + 3 : lengthField;
        // A later item of the same type replaces an earlier one, and one that does not count
        // clears it, so the search goes on.
        if (type == kDatItemSignature)
            certificateItem = counts ? item : nullptr;
        else
            keyItem = counts ? item : nullptr;
        // An item that does not move the walk on would hold it forever.
        if (advance == 0) break;
        offset += advance;
    }
    if (keyItem == nullptr || certificateItem == nullptr) return 0;
    if (!CheckKeyCertificate(keyItem + kDatSignatureItemPayload, certificateItem + kDatSignatureItemPayload,
                             m_rootBlob))
        return 0;
    // Points into the block, not to a copy: the block must outlive any use of CertifiedKey().
    m_certifiedKey = keyItem + kDatSignatureItemPayload;
    m_flags |= DAT_KEY_CERTIFIED;
    if (m_store != nullptr) m_flags |= SetFlags(m_certifiedKey);
    return m_flags;
}

bool CDBDatSignature::VerifyDigestSignature(const u8* keyBlob, const u8* signature, const u8* digest) {
    if (m_crypto == nullptr || keyBlob == nullptr || signature == nullptr || digest == nullptr) return false;
    if (!m_crypto->ImportKey(BlobOf(keyBlob))) return false;
    u8 recovered[kDatDigestSize];
    if (!m_crypto->RecoverDigest(signature, recovered)) return false;
    const bool match = memcmp(recovered, digest, kDatDigestSize) == 0;
    explicit_bzero(recovered, sizeof(recovered));
    return match;
}

bool CDBDatSignature::VerifyDatabaseHeader(NormalDatabase* database, const u8* keyBlob) {
    if (database == nullptr || keyBlob == nullptr) return false;
    // A database that did not load (no stream, or a failed check) has no
    // header to vouch for it: not signed.
    if (database->GetStatus() != DB_STATUS_OK) return false;
    DBHeader* header = database->GetHeader();
    if (header == nullptr || header->HeaderLength() <= 196) return false;
    u8 digest[kDatDigestSize];
    if (!database->GetDigest(digest, sizeof(digest))) return false;
    // 107 is the signature item's offset 95 plus the 12 bytes before its payload.
    return VerifyDigestSignature(keyBlob, header->Bytes() + 107, digest);
}
