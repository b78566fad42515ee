// A writer of RAR 2.9 PPM members for tests: an order-n context model of
// the PPMd H kind and a carry-less range encoder, both kept in step with
// what a decoder does symbol by symbol, and the block's escape codes
// (literal escape byte, "distance 1" runs, end of member). Written from the
// format with a model of its own: where it and a decoder disagree, the
// bytes differ.
//
// The model never runs out of memory here: the writer refuses to go on
// (Ok() turns false) where a decoder would have to restart its model, which
// keeps the writer small; callers keep their streams well inside the
// memory the block asks for.
#pragma once

#include <cstdint>
#include <vector>

namespace testhost {

class RarPpmWriter {
public:
    // `order` 2 to 16; `megabytes` 1 to 256 (the block's model memory).
    RarPpmWriter(uint32_t order, uint32_t megabytes, bool keepOutput = true);

    void Literal(uint8_t value);
    // `length` (4 to 259) copies of the previous byte.
    void RunOfLast(uint32_t length);
    // A match: `length` (32 to 287) bytes from `distance` (2 to 0x1000001,
    // within what was written) back.
    void Match(uint32_t length, uint32_t distance);
    // The end-of-member code, then the packed member (block header, range
    // coder bytes, padding). Symbols written after it belong to the next
    // member of a solid group, whose block keeps the model (no restart flag).
    std::vector<uint8_t> Finish();

    bool Ok() const { return m_ok; }
    uint64_t Produced() const { return m_produced; }
    const std::vector<uint8_t>& Output() const { return m_output; }
    // Bytes of model text written (the part of the memory that fills first).
    uint32_t TextUsed() const { return m_maxText; }

private:
    // A successor: 0 none, > 0 a context, < 0 a place in the text (negated).
    typedef int32_t Link;
    struct State {
        uint8_t symbol, freq;
        Link successor;
    };
    struct Context {
        uint16_t summFreq;
        int32_t suffix;  // 0: the root has none
        std::vector<State> stats;
    };
    struct See {
        uint16_t summ;
        uint8_t shift, count;
        void Init(uint32_t value);
        uint32_t Mean();
        void Update();
    };
    struct Ref {
        int32_t context = 0;
        uint32_t index = 0;
        bool valid() const { return context != 0; }
    };

    void EncodeSymbol(uint32_t symbol);
    bool EncodeBinary(uint32_t symbol);
    bool EncodeMulti(uint32_t symbol);
    bool EncodeMasked(uint32_t symbol);
    void Rescale(int32_t c);
    Link CreateSuccessors(bool skip, Ref p1);
    void UpdateModel();
    int32_t NewContext();
    State& At(Ref r) { return m_contexts[r.context].stats[r.index]; }
    uint32_t NumStats(int32_t c) const { return static_cast<uint32_t>(m_contexts[c].stats.size()); }
    uint32_t Find(int32_t c, uint32_t symbol) const;
    uint32_t SummFreq(int32_t c) const;

    // Range coder.
    void Code(uint32_t low, uint32_t size, uint32_t total);
    void CodeBinary(uint32_t low, uint32_t size);
    void Normalize();

    bool m_ok = true;
    bool m_keep;
    std::vector<uint8_t> m_output;
    uint64_t m_produced = 0;
    std::vector<uint8_t> m_header;
    std::vector<uint8_t> m_bytes;
    uint32_t m_low = 0, m_range = 0xFFFFFFFFu;

    std::vector<Context> m_contexts;  // [0] unused
    std::vector<uint8_t> m_text;
    uint32_t m_textTop = 0, m_maxText = 0, m_textLimit;
    uint32_t m_units = 0, m_unitLimit;
    int32_t m_minContext = 0, m_maxContext = 0;
    Ref m_found;
    uint32_t m_previousSymbol = 0;
    int32_t m_orderFall = 0, m_runLength = 0, m_initRL = 0;
    uint32_t m_prevSuccess = 0, m_initEsc = 0, m_numMasked = 0, m_hiBitsFlag = 0, m_maxOrder;
    uint8_t m_escCount = 1;
    uint8_t m_charMask[256];
    uint16_t m_binSumm[128][64];
    See m_see[25][16];
    See m_dummySee;
};

}  // namespace testhost
