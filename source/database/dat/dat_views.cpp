/*
 * Serves the content of a DAT file through stacked read-only views. CDATDecrypt turns the
 * enciphered body into plain bytes, piece by piece from the stream or straight from a CDATHeldBody
 * handed to it; CDAT5Cache reads its source once on construction, puts the 48-byte prefix in front
 * and goes back to the source for what it does not keep in memory. The views do not free the
 * stream, cipher or source they are given, so those must outlive them.
 */
#include "database/dat/dat_views.h"

#include <string.h>

#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"
#include "runtime/memory/host_allocator.h"

u32 CDATCacheBase::QueryInterface(u32, void**) { return 12; }

ErrorRecord* CDATCacheBase::ClearError() {
    m_error.Clear();
    return &m_error;
}

// ------------------------------------------------------------ CDATHeldBody

bool CDATHeldBody::Allocate(u64 length) {
    Release();
    // The upper limit keeps the piece count at 65536 or below, so the table size fits the 32-bit
    // cast.
    if (length == 0 || length > (1ull << 32)) return false;
    // Rounds up: 65537 bytes take two pieces, one of 65536 bytes and one of 1.
    const u64 count = (length + kPieceSize - 1) / kPieceSize;
    m_pieces = static_cast<u8**>(EngineAlloc(static_cast<u32>(count * sizeof(u8*))));
    if (m_pieces == nullptr) return false;
    // Set before the pieces are fetched, because Release works out each piece's size from it.
    // m_count is itself the loop counter, so after a refused block Release frees just the pieces
    // already got.
    m_length = length;
    for (m_count = 0; m_count < count; ++m_count) {
        const u64 left = length - static_cast<u64>(m_count) * kPieceSize;
        m_pieces[m_count] = static_cast<u8*>(EngineAlloc(left < kPieceSize ? static_cast<u32>(left) : kPieceSize));
        if (m_pieces[m_count] == nullptr) {
            Release();
            return false;
        }
    }
    return true;
}

void CDATHeldBody::Take(CDATHeldBody& other) {
    // Without this test, taking from itself would release the pieces and keep nothing.
    if (&other == this) return;
    Release();
    m_pieces = other.m_pieces;
    m_count = other.m_count;
    m_length = other.m_length;
    other.m_pieces = nullptr;
    other.m_count = 0;
    other.m_length = 0;
}

void CDATHeldBody::Release() {
    if (m_pieces == nullptr) return;
    // The pieces got so far.
    for (u32 i = 0; i < m_count; ++i) {
        const u64 left = m_length - static_cast<u64>(i) * kPieceSize;
        WipeAndFree(m_pieces[i], static_cast<size_t>(left < kPieceSize ? left : kPieceSize));
    }
    EngineFree(m_pieces);
    m_pieces = nullptr;
    m_count = 0;
    m_length = 0;
}

u8* CDATHeldBody::At(u64 offset, u64* contiguous) const {
    // With m_length 100000, offset 65530 leaves 6 bytes up to the piece's end, while offset 70000
    // leaves 30000, because the body ends before the piece would.
    const u64 within = offset % kPieceSize;
    const u64 toEnd = m_length - offset;
    *contiguous = kPieceSize - within < toEnd ? kPieceSize - within : toEnd;
    return m_pieces[offset / kPieceSize] + within;
}

void CDATHeldBody::Write(u64 offset, const u8* from, u64 count) {
    // A range that crosses pieces is split: 10 bytes at offset 65530 go as 6 and then 4.
    while (count != 0) {
        u64 room = 0;
        u8* to = At(offset, &room);
        const u64 n = room < count ? room : count;
        memcpy(to, from, static_cast<size_t>(n));
        from += n;
        offset += n;
        count -= n;
    }
}

