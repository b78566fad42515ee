/*
 * Gathers small neighbouring writes into one run and sends it to the inner content in a single
 * write. m_pending is the run's place in the content, and its first byte sits at buffer byte 0.
 * Write extends the run, splits a request at the buffer's end, or sends an oversized request
 * straight down. Reads inside the run come from the buffer; others flush first. The inner size is
 * kept between calls and forgotten around operations that may change it.
 */
#include "scanaccess/layers/write_buffer_layer.h"

CFileContentDecoratorWriteBuffer::CFileContentDecoratorWriteBuffer(ItfFileContent* inner, u32 capacity,
                                                                   ItfVirtualScanObjectMetadata* metadata)
    : CFileContentDecoratorT<ItfFileContent>(inner),
      CPartitionBlocksHelperHolder(capacity),
      CVirtualScanObjectMetadataUserHelper(metadata),
      m_innerSize(0),
      m_innerSizeKnown(false) {}

// The result of this last flush is lost, so a caller that needs it calls Commit first.
CFileContentDecoratorWriteBuffer::~CFileContentDecoratorWriteBuffer() {
    Flush();
    m_pending.Clear();
    m_partition.FreeBuffer();
}

bool CFileContentDecoratorWriteBuffer::Flush() {
    if (!m_pending.IsValid()) return true;
    bool ok = false;
    if (m_inner && m_pending.IsNonEmpty()) {
        // Done before the write, since even a failed one may have changed the size beneath.
        ForgetSize();
        u64 written = 0;
        u64 length = static_cast<u64>(m_pending.GetLength());
        ok = m_inner->Write(static_cast<u64>(m_pending.GetStart()), m_partition.GetBuffer(), length, &written) &&
             written == length;
    }
    // The run is dropped whether or not the write worked, so only this call reports its failure.
    m_pending.Clear();
    return ok;
}

// A layer that is no longer writable cannot flush, so it can go on only when no run is waiting.
bool CFileContentDecoratorWriteBuffer::Prepare(bool flush) {
    if (IsLayerWritable()) return flush ? Flush() : true;
    return !m_pending.IsValid();
}

bool CFileContentDecoratorWriteBuffer::ReleaseBuffer(bool dropPending) {
    if (m_pending.IsValid()) {
        if (!dropPending) return false;
        m_pending.Clear();
    }
    m_partition.FreeBuffer();
    return true;
}

// Works on a copy of the run and stores it only after the bytes are in the buffer, so a refusal
// leaves m_pending as it was.
bool CFileContentDecoratorWriteBuffer::Merge(const COffsetRange& range, const u8* source) {
    if (!range.IsNonEmpty() || !source) return false;
    COffsetRange joined;
    if (m_pending.IsValid()) {
        if (!COffsetRange::Touches(m_pending, range)) return false;
        joined.CopyFrom(m_pending);
    } else {
        // An empty range at the request's start begins a new run there, which puts its first byte
        // at buffer byte 0.
        joined.Assign(range.GetStart(), 0);
    }
    if (!joined.Merge(range)) return false;
    // The run never moves its start, and it must fit the buffer.
    if (joined.GetLength() > static_cast<i64>(m_partition.BlockSize())) return false;
    if (!m_partition.CopyIntoBlock(source, range, joined)) return false;
    m_pending.CopyFrom(joined);
    return true;
}

