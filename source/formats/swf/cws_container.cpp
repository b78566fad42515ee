#include "formats/swf/cws_container.h"

#include <cstring>

#include "formats/containers/archive_gfs.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/cache_setup.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object.h"

CWSGFS::CSWFDecoder::CSWFDecoder(const u8* header) {
    memcpy(m_header, header, kHeaderBytes);
    m_header[0] = 'F';
}

bool CWSGFS::CSWFDecoder::Reset() {
    if (!CZIPDecode_inflate::Reset()) return false;
    // Inflated bytes follow the header.
    m_position = kHeaderBytes;
    return true;
}

bool CWSGFS::CSWFDecoder::Decode(OutputBuffer* window) {
    if (!window) return false;
    // Nothing inflated yet: the header comes first, as far as it falls in
    // the window.
    if (m_position == kHeaderBytes && window->windowStart < kHeaderBytes) {
        u32 index = 0;
        u64 position = 0;
        if (window->Put(m_header, kHeaderBytes, &index, &position)) return true;
    }
    return CZIPDecode_inflate::Decode(window);
}

// ---------------------------------------------------------------------------

CWSGFS::CWSGFS(IHostServices* host)
    : StreamEntryFamily(host), m_context(nullptr), m_parent(nullptr), m_parentCache(nullptr), m_types(nullptr),
      m_monitor(nullptr), m_fileLength(0), m_entryAvailable(1), m_dataOffset(kDataOffset) {
    memset(m_header, 0, sizeof(m_header));
}

bool CWSGFS::IsZlibHeader(const u8* bytes) {
    u32 cmf = bytes[0];
    u32 flg = bytes[1];
    if ((cmf & 0x0F) != 8) return false;     // deflate
    if (cmf & 0x80) return false;            // window above 32 KB
    if (flg & 0x20) return false;            // preset dictionary
    return (cmf * 256 + flg) % 31 == 0;
}

bool CWSGFS::IsCWSHeader(const u8* bytes) {
    if (bytes[0] != 'C' || bytes[1] != 'W' || bytes[2] != 'S') return false;
    if (bytes[3] <= 5) return false;
    return IsZlibHeader(bytes + kHeaderBytes);
}

bool CWSGFS::ReadExact(u64 offset, u8* buffer, u32 count) {
    u64 done = 0;
    if (!ReadFromCacheOrObject(m_parentCache, m_parent, offset, buffer, count, &done)) return false;
    return done == count;
}

bool CWSGFS::Open(ContainerOpenParams* params) {
    if (!params || !params->parent) return false;
    m_context = params->context;
    m_parent = params->parent;
    m_types = params->types;
    m_monitor = params->monitor;
    m_parentCache = m_parent->GetFileCache();
    u8 head[kDataOffset];
    if (!ReadExact(0, head, kDataOffset) || !IsCWSHeader(head)) {
        // Not ours: the container keeps no reference, so neither do we.
        m_parent = nullptr;
        m_parentCache = nullptr;
        return false;
    }
    memcpy(m_header, head, kHeaderBytes);
    m_fileLength = static_cast<u64>(head[4]) | static_cast<u64>(head[5]) << 8 | static_cast<u64>(head[6]) << 16 |
                   static_cast<u64>(head[7]) << 24;
    m_dataOffset = kDataOffset;
    m_entryAvailable = 1;
    return true;
}

bool CWSGFS::Rewind() {
    m_entryAvailable = 1;
    return true;
}

bool CWSGFS::NextEntry(Entry& out) {
    // A plain end of the walk leaves the record unset.
    m_error.Reset();
    memset(&out, 0, sizeof(out));
    if (!m_entryAvailable || !m_parent) return false;
    m_entryAvailable = 0;
    // The body is read through the parent's cache; without one there is
    // nothing to decode from.
    if (!m_parentCache) return FailWith(m_error, ERR_OPERATION_FAILED, false);
    u64 size = 0;
    if (!m_parent->GetSize(&size) || size < m_dataOffset) return FailWith(m_error, ERR_READ_FAILED, false);
    const char* name = nullptr;
    if (!m_parent->GetName(&name)) name = nullptr;

    out.input = new InputBuffer(m_parentCache, m_dataOffset, size - m_dataOffset);
    CSWFDecoder* decoder = out.input ? new CSWFDecoder(m_header) : nullptr;
    out.decoder = decoder;
    if (!decoder || !decoder->Open(m_context, out.input, m_monitor)) {
        ReleaseEntry(&out);
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    // The stored length is the entry's size, what a host sizes its buffers
    // and limits by; a stream that ends first shrinks it when read.
    out.stream = new CompressedRead();
    if (!out.stream || !out.stream->AttachDecoder(decoder, m_fileLength, name, nullptr)) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
        if (out.stream && out.stream->Error()->IsSet()) m_error.CopyFrom(*out.stream->Error());
        ReleaseEntry(&out);
        return false;
    }
    out.properties = kEntryProperties;
    return true;
}

bool CWSGFS::SetupEntryCache(Entry& entry, CFileCache* cache) {
    if (!cache || !entry.stream) return false;
    // The stored length is the size: nothing to resolve first.
    if (!AttachDecodedOutputCache(cache, cache->Object(), m_context)) return false;
    return entry.stream->AttachCache(cache);
}

bool CWSGFS::CopyObjectTail(IScanObject* source, u64 sourceOffset, IScanObject* destination, u64 destinationOffset) {
    if (!source || !destination) return false;
    u64 sourceSize = 0;
    if (!source->GetSize(&sourceSize)) return false;
    // Bytes left behind a refused cut would trail the copy.
    if (!destination->SetSize(destinationOffset)) return false;
    if (sourceOffset > sourceSize) return false;
    if (sourceOffset == sourceSize) return true;
    u8* buffer = static_cast<u8*>(EngineAlloc(kCopyPiece));
    if (!buffer) return false;
    bool ok = true;
    while (sourceOffset < sourceSize) {
        u64 left = sourceSize - sourceOffset;
        u64 piece = left < kCopyPiece ? left : kCopyPiece;
        u64 got = 0;
        if (!source->Read(sourceOffset, buffer, piece, &got) || got != piece) {
            ok = false;
            break;
        }
        u64 written = 0;
        if (!destination->Write(destinationOffset, buffer, got, &written) || written != got) {
            ok = false;
            break;
        }
        sourceOffset += got;
        destinationOffset += written;
    }
    EngineFree(buffer);
    return ok;
}
