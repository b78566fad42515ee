/*
 * Decodes one byte at a time from a range-coded stream, predicting it from the bytes before it. A
 * symbol is sought in the current context; an escape moves along the suffix links to shorter
 * contexts, with the symbols already ruled out masked, until one is found. The update then teaches
 * the symbol to the longer contexts and picks the context for the next byte. Contexts, states and
 * text share one memory block and refer to each other by offset, 0 meaning none. DecodeInit has to
 * succeed before DecodeChar can answer, and a full block makes the model start afresh.
 */
#include "formats/rar/rar_ppm_model.h"

#include "formats/rar/rar_bit_stream.h"

namespace {

// Frequencies are bytes: a state at 124 that gains 4 reaches 128 and is rescaled at once, well
// before the byte could wrap.
const u32 kMaxFreq = 124;
const u32 kIntBits = 7;
const u32 kPeriodBits = 7;
const u32 kTotBits = kIntBits + kPeriodBits;
// Binary probabilities are shares of 16384, and kInterval sets how far one outcome moves them.
const u32 kBinScale = 1u << kTotBits;
const u32 kInterval = 1u << kIntBits;
const u32 kTop = 1u << 24;
const u32 kBot = 1u << 15;
const u32 kMaxSteps = 256;  // suffix steps within one symbol (the order is at most 64)

const u16 kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
const u8 kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct ModelTables {
    u8 ns2Indx[256];    // SEE row by unmasked symbols - 1
    u8 ns2BSIndx[256];  // binary column by suffix symbols - 1
    u8 hb2Flag[256];    // 8 for symbols from 0x40 on
    constexpr ModelTables() : ns2Indx(), ns2BSIndx(), hb2Flag() {
        ns2BSIndx[0] = 0;
        ns2BSIndx[1] = 2;
        for (u32 i = 2; i < 11; ++i) ns2BSIndx[i] = 4;
        for (u32 i = 11; i < 256; ++i) ns2BSIndx[i] = 6;
        // The first three rows stand for one count each, then row 3 covers one index, row 4 two,
        // row 5 three and so on. Indices 3 to 255 are 253 entries, which 22 such groups fill
        // exactly, so the last row is 24 and fits the 25 rows of m_see2.
        u32 i = 0;
        for (; i < 3; ++i) ns2Indx[i] = static_cast<u8>(i);
        u32 m = i, k = 1, step = 1;
        for (; i < 256; ++i) {
            ns2Indx[i] = static_cast<u8>(m);
            if (--k == 0) {
                k = ++step;
                ++m;
            }
        }
        for (u32 s = 0; s < 256; ++s) hb2Flag[s] = s < 0x40 ? 0 : 8;
    }
};

constexpr ModelTables kTables;

}  // namespace

ModelPPM::ModelPPM()
    : m_mem(nullptr),
      m_source(nullptr),
      m_minContext(0),
      m_maxContext(0),
      m_foundState(0),
      m_orderFall(0),
      m_runLength(0),
      m_initRL(0),
      m_prevSuccess(0),
      m_initEsc(0),
      m_numMasked(0),
      m_hiBitsFlag(0),
      m_maxOrder(0),
      m_memoryRestarts(0),
      m_low(0),
      m_code(0),
      m_range(0),
      m_charMask(),
      m_masked(),
      m_maskedCount(0),
      m_root(0),
      m_rootIndex(),
      m_rootEscape(0),
      m_binSumm(),
      m_see2(),
      m_dummySee2() {}

// The reads follow the order of the header in the stream, so they are all done before the model is
// started or the block refused.
bool ModelPPM::DecodeInit(RARBitStream* source, int* escapeChar, u32 flags) {
    m_source = source;
    bool reset = (flags & 0x20) != 0;
    u32 megabytes = 0;
    if (reset) megabytes = NextByte() + 1;
    if (flags & 0x40) {
        u32 escape = NextByte();
        if (escapeChar) *escapeChar = static_cast<int>(escape);
    }
    m_low = 0;
    m_range = 0xFFFFFFFFu;
    m_code = 0;
    for (int i = 0; i < 4; ++i) m_code = (m_code << 8) | NextByte();
    if (reset) {
        u32 order = (flags & 0x1F) + 1;
        // The low five bits at 31 give 32, which becomes 16 + 16 * 3 = 64. That largest order is
        // what the 64-entry chain in CreateSuccessors and kMaxSteps are measured against.
        if (order > 16) order = 16 + (order - 16) * 3;
        // The model's pointers do not outlive its memory.
        m_minContext = m_maxContext = m_foundState = 0;
        if (order == 1) {
            m_alloc.Stop();
            m_mem = nullptr;
            return false;
        }
        if (!m_alloc.Start(megabytes)) {
            m_mem = nullptr;
            return false;
        }
        m_mem = m_alloc.Memory();
        StartModel(order);
    } else if (!m_alloc.HasMemory()) {
        // A block without the reset flag restarts only the range decoder and keeps all contexts
        // learned so far, so it needs a model from an earlier block.
        return false;
    }
    // This is 0 after a failed decode or a failed start, so a continuing block cannot revive such
    // a model.
    return m_minContext != 0;
}