void CDATHeldBody::ReadOut(u64 offset, u8* to, u64 count) const {
    while (count != 0) {
        u64 room = 0;
        const u8* from = At(offset, &room);
        const u64 n = room < count ? room : count;
        memcpy(to, from, static_cast<size_t>(n));
        to += n;
        offset += n;
        count -= n;
    }
}

// ------------------------------------------------------------- CDATDecrypt

CDATDecrypt::CDATDecrypt(IScanObject* stream, CDATBlowfish* cipher, u64 bodyOffset)
    : m_sourceSize(0), m_bodyOffset(bodyOffset), m_pieceCount(0),
      m_piecePosition(0), m_stream(stream), m_cipher(cipher) {
    // A stream whose size cannot be had makes GetSize answer 0; Read does not consult this size
    // and stops where the stream does.
    if (m_stream == nullptr || !m_stream->GetSize(&m_sourceSize)) m_sourceSize = 0;
}

CDATDecrypt::~CDATDecrypt() {
    explicit_bzero(m_piece, sizeof(m_piece));
}

void CDATDecrypt::HoldBody(CDATHeldBody& plain) { m_held.Take(plain); }

bool CDATDecrypt::GetSize(u64* out) {
    if (out == nullptr) return false;
    *out = m_sourceSize > m_bodyOffset ? m_sourceSize - m_bodyOffset : 0;
    return true;
}

namespace {

// Copies as much of a request as `source` (`available` bytes) holds and
// moves the request on; true when nothing of it is left.
bool TakePart(const u8* source, u64 available, u8** out, u64* offset, u64* count, u64* done) {
    const u64 n = available < *count ? available : *count;
    memcpy(*out, source, static_cast<size_t>(n));
    *done += n;
    *out += n;
    *offset += n;
    *count -= n;
    return *count == 0;
}

}  // namespace

// Serves a request in order from the held body, the buffered piece and the stream. Reaching the
// end of the body is success with a smaller *done, so callers must compare it with count.
bool CDATDecrypt::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (done == nullptr) return false;
    *done = 0;
    if (count == 0) return true;
    if (buffer == nullptr || m_stream == nullptr || m_cipher == nullptr) return false;
    u8* out = static_cast<u8*>(buffer);

    // The part within the held body; anything past it is read as ever.
    if (offset < m_held.Length()) {
        const u64 n = m_held.Length() - offset < count ? m_held.Length() - offset : count;
        m_held.ReadOut(offset, out, n);
        *done += n;
        out += n;
        offset += n;
        count -= n;
        if (count == 0) return true;
    }

    // The part that falls into the buffered piece; the rest continues at the
    // first byte not yet delivered.
    if (m_pieceCount != 0 && offset >= m_piecePosition && offset - m_piecePosition < m_pieceCount) {
        const u64 skip = offset - m_piecePosition;
        if (TakePart(m_piece + skip, m_pieceCount - skip, &out, &offset, &count, done)) return true;
    }

    // Each piece is enciphered on its own, so deciphering has to start at a multiple of 4096. With
    // nothing in memory, 4000 bytes at offset 5000 start at piece 4096 with skip 904, take 3192
    // bytes there and the last 808 from the piece at 8192.
    u64 pieceStart = offset & ~static_cast<u64>(kDatPieceSize - 1);
    u64 skip = offset - pieceStart;
    while (count != 0) {
        if (pieceStart > ~0ull - m_bodyOffset) return false;
        // m_piece is about to be overwritten; with the count at 0, a failed read or decipher
        // cannot leave stale bytes for a later request to hit.
        m_pieceCount = 0;
        u64 got = 0;
        if (!m_stream->Read(pieceStart + m_bodyOffset, m_piece, kDatPieceSize, &got)) return false;
        if (got > kDatPieceSize) got = kDatPieceSize;
        m_piecePosition = pieceStart;
        if (got != 0) {
            if (!DatDecipherPiece(m_cipher, m_piece, static_cast<u32>(got))) {
                m_error.SetError(ERR_OPERATION_FAILED);
                return false;
            }
            m_pieceCount = got;
        }
        // A piece that ends at or before the requested byte delivers nothing.
        if (got <= skip) return true;
        const u64 n = got - skip < count ? got - skip : count;
        memcpy(out, m_piece + skip, static_cast<size_t>(n));
        *done += n;
        out += n;
        count -= n;
        skip = 0;
        pieceStart += got;
        // A short piece marks the end of the stream, so the request ends here with what it got.
        if (got != kDatPieceSize) return true;
    }
    return true;
}

