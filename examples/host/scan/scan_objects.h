// The bytes a scan reads: a member's bytes as they are read, in memory or
// in a temporary file, and the scanned object made of them or of a file.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/objects/memory_container.h"
#include "host/objects/memory_scan_object.h"

#include "kit/file_scan_object.h"
#include "scan/work_count.h"

namespace example::scan {

// Bytes one read asks for.
const u32 kReadPiece = 65536;

// Files and members up to this size are scanned from memory; larger ones
// from their file, or from a temporary file the member is written into, so
// that the scan's memory does not grow with the sizes the limits allow.
const u64 kInMemoryBytes = 2 * 1024 * 1024;

// The ZIP local-header signatures (PK 3 4) that stand wholly inside a piece
// of bytes, in order. Their third byte (3), rare in text, is looked for
// with memchr (memmem slows to nanoseconds a byte over runs of one byte);
// where it is dense, byte by byte past one hit in 64 bytes of the piece, as
// a call a hit would cost more.
class ZipSignatures {
public:
    ZipSignatures(const u8* piece, size_t count)
        : m_stop(piece + count),
          m_most(count / 64),
          m_hit(count >= 4 ? static_cast<const u8*>(memchr(piece + 2, 3, count - 2)) : nullptr) {}

    // Where the next signature starts; null past the last.
    const u8* Next() {
        while (m_hit) {
            const u8* const hit = m_hit;
            Advance();
            if (m_stop - hit >= 2 && hit[-2] == 'P' && hit[-1] == 'K' && hit[1] == 4) return hit - 2;
        }
        return nullptr;
    }

private:
    void Advance() {
        if (++m_hits <= m_most) {
            m_hit = static_cast<const u8*>(memchr(m_hit + 1, 3, static_cast<size_t>(m_stop - m_hit - 1)));
            return;
        }
        do
            ++m_hit;
        while (m_hit < m_stop && *m_hit != 3);
        if (m_hit == m_stop) m_hit = nullptr;
    }

    const u8* const m_stop;
    const size_t m_most;
    size_t m_hits = 0;
    const u8* m_hit;
};

// The bytes of a member as they are read: in memory up to kInMemoryBytes,
// then in an unlinked temporary file.
class MemberBytes {
public:
    MemberBytes() = default;
    ~MemberBytes() {
        if (m_fd >= 0) close(m_fd);
    }
    MemberBytes(const MemberBytes&) = delete;
    MemberBytes& operator=(const MemberBytes&) = delete;

    // False when the temporary file cannot be made or written; Failure()
    // tells where, which and why.
    bool Append(const u8* bytes, size_t count);

    // Before the first Append, for a member said to hold `size` bytes (those
    // that are to be read): past kInMemoryBytes its bytes go straight to the
    // temporary file, with no memory stage copied into it (where the file
    // cannot be made yet, they start in memory as any others); up to it, the
    // memory is had at once.
    void Expect(u64 size);

    // How a Fill ended.
    enum FillEnd { FILL_ENDED, FILL_READ_FAILED, FILL_NOT_STORED };

    // Appends pieces of up to kReadPiece bytes that `source` reads, until
    // `wanted` bytes are held or it gives no more. `source(out, want, &got)`
    // puts up to `want` bytes into `out` and answers false when the read
    // fails.
    template <class Source>
    FillEnd Fill(u64 wanted, Source source) {
        std::vector<u8> piece(kReadPiece);
        while (m_size < wanted) {
            const u64 want = std::min<u64>(wanted - m_size, kReadPiece);
            u64 done = 0;
            if (!source(piece.data(), want, &done)) return FILL_READ_FAILED;
            if (done == 0) break;
            done = std::min(done, want);
            CountDecoded(done);
            if (!Append(piece.data(), static_cast<size_t>(done))) return FILL_NOT_STORED;
        }
        return FILL_ENDED;
    }

    // Up to `count` of the bytes held from `offset` into `out`; how many.
    size_t ReadAt(u64 offset, u8* out, size_t count);

    // Drops the bytes after the first `count`.
    void Keep(u64 count);