u32 ModelPPM::NextByte() { return m_source ? m_source->GetByte() : 0xFF; }

// Bytes are shifted in while the top byte of low and low + range agree. If they differ but the
// range is under 0x8000, the range is cut to end at the next multiple of 0x8000: low 0x12FFF000
// with range 0x2000 becomes range 0x1000. The loop would not end with a range of 0, so the decode
// steps must leave at least 1.
void ModelPPM::Normalize() {
    for (;;) {
        if ((m_low ^ (m_low + m_range)) >= kTop) {
            if (m_range >= kBot) break;
            m_range = (0 - m_low) & (kBot - 1);
        }
        m_code = (m_code << 8) | NextByte();
        m_range <<= 8;
        m_low <<= 8;
    }
}

void ModelPPM::StartModel(u32 maxOrder) {
    m_maxOrder = maxOrder;
    RestartModel();
    // At shift 7 SEE2Context::Update does nothing, so this entry can be passed wherever the escape
    // estimate is fixed.
    m_dummySee2.shift = kPeriodBits;
    m_dummySee2.summ = 0;
    m_dummySee2.count = 64;
}

void ModelPPM::RestartModel() {
    m_alloc.Init();
    // An order of 6 gives -7. While m_runLength is negative its sign selects the upper half of the
    // binary columns, so it takes seven successes to leave them.
    m_initRL = -static_cast<i32>(m_maxOrder < 12 ? m_maxOrder : 12) - 1;
    u32 root = m_alloc.AllocContext();
    // A unit is 12 bytes and holds two states, so 128 units take the 256 states of the root.
    u32 stats = root ? m_alloc.AllocUnits(128) : 0;
    if (!stats) {
        // Not reached with a megabyte or more; keeps the model unusable.
        m_minContext = m_maxContext = m_foundState = 0;
        return;
    }
    m_minContext = m_maxContext = m_root = root;
    SetSuffix(root, 0);
    m_orderFall = m_maxOrder;
    SetNumStats(root, 256);
    // The 256 frequencies of 1 plus 1 for the escape.
    SetSummFreq(root, 257);
    SetStats(root, stats);
    m_foundState = stats;
    for (u32 i = 0; i < 256; ++i) {
        u32 s = stats + i * 6;
        Sym(s) = static_cast<u8>(i);
        Freq(s) = 1;
        SetSuccessor(s, 0);
    }
    IndexRoot();
    m_runLength = m_initRL;
    m_prevSuccess = 0;
    // A higher row means a higher frequency and so a smaller escape share. The eight start values
    // repeat over the 64 columns.
    for (u32 i = 0; i < 128; ++i)
        for (u32 k = 0; k < 8; ++k)
            for (u32 m = 0; m < 64; m += 8) m_binSumm[i][k + m] = static_cast<u16>(kBinScale - kInitBinEsc[k] / (i + 2));
    // Row 2 starts at an estimate of 20, stored as 160; its first Mean returns 20 and leaves 140.
    for (u32 i = 0; i < 25; ++i)
        for (u32 k = 0; k < 16; ++k) m_see2[i][k].Init(5 * i + 10);
}

void ModelPPM::RestartForMemory() {
    RestartModel();
    ++m_memoryRestarts;
}

u32 ModelPPM::FindState(u32 c, u32 symbol) {
    u32 s = Stats(c);
    for (u32 n = NumStats(c); n; --n, s += 6)
        if (Sym(s) == symbol) return s;
    return 0;
}

