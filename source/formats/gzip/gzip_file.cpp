#include "formats/gzip/gzip_file.h"

#include <cstring>

#include "codecs/deflate/zip_inflate.h"
#include "runtime/host/engine_context.h"
#include "runtime/text/multibyte.h"
#include "scanaccess/cache/cached_decode_read.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/gen_cache.h"

namespace {

const u8 kFlagHeaderCrc = 0x02;
const u8 kFlagExtra = 0x04;
const u8 kFlagName = 0x08;
const u8 kFlagComment = 0x10;
const u8 kFlagsReserved = 0xE0;
const u32 kFixedHeader = 10;
const u32 kTrailer = 8;
const u32 kNameKept = 4095;
// Output windows are 16-bit long: larger reads go in pieces.
const u32 kReadPiece = 32768;

// A zlib stream header some writers put in front of the deflate data.
bool IsZlibHeader(u8 b0, u8 b1) {
    return ((b0 * 256u + b1) % 31 == 0) && (b0 & 0x0F) == 8 && b0 < 0x80 && (b1 & 0x20) == 0;
}

}  // namespace

GZIPFile::GZIPFile(FileBuffer* buffer, EngineContext* context, u32 rangeStart, u32 rangeEnd)
    : CompressedFile(buffer), m_context(context), m_buffer(buffer), m_status(GZIP_STATUS_NOT_A_MEMBER),
      m_cacheFailed(0), m_inflate(nullptr), m_compressedLength(0), m_rangeStart(rangeStart), m_rangeEnd(rangeEnd),
      m_input(nullptr), m_cache(nullptr), m_position(0), m_outputPosition(0), m_inputPosition(rangeStart),
      m_state(0), m_kind(GZIP_KIND_UNUSABLE), m_restarts(0) {
    SetTypeCode(TYPE_CODE_GZIP);
    size = 0;
    Parse(rangeStart, rangeEnd);
}

GZIPFile::~GZIPFile() {
    delete m_inflate;
    delete m_input;
    delete m_cache;
}

bool GZIPFile::ReadU8(u32 offset, u8* out) {
    if (offset >= m_rangeEnd || !m_buffer) return false;
    return m_buffer->Read(offset, out, 1) == 1;
}

