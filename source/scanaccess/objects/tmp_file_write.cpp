// The temporary-copy writer of rewritten members.
#include "scanaccess/objects/tmp_file_write.h"

#include "scanaccess/containers/encoder_interface.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/objects/virtual_file.h"

CTmpFileWrite::CTmpFileWrite()
    : context(nullptr), parent(nullptr), source(nullptr), copy(nullptr), encoder(nullptr), commitTarget(nullptr) {}

CTmpFileWrite::~CTmpFileWrite() {
    delete copy;
    copy = nullptr;
}

bool CTmpFileWrite::AttachSource(EngineContext* engine, ReaderBase* reader, IScanObject* parentObject) {
    context = engine;
    source = reader;
    parent = parentObject;
    // A null reader is accepted: name and size stay as they were, and reads answer 0 until there
    // is a copy.
    if (!reader) return true;
    return SetNameAndSize(reader->GetName(), reader->GetSize());
}

bool CTmpFileWrite::SetCommitTarget(VirtualFile* target, IEncoder* packer) {
    commitTarget = target;
    encoder = packer;
    return true;
}

u64 CTmpFileWrite::Read(u64 offset, void* buffer, u64 count) {
    u64 got = 0;
    if (copy) {
        if (!copy->Read(offset, buffer, count, &got)) got = 0;
        if (got > count) got = count;
        // A short read means the recorded size may be out of date, so it is taken again from the
        // object that was read.
        if (got < count) {
            u64 copySize = 0;
            if (copy->GetSize(&copySize)) UpdateSize(copySize);
        }
        return got;
    }
    if (!source) return 0;
    got = source->Read(offset, buffer, count);
    if (got > count) got = count;
    if (got < count) UpdateSize(source->GetSize());
    return got;
}

bool CTmpFileWrite::OpenWrite() {
    // The parent is asked on each call, even when the copy exists, since CloseWrite passes each
    // close on to it.
    if (!parent || !parent->OpenWrite()) return false;
    if (copy) return true;
    VirtualFile* fresh = VirtualFile::CreateSized(context, size, 0);
    if (!fresh) return false;
    // The member copy is still null here, so the stream reads inside CopyContentToTemp come from
    // the source. Setting it earlier would make the new file copy from itself.
    if (fresh->GetError()->IsSet() || !CopyContentToTemp(this, fresh)) {
        delete fresh;
        return false;
    }
    copy = fresh;
    return true;
}

void CTmpFileWrite::CloseWrite() {
    if (parent) parent->CloseWrite();
}

u64 CTmpFileWrite::Write(u64 offset, const void* buffer, u64 count) {
    // Without an earlier successful OpenWrite there is no copy, and the write answers 0.
    if (!copy || !buffer || count == 0) return 0;
    u64 done = 0;
    if (!copy->Write(offset, buffer, count, &done)) done = 0;
    if (done > count) done = count;
    // Testing count against size - offset avoids an overflowing sum. With size 100, a write of 20
    // at 90 has room for only 10, so the size is taken again from the copy.
    if (done == count && offset <= size && count <= size - offset) return done;
    // Past the end or short: the copy knows where its content ends now.
    u64 copySize = 0;
    if (copy->GetSize(&copySize))
        UpdateSize(copySize);
    else
        UpdateSize(offset + done);
    return done;
}

bool CTmpFileWrite::SetSize(u64 newSize) {
    if (!copy || !copy->SetSize(newSize)) return false;
    UpdateSize(newSize);
    return true;
}

bool CTmpFileWrite::Commit() {
    if (encoder) {
        // Nothing was written: there is no copy to encode.
        if (!copy || !commitTarget) return false;
        return encoder->Encode(copy, commitTarget);
    }
    // Reads go through this object, so the target gets the copy if there is one and the untouched
    // source otherwise.
    return CopyContentToTemp(this, commitTarget);
}

bool CopyContentToTemp(CTmpFileWrite* stream, VirtualFile* target) {
    if (!target) return true;
    if (!stream) return false;
    // Old content longer than the new would otherwise leave its tail behind.
    if (!target->SetSize(0)) return false;
    u64 total = stream->GetSize();
    if (total == 0) return true;
    EngineContext* context = stream->Context();
    IMemoryManager* memory = context ? context->memoryManager : nullptr;
    if (!memory) return false;
    u8* piece = static_cast<u8*>(memory->Allocate(CTmpFileWrite::COPY_PIECE));
    if (!piece) return false;
    bool ok = true;
    for (u64 position = 0; position < total;) {
        u64 left = total - position;
        // 70000 bytes go in pieces of 32768, 32768 and 4464.
        u64 n = left < CTmpFileWrite::COPY_PIECE ? left : CTmpFileWrite::COPY_PIECE;
        u64 got = stream->Read(position, piece, n);
        if (got < n) {
            ok = false;
            break;
        }
        u64 written = 0;
        if (!target->Write(position, piece, n, &written)) written = 0;
        if (written != n) {
            ok = false;
            break;
        }
        position += written;
    }
    memory->Free(piece);
    return ok;
}