// A context with one symbol needs only a yes or no: p is the chance of that symbol in 16384ths,
// and the rest is the escape.
__attribute__((always_inline)) inline bool ModelPPM::DecodeBinary() {
    u32 c = m_minContext;
    u32 rs = OneState(c);
    u32 suffix = Suffix(c);
    if (!ValidContext(suffix)) return false;
    u32 suffixStats = NumStats(suffix);
    u32 freq = Freq(rs);
    // These limits keep the row below 128 and the lookup by suffix symbols inside its 256 entries.
    if (freq == 0 || freq > 128 || suffixStats == 0 || suffixStats > 256) return false;
    // m_foundState still refers to the symbol found last, so it has to be read before this decode
    // replaces it.
    m_hiBitsFlag = kTables.hb2Flag[Sym(m_foundState)];
    // Each part of the column has bits of its own: 1 for the last success, 0 to 6 for the suffix
    // size, 8 and 16 for the two symbols and 32 for the run, 63 at most.
    u16& bs = m_binSumm[freq - 1][m_prevSuccess + kTables.ns2BSIndx[suffixStats - 1] + m_hiBitsFlag +
                                  2 * kTables.hb2Flag[Sym(rs)] + ((m_runLength >> 26) & 0x20)];
    m_range >>= kTotBits;
    // GetThreshold is not used here, so the divisor has to be checked before the next line.
    if (m_range == 0) return false;
    u32 count = (m_code - m_low) / m_range;
    u32 p = bs;
    if (count < p) {
        DecodeInterval(0, p);
        m_foundState = rs;
        Freq(rs) = static_cast<u8>(freq + (freq < 128));
        // From p = 8192 a success gives 8192 + 128 - 64 = 8256, and an escape gives 8128. The
        // steps shrink near either end, so p stays below 16384 and the escape keeps some room.
        bs = static_cast<u16>(p + kInterval - ((p + 32) >> 7));
        m_prevSuccess = 1;
        ++m_runLength;
    } else {
        DecodeInterval(p, kBinScale);
        bs = static_cast<u16>(p - ((p + 32) >> 7));
        // Kept for UpdateModel, which adds it to the total when a one-symbol context grows into an
        // array.
        m_initEsc = kExpEscape[bs >> 10];
        m_numMasked = 1;
        UnmaskAll();
        Mask(Sym(rs));
        m_prevSuccess = 0;
        // A found state of 0 is what makes DecodeSymbol go on to the shorter contexts.
        m_foundState = 0;
    }
    return true;
}

__attribute__((always_inline)) inline bool ModelPPM::DecodeMulti() {
    u32 c = m_minContext;
    u32 n = NumStats(c);
    u32 p = Stats(c);
    u32 total = SummFreq(c);
    // With the range at least as large as the total, the first division in GetThreshold leaves 1
    // or more for the second to divide by.
    if (total == 0 || m_range < total) return false;
    u32 count = GetThreshold(total);
    if (count >= total) return false;
    u32 hiCnt = Freq(p);
    if (count < hiCnt) {
        // With frequency 30 in a total of 50, 60 > 50 counts as a success. Only the first state
        // can set this, and the binary columns use it.
        m_prevSuccess = 2 * hiCnt > total;
        m_runLength += m_prevSuccess;
        DecodeInterval(0, hiCnt);
        Freq(p) = static_cast<u8>(hiCnt + 4);
        SetSummFreq(c, total + 4);
        m_foundState = p;
        if (hiCnt + 4 > kMaxFreq) Rescale(c);
        return true;
    }
    m_prevSuccess = 0;
    for (u32 i = 1; i < n; ++i) {
        p += 6;
        hiCnt += Freq(p);
        if (hiCnt > count) {
            DecodeInterval(hiCnt - Freq(p), hiCnt);
            Freq(p) = static_cast<u8>(Freq(p) + 4);
            SetSummFreq(c, SummFreq(c) + 4);
            // One swap with the neighbour keeps frequent symbols near the front, where the scan
            // ends sooner. In the root the two index entries must follow the swap.
            if (Freq(p) > Freq(p - 6)) {
                SwapStates(p, p - 6);
                p -= 6;
                if (c == m_root) {
                    u32 i = (p - Stats(c)) / 6;
                    m_rootIndex[Sym(p)] = static_cast<u8>(i);
                    m_rootIndex[Sym(p + 6)] = static_cast<u8>(i + 1);
                }
                m_foundState = p;
                if (Freq(p) > kMaxFreq) Rescale(c);
            } else {
                // No rescale test here: the frequency does not exceed that of the state before it.
                m_foundState = p;
            }
            return true;
        }
    }
    // Escape: every symbol of this context is masked in the shorter ones.
    m_hiBitsFlag = kTables.hb2Flag[Sym(m_foundState)];
    DecodeInterval(hiCnt, total);
    m_numMasked = n;
    p = Stats(c);
    UnmaskAll();
    for (u32 i = 0; i < n; ++i, p += 6) Mask(Sym(p));
    m_foundState = 0;
    return true;
}

