// The file analyser's digests: MD5 of file areas, cached per area, compared
// with digests held in programs, and the whole file's digest looked up in
// the MD5 database of the host's database manager.
#include <cstring>

#include "codecs/digests/md5.h"
#include "database/manager/db_manager.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "runtime/little_endian.h"

namespace {

const u32 kDigestStep = 4096;
const u32 kDigestLookupTable = 24;
const u32 kDigestStorageTable = 25;
const u32 kDigestRegister = 255;
const u32 kDigestRegisterMask = 0xFFFFFF;

}  // namespace

// Returns a pointer obtained from the cache, or null without an object, after a short read or when
// the cache does not take the digest. A cached area returns at once and leaves the register and
// buffer untouched. An end not above start gives the MD5 of no bytes.
const u8* CVirtranFileAnalyser::DigestArea(u64 start, u64 end) {
    const u8* cached = nullptr;
    if (m_digests.cache.Find(start, end, &cached)) return cached;
    if (!m_object) return nullptr;
    CMD5 md5;
    if (end > start) {
        u8 step[kDigestStep];
        for (u64 at = start; at < end;) {
            u64 left = end - at;
            // An area of 10000 bytes is read as 4096, 4096 and 1808.
            u32 want = left < kDigestStep ? static_cast<u32>(left) : kDigestStep;
            if (m_object->ReadBytes(at, step, want) != want) return nullptr;
            md5.Update(step, want);
            at += want;
        }
    }
    u8 digest[16];
    md5.CopyDigest(digest);
    if (m_state) {
        u32 low = LoadLE32(digest);
        // Keeps the first three digest bytes: 01 02 03 04 loads as 0x04030201 and is stored as
        // 0x030201.
        m_state->SetRegister(kDigestRegister, low & kDigestRegisterMask);
        bool exported = start == 0 && end == m_object->size;
        if (!exported && m_context && m_context->optionStore)
            exported = m_context->optionStore->HasCode(VM_DIGEST_EXPORT_CODE);
        if (exported) m_state->buffers.RegisterSystemBuffer(VM_DIGEST_BUFFER_ID, digest);
    }
    // The second Find fetches the cache's pointer, because the local digest ends with this call.
    if (!m_digests.cache.Insert(start, end, digest) || !m_digests.cache.Find(start, end, &cached)) return nullptr;
    return cached;
}

// False also covers a null digest and an area that could not be read, so it does not prove that
// the contents differ.
bool CVirtranFileAnalyser::CompareAreaDigest(const u8* digest, u64 start, u64 end) {
    const u8* area = digest ? DigestArea(start, end) : nullptr;
    return area && memcmp(area, digest, 16) == 0;
}

// Queries the database until one pass completes; after that each id is only selected from the kept
// rows.
u32 CVirtranFileAnalyser::LookupFileDigest(u32 id) {
    if (!m_digests.lookedUp) {
        IHostServices* host = m_context ? m_context->host : nullptr;
        IDBManager* manager = host ? static_cast<IDBManager*>(host->GetExtendedServices()) : nullptr;
        IDatabase* md5 = nullptr;
        if (!manager || !manager->GetMD5Database(&md5) || !md5) return FILE_DIGEST_NOT_LISTED;
        // A pass that ended at the storage query can leave rows here with lookedUp still 0; they
        // are released before the retry replaces them.
        if (m_digests.fileAnswer) {
            m_digests.fileAnswer->Release();
            m_digests.fileAnswer = nullptr;
        }
        const u8* digest = m_object ? DigestArea(0, m_object->size) : nullptr;
        if (digest) {
            // The key is the digest's address.
            addr_word key = AddressWord(digest);
            IResultSet* rows = nullptr;
            if (md5->Query(kDigestLookupTable, 0, &key, &rows)) m_digests.fileAnswer = rows;
            IResultSet* storage = nullptr;
            if (!md5->Query(kDigestStorageTable, 0, &key, &storage) || !storage) return FILE_DIGEST_NO_ANSWER;
            storage->Release();
        }
        // Set even when no digest could be made, so later ids are then answered as not listed.
        m_digests.lookedUp = 1;
    }
    if (!m_digests.fileAnswer) return FILE_DIGEST_NOT_LISTED;
    IResultSet* listed = nullptr;
    const addr_word idKey = id;
    if (m_digests.fileAnswer->Select(0, &idKey, &listed) && listed) {
        listed->Release();
        return FILE_DIGEST_LISTED;
    }
    return FILE_DIGEST_NOT_LISTED;
}
