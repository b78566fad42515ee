// Trial decoding of installer data: which decoder, if any, turns the bytes at
// an offset of the block source into output. Every candidate the first bytes
// allow is run over one trial window; the one that fills it, or failing that
// the one that produces the most, is kept.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CFileCache;
class IDecoder;
class IScanObject;
class InputBuffer;
struct EngineContext;

// How installer data is compressed.
enum NSISCompressionKind : u32 {
    NSIS_KIND_UNDETERMINED = 0,
    NSIS_KIND_BZIP2_0 = 1,   // bzip2, headerless variant 0
    NSIS_KIND_BZIP2_1 = 2,   // bzip2, headerless variant 1
    NSIS_KIND_LZMA = 3,      // LZMA with its 5-byte header
    NSIS_KIND_DEFLATE = 4,   // raw deflate
    NSIS_KIND_ZLIB = 5,      // deflate behind a 2-byte zlib header
};

class CNSISDecoder : public MemoryBase {
public:
    static const u32 kTrialSize = 0x8000;

    // Keeps the best candidate of a series of trials.
    class CBestMatcher {
    public:
        explicit CBestMatcher(u64 trialSize);
        ~CBestMatcher();
        CBestMatcher(const CBestMatcher&) = delete;
        CBestMatcher& operator=(const CBestMatcher&) = delete;

        // Runs the candidate over min(trial size, expected) bytes. True when
        // it is kept (the matcher owns it then); false leaves it the caller's.
        // A candidate that fills the window is exact and ends the series.
        bool Try(IDecoder* decoder, InputBuffer* input, u32 kind, u64 expected);
        // Hands out the kept candidate (kind 0 unless it was exact); false when
        // none was kept.
        bool TakeBest(IDecoder** decoder, InputBuffer** input, u32* kind);

        bool Exact() const { return m_exact != 0; }
        // False when the trial window could not be allocated.
        bool TrialFailed() const { return m_trialFailed != 0; }

    private:
        void DropBest();

        u8 m_exact;
        u64 m_bestOutput;
        IDecoder* m_bestDecoder;
        InputBuffer* m_bestInput;
        u32 m_bestKind;
        u64 m_trialSize;
        u8* m_trial;
        u8 m_trialFailed;
    };

    // Decodes [offset, offset + limit) of the block source.
    CNSISDecoder(EngineContext* context, IScanObject* source, CFileCache* cache, u64 offset, u64 limit);
    ~CNSISDecoder() override {}
    CNSISDecoder(const CNSISDecoder&) = delete;
    CNSISDecoder& operator=(const CNSISDecoder&) = delete;

    // Tries every candidate the first bytes allow. True with the best one;
    // *kind is 0 when it only decoded part of the trial window.
    bool Sniff(u64 expected, IDecoder** decoder, InputBuffer** input, u32* kind);
    // Builds the decoder of a known kind; it must yield its first byte.
    bool OpenKind(u32 kind, IDecoder** decoder, InputBuffer** input);

    // Deflate with a 32 KB window at most and no preset dictionary.
    static bool IsZlibHeader(const u8* bytes);
    // The five bytes look like a block length prefix rather than deflate data.
    static bool MayBeRawDeflate(const u8* bytes, u64 limit);

    ErrorRecord* Error() { return &m_error; }

private:
    // Builds the candidate of the kind over the current offset and limit and
    // offers it to the matcher; allocation failures set ERR_OUT_OF_MEMORY.
    void TryKind(u32 kind, u64 expected);
    bool Build(u32 kind, IDecoder** decoder, InputBuffer** input);
    bool Done() const { return m_matcher.Exact() || m_error.IsSet(); }

    EngineContext* m_context;
    IScanObject* m_source;
    CFileCache* m_cache;
    u64 m_offset;
    u64 m_limit;
    ErrorRecord m_error;
    CBestMatcher m_matcher;
};