__attribute__((always_inline)) inline int ModelPPM::DecodeSymbol() {
    if (!m_mem || !m_foundState || !ValidContext(m_minContext)) return -1;
    if (NumStats(m_minContext) != 1) {
        if (!ValidStats(m_minContext) || !DecodeMulti()) return -1;
    } else if (!DecodeBinary()) {
        return -1;
    }
    // Suffix links lead to the root within the maximum order; more steps
    // than that mean a damaged model.
    u32 steps = 0;
    while (!m_foundState) {
        // The escape has narrowed the range, so it is refilled before the next context divides it.
        Normalize();
        u32 c = m_minContext;
        do {
            // Counts how far the model has dropped below its maximum order. A shorter context
            // holds the symbols of the longer one, so an equal count means it offers nothing new
            // and is passed without reading an escape.
            ++m_orderFall;
            c = Suffix(c);
            if (!ValidContext(c) || ++steps > kMaxSteps) return -1;
        } while (NumStats(c) == m_numMasked);
        m_minContext = c;
        if (!ValidStats(c) || !DecodeMasked()) return -1;
    }
    // The symbol is taken before the update, since a restart there rebuilds the states and resets
    // m_foundState.
    int symbol = Sym(m_foundState);
    u32 successor = Successor(m_foundState);
    // Successors above pText are finished contexts, while those at or below it are positions in
    // the text. At full order with a finished context there is nothing to learn and the update is
    // skipped.
    if (!m_orderFall && successor > m_alloc.pText) {
        m_minContext = m_maxContext = successor;
    } else if (!UpdateModel()) {
        return -1;
    }
    Normalize();
    return symbol;
}

int ModelPPM::DecodeChar() {
    int symbol = DecodeSymbol();
    // A model that failed once has no current context until a block
    // restarts it.
    if (symbol < 0) m_minContext = m_maxContext = m_foundState = 0;
    return symbol;
}

// What the total holds beyond the frequencies is the escape share: 257 - 256 = 1 in a fresh root.
void ModelPPM::IndexRoot() {
    const u8* state = m_mem + Stats(m_root);
    u32 sum = 0;
    for (u32 i = 0; i < 256; ++i, state += 6) {
        m_rootIndex[state[0]] = static_cast<u8>(i);
        sum += state[1];
    }
    m_rootEscape = SummFreq(m_root) - sum;
}

__attribute__((always_inline)) inline void ModelPPM::TakeMasked(u32 c, u8* found, u32 sum, SEE2Context* see) {
    // The interval must be narrowed with the frequency as it stood during the search, before the
    // increment below.
    DecodeInterval(sum - found[1], sum);
    see->Update();
    u32 p = static_cast<u32>(found - m_mem);
    m_foundState = p;
    Freq(p) = static_cast<u8>(Freq(p) + 4);
    SetSummFreq(c, SummFreq(c) + 4);
    // Rescaling starts from m_foundState, so that has to be set by now.
    if (Freq(p) > kMaxFreq) Rescale(c);
    m_runLength = m_initRL;
}