    const std::string& Failure() const { return m_failure; }
    u64 Size() const { return m_size; }
    // Where the first ZIP local-header signature (PK 3 4) among the bytes
    // held starts, looked for as they come: Size() when none does.
    u64 FirstZipSignature() const { return std::min(m_signature, m_size); }
    bool InMemory() const { return m_fd < 0; }
    std::vector<u8>& Bytes() { return m_bytes; }
    // Hands the temporary file over (to a scanned object that closes it).
    int TakeFile() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    bool WriteAll(const u8* bytes, size_t count);
    // Looks for the first signature in the bytes that come after those held.
    void LookForSignature(const u8* bytes, size_t count);
    // Moves the bytes from the temporary file back into memory and closes
    // it; false (the file kept) when they cannot be read.
    bool TakeBack();
    // Failure() for the temporary file that could not be `what` (made,
    // written, read) for `error`.
    void Fail(const char* what, int error);

    std::vector<u8> m_bytes;
    int m_fd = -1;
    // The temporary file was made by Expect, before any byte.
    bool m_early = false;
    u64 m_size = 0;
    std::string m_failure;
    // The first signature's offset (none found: all ones), and the last
    // bytes held while none is, for one across two pieces.
    u64 m_signature = ~0ull;
    u8 m_tail[3] = {};
};

// A scanned object, in memory or in a file, placed in a container that
// stands for where it lies (its folder, or the path of the container it came
// from): containers name themselves and their members from the two.
struct ScanTarget {
    // The bytes in memory.
    ScanTarget(std::vector<u8> content, const std::string& where, const std::string& name)
        : place(new testhost::MemoryContainer(where.c_str())) {
        size = content.size();
        memory = new testhost::MemoryScanObject(std::move(content), name.c_str());
        memory->SetContainer(place->Itf());
        // The library's reads count as the scan's work, up to the end.
        const u64 length = size;
        memory->SetReadHook([length](u64 offset, u64 count) {
            if (offset < length) CountRead(std::min(count, length - offset));
        });
        object = memory;
        itf = memory->Itf();
    }
    // The bytes in the open file `fd` (taken), `length` of them.
    ScanTarget(int fd, u64 length, const std::string& where, const std::string& name)
        : place(new testhost::MemoryContainer(where.c_str())), size(length) {
        file = new example::FileScanObject(fd, length, name.c_str());
        file->SetContainer(place->Itf());
        object = file;
        itf = file->Itf();
    }
    ~ScanTarget() {
        object->Release();
        place->Release();
    }
    ScanTarget(const ScanTarget&) = delete;
    ScanTarget& operator=(const ScanTarget&) = delete;

    // Why the first read of the file that failed did (its errno, or
    // kFileShrank); 0 when none did (always for bytes in memory).
    int ReadError() const { return file ? file->ReadError() : 0; }
    // Bytes of the object that were read: all of them in memory, those
    // that reads of the file gave.
    u64 BytesRead() const { return file ? file->BytesRead() : size; }

    // Up to `count` bytes from `offset`; fewer at the end.
    size_t ReadAt(u64 offset, u8* out, size_t count) {
        u64 done = 0;
        if (!itf->Read(offset, out, count, &done)) return 0;
        return static_cast<size_t>(std::min<u64>(done, count));
    }

    testhost::MemoryContainer* place;
    CScanObject* object = nullptr;
    IScanObject* itf = nullptr;
    testhost::MemoryScanObject* memory = nullptr;  // null for an object in a file
    example::FileScanObject* file = nullptr;       // null for an object in memory
    u64 size = 0;
    // Where a search for a ZIP local header may start: no signature stands
    // before it (0 when that is not known).
    u64 zipSearchFrom = 0;
};

// A point in the reads of a scanned object: whether a read of its file
// failed after it. A member decoded while reads of its container's file
// fail is not what the container holds, whatever the decoders made of it.
class ReadMark {
public:
    ReadMark() = default;
    explicit ReadMark(const ScanTarget* target)
        : m_file(target ? target->file : nullptr), m_failed(m_file ? m_file->FailedReads() : 0) {}

    // Why the last read that failed since the mark did (an errno, or
    // kFileShrank); 0 when none did.
    int FailedSince() const { return m_file && m_file->FailedReads() > m_failed ? m_file->LastReadError() : 0; }

private:
    const example::FileScanObject* m_file = nullptr;
    u64 m_failed = 0;
};

}  // namespace example::scan
