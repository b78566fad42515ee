/*
 * Passes decoder output to an attached window and, if a ring is kept, into a circular history that
 * serves back-references. Position is the place in the stream, while m_written counts the bytes
 * recorded since the last reset; Read uses the distance between them to find the ring slot. Since
 * Read does not move the position, a caller seeks back to the old place, reads, and seeks forward
 * again before the next Write.
 */
#include "codecs/unpack/output_buffer_unp.h"

#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/objects/sparse_file.h"

OutputBufferUnp::OutputBufferUnp(u32 historySize, bool keepRing)
    : m_window(nullptr), m_ring(nullptr), m_historySize(historySize), m_writeIndex(0), m_ringFill(0),
      m_written(0), m_keepRing(keepRing) {
    limit = 0xFFFFFFFFu;
    if (!keepRing) return;
    m_ring = new CSparseFile(historySize, 7, 8);
    if (!m_ring) {
        valid = 0;
        return;
    }
    // The pointer is cleared after the release so that the destructor does not release the object
    // a second time.
    if (m_ring->GetError()->set) {
        m_ring->Release();
        m_ring = nullptr;
        valid = 0;
        return;
    }
    m_ring->SetAllocationLimit(0xFFFFFFFFu);
}

OutputBufferUnp::~OutputBufferUnp() {
    if (m_ring) m_ring->Release();
}

bool OutputBufferUnp::Seek(u32 newPosition) {
    if (newPosition >= limit) return false;
    position = newPosition;
    return true;
}

// The ring's old bytes stay stored, but with m_written at 0 no read of one or more bytes can reach
// them.
void OutputBufferUnp::ResetHistory() {
    m_writeIndex = 0;
    m_ringFill = 0;
    m_written = 0;
}

bool OutputBufferUnp::IsOutputFull() { return m_window && m_window->full; }

bool OutputBufferUnp::RingWrite(const u8* data, u32 length) {
    u64 done = 0;
    if (!m_ring->Write(m_writeIndex, data, length, &done) || done != length) return false;
    m_writeIndex += length;
    m_written += length;
    u64 fill = static_cast<u64>(m_ringFill) + length;
    m_ringFill = fill > m_historySize ? m_historySize : static_cast<u32>(fill);
    return true;
}

bool OutputBufferUnp::Write(const void* data, u32 length) {
    if ((m_keepRing && !m_ring) || !valid || !data) return false;
    // A piece no longer than the history wraps around the ring at most once, so two ring writes
    // are enough below.
    if (!CheckRange(length) || length > m_historySize) return false;
    const u8* bytes = static_cast<const u8*>(data);
    if (m_window && length) {
        u32 index = 0;
        u64 streamPosition = position;
        m_window->Put(bytes, length, &index, &streamPosition);
    }
    if (!m_keepRing) {
        m_written += length;
        position += length;
        return true;
    }
    bool complete = true;
    // With a history of 8, write index 6 and length 5, two bytes go to slots 6 and 7 and three to
    // slots 0 to 2. The index may also rest at 8 after an exact fill; first is then 0 and the
    // whole piece starts at slot 0.
    u32 first = m_historySize - m_writeIndex;
    if (first > length) first = length;
    if (first && !RingWrite(bytes, first)) complete = false;
    if (complete && first < length) {
        m_writeIndex = 0;
        if (!RingWrite(bytes + first, length - first)) complete = false;
    }
    position += length;
    return complete;
}

bool OutputBufferUnp::Read(void* out, u32 length) {
    if (!m_ring || !valid || !out || !CheckRange(length)) return false;
    // Only bytes written and not yet overwritten can be read.
    if (position < m_written - m_ringFill) return false;
    if (static_cast<u64>(position) + length > m_written) return false;
    if (length == 0) return true;
    u32 back = static_cast<u32>(m_written - position);  // at most the ring fill
    // Counts back from the write index, around the ring's end if needed. With a history of 8, 11
    // bytes written and write index 3, position 7 is 4 back and gives slot 3 + (8 - 4) = 7; the
    // bytes after it continue at slot 0.
    u32 index = m_writeIndex >= back ? m_writeIndex - back : m_writeIndex + (m_historySize - back);
    u8* bytes = static_cast<u8*>(out);
    u32 first = m_historySize - index;
    if (first > length) first = length;
    u64 done = 0;
    if (!m_ring->Read(index, bytes, first, &done) || done != first) return false;
    if (first < length) {
        if (!m_ring->Read(0, bytes + first, length - first, &done) || done != length - first) return false;
    }
    return true;
}