// A return of false sends DecodeMasked to its general scan, with nothing decoded yet. After true,
// *ok tells whether the step succeeded.
bool ModelPPM::DecodeMaskedRoot(bool* ok) {
    u8* const stats = m_mem + Stats(m_root);
    if (m_maskedCount >= 256) return false;
    u32 maskedSum = 0;
    for (u32 k = 0; k < m_maskedCount; ++k) {
        u32 symbol = m_masked[k];
        const u8* state = stats + 6 * m_rootIndex[symbol];
        // An outdated index entry shows up as a different symbol; the index is rebuilt once and
        // checked again.
        if (state[0] != symbol) {
            IndexRoot();
            state = stats + 6 * m_rootIndex[symbol];
            if (state[0] != symbol) return false;
        }
        maskedSum += state[1];
    }
    // In a fresh root with three masked symbols this is 257 - 1 - 3 = 253, so the total becomes
    // 254.
    u32 hiCnt = SummFreq(m_root) - m_rootEscape - maskedSum;
    // The root's escape estimate is 1.
    u32 total = hiCnt + 1;
    *ok = false;
    if (m_range < total) return true;
    u32 threshold = GetThreshold(total);
    if (threshold >= total) return true;
    *ok = true;
    if (threshold >= hiCnt) {
        DecodeInterval(hiCnt, total);
        // Mask stores its entry before it knows whether the symbol is new, so once all 256 are
        // listed it writes to the spare 257th slot.
        for (const u8* state = stats; state != stats + 6 * 256; state += 6) Mask(state[0]);
        m_dummySee2.summ = static_cast<u16>(m_dummySee2.summ + total);
        m_numMasked = 256;
        return true;
    }
    // Masked states add nothing to the running sum.
    const u8* mask = m_charMask;
    u8* found = stats;
    u8* const last = stats + 6 * 255;
    // The mask byte is sign-extended, giving all ones for 0xFF and 0 for a masked symbol.
    u32 sum = found[1] & static_cast<u32>(static_cast<i32>(static_cast<i8>(mask[found[0]])));
    while (sum <= threshold) {
        if (found == last) {
            *ok = false;
            return true;
        }
        found += 6;
        sum += found[1] & static_cast<u32>(static_cast<i32>(static_cast<i8>(mask[found[0]])));
    }
    TakeMasked(m_root, found, sum, &m_dummySee2);
    return true;
}

bool ModelPPM::DecodeMasked() {
    u32 c = m_minContext;
    u32 n = NumStats(c);
    // At least one unmasked state must remain, or the row lookup by diff - 1 would go wrong.
    if (n <= m_numMasked) return false;
    if (c == m_root && n == 256) {
        bool ok;
        if (DecodeMaskedRoot(&ok)) return ok;
    }
    u32 diff = n - m_numMasked;
    SEE2Context* see;
    u32 escFreq;
    if (n != 256) {
        u32 suffix = Suffix(c);
        if (!ValidContext(suffix)) return false;
        // With n = 5, two masked, a total of 40 and a suffix of 12 symbols, diff is 3: 3 < 7 gives
        // 1, 40 < 55 gives 2 and 2 > 3 gives 0, so the column is 3 plus the high-bits flag.
        u32 column = (static_cast<i32>(diff) < static_cast<i32>(NumStats(suffix)) - static_cast<i32>(n)) +
                     2 * (SummFreq(c) < 11 * n) + 4 * (m_numMasked > diff) + m_hiBitsFlag;
        see = &m_see2[kTables.ns2Indx[diff - 1]][column];
        // Mean takes its estimate out of the sum, and an escape adds the whole total back below,
        // so the estimate rises with escapes and decays without them.
        escFreq = see->Mean();
    } else {
        see = &m_dummySee2;
        escFreq = 1;
    }
    // The unmasked states, in order.
    u8* states[256];
    u32 count = 0;
    u32 hiCnt = 0;
    // Without branches: which symbols are masked follows the text, so a
    // branch on it would be mispredicted often. A mask byte is all ones for
    // an unmasked symbol, so it both selects the frequency and counts.
    {
        const u8* mask = m_charMask;
        u8* state = m_mem + Stats(c);
        u8* const end = state + 6 * n;
        for (; state != end; state += 6) {
            u32 unmasked = static_cast<u32>(static_cast<i32>(static_cast<i8>(mask[state[0]])));
            states[count] = state;
            hiCnt += state[1] & unmasked;
            // Subtracting all ones adds one modulo 2^32. A masked state leaves count alone, and
            // its entry is overwritten by the next.
            count -= unmasked;
        }
    }
    if (count == 0) return false;
    u32 total = escFreq + hiCnt;
    if (m_range < total) return false;
    u32 threshold = GetThreshold(total);
    if (threshold >= total) return false;
    if (threshold < hiCnt) {
        u32 sum = 0;
        u8* found;
        // The listed frequencies add up to hiCnt, which is above the threshold, so the loop ends
        // within the list.
        for (u8** next = states;; ++next) {
            found = *next;
            sum += found[1];
            if (sum > threshold) break;
        }
        TakeMasked(c, found, sum, see);
    } else {
        DecodeInterval(hiCnt, total);
        for (u32 j = 0; j < count; ++j) Mask(states[j][0]);
        see->summ = static_cast<u16>(see->summ + total);
        // All n symbols are now masked, those from longer contexts included.
        m_numMasked = n;
    }
    return true;
}

