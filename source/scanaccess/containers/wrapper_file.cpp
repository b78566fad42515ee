// The content stream over an engine File.
#include "scanaccess/containers/wrapper_file.h"

#include "scanaccess/containers/engine_file.h"
#include "scanaccess/cache/file_buffer.h"

namespace {

const u64 kFileSpan = 0x100000000ull;  // engine files address 4 GiB

// The file statuses that stand for a failure, as error records.
void RecordFileStatus(u32 status, ErrorRecord* record) {
    switch (status) {
    case 1:
        record->SetError(ERR_COMPONENT_FAILED);
        break;
    case 4:
    case 8:
        record->SetErrorDetail(ERR_OPERATION_FAILED, 0x10001);
        break;
    case 5:
    case 7:
        record->SetError(ERR_OUT_OF_MEMORY);
        break;
    default:
        break;
    }
}

}  // namespace

// Remembers the counter's value at binding time. Bind while the file is still the current one,
// because FileAlive treats any later change as the file being gone.
void WrapperFile::BindMoveCounter(const u32* counter) {
    moveCounter = counter;
    moveMark = counter ? *counter : 0;
}

// A directory's next move destroys its current file, so the pointer alone proves nothing. If the
// counter was 3 at binding and is now 4, the file must not be touched. Without a counter, a
// non-null pointer is enough.
bool WrapperFile::FileAlive() const { return file && (!moveCounter || *moveCounter == moveMark); }

bool WrapperFile::AttachFile(File* engineFile) {
    file = engineFile;
    // Reads and writes stay refused until the rewind below succeeds, so an early return leaves the
    // stream closed.
    ready = 0;
    if (!file) return FailWith(error, ERR_PARAMETER, false);
    char buffer[NAME_BUFFER];
    buffer[0] = 0;
    file->GetName(buffer, NAME_BUFFER);
    // Ends the text even if GetName filled the whole buffer without a terminator.
    buffer[NAME_BUFFER - 1] = 0;
    if (!SetNameAndSize(buffer, file->size)) return false;

    RecordFileStatus(file->GetStatus(), &error);
    if (!error.IsSet()) {
        // The content image, never the stored-name block.
        const u8* data = nullptr;
        u32 length = 0;
        if (file->GetMemoryImage(&data, &length) && !KeepMemoryImage(data, length))
            error.SetError(ERR_OUT_OF_MEMORY);
    }
    // The rewind is tried only when status and image raised no error, since it is what opens the
    // stream for reading.
    if (!error.IsSet()) {
        if (file->Rewind())
            ready = 1;
        else
            error.SetErrorDetail(ERR_OPERATION_FAILED, 0x10002);
    }
    return !error.IsSet();
}

u64 WrapperFile::Read(u64 offset, void* buffer, u64 count) {
    if (!ready || !FileAlive() || !buffer || count == 0) return 0;
    if (offset >= kFileSpan) return 0;
    // Keeps the end of the range within 32 bits: offset 0xFFFFFF00 with count 0x200 is cut to
    // 0xFF, ending at 0xFFFFFFFF.
    if (count > kFileSpan - 1 - offset) count = kFileSpan - 1 - offset;
    if (!file->Seek(static_cast<u32>(offset))) return 0;
    u32 remaining = static_cast<u32>(count);
    u8* out = static_cast<u8*>(buffer);
    u64 total = 0;
    if (remaining < SPLIT_THRESHOLD) {
        total = file->Read(out, remaining);
        if (total > remaining) total = remaining;
    } else {
        // Whole pieces, then the rest; a short piece ends the read.
        while (remaining >= PIECE) {
            u32 got = file->Read(out + total, PIECE);
            // An answer larger than the request is cut, otherwise the subtraction below could wrap
            // the unsigned remainder.
            if (got > PIECE) got = PIECE;
            total += got;
            remaining -= got;
            if (got < PIECE) {
                // Also skips the tail read after the loop, so nothing is requested past a short
                // piece.
                remaining = 0;
                break;
            }
        }
        if (remaining) {
            u32 got = file->Read(out + total, remaining);
            if (got > remaining) got = remaining;
            total += got;
        }
    }
    if (total < count) {
        // A file that could not give its bytes says so in its status: the
        // read failed, the content did not end.
        RecordFileStatus(file->GetStatus(), &error);
        // A short read can only lower the stream's size, never raise it.
        if (file->size < size) UpdateSize(file->size);
    }
    return total;
}

bool WrapperFile::OpenWrite() {
    if (!FileAlive() || !file->OpenWrite()) return false;
    ready = 1;
    return true;
}

void WrapperFile::CloseWrite() {
    // Cleared first, so a file that is gone or fails to rewind leaves the stream refusing reads
    // and writes.
    ready = 0;
    if (!FileAlive()) return;
    file->CloseWrite();
    if (file->Rewind()) {
        ready = 1;
        FileBuffer* view = file->GetSourceBuffer();
        if (view) view->EndWrite();
    }
}

u64 WrapperFile::Write(u64 offset, const void* buffer, u64 count) {
    if (!ready || !FileAlive() || !buffer || count == 0) return 0;
    if (offset >= kFileSpan) return 0;
    if (count > kFileSpan - 1 - offset) count = kFileSpan - 1 - offset;
    if (!file->Seek(static_cast<u32>(offset))) return 0;
    u32 written = file->Write(buffer, static_cast<u32>(count));
    if (written > count) written = static_cast<u32>(count);
    // Only a write past the end grows the size: with size 100, 20 bytes written at 90 make it 110,
    // while 5 bytes there change nothing.
    if (offset + written > size) UpdateSize(offset + written);
    return written;
}

bool WrapperFile::SetSize(u64 newSize) {
    // A size that does not fit 32 bits is refused, because the cast below would silently shorten
    // it.
    if (!ready || !FileAlive() || newSize >= kFileSpan) return false;
    if (!file->SetSize(static_cast<u32>(newSize))) return false;
    UpdateSize(newSize);
    return true;
}

bool WrapperFile::Commit() { return FileAlive() && file->Commit(); }
