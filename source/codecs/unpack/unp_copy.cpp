/*
 * Moves stream bytes through a temporary heap buffer, stopping at the first piece that fails. The
 * pieces before it stay in the target, so false can mean a partial copy.
 */
#include "codecs/unpack/unp_copy.h"

#include "codecs/unpack/base_unp.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/scan_object_interface.h"

bool CopyUnpStream(BaseUnp* target, BaseUnp* source, u32 length) {
    if (!source || !source->IsValid() || !target) return false;
    // A zero length succeeds once the streams are checked, without an allocation.
    if (length == 0) return true;
    u32 pieceSize = length < 0x10000u ? length : 0x10000u;
    u8* piece = static_cast<u8*>(EngineAlloc(pieceSize));
    if (!piece) return false;
    bool ok = true;
    while (length > 0) {
        u32 n = length < pieceSize ? length : pieceSize;
        if (!source->Read(piece, n) || !target->Write(piece, n)) {
            ok = false;
            break;
        }
        length -= n;
    }
    EngineFree(piece);
    return ok;
}

bool CopyUnpToScanObject(BaseUnp* source, IScanObject* target) {
    if (!target || !source) return false;
    u32 from = source->GetStart();
    u32 end = source->GetLimit();
    // An empty or inverted range has nothing to copy, and this test keeps the subtraction below
    // from wrapping.
    if (end <= from) return true;
    u8* piece = static_cast<u8*>(EngineAlloc(4096));
    if (!piece) return false;
    u32 remembered = source->GetPosition();
    bool ok = source->Seek(from);
    u32 rest = end - from;
    u64 offset = 0;
    while (ok && rest > 0) {
        // A range of 10000 bytes goes out as 4096, 4096 and 1808.
        u32 n = rest < 4096u ? rest : 4096u;
        u64 done = 0;
        if (!source->Read(piece, n) || !target->Write(offset, piece, n, &done) || done != n) ok = false;
        offset += n;
        rest -= n;
    }
    source->Seek(remembered);
    EngineFree(piece);
    return ok;
}
