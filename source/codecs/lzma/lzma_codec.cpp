#include "codecs/lzma/lzma_codec.h"

#include "codecs/unpack/base_unp.h"
#include "codecs/lzma/lzma_range_codec.h"

CLzmaCodec::CLzmaCodec()
    : m_range(nullptr), m_probs(nullptr), m_probBytes(0), m_probCount(0), m_ownsProbs(0), m_lc(0), m_lp(0), m_pb(0),
      m_outputLimit(0xFFFFFFFFu), m_flags(FLAG_NOT_CONFIGURED), m_state(0), m_matchFlag(0), m_rep{1, 1, 1, 1},
      m_previousByte(0), m_pendingLength(0) {}

CLzmaCodec::~CLzmaCodec() {
    ReleaseRangeDecoder();
    ReleaseProbabilities();
}

void CLzmaCodec::ReleaseRangeDecoder() {
    delete m_range;
    m_range = nullptr;
}

void CLzmaCodec::ReleaseProbabilities() {
    if (m_ownsProbs) EngineFree(m_probs);
    m_probs = nullptr;
    m_probBytes = 0;
    m_probCount = 0;
    m_ownsProbs = 0;
}

bool CLzmaCodec::Configure(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize) {
    ReleaseRangeDecoder();
    if (m_ownsProbs) ReleaseProbabilities();
    m_flags |= FLAG_NOT_CONFIGURED;
    if (!probabilities || bytes == 0 || outputSize == 0) return false;
    if (lc > 8 || lp > 4 || pb > 31 || bytes < ProbabilityBytes(lc, lp)) return false;
    m_probs = probabilities;
    m_probBytes = bytes;
    m_probCount = bytes / 2;
    m_ownsProbs = 0;
    m_lc = lc;
    m_lp = lp;
    m_pb = pb;
    m_outputLimit = outputSize;
    m_flags = 0;
    return true;
}

bool CLzmaCodec::AllocateProbabilities(u32 lc, u32 lp, u32 pb, u32 outputSize) {
    if (lc > 8 || lp > 4) return false;
    u64 bytes = ProbabilityBytes(lc, lp);
    u16* array = static_cast<u16*>(EngineAlloc(static_cast<u32>(bytes)));
    if (!array || !Configure(array, static_cast<u32>(bytes), lc, lp, pb, outputSize)) {
        EngineFree(array);
        return false;
    }
    m_ownsProbs = 1;
    return true;
}

bool CLzmaCodec::SetParameter(u32 index, u32 value) {
    switch (index) {
    case 0: {
        if (value > 224) return false;
        u32 pb = value / 45;
        u32 lp = (value % 45) / 9;
        u32 lc = (value % 45) % 9;
        return AllocateProbabilities(lc, lp, pb, m_outputLimit);
    }
    case 1:
        if (value == 0) return false;
        m_outputLimit = value;
        return true;
    case 2:
        return SetWindowSize(value);
    default:
        return false;
    }
}

void CLzmaCodec::StartStream() {
    for (u32 i = 0; i < m_probCount; ++i) m_probs[i] = CLzmaRangeCodec::kProbInit;
    m_state = 0;
    m_rep[0] = m_rep[1] = m_rep[2] = m_rep[3] = 1;
    m_previousByte = 0;
    m_matchFlag = 0;
    m_pendingLength = 0;
    ReleaseRangeDecoder();
    m_range = new CLzmaRangeCodec(m_input);
    if (!m_range) m_flags |= FLAG_RANGE_ALLOCATION;
}

bool CLzmaCodec::DecodeBody() {
    if (m_flags) return false;
    if (!IsResuming() || !m_range) {
        StartStream();
        if (m_flags) return false;
    }
    while (m_flags == 0 && !m_range->InputError() && GetOutputPosition() < m_outputLimit) {
        if (m_output->IsOutputFull()) {
            SetResume();
            return true;
        }
        DecodeSymbol();
    }
    if (!Flush()) return false;
    return m_flags == 0;
}

void CLzmaCodec::DecodeSymbol() {
    CLzmaRangeCodec* rc = m_range;
    u32 position = GetOutputPosition();
    u32 posState = position & ((1u << m_pb) - 1);
    u32 stateIndex = (m_state << 4) + posState;
    if (!Fits(kIsMatch + stateIndex, 1)) return;
    if (rc->DecodeBit(m_probs + kIsMatch + stateIndex) != 0) {
        DecodeMatch(position, posState);
        return;
    }
    u32 context = ((position & ((1u << m_lp) - 1)) << m_lc) + (static_cast<u32>(m_previousByte) >> (8 - m_lc));
    u64 base = kLiteral + static_cast<u64>(kLiteralCoderSize) * context;
    if (base + kLiteralCoderSize > m_probCount) {
        m_flags |= FLAG_DATA_ERROR;
        return;
    }
    u16* probs = m_probs + base;
    m_state = m_state < 4 ? 0 : (m_state < 10 ? m_state - 3 : m_state - 6);
    u32 symbol;
    if (m_matchFlag) {
        u8 matchByte;
        if (!ReadBack(position - m_rep[0], &matchByte)) {
            m_flags |= FLAG_DATA_ERROR;
            return;
        }
        symbol = rc->DecodeMatchedLiteral(probs, matchByte);
        m_matchFlag = 0;
    } else {
        symbol = rc->DecodeLiteral(probs);
    }
    if (rc->InputError() || !PutByte(static_cast<u8>(symbol))) {
        m_flags |= FLAG_DATA_ERROR;
        return;
    }
    m_previousByte = static_cast<u8>(symbol);
}

