#include "formats/rar/rar_file.h"

#include "formats/rar/rar_decode.h"
#include "runtime/text/multibyte.h"
#include "scanaccess/cache/cached_decode_read.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/cache/gen_cache.h"

RARFile::RARFile(RARDirectory* directory, FileBuffer* buffer, EngineContext* context, u64 dataStart,
                 u32 highestVersion)
    : ArchiveFile(buffer), m_directory(directory), m_mainFlags(directory ? directory->MainFlags() : 0),
      m_buffer(buffer), m_context(context), m_input(nullptr), m_position(0), m_outputPosition(0),
      m_inputPosition(dataStart), m_state(0), m_decoder(nullptr), m_cache(nullptr), m_notDecodable(0), m_opened(0),
      m_dataStart(dataStart), m_packedSize(0), m_unpackedSize(0), m_kind(FILE_KIND_RAR_MEMBER),
      m_highestVersion(highestVersion), m_status(FILE_STATUS_OK) {
    if (directory) {
        m_entry = directory->Entry();
    } else {
        m_entry = RAREntryRecord();
        m_notDecodable = 1;
    }
    m_packedSize = m_entry.packedSize;
    m_unpackedSize = m_entry.unpackedSize;
    size = m_unpackedSize;

    if (m_entry.flags & RAR_FILE_ENCRYPTED) {
        m_notDecodable = 1;
        m_kind = FILE_KIND_ENCRYPTED;
    }
    // Summed in 64 bits: a packed size may reach past the archive's end.
    u64 bufferSize = m_buffer ? m_buffer->size : 0;
    if (m_entry.highPackedSize || m_entry.highUnpackedSize || m_dataStart + m_packedSize > bufferSize) {
        m_notDecodable = 1;
        m_kind = FILE_KIND_UNDECODABLE;
    }
    if (m_entry.unpackVersion > m_highestVersion || m_entry.unpackVersion < 13) m_notDecodable = 1;
    if (!m_notDecodable) {
        m_input = new InputBuffer(m_buffer, m_dataStart, m_packedSize);
        if (!m_input) m_notDecodable = 1;
    }
    m_cache = new GenCache(GetMemoryLimit(m_context));
    if (!m_cache) m_notDecodable = 1;
    if (!SetWholeName(directory ? directory->EntryName() : "")) m_notDecodable = 1;
    const u8* bytes = nullptr;
    u32 length = 0;
    if (directory && directory->GetNameBytes(&bytes, &length)) SetNameBlock(bytes, length);
}

void RARFile::GetExtension(char* out) {
    ArchiveFile::GetExtension(out);
    if (!out || !out[0] || !path || !name) return;
    // A dot in one of the member's folders is no extension.
    const char* slash = FindLastCharMB(name, '/');
    const char* dot = FindLastCharMB(path, '.');
    if (slash && dot && dot < slash) out[0] = 0;
}

RARFile::~RARFile() {
    delete m_input;
    m_input = nullptr;
    delete m_cache;
    m_cache = nullptr;
}

bool RARFile::Delete() { return m_buffer && m_buffer->Delete(); }

bool RARFile::Rename(const char* name) { return m_buffer && m_buffer->Rename(name); }

bool RARFile::Seek(u32 position) {
    if (position >= m_unpackedSize) return false;
    m_position = position;
    return true;
}

bool RARFile::Rewind() {
    m_position = 0;
    if (m_opened) return true;
    m_outputPosition = 0;
    m_state = 0;
    m_inputPosition = m_dataStart;
    if (m_notDecodable || !m_directory) return false;
    if (!m_directory->PrepareDecoder(&m_decoder, false)) {
        m_decoder = nullptr;
        return false;
    }
    // A member the cache cannot hold whole keeps a restart point at its
    // start, so that reading backwards does not replay the solid group.
    if (m_decoder && m_unpackedSize > GetMemoryLimit(m_context)) m_decoder->SetRestartPoint(m_entry.IsSolid());
    m_opened = 1;
    return true;
}

u32 RARFile::Read(void* buffer, u32 count) {
    if (!m_opened || !buffer || count == 0 || m_position >= m_unpackedSize) return 0;
    if (count > m_unpackedSize - m_position) count = m_unpackedSize - m_position;
    bool cutShort = false;
    const u32 total = ReadCachedPieces(
        m_cache, &m_position, static_cast<u8*>(buffer), count, READ_PIECE,
        [this](u32 at, u32 length, u8* destination) { return DecodeAt(at, length, destination); }, &cutShort);
    if (cutShort && m_status == FILE_STATUS_OK) {
        // The member ended before its announced size. (One the decoder
        // could not go on with for want of memory keeps its size: it is
        // not shorter, it was not read.)
        m_unpackedSize = m_position;
        size = m_position;
    }
    return total;
}

bool RARFile::SeekInput() {
    if (!m_input) return false;
    // A run that took the last packed byte leaves the input at the window's
    // end, where a seek is refused: it stands where it must.
    if (m_input->NextOffset() == m_inputPosition) return true;
    return m_input->Seek(m_inputPosition);
}

void RARFile::RunDecoder(OutputBuffer* output, GenCache* cache) {
    if (m_entry.unpackVersion > m_highestVersion || (m_entry.flags & RAR_FILE_ENCRYPTED) || !m_decoder) return;
    if (!SeekInput() && m_packedSize != 0) return;
    if (RARUsesDecode15(m_entry.unpackVersion))
        m_decoder->Decode15(&m_state, m_input, output, cache, &m_outputPosition, m_entry.unpackedSize,
                            m_entry.IsSolid());
    else
        m_decoder->Decode(&m_state, m_input, output, cache, &m_outputPosition, m_entry.unpackedSize,
                          m_entry.IsSolid());
    if (m_input) m_inputPosition = m_input->NextOffset();
    m_status = m_decoder->OutOfMemory() ? FILE_STATUS_NO_MEMORY : FILE_STATUS_OK;
}

u32 RARFile::DecodeAt(u32 position, u32 count, u8* destination) {
    if (count == 0 || !destination) return 0;
    if (count > 0xFFFF) count = 0xFFFF;
    if (m_entry.IsStored()) {
        m_inputPosition = m_dataStart;
        m_state = 0;
        // A stored member holds its packed bytes and no more.
        if (position >= m_packedSize) return 0;
        if (count > m_packedSize - position) count = m_packedSize - position;
        return m_buffer ? m_buffer->Read(m_dataStart + position, destination, count) : 0;
    }
    if (position < m_outputPosition) {
        if (!m_decoder || !m_decoder->Restart()) {
            if (!m_directory || !m_directory->PrepareDecoder(&m_decoder, true)) {
                m_decoder = nullptr;
                return 0;
            }
        }
        if (!m_decoder) return 0;
        m_state = 0;
        m_outputPosition = 0;
        m_inputPosition = m_dataStart;
    }
    OutputBuffer* output = new OutputBuffer(destination, m_outputPosition, position, static_cast<u16>(count),
                                            m_entry.unpackedSize);
    if (!output) return 0;
    RunDecoder(output, m_cache);
    u32 filled = output->filled > count ? count : output->filled;
    delete output;
    return filled;
}

void RARFile::DecodeRest() {
    if (!m_decoder || m_state == 0xFFFF) return;
    // Without an output window one call runs to the member's end; the guard
    // only stops a decoder that makes no progress.
    for (u32 guard = 0; m_state != 0xFFFF && guard < 4; ++guard) RunDecoder(nullptr, nullptr);
}
