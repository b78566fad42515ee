/*
 * Deflates the whole of one object into another through zlib, taking up to 4096 bytes in and
 * giving up to 4096 bytes out at a time, while it keeps the CRC-32 and Adler-32 of the input.
 * Encode drives a run: it resets the state, starts the stream, passes each piece it reads to
 * DeflateChunk, lets Finish drain the stream and has EndDeflate free it. These steps share
 * m_stream, the output buffer and m_status, where a nonzero value stops the feeding and makes
 * Encode answer false.
 */
#include "formats/zip/zip_pack.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// The product is taken in 64 bits because two 32-bit factors could wrap. Z_NULL is zlib's sign for
// an allocation that failed.
voidpf PackAlloc(voidpf, uInt items, uInt size) {
    u64 bytes = static_cast<u64>(items) * size;
    if (bytes == 0 || bytes > 0x7FFFFFFF) return Z_NULL;
    return EngineAlloc(static_cast<u32>(bytes));
}

void PackFree(voidpf, voidpf block) { EngineFree(block); }

const u32 kInputPiece = 4096;

}  // namespace

ZIPPack::ZIPPack()
    : m_status(0), m_output(nullptr), m_crc(0), m_adler(1), m_level(-1), m_noHeader(1), m_noTrailer(0),
      m_started(0), m_target(nullptr), m_sourceOffset(0), m_targetOffset(0), m_compressedSize(0), m_inputSize(0),
      m_resultCrc(0), m_method(0) {
    memset(&m_stream, 0, sizeof(m_stream));
}

ZIPPack::~ZIPPack() { EndDeflate(); }

bool ZIPPack::SetParams(i32 level, u8 noHeader, u8 noTrailer) {
    m_level = level;
    m_noHeader = noHeader;
    m_noTrailer = noTrailer;
    return true;
}

// zlib gives the start values of both checksums for a null buffer: 0 for the CRC-32 and 1 for the
// Adler-32. The settings from SetParams stay, so one packer can serve several Encode calls.
void ZIPPack::Reset() {
    EndDeflate();
    m_status = 0;
    m_crc = static_cast<u32>(crc32(0, Z_NULL, 0));
    m_adler = static_cast<u32>(adler32(0, Z_NULL, 0));
    m_sourceOffset = 0;
    m_targetOffset = 0;
    m_compressedSize = 0;
    m_inputSize = 0;
    m_resultCrc = 0;
    m_method = 0;
}

bool ZIPPack::StartDeflate() {
    memset(&m_stream, 0, sizeof(m_stream));
    m_stream.zalloc = PackAlloc;
    m_stream.zfree = PackFree;
    m_output = static_cast<u8*>(EngineAlloc(OUTPUT_SIZE));
    if (!m_output) {
        m_status = Z_MEM_ERROR;
        return false;
    }
    // The zlib header is never written: the stream is raw deflate, and the
    // Adler-32 trailer is added by hand when wanted.
    int windowBits = m_noHeader ? -MAX_WBITS : MAX_WBITS;
    int result = deflateInit2(&m_stream, m_level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        m_status = result;
        EngineFree(m_output);
        m_output = nullptr;
        return false;
    }
    // Set only after deflateInit2 succeeded, so EndDeflate does not end a stream that zlib never
    // set up.
    m_started = 1;
    m_stream.next_out = m_output;
    m_stream.avail_out = OUTPUT_SIZE;
    return true;
}

// What is pending is the part of the buffer zlib has used: with avail_out at 1000, 3096 bytes go
// out. On failure neither m_targetOffset nor the buffer pointers move.
bool ZIPPack::FlushOutput() {
    u32 pending = OUTPUT_SIZE - m_stream.avail_out;
    if (pending) {
        u64 done = 0;
        if (!m_target->Write(m_targetOffset, m_output, pending, &done)) done = 0;
        if (done != pending) return false;
        m_targetOffset += pending;
    }
    m_stream.next_out = m_output;
    m_stream.avail_out = OUTPUT_SIZE;
    return true;
}

