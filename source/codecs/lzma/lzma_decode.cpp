/*
 * Builds and drives the codec chain for one LZMA block held in a cache. Open reads the 5-byte
 * header, makes the codec, then the input over the bytes behind the header, then the output
 * stream. Each Decode lends the caller's window to that output stream for one codec run, and Reset
 * rewinds both streams for a new pass. Decode and Reset return false until Open has made the whole
 * chain.
 */
#include "codecs/lzma/lzma_decode.h"

#include "codecs/unpack/input_buffer_unp.h"
#include "codecs/lzma/lzma_codec.h"
#include "codecs/unpack/output_buffer_unp.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"

CLZMADecode::CLZMADecode()
    : m_start(0), m_cache(nullptr), m_codec(nullptr), m_inputBuffer(nullptr), m_input(nullptr), m_output(nullptr) {}

// The input stream was made over m_inputBuffer, so it is deleted before it.
CLZMADecode::~CLZMADecode() {
    delete m_codec;
    delete m_output;
    delete m_input;
    delete m_inputBuffer;
}

bool CLZMADecode::ReadProperties(u32* lc, u32* lp, u32* pb, u32* dictionary) {
    if (!m_cache) return false;
    u8 header[kHeaderSize];
    u64 got = 0;
    if (!m_cache->Read(m_start, header, kHeaderSize, &got) || got != kHeaderSize) return false;
    // The byte packs (pb * 5 + lp) * 9 + lc: 93 gives pb 2, with 3 left over, so lp 0 and lc 3.
    u32 p = header[0];
    *pb = p / 45;
    *lp = (p % 45) / 9;
    *lc = (p % 45) % 9;
    *dictionary = header[1] | (header[2] << 8) | (header[3] << 16) | (static_cast<u32>(header[4]) << 24);
    return true;
}

bool CLZMADecode::Open(EngineContext* context, CFileCache* cache, u64 start, u64 size, u32 chunkSize) {
    // An existing codec blocks a second Open, even after one that failed halfway. The sum test
    // refuses a block whose end wraps past 64 bits.
    if (m_codec || !cache || size < kHeaderSize || start + size < start || chunkSize < kMinChunk) return false;
    m_start = start;
    m_cache = cache;
    u32 lc, lp, pb, dictionary;
    if (!ReadProperties(&lc, &lp, &pb, &dictionary)) return false;
    m_codec = CreateLzmaCodec(lc, lp, pb, 0xFFFFFFFFu);
    // Without its probability array the codec could only deliver nothing.
    if (!m_codec || (m_codec->GetFlags() & CLzmaCodec::FLAG_NOT_CONFIGURED)) return false;
    m_codec->SetEngineContext(context);
    if (!m_codec->SetParameter(2, chunkSize)) return false;
    m_inputBuffer = new InputBuffer(cache, start + kHeaderSize, size - kHeaderSize);
    if (!m_inputBuffer) return false;
    m_input = new InputBufferUnp(m_inputBuffer);
    if (!m_input || !m_input->IsValid()) return false;
    // The ring holds the dictionary, and never less than one chunk (a flush
    // is written to it in one piece).
    u32 history = dictionary;
    // A dictionary of 0 with 32768-byte chunks gives a history of 32768.
    if (history < chunkSize) history = chunkSize;
    if (history < kMinHistory) history = kMinHistory;
    if (history > kMaxHistory) history = kMaxHistory;
    // The codec keeps the history itself; the stream only passes bytes on.
    m_codec->SetHistorySize(history);
    m_output = new OutputBufferUnp(history, false);
    return m_output && m_output->IsValid();
}

bool CLZMADecode::Reset() {
    if (!m_codec || !m_input || !m_output) return false;
    m_codec->ClearResume();
    // The codec also raises this flag at an end marker or when input runs out, so a normally
    // finished block may carry it too.
    m_codec->ClearFlags(CLzmaCodec::FLAG_DATA_ERROR);
    m_input->Seek(0);
    m_output->ResetHistory();
    m_output->Seek(0);
    return true;
}

bool CLZMADecode::Decode(OutputBuffer* window) {
    if (!m_codec || !m_input || !m_output || !m_output->IsValid()) return false;
    m_output->Attach(window);
    // The result of the run is not passed on: true only says that the codec ran, and its flags
    // tell about bad data or the end.
    m_codec->Run(m_input, m_output);
    m_output->Attach(nullptr);
    return true;
}
