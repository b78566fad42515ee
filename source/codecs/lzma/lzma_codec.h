// The LZMA symbol decoder as a resumable unpacker codec: it reads the range
// coded stream from its input byte stream, produces bytes through the codec
// output window and pauses whenever the output stream's window is full.
//
// Decoded bytes live in the codec's own dictionary, a ring of 64 KB pages
// taken as it fills: the history size given by the creator (the bytes the
// output stream would keep) plus one output chunk. Bytes are written to the
// output stream one chunk at a time, as the chunk fills. Without a history
// size the ring holds one chunk and older bytes are read back from the output
// stream.
#pragma once

#include "codecs/unpack/pe_unpacker.h"

class CLzmaRangeCodec;

class CLzmaCodec : public StatefulPEUnpacker {
public:
    enum Flag : u32 {
        FLAG_DATA_ERROR = 1,      // bad data, end marker or input used up
        FLAG_RANGE_ALLOCATION = 2,
        FLAG_NOT_CONFIGURED = 4,
    };
    // First index of each probability group.
    enum : u32 {
        kIsMatch = 0,
        kIsRep = 192,
        kIsRepG0 = 204,
        kIsRepG1 = 216,
        kIsRepG2 = 228,
        kIsRep0Long = 240,
        kPosSlot = 432,
        kSpecPos = 688,
        kAlign = 802,
        kMatchLength = 818,
        kRepLength = 1332,
        kLiteral = 1846,
        kLiteralCoderSize = 768,
    };

    CLzmaCodec();
    ~CLzmaCodec() override;

    // 0: properties byte (at most 224); 1: output size limit; 2: output chunk.
    bool SetParameter(u32 index, u32 value) override;
    bool DecodeBody() override;

    // Works over a caller's array of at least ProbabilityBytes(lc, lp) bytes.
    bool Configure(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize);
    bool AllocateProbabilities(u32 lc, u32 lp, u32 pb, u32 outputSize);
    void ReleaseRangeDecoder();
    void ReleaseProbabilities();

    // The bytes behind the unwritten chunk that matches may reach (the output
    // stream's own history); 0: read them back from the output stream.
    void SetHistorySize(u32 size) { m_history = size; }

    u32 GetFlags() const { return m_flags; }
    void ClearFlags(u32 mask) { m_flags &= ~mask; }
    static u64 ProbabilityBytes(u32 lc, u32 lp) {
        return (static_cast<u64>(kLiteral) + (static_cast<u64>(kLiteralCoderSize) << (lc + lp))) * 2;
    }

private:
    enum : u32 { kPageBits = 16, kPageSize = 1u << kPageBits, kPageMask = kPageSize - 1, kSlack = 16 };

    void StartStream();
    // Runs symbols until the output is full (true: paused), the limit, the
    // input's end or an error. kChecked: every probability index is checked
    // against the array (pb too wide for the state groups).
    template <bool kChecked>
    bool DecodeSymbols();
    // kFast: runs while every end is far off (kRunAgain once one is near);
    // otherwise careful about every end, until far from them again.
    enum : u32 { kRunStopped, kRunPaused, kRunAgain, kFastInput = 48, kMaxMatch = 273 };
    template <bool kChecked, bool kFast>
    u32 RunSymbols();
    // Sets up the ring for a stream of m_windowSize chunks; false without memory.
    bool PrepareDictionary();
    void ReleaseDictionary();
    // At a chunk's end: the chunk goes to the output stream. At a page's end:
    // the next page is made ready. *stop becomes the next such position.
    bool Boundary(u32 position, u32 ringIndex, u8** page, u32* stop);
    // The unwritten bytes before `position` to the output stream.
    bool WritePending(u32 position);
    // count bytes from output offset index, behind the ring's reach, read back
    // from the output stream to the ring at ringIndex (within one page).
    bool ReadBackFar(u32 index, u32 count, u32 ringIndex);
    bool Fits(u32 index, u32 span) {
        if (static_cast<u64>(index) + span <= m_probCount) return true;
        m_flags |= FLAG_DATA_ERROR;
        return false;
    }

    CLzmaRangeCodec* m_range;
    u16* m_probs;
    u32 m_probBytes;
    u32 m_probCount;
    u32 m_ownsProbs;
    u32 m_lc;
    u32 m_lp;
    u32 m_pb;
    u32 m_outputLimit;
    u32 m_flags;
    u32 m_state;
    u32 m_matchFlag;
    u32 m_rep[4];
    u8 m_previousByte;
    u32 m_pendingLength;
    u32 m_history;
    u8** m_pages;
    u32 m_pageCount;
    u32 m_ringSize;  // m_pageCount pages
    u32 m_ringIndex;  // where the next byte goes
    u32 m_ringChunk;  // the chunk size the ring was made for
    u32 m_ringStart;  // output offset of the ring's first byte
    u32 m_outputFull;
    u32 m_checkIndices;  // pb is wide enough for state indices to pass the array
};

// A codec with its own probability array; when the array cannot be had the
// codec comes back unconfigured (flag 4). Null only without memory for it.
CLzmaCodec* CreateLzmaCodec(u32 lc, u32 lp, u32 pb, u32 outputSize);
CLzmaCodec* CreateLzmaCodecOver(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize);
CLzmaCodec* CreateLzmaCodecEmpty();