void ZIPPack::DeflateChunk(const u8* data, u32 length) {
    m_stream.next_in = const_cast<Bytef*>(data);
    m_stream.avail_in = length;
    while (m_stream.avail_in > 0) {
        if (m_stream.avail_out == 0 && !FlushOutput()) {
            m_status = -1;
            break;
        }
        int result = deflate(&m_stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible with the buffers given; the next
        // round flushes a full one and goes on.
        if (result != Z_OK && result != Z_BUF_ERROR) {
            m_status = result;
            break;
        }
    }
    m_crc = static_cast<u32>(crc32(m_crc, data, length));
    m_adler = static_cast<u32>(adler32(m_adler, data, length));
    if (m_stream.avail_in != 0 && m_status == 0) m_status = -1;
    m_stream.next_in = Z_NULL;
    m_stream.avail_in = 0;
}

// Each round empties the buffer first, so deflate has 4096 free bytes. A call that fills them all
// without Z_STREAM_END has more to give and needs another round.
i32 ZIPPack::Finish() {
    for (;;) {
        if (!FlushOutput()) return -1;
        int result = deflate(&m_stream, Z_FINISH);
        if (result == Z_STREAM_END) break;
        if (result != Z_OK && result != Z_BUF_ERROR) return result;
        if (m_stream.avail_out != 0) break;
    }
    if (!FlushOutput()) return -1;
    if (!m_noTrailer) {
        u8 trailer[4] = {static_cast<u8>(m_adler >> 24), static_cast<u8>(m_adler >> 16),
                         static_cast<u8>(m_adler >> 8), static_cast<u8>(m_adler)};
        u64 done = 0;
        if (!m_target->Write(m_targetOffset, trailer, 4, &done)) done = 0;
        if (done != 4) return -1;
        m_targetOffset += 4;
    }
    return 0;
}

// May be called repeatedly: m_started guards deflateEnd, and m_output is null after the first
// call.
i32 ZIPPack::EndDeflate() {
    i32 result = 0;
    if (m_started) {
        int ended = deflateEnd(&m_stream);
        // A stream ended before its finish answers Z_DATA_ERROR: only a
        // broken stream record counts.
        if (ended == Z_STREAM_ERROR) result = ended;
        m_started = 0;
    }
    EngineFree(m_output);
    m_output = nullptr;
    return result;
}

bool ZIPPack::Encode(IScanObject* source, IScanObject* target) {
    if (!source || !target) return false;
    if (!target->OpenWrite()) return false;
    Reset();
    m_target = target;
    if (!StartDeflate()) return false;
    u8* piece = static_cast<u8*>(EngineAlloc(kInputPiece));
    if (!piece) {
        m_status = Z_MEM_ERROR;
    } else {
        for (;;) {
            u64 got = 0;
            if (!source->Read(m_sourceOffset, piece, kInputPiece, &got)) got = 0;
            if (got > kInputPiece) got = kInputPiece;
            if (got == 0) break;
            m_sourceOffset += got;
            DeflateChunk(piece, static_cast<u32>(got));
            if (m_status != 0) break;
        }
        EngineFree(piece);
    }
    if (m_status == 0) {
        i32 finished = Finish();
        if (finished != 0) m_status = finished;
    }
    i32 ended = EndDeflate();
    if (ended != 0 && m_status == 0) m_status = ended;
    // The size is that of the whole target, trailer included. The results are set after a failed
    // run too, so the return value or Status must be checked before they are used.
    u64 size = 0;
    if (!target->GetSize(&size)) size = 0;
    m_compressedSize = size;
    m_inputSize = m_sourceOffset;
    m_resultCrc = m_crc;
    m_method = 8;
    m_target = nullptr;
    return m_status == 0;
}
