/*
 * Finds a working decoder by building candidates over the source and decoding a sample with each
 * into one shared window. Sniff picks the candidates from the first bytes, while OpenKind is told
 * the kind; both pass through TryKind, which builds a candidate and offers it to the matcher, and
 * end by taking the winner out. A decoder and its input buffer travel as a pair with one owner at
 * a time: TryKind, then the matcher, then the caller. Skipping a zlib header moves the stored
 * offset and limit for good, so an object serves one Sniff or OpenKind call.
 */
#include "formats/nsis/nsis_decoder.h"

#include <new>

#include "codecs/lzma/lzma_decode.h"
#include "codecs/zip_decode.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/objects/scan_object.h"

namespace {

const u32 kSniffBytes = 5;

// The decoder goes first because inflate is opened on the buffer. The input is null for bzip2 and
// LZMA, which delete accepts.
void Destroy(IDecoder* decoder, InputBuffer* input) {
    delete decoder;
    delete input;
}

}  // namespace

CNSISDecoder::CBestMatcher::CBestMatcher(u64 trialSize)
    : m_exact(0), m_bestOutput(0), m_bestDecoder(nullptr), m_bestInput(nullptr), m_bestKind(0),
      m_trialSize(trialSize), m_trial(nullptr), m_trialFailed(0) {}

CNSISDecoder::CBestMatcher::~CBestMatcher() {
    // A candidate nobody took is the matcher's.
    DropBest();
    EngineFree(m_trial);
}

// Clearing the pointers matters as much as deleting: the destructor calls this again, and Try
// overwrites the fields right after it.
void CNSISDecoder::CBestMatcher::DropBest() {
    Destroy(m_bestDecoder, m_bestInput);
    m_bestDecoder = nullptr;
    m_bestInput = nullptr;
    m_bestOutput = 0;
    m_bestKind = 0;
}

// The window is allocated on the first trial and reused by later ones. An expected size of 28 asks
// for 28 bytes and 100000 for the trial size; 0 refuses the candidate, as no output could prove
// it.
bool CNSISDecoder::CBestMatcher::Try(IDecoder* decoder, InputBuffer* input, u32 kind, u64 expected) {
    if (m_exact || !decoder) return false;
    if (!m_trial) {
        m_trial = static_cast<u8*>(EngineAlloc(static_cast<u32>(m_trialSize)));
        if (!m_trial) {
            m_trialFailed = 1;
            return false;
        }
    }
    const u64 n = expected < m_trialSize ? expected : m_trialSize;
    if (n == 0) return false;
    // The cast keeps the size only while the trial size fits 16 bits, as kTrialSize (32768) does.
    OutputBuffer window(m_trial, 0, 0, static_cast<u16>(n), n);
    bool kept = false;
    if (decoder->Reset() && decoder->Decode(&window)) {
        const u64 produced = window.filled < n ? window.filled : n;
        if (produced == n) {
            DropBest();
            m_exact = 1;
            m_bestOutput = produced;
            m_bestDecoder = decoder;
            m_bestInput = input;
            m_bestKind = kind;
            kept = true;
        } else if (produced > m_bestOutput) {
            // Only strictly more output replaces the kept candidate, so the earlier one wins a tie
            // and one that produced nothing is never kept.
            DropBest();
            m_bestOutput = produced;
            m_bestDecoder = decoder;
            m_bestInput = input;
            m_bestKind = NSIS_KIND_UNDETERMINED;
            kept = true;
        }
    }
    // The trial used up output, so the decoder is reset for whoever reads from it next.
    decoder->Reset();
    return kept;
}

// Ownership passes to the caller, so the pointers are cleared before the destructor can delete
// them. The exact flag stays set and later trials are still refused.
bool CNSISDecoder::CBestMatcher::TakeBest(IDecoder** decoder, InputBuffer** input, u32* kind) {
    if (m_bestOutput == 0 || !m_bestDecoder) return false;
    *decoder = m_bestDecoder;
    *input = m_bestInput;
    *kind = m_bestKind;
    m_bestDecoder = nullptr;
    m_bestInput = nullptr;
    m_bestOutput = 0;
    m_bestKind = 0;
    return true;
}

// ---------------------------------------------------------------------------

CNSISDecoder::CNSISDecoder(EngineContext* context, IScanObject* source, CFileCache* cache, u64 offset, u64 limit)
    : m_context(context), m_source(source), m_cache(cache), m_offset(offset), m_limit(limit),
      m_matcher(kTrialSize) {}

// For 78 9C the low nibble is 8, both refused bits are clear, and 0x78 * 256 + 0x9C = 30876 = 31 *
// 996, so it passes.
bool CNSISDecoder::IsZlibHeader(const u8* bytes) {
    const u32 cmf = bytes[0];
    const u32 flg = bytes[1];
    if ((cmf & 0x0F) != 8) return false;  // deflate
    if (cmf & 0x80) return false;         // window above 32 KB
    if (flg & 0x20) return false;         // preset dictionary
    return (cmf * 256 + flg) % 31 == 0;
}

// True marks a length prefix and makes Sniff skip deflate. One of the four bytes must be zero, and
// the little-endian value without its top bit must fit the limit: 10 02 00 80 gives 528, accepted
// when the limit is 1000.
bool CNSISDecoder::MayBeRawDeflate(const u8* bytes, u64 limit) {
    if (bytes[0] && bytes[1] && bytes[2] && bytes[3]) return false;
    const u32 value = (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<u32>(bytes[3]) << 24) & 0x7FFFFFFF;
    return value <= limit;
}

