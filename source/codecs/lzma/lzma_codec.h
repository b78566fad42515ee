// The LZMA symbol decoder as a resumable unpacker codec: it reads the range
// coded stream from its input byte stream, produces bytes through the codec
// output window and pauses whenever the output stream's window is full.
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

    u32 GetFlags() const { return m_flags; }
    void ClearFlags(u32 mask) { m_flags &= ~mask; }
    static u64 ProbabilityBytes(u32 lc, u32 lp) {
        return (static_cast<u64>(kLiteral) + (static_cast<u64>(kLiteralCoderSize) << (lc + lp))) * 2;
    }

private:
    void StartStream();
    void DecodeSymbol();
    void DecodeMatch(u32 position, u32 posState);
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
};

// A codec with its own probability array; when the array cannot be had the
// codec comes back unconfigured (flag 4). Null only without memory for it.
CLzmaCodec* CreateLzmaCodec(u32 lc, u32 lp, u32 pb, u32 outputSize);
CLzmaCodec* CreateLzmaCodecOver(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize);
CLzmaCodec* CreateLzmaCodecEmpty();