void CLzmaCodec::DecodeMatch(u32 position, u32 posState) {
    CLzmaRangeCodec* rc = m_range;
    u32 stateIndex = (m_state << 4) + posState;
    m_matchFlag = 1;
    u32 length;
    if (!Fits(kIsRep + m_state, 1)) return;
    if (rc->DecodeBit(m_probs + kIsRep + m_state) == 0) {
        m_rep[3] = m_rep[2];
        m_rep[2] = m_rep[1];
        m_rep[1] = m_rep[0];
        if (!Fits(kMatchLength + 2 + (posState << 3), 8)) return;
        length = rc->DecodeLength(m_probs + kMatchLength, posState);
        m_state = m_state < 7 ? 7 : 10;
        u32 lengthState = length < 3 ? length : 3;
        u32 slot = rc->DecodeBitTree(m_probs + kPosSlot + (lengthState << 6), 6);
        u32 distance;
        if (slot < 4) {
            distance = slot;
        } else {
            u32 directBits = (slot >> 1) - 1;
            distance = (2 | (slot & 1)) << directBits;
            if (slot < 14) {
                distance += rc->DecodeReverseBitTree(m_probs + kSpecPos + distance - slot - 1, directBits);
            } else {
                distance += rc->DecodeDirectBits(directBits - 4) << 4;
                distance += rc->DecodeReverseBitTree(m_probs + kAlign, 4);
            }
        }
        m_rep[0] = distance + 1;
    } else {
        if (!Fits(kIsRep0Long + stateIndex, 1)) return;
        if (rc->DecodeBit(m_probs + kIsRepG0 + m_state) == 0) {
            if (rc->DecodeBit(m_probs + kIsRep0Long + stateIndex) == 0) {
                // Short repeat: one byte from rep0.
                m_state = m_state < 7 ? 9 : 11;
                u8 value;
                if (!CopyByteAt(m_rep[0], &value)) {
                    m_flags |= FLAG_DATA_ERROR;
                    return;
                }
                m_previousByte = value;
                return;
            }
        } else {
            u32 distance;
            if (rc->DecodeBit(m_probs + kIsRepG1 + m_state) == 0) {
                distance = m_rep[1];
            } else {
                if (rc->DecodeBit(m_probs + kIsRepG2 + m_state) == 0) {
                    distance = m_rep[2];
                } else {
                    distance = m_rep[3];
                    m_rep[3] = m_rep[2];
                }
                m_rep[2] = m_rep[1];
            }
            m_rep[1] = m_rep[0];
            m_rep[0] = distance;
        }
        if (!Fits(kRepLength + 2 + (posState << 3), 8)) return;
        length = rc->DecodeLength(m_probs + kRepLength, posState);
        m_state = m_state < 7 ? 8 : 11;
    }
    // rep0 0 is the end marker (a distance of all ones).
    if (m_rep[0] == 0 || m_rep[0] > position || rc->InputError()) {
        m_flags |= FLAG_DATA_ERROR;
        return;
    }
    m_pendingLength = length + 2;
    u8 last;
    if (!CopyBytesAt(m_rep[0], m_pendingLength, &last)) {
        m_flags |= FLAG_DATA_ERROR;
        return;
    }
    m_previousByte = last;
    m_pendingLength = 0;
}

CLzmaCodec* CreateLzmaCodec(u32 lc, u32 lp, u32 pb, u32 outputSize) {
    CLzmaCodec* codec = new CLzmaCodec();
    if (codec) codec->AllocateProbabilities(lc, lp, pb, outputSize);
    return codec;
}

CLzmaCodec* CreateLzmaCodecOver(u16* probabilities, u32 bytes, u32 lc, u32 lp, u32 pb, u32 outputSize) {
    CLzmaCodec* codec = new CLzmaCodec();
    if (codec) codec->Configure(probabilities, bytes, lc, lp, pb, outputSize);
    return codec;
}

CLzmaCodec* CreateLzmaCodecEmpty() { return new CLzmaCodec(); }
