// The PPM model of the 2.9 method's PPM blocks: an order-n context model
// with suffix links, binary contexts with adaptive escape estimates,
// secondary escape estimation for masked contexts, frequency rescaling and a
// restart when the model memory runs out, driven by the format's carry-less
// range decoder. Bytes come from the 2.9 decoder's bit input.
//
// The model lives in its SubAllocator's block and is addressed by offsets;
// every context and symbol array reached from that memory is checked to lie
// inside the units area before it is used, so a damaged model answers -1
// instead of reading elsewhere.
#pragma once

#include <cstring>

#include "formats/rar/rar_suballocator.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class RARBitStream;

class ModelPPM : public MemoryBase {
public:
    ModelPPM();
    ~ModelPPM() override {}
    ModelPPM(const ModelPPM&) = delete;
    ModelPPM& operator=(const ModelPPM&) = delete;

    // Reads a PPM block header after its flags byte: with flag 0x20 the
    // memory byte (megabytes - 1), with 0x40 the new escape character, then
    // the four start bytes of the range decoder. Flag 0x20 restarts the model
    // with order (flags & 0x1F) + 1 (above 16: 16 + 3 per step); an order of 1
    // frees the memory and fails, as does memory that cannot be had. Without
    // 0x20 the model goes on and must have memory. Answers whether the model
    // has a current context.
    bool DecodeInit(RARBitStream* source, int* escapeChar, u32 flags);
    // The next byte, or -1 when no symbol can be decoded or the model's
    // pointers leave its memory; after a -1 the model answers -1 until a
    // block restarts it.
    int DecodeChar();

    const SubAllocator& Memory() const { return m_alloc; }
    u32 MaxOrder() const { return m_maxOrder; }
    // Times the model started again because its memory ran out.
    u32 MemoryRestarts() const { return m_memoryRestarts; }

private:
    struct SEE2Context {
        u16 summ;
        u8 shift;
        u8 count;
        void Init(u32 initValue) {
            shift = 7 - 4;
            summ = static_cast<u16>(initValue << shift);
            count = 4;
        }
        u32 Mean() {
            u32 r = summ >> shift;
            summ = static_cast<u16>(summ - r);
            return r + (r == 0);
        }
        void Update() {
            if (shift < 7 && --count == 0) {
                summ = static_cast<u16>(summ + summ);
                count = static_cast<u8>(3 << shift++);
            }
        }
    };

    // Field access into the model memory. A context (one unit) is NumStats
    // (u16) at 0, then either SummFreq (u16) at 2 and its symbol array at 4,
    // or, with one symbol, that symbol's state in place at 2; its suffix at
    // 8. A state (6 bytes) is symbol, frequency, successor (u32).
    u16 R16(u32 at) const {
        u16 v;
        memcpy(&v, m_mem + at, 2);
        return v;
    }
    u32 R32(u32 at) const {
        u32 v;
        memcpy(&v, m_mem + at, 4);
        return v;
    }
    void W16(u32 at, u32 v) {
        u16 x = static_cast<u16>(v);
        memcpy(m_mem + at, &x, 2);
    }
    void W32(u32 at, u32 v) { memcpy(m_mem + at, &v, 4); }
    u32 NumStats(u32 c) const { return R16(c); }
    void SetNumStats(u32 c, u32 n) { W16(c, n); }
    u32 SummFreq(u32 c) const { return R16(c + 2); }
    void SetSummFreq(u32 c, u32 v) { W16(c + 2, v); }
    u32 Stats(u32 c) const { return R32(c + 4); }
    void SetStats(u32 c, u32 s) { W32(c + 4, s); }
    u32 Suffix(u32 c) const { return R32(c + 8); }
    void SetSuffix(u32 c, u32 s) { W32(c + 8, s); }
    static u32 OneState(u32 c) { return c + 2; }
    u8& Sym(u32 s) { return m_mem[s]; }
    u8& Freq(u32 s) { return m_mem[s + 1]; }
    u32 Successor(u32 s) const { return R32(s + 2); }
    void SetSuccessor(u32 s, u32 v) { W32(s + 2, v); }
    void CopyState(u32 to, u32 from) { memmove(m_mem + to, m_mem + from, 6); }
    void SwapStates(u32 a, u32 b) {
        u8 t[6];
        memcpy(t, m_mem + a, 6);
        memcpy(m_mem + a, m_mem + b, 6);
        memcpy(m_mem + b, t, 6);
    }