bool CFileContentDecoratorWriteBuffer::Write(u64 offset, const void* buffer, u64 count, u64* done) {
    if (done) *done = 0;
    COffsetRange request = RequestRange(offset, count);
    // A refused request reaches nothing beneath, so the run stays.
    if (!request.IsValid()) return false;
    if (request.IsEmpty()) return true;
    const u8* source = static_cast<const u8*>(buffer);
    if (!source || !m_inner || !m_partition.IsConfigured()) return false;
    bool ok = false;
    u64 merged = 0;
    if (request.GetLength() > static_cast<i64>(m_partition.BlockSize())) {
        // An overlapping run must go down first; flushed later, its older bytes would overwrite
        // this request. A run elsewhere may keep waiting.
        if (COffsetRange::Overlaps(request, m_pending) && !Flush()) return false;
        ForgetSize();
        u64 written = 0;
        ok = m_inner->Write(offset, buffer, count, &written) && written == count;
        if (ok) merged = count;
    } else {
        COffsetRange head;
        COffsetRange tail;
        // A request starting before the run cannot join it, as the run's start is fixed; it
        // becomes all tail and starts a new run after a flush.
        if (m_pending.IsValid() && COffsetRange::Touches(m_pending, request) && m_pending.StartsNotAfter(request)) {
            // With a 4096-byte buffer and a run from 0 to 4000, a 200-byte request at 4000 splits
            // into a 96-byte head, which fills the buffer, and a 104-byte tail at 4096.
            COffsetRange window(m_pending.GetStart(), m_partition.BlockSize());
            head.CopyFrom(request);
            head.Intersect(window);
            tail.CopyFrom(request);
            tail.Subtract(head);
        } else {
            head.Assign(request.GetStart(), 0);
            tail.CopyFrom(request);
        }
        ok = head.IsValid() && tail.IsValid();
        if (ok && head.IsNonEmpty()) {
            ok = Merge(head, source);
            if (ok) merged += static_cast<u64>(head.GetLength());
        }
        if (ok && tail.IsNonEmpty()) {
            ok = Flush() && Merge(tail, source + (tail.GetStart() - request.GetStart()));
            if (ok) merged += static_cast<u64>(tail.GetLength());
        }
        ok = ok && merged == count;
    }
    if (!ok) {
        // Bytes from earlier writes go too, so no later flush sends a run left over from a failed
        // request.
        m_pending.Clear();
        return false;
    }
    if (done) *done = merged;
    return true;
}

bool CFileContentDecoratorWriteBuffer::Read(u64 offset, void* buffer, u64 count, u64* done) {
    COffsetRange range = RequestRange(offset, count);
    if (!range.IsValid()) return false;
    if (IsLayerWritable() && m_pending.IsValid() && m_pending.Contains(range)) {
        if (!m_partition.CopyOutOfBlock(m_pending, static_cast<u8*>(buffer), range)) return false;
        if (done) *done = count;
        return true;
    }
    // A range not wholly inside the run is read from beneath, so the run must be there first.
    if (!Prepare(true)) return false;
    if (m_inner && m_inner->Read(offset, buffer, count, done)) return true;
    ForgetSize();
    return false;
}

// Const reads may run side by side and change nothing here: a failure
// beneath is left for the next non-const call to notice.
bool CFileContentDecoratorWriteBuffer::ReadConst(u64 offset, void* buffer, u64 count, u64* done) const {
    // Flushing would change state, so a waiting run refuses the read even when it lies outside the
    // requested range.
    if (m_pending.IsValid()) return false;
    return m_inner && m_inner->ReadConst(offset, buffer, count, done);
}

bool CFileContentDecoratorWriteBuffer::GetSize(u64* out) {
    if (!out) return false;
    if (!IsLayerWritable() && m_pending.IsValid()) return false;
    if (!InnerSize(out)) return false;
    // A run may reach past the inner end: with 1000 bytes beneath and a run from 900 to 1200, the
    // size is 1200, found without flushing.
    if (m_pending.IsValid() && static_cast<u64>(m_pending.GetEnd()) > *out) *out = static_cast<u64>(m_pending.GetEnd());
    return true;
}

bool CFileContentDecoratorWriteBuffer::InnerSize(u64* out) {
    if (!m_innerSizeKnown) {
        if (!m_inner || !m_inner->GetSize(&m_innerSize)) return false;
        m_innerSizeKnown = true;
    }
    *out = m_innerSize;
    return true;
}

bool CFileContentDecoratorWriteBuffer::SetSize(u64 size) {
    bool ok = true;
    // A run reaching the new size goes down first so that the inner resize can cut it; flushed
    // afterwards, it could grow the content again. A run ending below stays buffered.
    if (m_pending.IsValid() && static_cast<u64>(m_pending.GetEnd()) >= size) ok = Flush();
    ForgetSize();
    ok = ok && m_inner && m_inner->SetSize(size);
    if (!ok) m_pending.Clear();
    return ok;
}

bool CFileContentDecoratorWriteBuffer::Commit() {
    // The flush comes first so the inner commit covers the buffered bytes; if it fails, nothing is
    // committed.
    bool ok = Flush() && m_inner && m_inner->Commit();
    if (!ok) {
        m_pending.Clear();
        ForgetSize();
    }
    return ok;
}