bool CNSISDecoder::Build(u32 kind, IDecoder** decoder, InputBuffer** input) {
    *decoder = nullptr;
    *input = nullptr;
    if (!m_cache) return false;
    switch (kind) {
    case NSIS_KIND_BZIP2_0:
    case NSIS_KIND_BZIP2_1: {
        CZIPDecode_bzip2* bzip2 = new CZIPDecode_bzip2();
        if (!bzip2) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
        bzip2->SetOption(kind == NSIS_KIND_BZIP2_1 ? 1 : 0);
        if (!bzip2->Open(m_context, m_cache, m_offset, nullptr)) {
            delete bzip2;
            return false;
        }
        *decoder = bzip2;
        return true;
    }
    case NSIS_KIND_LZMA: {
        CLZMADecode* lzma = new CLZMADecode();
        if (!lzma) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
        if (!lzma->Open(m_context, m_cache, m_offset, m_limit, kTrialSize)) {
            delete lzma;
            return false;
        }
        *decoder = lzma;
        return true;
    }
    case NSIS_KIND_DEFLATE:
    case NSIS_KIND_ZLIB: {
        InputBuffer* buffer = new InputBuffer(m_cache, m_offset, m_limit);
        if (!buffer) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
        CZIPDecode_inflate* inflate = new CZIPDecode_inflate();
        if (!inflate) {
            delete buffer;
            return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
        }
        // Stored blocks whose length check fails are decoded as they stand.
        inflate->SetOption(INFLATE_STORED_LENGTH_TOLERANCE);
        if (!inflate->Open(m_context, buffer, nullptr)) {
            Destroy(inflate, buffer);
            return false;
        }
        *decoder = inflate;
        *input = buffer;
        return true;
    }
    default:
        return false;
    }
}

// A candidate that cannot be opened is passed over silently, but a failed window allocation sets
// the error, which ends the series through Done.
void CNSISDecoder::TryKind(u32 kind, u64 expected) {
    IDecoder* decoder = nullptr;
    InputBuffer* input = nullptr;
    if (!Build(kind, &decoder, &input)) return;
    if (!m_matcher.Try(decoder, input, kind, expected)) {
        Destroy(decoder, input);
        if (m_matcher.TrialFailed()) m_error.SetError(ERR_OUT_OF_MEMORY);
    }
}

bool CNSISDecoder::Sniff(u64 expected, IDecoder** decoder, InputBuffer** input, u32* kind) {
    *decoder = nullptr;
    *input = nullptr;
    *kind = NSIS_KIND_UNDETERMINED;
    u8 head[kSniffBytes] = {0, 0, 0, 0, 0};
    u64 got = 0;
    if (!ReadFromCacheOrObject(m_cache, m_source, m_offset, head, kSniffBytes, &got))
        return FailWith(m_error, ERR_READ_FAILED, false);
    // With three or four bytes the checks on the head are skipped and only raw deflate is tried.
    if (got < 3) return false;
    const bool whole = got == kSniffBytes;

    // A bzip2 block starts with the byte 0x31, the character '1'. If neither variant fills the
    // window, the better partial result stays and competes with the later candidates.
    if (whole && head[0] == '1') {
        TryKind(NSIS_KIND_BZIP2_1, expected);
        if (!Done()) TryKind(NSIS_KIND_BZIP2_0, expected);
    }
    if (Done()) return m_matcher.TakeBest(decoder, input, kind);
    // 0x5D, the character ']', is the LZMA properties byte for the common settings lc=3, lp=0,
    // pb=2.
    if (whole && head[0] == ']') {
        TryKind(NSIS_KIND_LZMA, expected);
        if (Done()) return m_matcher.TakeBest(decoder, input, kind);
    }
    u32 deflateKind = NSIS_KIND_DEFLATE;
    if (whole && IsZlibHeader(head)) {
        m_offset += 2;
        // The limit is unsigned, so subtracting from 0 or 1 would wrap to a huge value.
        m_limit = m_limit > 2 ? m_limit - 2 : 0;
        deflateKind = NSIS_KIND_ZLIB;
    } else if (whole && MayBeRawDeflate(head, m_limit)) {
        // A length prefix: the data is not one compressed stream.
        return m_matcher.TakeBest(decoder, input, kind);
    }
    TryKind(deflateKind, expected);
    return m_matcher.TakeBest(decoder, input, kind);
}

bool CNSISDecoder::OpenKind(u32 kind, IDecoder** decoder, InputBuffer** input) {
    *decoder = nullptr;
    *input = nullptr;
    if (kind < NSIS_KIND_BZIP2_0 || kind > NSIS_KIND_ZLIB) return false;
    if (kind == NSIS_KIND_ZLIB) {
        m_offset += 2;
        m_limit = m_limit > 2 ? m_limit - 2 : 0;
    }
    // With one byte expected, the first decoded byte already fills the window and makes the
    // candidate exact.
    TryKind(kind, 1);
    u32 found = 0;
    if (!m_matcher.Exact()) {
        // Not even one byte: drop whatever was kept.
        IDecoder* partial = nullptr;
        InputBuffer* partialInput = nullptr;
        if (m_matcher.TakeBest(&partial, &partialInput, &found)) Destroy(partial, partialInput);
        return false;
    }
    return m_matcher.TakeBest(decoder, input, &found);
}