// -------------------------------------------------------------- CDAT5Cache

namespace {

// A static array lets m_front serve the prefix without a buffer when the source holds the content.
const u8 kViewPrefix[kDatViewPrefixSize] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static_assert(kDatViewPrefixByte == 0xFF, "view prefix");

}  // namespace

CDAT5Cache::CDAT5Cache(IScanObject* source, u32 contentSize, bool sourceHolds)
    : m_source(source),
      m_front(nullptr),
      m_buffer(nullptr),
      m_valid(0),
      m_viewSize(static_cast<u64>(contentSize) + kDatViewPrefixSize),
      m_written(0) {
    if (sourceHolds) {
        // A source without a first content byte fails the view as below.
        u8 first = 0;
        u64 got = 0;
        if (m_source == nullptr || !m_source->Read(0, &first, 1, &got) || got == 0) {
            m_error.SetError(ERR_OUT_OF_MEMORY);
            return;
        }
        m_front = kViewPrefix;
        m_valid = kDatViewPrefixSize;
        return;
    }
    m_written = kBufferSize;
    m_buffer = static_cast<u8*>(EngineAlloc(kBufferSize));
    if (m_buffer == nullptr) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    memset(m_buffer, kDatViewPrefixByte, kDatViewPrefixSize);
    u64 got = 0;
    if (m_source == nullptr || !m_source->Read(0, m_buffer + kDatViewPrefixSize, kHeldContent, &got) || got == 0) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        return;
    }
    if (got > kHeldContent) got = kHeldContent;
    m_front = m_buffer;
    // This can pass m_viewSize: with a contentSize of 100 and 4096 bytes read it is 4144 against
    // 148. Read cuts the count to m_viewSize first, so the surplus is not delivered.
    m_valid = got + kDatViewPrefixSize;
    m_written = m_valid;
}

CDAT5Cache::~CDAT5Cache() {
    WipeAndFree(m_buffer, static_cast<size_t>(m_written));
}

bool CDAT5Cache::GetSize(u64* out) {
    if (out == nullptr) return false;
    *out = m_viewSize;
    return true;
}

bool CDAT5Cache::Read(u64 offset, void* buffer, u64 count, u64* done) {
    if (m_error.IsSet() || done == nullptr) return false;
    *done = 0;
    if (offset >= m_viewSize) return true;
    // Compared by subtraction, since offset + count could overflow.
    if (count > m_viewSize - offset) count = m_viewSize - offset;
    if (count == 0) return true;
    if (buffer == nullptr) return false;
    u8* out = static_cast<u8*>(buffer);
    u64 copied = 0;
    if (offset < m_valid) {
        copied = m_valid - offset < count ? m_valid - offset : count;
        memcpy(out, m_front + offset, static_cast<size_t>(copied));
        *done = copied;
        if (copied == count) return true;
    }
    // With m_valid at 1048624, 100 bytes at offset 1048600 take 24 from memory and 76 from the
    // source at 1048576. After a successful construction m_valid is at least 48, so taking off the
    // prefix cannot wrap.
    const u64 from = offset + copied;
    u64 got = 0;
    const bool ok = m_source->Read(from - kDatViewPrefixSize, out + copied, count - copied, &got);
    if (got > count - copied) got = count - copied;
    *done += got;
    // When the source fails, *done still counts the bytes already copied from memory.
    return ok;
}
