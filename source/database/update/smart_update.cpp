/*
 * Rebuilds the new DAT set one file at a time from the old set and a difference package. Run
 * selects the file's section, lets a CSmartDiff write the new image, then has CheckDigest hash
 * that image and compare it with the section's digest. The first failure ends the loop, and images
 * already written are not undone here.
 */
#include "database/update/smart_update.h"

#include <string.h>

#include "database/update/dat_set_cache.h"
#include "database/update/delta_package.h"
#include "database/update/smart_diff.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {
enum : u32 { kImagePrefix = 48, kDigestPiece = 4096 };
}

CSmartUpdate::CSmartUpdate(IHostCryptoProvider* crypto)
    : m_old(nullptr), m_new(nullptr), m_package(nullptr), m_crypto(crypto) {}

bool CSmartUpdate::Run(CDATSetCache* oldSet, CDATSetCache* newSet, CDeltaGen* package) {
    m_old = oldSet;
    m_new = newSet;
    m_package = package;
    if (oldSet == nullptr || newSet == nullptr || package == nullptr || m_crypto == nullptr)
        return FailWith(m_error, ERR_PARAMETER, false);
    for (u16 kind = 0; kind < kDatSetFiles; ++kind) {
        if (!package->SelectSection(kind)) return FailWith(m_error, ERR_DAT_CORRUPTED, false);
        CSmartDiff* diff = new CSmartDiff(oldSet->Image(kind), newSet->Image(kind), package);
        if (diff == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
        const bool applied = diff->Apply();
        // The record lives inside diff, so it has to be copied out before the delete.
        if (!applied) m_error.CopyFrom(diff->Error());
        delete diff;
        if (!applied) return false;
        // A section without a digest fails the update, so no image is accepted unchecked.
        if (!package->HasDigest() || !CheckDigest(newSet->Image(kind), package->Digest())) return false;
    }
    return true;
}

bool CSmartUpdate::CheckDigest(IScanObject* image, const u8 expected[20]) {
    u64 size = 0;
    if (m_crypto == nullptr || image == nullptr || !image->GetSize(&size)) return false;
    u8* piece = static_cast<u8*>(EngineAlloc(kDigestPiece));
    if (piece == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    m_crypto->HashReset();
    bool ok = true;
    // With a size of 5000 the loop hashes 4096 bytes from 48, then the remaining 856.
    for (u64 at = kImagePrefix; at < size && ok;) {
        u64 want = size - at;
        if (want > kDigestPiece) want = kDigestPiece;
        u64 got = 0;
        // A short read is fine, but zero bytes must fail: `at` would stop advancing and the loop
        // would not end.
        ok = image->Read(at, piece, want, &got) && got != 0 && got <= want;
        if (ok) m_crypto->HashUpdate(piece, static_cast<u32>(got));
        at += got;
    }
    EngineFree(piece);
    if (!ok) return false;
    const u8* digest = m_crypto->HashFinal();
    if (digest == nullptr || memcmp(digest, expected, 20) != 0) return FailWith(m_error, ERR_DRIVER_FAILED, false);
    return true;
}