void ModelPPM::Rescale(u32 c) {
    RescaleStates(c);
    // Rescaling reorders the states and changes their sum, so both the index and the escape share
    // of the root are stale.
    if (c == m_root && NumStats(c) == 256) IndexRoot();
}

void ModelPPM::RescaleStates(u32 c) {
    u32 oldStats = NumStats(c);
    u32 stats = Stats(c);
    // The found symbol moves to the front.
    for (u32 p = m_foundState; p != stats; p -= 6) SwapStates(p, p - 6);
    Freq(stats) = static_cast<u8>(Freq(stats) + 4);
    SetSummFreq(c, SummFreq(c) + 4);
    i32 escFreq = static_cast<i32>(SummFreq(c)) - Freq(stats);
    // Below the maximum order halving rounds up, so a frequency of 1 survives; at the maximum
    // order it becomes 0 and the state is dropped.
    u32 adder = m_orderFall != 0;
    Freq(stats) = static_cast<u8>((Freq(stats) + adder) >> 1);
    u32 summ = Freq(stats);
    for (u32 i = 1; i < oldStats; ++i) {
        u32 p = stats + i * 6;
        escFreq -= Freq(p);
        Freq(p) = static_cast<u8>((Freq(p) + adder) >> 1);
        summ += Freq(p);
        // An insertion step restores descending order, which also gathers the zero frequencies at
        // the end.
        if (Freq(p) > Freq(p - 6)) {
            u8 moving[6];
            memcpy(moving, m_mem + p, 6);
            u32 q = p;
            do {
                CopyState(q, q - 6);
                q -= 6;
            } while (q != stats && moving[1] > Freq(q - 6));
            memcpy(m_mem + q, moving, 6);
        }
    }
    SetSummFreq(c, summ);
    u32 last = stats + (oldStats - 1) * 6;
    if (Freq(last) == 0) {
        u32 zeros = 0;
        do {
            ++zeros;
            last -= 6;
        } while (last != stats && Freq(last) == 0);
        if (Freq(last) == 0) ++zeros;
        escFreq += static_cast<i32>(zeros);
        u32 remaining = oldStats - zeros;
        if (remaining == 0) remaining = 1;
        SetNumStats(c, remaining);
        if (remaining == 1) {
            u8 single[6];
            memcpy(single, m_mem + stats, 6);
            // A frequency of 66 with an escape share of 5 goes to 33 and 2, then to 17 and 1,
            // where it stops.
            do {
                single[1] = static_cast<u8>(single[1] - (single[1] >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            m_alloc.FreeUnits(stats, (oldStats + 1) >> 1);
            // The single state lies over the total and the array offset in the context, so the
            // array is freed through the saved offset first.
            memcpy(m_mem + OneState(c), single, 6);
            m_foundState = OneState(c);
            return;
        }
    }
    // Half of the escape share is kept, rounded up: 5 adds 3.
    SetSummFreq(c, SummFreq(c) + escFreq - (escFreq >> 1));
    u32 oldUnits = (oldStats + 1) >> 1;
    u32 newUnits = (NumStats(c) + 1) >> 1;
    if (oldUnits != newUnits) SetStats(c, m_alloc.ShrinkUnits(stats, oldUnits, newUnits));
    // The array may have moved; the found symbol is still its first state.
    m_foundState = Stats(c);
}

// Collects the states, from the longest context down, whose successor is still the text position
// upBranch, then gives each a new one-symbol context. They are built shortest first, so that each
// can be the suffix of the next, and the longest is returned.
u32 ModelPPM::CreateSuccessors(bool skip, u32 p1, bool* damaged) {
    u32 pc = m_minContext;
    u32 upBranch = Successor(m_foundState);
    u32 symbol = Sym(m_foundState);
    u32 chain[64];
    u32 depth = 0;
    u32 p = 0;
    bool walk = true;
    if (!skip) {
        chain[depth++] = m_foundState;
        if (!Suffix(pc)) walk = false;
    }
    bool first = p1 != 0;
    while (walk) {
        pc = Suffix(pc);
        if (!ValidContext(pc)) {
            *damaged = true;
            return 0;
        }
        // UpdateModel may already have located the symbol in the first suffix, which saves a
        // search.
        if (first) {
            p = p1;
            first = false;
        } else if (NumStats(pc) != 1) {
            if (!ValidStats(pc)) {
                *damaged = true;
                return 0;
            }
            p = Stats(pc);
            if (Sym(p) != symbol && !(p = FindState(pc, symbol))) {
                *damaged = true;
                return 0;
            }
        } else {
            p = OneState(pc);
        }
        // A different successor is a context that already exists, and the new ones are attached to
        // it.
        if (Successor(p) != upBranch) {
            pc = Successor(p);
            break;
        }
        if (depth >= 64) {
            *damaged = true;
            return 0;
        }
        chain[depth++] = p;
        if (!Suffix(pc)) break;
    }
    if (depth == 0) return pc;
    if (upBranch < m_alloc.heapStart || upBranch >= m_alloc.heapEnd) {
        *damaged = true;
        return 0;
    }
    // A context between the chain and its shorter contexts must be a real
    // one; a text position there fails like exhausted memory.
    if (!ValidContext(pc)) return 0;
    // UpdateModel stores a successor as the position just after the symbol, so the byte there is
    // the one that followed it.
    u8 upSymbol = m_mem[upBranch];
    u32 upSuccessor = upBranch + 1;
    u32 upFreq;
    if (NumStats(pc) != 1) {
        if (!ValidStats(pc)) {
            *damaged = true;
            return 0;
        }
        u32 s = Stats(pc);
        if (Sym(s) != upSymbol && !(s = FindState(pc, upSymbol))) {
            *damaged = true;
            return 0;
        }
        // The start frequency is estimated from the shorter context. Frequency 5 in a total of 20
        // over 4 symbols gives cf = 4 and s0 = 12; 8 <= 12 and 20 > 12, so it is 2.
        u32 cf = Freq(s) - 1u;
        u32 s0 = SummFreq(pc) - NumStats(pc) - cf;
        if (2 * cf <= s0) {
            upFreq = 1 + (5 * cf > s0);
        } else {
            if (s0 == 0) return 0;  // a model this far off starts again
            upFreq = 1 + (2 * cf + 3 * s0 - 1) / (2 * s0);
        }
    } else {
        upFreq = Freq(OneState(pc));
    }
    // Each new context holds the one state; only its suffix differs.
    u8* const mem = m_mem;
    u8 unit[12] = {1, 0, upSymbol, static_cast<u8>(upFreq)};
    memcpy(unit + 4, &upSuccessor, 4);
    do {
        u32 context = m_alloc.AllocContext();
        // The chain may be half linked at this point; the caller answers the 0 with a restart that
        // rebuilds the model.
        if (!context) return 0;
        memcpy(unit + 8, &pc, 4);
        memcpy(mem + context, unit, 12);
        memcpy(mem + chain[--depth] + 2, &context, 4);
        pc = context;
    } while (depth);
    return pc;
}

// Raises the symbol in the next shorter context, finds or builds the context for the next byte,
// then adds the symbol to the longer contexts that escaped. Running out of memory restarts the
// model and still counts as success, because the symbol is already decoded.
bool ModelPPM::UpdateModel() {
    u32 fs = m_foundState;
    u8 fsSymbol = Sym(fs);
    u32 fsFreq = Freq(fs);
    u32 fsSuccessor = Successor(fs);
    u32 p = 0;
    u32 suffix = Suffix(m_minContext);
    if (fsFreq < kMaxFreq / 4 && suffix) {
        if (!ValidContext(suffix)) return false;
        if (NumStats(suffix) != 1) {
            if (!ValidStats(suffix)) return false;
            p = Stats(suffix);
            if (Sym(p) != fsSymbol) {
                p = FindState(suffix, fsSymbol);
                if (!p) return false;
                // The first state was ruled out above, so there is a state before p.
                if (Freq(p) >= Freq(p - 6)) {
                    SwapStates(p, p - 6);
                    p -= 6;
                    if (suffix == m_root) {
                        u32 i = (p - Stats(suffix)) / 6;
                        m_rootIndex[Sym(p)] = static_cast<u8>(i);
                        m_rootIndex[Sym(p + 6)] = static_cast<u8>(i + 1);
                    }
                }
            }
            // At most 114 + 2 = 116, so no rescale is needed here.
            if (Freq(p) < kMaxFreq - 9) {
                Freq(p) = static_cast<u8>(Freq(p) + 2);
                SetSummFreq(suffix, SummFreq(suffix) + 2);
            }
        } else {
            p = OneState(suffix);
            if (Freq(p) < 32) ++Freq(p);
        }
    }
    bool damaged = false;
    // At full order no longer context lacks the symbol; only its successor has to become a real
    // context.
    if (!m_orderFall) {
        u32 context = CreateSuccessors(true, p, &damaged);
        if (damaged) return false;
        if (!context) {
            RestartForMemory();
            return true;
        }
        SetSuccessor(m_foundState, context);
        m_minContext = m_maxContext = context;
        return true;
    }
    m_mem[m_alloc.pText++] = fsSymbol;
    u32 successor = m_alloc.pText;
    // Text grows upward towards the units, and meeting them means the memory is used up.
    if (m_alloc.pText >= m_alloc.unitsStart) {
        RestartForMemory();
        return true;
    }
    if (fsSuccessor) {
        if (fsSuccessor <= m_alloc.pText) {
            fsSuccessor = CreateSuccessors(false, p, &damaged);
            if (damaged) return false;
            if (!fsSuccessor) {
                RestartForMemory();
                return true;
            }
        }
        // The next context is one symbol longer. Once full order is reached, the new states point
        // at the context itself, so the text byte just written can be given back.
        if (--m_orderFall == 0) {
            successor = fsSuccessor;
            if (m_maxContext != m_minContext) --m_alloc.pText;
        }
    } else {
        SetSuccessor(m_foundState, successor);
        fsSuccessor = m_minContext;
    }
    u32 ns = NumStats(m_minContext);
    u32 s0 = SummFreq(m_minContext) - ns - (fsFreq - 1);
    // Each context from the longest down to the one the symbol was found
    // in gets the symbol as a new state. Counts are kept in locals and
    // stored once: a store into the model memory may alias any member.
    u8* const mem = m_mem;
    const u32 minContext = m_minContext;
    u32 steps = 0;
    for (u32 pc = m_maxContext; pc != minContext; pc = Suffix(pc)) {
        if (!ValidContext(pc) || ++steps > kMaxSteps) return false;
        u32 ns1 = NumStats(pc);
        u32 stats;
        u32 summ;
        if (ns1 != 1) {
            if (ns1 > 255 || !ValidStats(pc)) return false;
            stats = Stats(pc);
            // Two states fill a unit, so an even count has no free slot: 4 states fill 2 units and
            // a fifth needs a third.
            if ((ns1 & 1) == 0) {
                stats = m_alloc.ExpandUnits(stats, ns1 >> 1);
                if (!stats) {
                    RestartForMemory();
                    return true;
                }
                SetStats(pc, stats);
            }
            summ = SummFreq(pc);
            summ = (summ + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ <= 8 * ns1))) & 0xFFFF;
        } else {
            stats = m_alloc.AllocUnits(1);
            if (!stats) {
                RestartForMemory();
                return true;
            }
            // The copy must come before SetStats, which overwrites part of the state held in
            // place.
            CopyState(stats, OneState(pc));
            SetStats(pc, stats);
            u32 f = mem[stats + 1];
            // Frequencies below 30 double, as 10 becomes 20; higher ones become 120.
            f = f < kMaxFreq / 4 - 1 ? f + f : kMaxFreq - 4;
            mem[stats + 1] = static_cast<u8>(f);
            summ = (f + m_initEsc + (ns > 3)) & 0xFFFF;
        }
        // The symbol starts with a frequency from 1 to 7. With fsFreq 2, summ 20 and s0 10, cf is
        // 104 and sf 30: 104 < 180, 104 > 30 but not >= 120, so it gets 2 and the total grows by
        // 3.
        u32 cf = 2 * fsFreq * (summ + 6);
        u32 sf = s0 + summ;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            summ += 3;
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            summ += cf;
        }
        u8* q = mem + stats + ns1 * 6;
        q[0] = fsSymbol;
        q[1] = static_cast<u8>(cf);
        memcpy(q + 2, &successor, 4);
        const u16 counts[2] = {static_cast<u16>(ns1 + 1), static_cast<u16>(summ)};
        memcpy(mem + pc, counts, 4);
    }
    m_maxContext = m_minContext = fsSuccessor;
    return true;
}
