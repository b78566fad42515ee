/*
 * Adapts the inflate and bzip2 decoders to windowed output. Options are set first, Open builds the
 * decoder with them, and Decode is then called window after window, going on from the position the
 * last call left. StreamFailed is what tells a fault in the data from a normal end.
 */
#include "codecs/zip_decode.h"

#include <new>

#include "codecs/bzip2/bzip2_unpack.h"
#include "codecs/deflate/zip_inflate.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/input_handler.h"

CZIPDecode_inflate::CZIPDecode_inflate()
    : m_storedLengthTolerance(0), m_exchangeBlockTypes(0), m_deflate64(0), m_multiStream(0) {}

bool CZIPDecode_inflate::SetOption(u32 option) {
    switch (option) {
        case INFLATE_STORED_LENGTH_TOLERANCE:
            m_storedLengthTolerance = 1;
            return true;
        case INFLATE_DEFLATE64:
            m_deflate64 = 1;
            return true;
        case INFLATE_EXCHANGE_BLOCK_TYPES:
            m_exchangeBlockTypes = 1;
            return true;
        case INFLATE_MULTI_STREAM:
            m_multiStream = 1;
            return true;
        default:
            return false;
    }
}

bool CZIPDecode_inflate::Open(EngineContext* context, InputBuffer* input, IScanMonitor* monitor) {
    // The old decoder goes first and the pointer is cleared, so a failed Open leaves no decoder
    // and StreamFailed answers false.
    delete m_decoder;
    m_decoder = nullptr;
    m_input = input;
    // Resume state and position belong to the old decoder; kept, they would make the new one start
    // in the middle.
    m_state = 0;
    m_position = 0;
    ZIPInflate* decoder = new ZIPInflate(context, nullptr, input, nullptr, monitor, m_multiStream, m_deflate64, nullptr);
    if (!decoder) return false;
    if (!decoder->IsValid()) {
        delete decoder;
        return false;
    }
    // The decoder's initialisation clears these two: set them now.
    decoder->storedLengthTolerance = m_storedLengthTolerance;
    decoder->exchangeBlockTypes = m_exchangeBlockTypes;
    m_decoder = decoder;
    return true;
}

bool CZIPDecode_inflate::Decode(OutputBuffer* window) {
    if (!window) return false;
    return DecoderAdaptor::Decode(window);
}

bool CZIPDecode_inflate::StreamFailed() const { return m_decoder && m_decoder->Failed(); }

CZIPDecode_bzip2::CZIPDecode_bzip2()
    : m_mode(BZIP2_MODE_STANDARD), m_readBuffer(nullptr), m_start(0), m_position(0), m_streamsEnd(0), m_failed(0),
      m_input(nullptr), m_unpack(nullptr), m_handle(nullptr), m_monitor(nullptr) {}

// The handle is closed through m_unpack before that is deleted, and the input goes last because
// the handle was opened on it.
CZIPDecode_bzip2::~CZIPDecode_bzip2() {
    EngineFree(m_readBuffer);
    if (m_handle && m_unpack) {
        i32 status = 0;
        m_unpack->Close(&status, m_handle);
    }
    delete m_unpack;
    delete m_input;
}

bool CZIPDecode_bzip2::SetOption(u32 variant) {
    if (variant == 0) {
        m_mode = BZIP2_MODE_HEADERLESS_RANDOMISED;
        return true;
    }
    if (variant == 1) {
        m_mode = BZIP2_MODE_HEADERLESS;
        return true;
    }
    return false;
}

bool CZIPDecode_bzip2::Open(EngineContext* context, CFileCache* cache, u64 start, IScanMonitor* monitor) {
    // Once the input is made, an Open that fails leaves its objects to the destructor, so a retry
    // needs a new adaptor.
    if (m_handle || m_input || m_unpack) return false;  // one Open per adaptor
    m_start = start;
    m_monitor = monitor;
    m_position = 0;
    m_input = new (std::nothrow) CFileCacheInput(cache);
    if (!m_input) return false;
    // At the data start at once, so a Decode before any Reset reads the member.
    m_input->Seek(start);
    m_unpack = new BZIP2Unpack(context, m_mode);
    if (!m_unpack) return false;
    i32 status = 0;
    m_handle = m_unpack->Open(&status, m_input, 0, 0, nullptr, 0);
    if (status != BZIP2_OK || !m_handle) return false;
    m_readBuffer = static_cast<u8*>(EngineAlloc(kReadBufferSize));
    return m_readBuffer != nullptr;
}