    bool InUnits(u32 at, u32 bytes) const { return m_alloc.InUnits(at, bytes); }
    // The text area, with every text position, lies below the units area.
    bool ValidContext(u32 c) const { return InUnits(c, 12); }
    // A context with several symbols whose array lies inside the units area.
    bool ValidStats(u32 c) const {
        u32 n = NumStats(c);
        return n >= 2 && n <= 256 && InUnits(Stats(c), n * 6);
    }
    // The state of `symbol` in context c (checked before), or 0.
    u32 FindState(u32 c, u32 symbol);

    int DecodeSymbol();
    void StartModel(u32 maxOrder);
    void RestartModel();
    // Every symbol unmasked: done when a symbol's first escape starts
    // masking, so the symbols masked are those of its escapes only.
    void UnmaskAll() {
        memset(m_charMask, 0xFF, sizeof(m_charMask));
        m_maskedCount = 0;
    }
    // Masks a symbol and lists it (once).
    void Mask(u32 symbol) {
        m_masked[m_maskedCount] = static_cast<u8>(symbol);
        m_maskedCount += m_charMask[symbol] != 0;
        m_charMask[symbol] = 0;
    }
    // The masked decode in the root while it holds all 256 symbols: the
    // unmasked total is the root's total less the few masked frequencies,
    // found through m_rootIndex. False when the root is not in that shape.
    // IndexRoot sets m_rootIndex and m_rootEscape.
    bool DecodeMaskedRoot(bool* ok);
    // A symbol found in masked context c: its interval (running sum `sum`
    // up to and with it), the SEE update and the frequency increments.
    void TakeMasked(u32 c, u8* found, u32 sum, SEE2Context* see);
    void IndexRoot();
    bool DecodeBinary();
    bool DecodeMulti();
    bool DecodeMasked();
    void Rescale(u32 c);
    void RescaleStates(u32 c);
    // False when the model is found damaged.
    bool UpdateModel();
    // 0 with *damaged false: out of memory; with *damaged true: a damaged model.
    u32 CreateSuccessors(bool skip, u32 p1, bool* damaged);
    void RestartForMemory();

    // Range decoder.
    u32 GetThreshold(u32 total) {
        m_range /= total;
        return (m_code - m_low) / m_range;
    }
    void DecodeInterval(u32 lowCount, u32 highCount) {
        m_low += m_range * lowCount;
        m_range *= highCount - lowCount;
    }
    void Normalize();
    u32 NextByte();

    SubAllocator m_alloc;
    u8* m_mem;
    RARBitStream* m_source;

    u32 m_minContext;
    u32 m_maxContext;
    u32 m_foundState;
    u32 m_orderFall;
    i32 m_runLength;
    i32 m_initRL;
    u32 m_prevSuccess;
    u32 m_initEsc;
    u32 m_numMasked;
    u32 m_hiBitsFlag;
    u32 m_maxOrder;
    u32 m_memoryRestarts;

    u32 m_low;
    u32 m_code;
    u32 m_range;

    u8 m_charMask[256];  // 0 for a symbol masked, 0xFF for one still possible
    u8 m_masked[257];    // the masked symbols, m_maskedCount of them
    u32 m_maskedCount;
    u32 m_root;           // the order-0 context
    u8 m_rootIndex[256];  // each symbol's state index in the root (checked before use)
    // The root's SummFreq less the sum of its frequencies: it changes only
    // when the root is rescaled, as every other step adds to both alike.
    u32 m_rootEscape;
    u16 m_binSumm[128][64];
    SEE2Context m_see2[25][16];
    SEE2Context m_dummySee2;
};
