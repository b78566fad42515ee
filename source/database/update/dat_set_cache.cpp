/*
 * Holds one database image per file kind in memory; each slot owns a reference that it gives up on
 * replacement, Clear or destruction. CopyIntoSlot sizes a slot through PrepareSlot and then fills
 * it piece by piece. A failure after the slot was prepared leaves it empty rather than half
 * filled.
 */
#include "database/update/dat_set_cache.h"

#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/tmp_memory.h"

CDATSetCache::CDATSetCache() {
    for (CTmpMemory*& image : m_image) image = nullptr;
}

CDATSetCache::~CDATSetCache() { Clear(); }

void CDATSetCache::ReleaseSlot(u32 kind) {
    if (m_image[kind] != nullptr) m_image[kind]->Release();
    m_image[kind] = nullptr;
}

void CDATSetCache::Clear() {
    for (u32 kind = 0; kind < kDatSetFiles; ++kind) ReleaseSlot(kind);
}

bool CDATSetCache::PrepareSlot(u32 kind, u32 size) {
    if (kind >= kDatSetFiles || size == 0) return false;
    // The old image goes first, so two images of one kind are not held at once, and a failed
    // allocation leaves the slot null.
    ReleaseSlot(kind);
    CTmpMemory* image = new CTmpMemory(size, size);
    if (image == nullptr) return false;
    if (image->GetError()->IsSet()) {
        image->Release();
        return false;
    }
    m_image[kind] = image;
    return true;
}

bool CDATSetCache::CopyIntoSlot(u32 kind, IScanObject* stream) {
    if (kind >= kDatSetFiles) return true;
    u64 size = 0;
    if (stream == nullptr || !stream->GetSize(&size) || size == 0 || size > 0xFFFFFFFFull) return false;
    if (!PrepareSlot(kind, static_cast<u32>(size))) return false;
    u8* piece = static_cast<u8*>(EngineAlloc(kDatSetCopyPiece));
    if (piece == nullptr) {
        ReleaseSlot(kind);
        return false;
    }
    bool ok = true;
    for (u64 at = 0; at < size && ok;) {
        u64 want = size - at;
        if (want > kDatSetCopyPiece) want = kDatSetCopyPiece;
        u64 got = 0, written = 0;
        // A read of zero bytes counts as a failure, since it would leave the position unchanged
        // and the loop endless.
        ok = stream->Read(at, piece, want, &got) && got != 0 && got <= want &&
             m_image[kind]->Write(at, piece, got, &written) && written == got;
        at += got;
    }
    EngineFree(piece);
    if (!ok) ReleaseSlot(kind);
    return ok;
}

IScanObject* CDATSetCache::Image(u32 kind) const { return kind < kDatSetFiles ? m_image[kind] : nullptr; }