// Goes back to the first stream even when NextStream has moved on to a later one, and clears the
// failure flag, which otherwise stays set.
bool CZIPDecode_bzip2::Reset() {
    if (!m_unpack || !m_handle) return false;
    i32 status = 0;
    m_unpack->ResetStream(&status, m_handle);
    if (status != BZIP2_OK) return false;
    m_position = 0;
    m_failed = 0;
    m_input->Seek(m_start);
    return true;
}

bool CZIPDecode_bzip2::NextStream() {
    if (m_mode != BZIP2_MODE_STANDARD) return false;
    void* unused = nullptr;
    i32 count = 0, status = 0;
    // The decoder reads ahead, so the stream's true end is the input position less the unused
    // bytes: at 5000 with 120 unused, the next stream would start at 4880.
    m_unpack->GetUnused(&status, m_handle, &unused, &count);
    if (status != BZIP2_OK || count < 0 || static_cast<u64>(count) > m_input->position) return false;
    const u64 next = m_input->position - static_cast<u64>(count);
    // m_streamsEnd is 0 until ReadStreamsBefore sets it, so by default this test stops after one
    // stream.
    if (next < m_start || next >= m_streamsEnd || m_streamsEnd - next < 4) return false;
    u8 head[4];
    if (!m_input->Seek(next) || m_input->Read(head, 4) != 4 || head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' ||
        head[3] < '1' || head[3] > '9')
        return false;
    m_unpack->ResetStream(&status, m_handle);
    // The header test has moved the input, so it goes back to the header, which the reset decoder
    // has to read itself.
    return status == BZIP2_OK && m_input->Seek(next);
}

bool CZIPDecode_bzip2::Decode(OutputBuffer* window) {
    if (!m_unpack || !m_handle || !m_readBuffer || !window) return false;
    // Up to the read buffer at a time until the window is full or the stream
    // ends: windows may be longer than the buffer.
    for (;;) {
        u64 windowEnd = window->windowStart + window->windowLength;
        if (window->full || m_position >= windowEnd) break;
        u64 want = windowEnd - m_position;
        // A window of 100000 bytes takes three reads of 32768 and then one of 1696.
        i32 length = want > kReadBufferSize ? kReadBufferSize : static_cast<i32>(want);
        i32 status = 0;
        i32 got = m_unpack->Read(&status, m_handle, m_readBuffer, length);
        const bool fault = status != BZIP2_OK && status != BZIP2_STREAM_END;
        if (fault) {
            // A stream cut short or damaged: the read that met the fault
            // counts nothing, but what its blocks decoded before it lies in
            // the buffer and goes out, as zlib's inflate delivers what it
            // decoded before its fault. Other failures place nothing.
            const bool decoding = status == BZIP2_DATA_ERROR || status == BZIP2_IO_ERROR ||
                                  status == BZIP2_UNEXPECTED_EOF;
            // availOut is the space not filled: 30000 left of 32768 means 2768 decoded bytes to
            // deliver.
            const u32 left = m_handle->stream.availOut;
            got = decoding && left < static_cast<u32>(length) ? length - static_cast<i32>(left) : 0;
        }
        if (got > 0) {
            u32 index = 0;
            u64 position = m_position;
            window->Put(m_readBuffer, static_cast<u32>(got), &index, &position);
            m_position += static_cast<u32>(got);
        }
        if (fault) m_failed = 1;
        // Has to come before the break test: a stream's last read can be short while the window
        // still has room for the next stream.
        if (status == BZIP2_STREAM_END && NextStream()) continue;
        if (fault || status != BZIP2_OK || got < length) break;
    }
    return true;
}