bool GZIPFile::ReadU16(u32 offset, u16* out) {
    u8 bytes[2];
    if (offset >= m_rangeEnd || m_rangeEnd - offset < 2 || !m_buffer) return false;
    if (m_buffer->Read(offset, bytes, 2) != 2) return false;
    *out = static_cast<u16>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool GZIPFile::ReadU32(u32 offset, u32* out) {
    u8 bytes[4];
    if (offset >= m_rangeEnd || m_rangeEnd - offset < 4 || !m_buffer) return false;
    if (m_buffer->Read(offset, bytes, 4) != 4) return false;
    *out = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
    return true;
}

void GZIPFile::NameMember(const char* storedName) {
    char name[kNameKept + 1];
    name[0] = 0;
    if (storedName && *storedName) {
        const char* slash = FindLastCharMB(storedName, '/');
        const char* part = slash ? slash + 1 : storedName;
        strncpy(name, part, kNameKept);
        name[kNameKept] = 0;
    }
    if (!name[0] && m_buffer && m_buffer->namePart) {
        // The object's own name without its last extension.
        strncpy(name, m_buffer->namePart, kNameKept);
        name[kNameKept] = 0;
        char* dot = FindLastCharMB(name, '.');
        if (dot) *dot = 0;
    }
    SetName(name, false);
}

bool GZIPFile::Parse(u32 start, u32 end) {
    if (end <= start || end - start <= 9) return false;
    m_cache = new GenCache(GetMemoryLimit(m_context));
    if (!m_cache) m_cacheFailed = 1;
    if (!m_buffer) return false;
    m_buffer->Rewind();

    u8 id1 = 0, id2 = 0, method = 0, flags = 0;
    if (!ReadU8(start, &id1) || !ReadU8(start + 1, &id2) || !ReadU8(start + 2, &method) ||
        !ReadU8(start + 3, &flags))
        return false;
    if (id1 != 0x1F || id2 != 0x8B || method != 8 || (flags & kFlagsReserved)) return false;

    // Offsets run in 64 bits: a field length may point past the 32-bit space.
    u64 offset = static_cast<u64>(start) + kFixedHeader;
    if (flags & kFlagExtra) {
        u16 extraLength = 0;
        if (offset >= end || !ReadU16(static_cast<u32>(offset), &extraLength)) return false;
        offset += 2u + extraLength;
    }

    char stored[kNameKept + 1];
    stored[0] = 0;
    if (flags & kFlagName) {
        u32 kept = 0;
        for (;;) {
            u8 byte = 0;
            if (offset >= end || !ReadU8(static_cast<u32>(offset), &byte)) return false;
            ++offset;
            if (byte == 0) break;
            if (kept < kNameKept) stored[kept++] = static_cast<char>(byte);
        }
        stored[kept] = 0;
    }
    NameMember(stored);

    if (flags & kFlagComment) {
        for (;;) {
            u8 byte = 0;
            if (offset >= end || !ReadU8(static_cast<u32>(offset), &byte)) return false;
            ++offset;
            if (byte == 0) break;
        }
    }
    if (flags & kFlagHeaderCrc) offset += 2;

    u8 b0 = 0, b1 = 0;
    if (offset + 1 < end && ReadU8(static_cast<u32>(offset), &b0) && ReadU8(static_cast<u32>(offset + 1), &b1) &&
        IsZlibHeader(b0, b1))
        offset += 2;

    if (offset >= end || offset >= static_cast<u64>(end) - kTrailer) return false;
    const u32 dataStart = static_cast<u32>(offset);
    u32 isize = 0;
    if (!ReadU32(end - 4, &isize)) return false;
    m_rangeStart = dataStart;
    m_inputPosition = dataStart;
    m_compressedLength = end - dataStart - kTrailer;
    m_rangeEnd = end - kTrailer;

    m_input = new InputBuffer(m_buffer, dataStart, m_compressedLength);
    if (!m_input) {
        m_status = GZIP_STATUS_NO_MEMORY;
        return false;
    }
    size = isize;
    m_status = GZIP_STATUS_OK;
    m_kind = GZIP_KIND_READABLE;
    return true;
}

File* GZIPFile::GetBackingFile() { return nullptr; }

bool GZIPFile::Rewind() {
    m_position = 0;
    m_outputPosition = 0;
    m_state = 0;
    m_inputPosition = m_rangeStart;
    return !m_cacheFailed;
}

bool GZIPFile::Seek(u32 position) {
    if (position >= size) return false;
    m_position = position;
    return true;
}

bool GZIPFile::Delete() { return m_buffer && m_buffer->Delete(); }

bool GZIPFile::Rename(const char* name) { return m_buffer && m_buffer->Rename(name); }

void GZIPFile::Restart() {
    // A fresh inflater: distances before the stream's start must not reach
    // bytes an earlier run left in the window.
    if (m_inflate) {
        delete m_inflate;
        m_inflate = nullptr;
        ++m_restarts;
    }
    m_state = 0;
    m_outputPosition = 0;
    m_inputPosition = m_rangeStart;
}

u32 GZIPFile::RunInflate(OutputBuffer* window) {
    if (!m_inflate) {
        IScanMonitor* monitor = m_buffer ? m_buffer->reporter : nullptr;
        m_inflate = new ZIPInflate(m_context, nullptr, m_input, m_cache, monitor, 0, 0, nullptr);
        if (!m_inflate) return 0;
    }
    if (!m_inflate->IsValid()) return 0;
    return m_inflate->Decode32(&m_state, window, &m_outputPosition);
}

u32 GZIPFile::DecodeAt(u32 position, u32 count, u8* destination) {
    if (!m_input || count == 0) return 0;
    if (position < m_outputPosition || m_state == 0) Restart();
    OutputBuffer window(destination, m_outputPosition, position, static_cast<u16>(count), size);
    // The input stands where the last run left it unless a restart moved
    // the position back; a run that took the last deflate byte leaves it at
    // the window's end, where a seek would be refused.
    if (m_input->NextOffset() != m_inputPosition && !m_input->Seek(m_inputPosition)) return 0;
    RunInflate(&window);
    m_inputPosition = static_cast<u32>(m_input->NextOffset());
    return window.filled > count ? count : window.filled;
}

u32 GZIPFile::Read(void* buffer, u32 count) {
    if (m_status != GZIP_STATUS_OK || !buffer || count == 0 || m_position >= size) return 0;
    if (count > size - m_position) count = size - m_position;
    bool cutShort = false;
    const u32 total = ReadCachedPieces(
        m_cache, &m_position, static_cast<u8*>(buffer), count, kReadPiece,
        [this](u32 at, u32 length, u8* destination) { return DecodeAt(at, length, destination); }, &cutShort);
    // The stream ended before its announced size.
    if (cutShort) size = m_position;
    return total;
}
