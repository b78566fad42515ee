/*
 * Turns literals, runs and matches into symbols and codes each one in an adaptive context model,
 * then changes the model as a decoder would. EncodeSymbol tries the current context, escapes along
 * suffix links to shorter ones until the symbol is found, and then follows a ready successor or
 * lets UpdateModel grow the contexts. The coding methods leave the coded state in m_found, which
 * the model changes start from. Once m_ok turns false no further symbol is coded, so Ok() must be
 * checked before the packed bytes are used.
 */
#include "host/rar/rar_ppm_writer.h"

#include <algorithm>
#include <cstring>

namespace testhost {

namespace {

// A frequency above this makes its context rescale. Steps of 4 take it to 128 at most first, which
// fits the 8-bit field.
const uint32_t kMaxFreq = 124;
const uint32_t kBinBits = 14;
const uint32_t kBinScale = 1u << kBinBits;
const uint32_t kInterval = 128;
// Normalize leaves the range at kBot or more, so the shift by 14 in CodeBinary still leaves at
// least 2.
const uint32_t kTop = 1u << 24, kBot = 1u << 15;
const uint32_t kEscape = 2;  // the block's escape byte unless its header names another

const uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
const uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

uint32_t HighBits(uint32_t symbol) { return symbol >= 0x40 ? 8 : 0; }

// Binary-context column by the number of symbols of the shorter context.
uint32_t BinaryColumn(uint32_t suffixSymbols) {
    // Even results leave bit 0 of the table index free for m_prevSuccess.
    return suffixSymbols == 1 ? 0 : suffixSymbols == 2 ? 2 : suffixSymbols <= 11 ? 4 : 6;
}

// Escape-estimate row by the number of symbols still possible: 1, 2, 3 get
// rows 0-2, then row r serves r - 2 counts in a row, up to row 24.
uint32_t SeeRow(uint32_t unmasked) {
    // A count of 4 gives row 3, 5 and 6 give row 4, 7 to 9 give row 5. Zero would wrap;
    // EncodeSymbol avoids it by passing over contexts that add no symbol.
    if (unmasked <= 3) return unmasked - 1;
    uint32_t row = 3, first = 4;
    while (row < 24 && unmasked >= first + (row - 2)) {
        first += row - 2;
        ++row;
    }
    return row;
}

}  // namespace

void RarPpmWriter::See::Init(uint32_t value) {
    shift = 3;
    summ = static_cast<uint16_t>(value << 3);
    count = 4;
}

// Takes the estimate out of the sum. EncodeMasked adds the coded total back only after another
// escape, so the estimate falls while symbols are found. Zero becomes 1 because an escape needs a
// non-empty interval.
uint32_t RarPpmWriter::See::Mean() {
    uint32_t r = summ >> shift;
    summ = static_cast<uint16_t>(summ - r);
    return r ? r : 1;
}

// Averages over a longer time as the estimate ages: after 4 calls the sum doubles and shift
// becomes 4, after 24 more it becomes 5, up to 7.
void RarPpmWriter::See::Update() {
    if (shift < 7 && --count == 0) {
        summ = static_cast<uint16_t>(summ * 2);
        count = static_cast<uint8_t>(3 << shift);
        ++shift;
    }
}

RarPpmWriter::RarPpmWriter(uint32_t order, uint32_t megabytes, bool keepOutput)
    : m_keep(keepOutput), m_maxOrder(order) {
    m_header.push_back(static_cast<uint8_t>(0x80 | 0x20 | (order - 1)));  // a PPM block, a fresh model
    m_header.push_back(static_cast<uint8_t>(megabytes - 1));
    // The text takes what the units leave: about an eighth.
    uint32_t size = megabytes << 20;
    // For 1 MB this gives 917448 bytes of units (76454 of them) and 131128 bytes of text.
    uint32_t units = 12 * ((size / 8) / 12) * 7;
    m_textLimit = size - units;
    m_unitLimit = units / 12;
    m_text.assign(m_textLimit + 2, 0);

    m_escCount = 1;
    memset(m_charMask, 0, sizeof(m_charMask));
    // Slot 0 is a filler, so that index 0 can mean "no context"; the root becomes 1.
    m_contexts.assign(1, Context());
    // Order 6 gives -7. EncodeBinary uses the sign of the run length, so it takes seven successes
    // after a reset to change the column.
    m_initRL = -static_cast<int32_t>(std::min<uint32_t>(order, 12)) - 1;
    int32_t root = NewContext();
    // 256 symbols of frequency 1, and 1 more as the share of the escape.
    m_contexts[root].summFreq = 257;
    for (uint32_t i = 0; i < 256; ++i) m_contexts[root].stats.push_back({static_cast<uint8_t>(i), 1, 0});
    m_minContext = m_maxContext = root;
    m_found = {root, 0};
    m_orderFall = static_cast<int32_t>(order);
    m_runLength = m_initRL;
    // Row i serves frequency i + 1. The eight groups of columns start alike and drift apart as
    // they are used.
    for (uint32_t i = 0; i < 128; ++i)
        for (uint32_t k = 0; k < 8; ++k)
            for (uint32_t m = 0; m < 64; m += 8)
                m_binSumm[i][k + m] = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
    for (uint32_t i = 0; i < 25; ++i)
        for (uint32_t k = 0; k < 16; ++k) m_see[i][k].Init(5 * i + 10);
    // Shift 7 keeps Update from changing it, and its sum is never read: EncodeMasked uses a fixed
    // escape of 1 with it.
    m_dummySee = {0, 7, 64};
}

// Growing the vector can move the contexts, so a reference taken before this call must not be used
// after it; hence indices serve as links.
int32_t RarPpmWriter::NewContext() {
    m_contexts.push_back(Context());
    return static_cast<int32_t>(m_contexts.size() - 1);
}

uint32_t RarPpmWriter::Find(int32_t c, uint32_t symbol) const {
    const std::vector<State>& stats = m_contexts[c].stats;
    for (uint32_t i = 0; i < stats.size(); ++i)
        if (stats[i].symbol == symbol) return i;
    return 0xFFFFFFFFu;
}

uint32_t RarPpmWriter::SummFreq(int32_t c) const {
    const Context& ctx = m_contexts[c];
    // A context of one symbol keeps that symbol where the total would be:
    // what reads the total there reads the symbol and its frequency.
    if (ctx.stats.size() == 1) return ctx.stats[0].symbol | (ctx.stats[0].freq << 8);
    return ctx.summFreq;
}

// Narrows the interval to `size` parts of `total`, starting at part `low`. In a new model byte 65
// has low 65, size 1 and total 257, which leaves a range of 0xFFFFFFFF / 257 = 0xFF00FF. The
// division comes first, and its remainder is given up.
void RarPpmWriter::Code(uint32_t low, uint32_t size, uint32_t total) {
    m_range /= total;
    m_low += low * m_range;
    m_range *= size;
}

void RarPpmWriter::CodeBinary(uint32_t low, uint32_t size) {
    m_range >>= kBinBits;
    m_low += low * m_range;
    m_range *= size;
}

// Writes out top bytes once they are settled. A small range that straddles a top-byte boundary is
// cut to end at it, so no carry reaches written bytes: low 0x12FFFF00 with range 0x200 is cut to
// 0x100, and 0x12 goes out.
void RarPpmWriter::Normalize() {
    for (;;) {
        if ((m_low ^ (m_low + m_range)) >= kTop) {
            if (m_range >= kBot) break;
            m_range = (0 - m_low) & (kBot - 1);
        }
        m_bytes.push_back(static_cast<uint8_t>(m_low >> 24));
        m_range <<= 8;
        m_low <<= 8;
    }
}

// Codes in a context of one symbol: either that symbol or an escape. True ends the loop in
// EncodeSymbol, also on failure, where m_ok tells the difference.
bool RarPpmWriter::EncodeBinary(uint32_t symbol) {
    Context& c = m_contexts[m_minContext];
    State& s = c.stats[0];
    if (!c.suffix) {
        m_ok = false;
        return true;
    }
    m_hiBitsFlag = HighBits(m_previousSymbol);
    // Six separate bits pick the column: last success, two for the suffix size, previous symbol
    // high, own symbol high, and the sign of the run length moved from bit 31 to bit 5.
    uint16_t& bs = m_binSumm[s.freq - 1][m_prevSuccess + BinaryColumn(NumStats(c.suffix)) + m_hiBitsFlag +
                                         2 * HighBits(s.symbol) + ((m_runLength >> 26) & 0x20)];
    uint32_t p = bs;
    if (s.symbol == symbol) {
        CodeBinary(0, p);
        m_found = {m_minContext, 0};
        // The cap at 128 keeps the row, freq - 1, inside the table.
        s.freq = static_cast<uint8_t>(s.freq + (s.freq < 128));
        // Moves the probability about 1/128 of the way to its limit: 8192 becomes 8256 after a hit
        // and 8128 after a miss.
        bs = static_cast<uint16_t>(p + kInterval - ((p + 32) >> 7));
        m_prevSuccess = 1;
        ++m_runLength;
        return true;
    }
    CodeBinary(p, kBinScale - p);
    bs = static_cast<uint16_t>(p - ((p + 32) >> 7));
    // Kept for UpdateModel, which uses it as the escape share when a one-symbol context gains its
    // second symbol.
    m_initEsc = kExpEscape[bs >> 10];
    m_numMasked = 1;
    // The escape has ruled this symbol out, so EncodeMasked leaves it out of the shorter contexts'
    // totals.
    m_charMask[s.symbol] = m_escCount;
    m_prevSuccess = 0;
    m_found = Ref();
    return false;
}

// Codes in a context of several symbols. The total exceeds the sum of the frequencies, and that
// excess is the interval of the escape.
bool RarPpmWriter::EncodeMulti(uint32_t symbol) {
    Context& c = m_contexts[m_minContext];
    uint32_t total = c.summFreq;
    uint32_t low = c.stats[0].freq;
    if (c.stats[0].symbol == symbol) {
        m_prevSuccess = 2 * low > total;
        m_runLength += static_cast<int32_t>(m_prevSuccess);
        Code(0, low, total);
        c.stats[0].freq = static_cast<uint8_t>(low + 4);
        c.summFreq = static_cast<uint16_t>(total + 4);
        m_found = {m_minContext, 0};
        if (low + 4 > kMaxFreq) Rescale(m_minContext);
        return true;
    }
    m_prevSuccess = 0;
    for (uint32_t i = 1; i < c.stats.size(); ++i) {
        State& s = c.stats[i];
        if (s.symbol == symbol) {
            Code(low, s.freq, total);
            s.freq = static_cast<uint8_t>(s.freq + 4);
            c.summFreq = static_cast<uint16_t>(c.summFreq + 4);
            if (s.freq > c.stats[i - 1].freq) {
                // After the swap `s` names the other symbol, so the coded one is reached through i
                // - 1. Without a swap no rescale is needed: the symbol is no more frequent than
                // the one before it.
                std::swap(c.stats[i], c.stats[i - 1]);
                m_found = {m_minContext, i - 1};
                if (c.stats[i - 1].freq > kMaxFreq) Rescale(m_minContext);
            } else {
                m_found = {m_minContext, i};
            }
            return true;
        }
        low += s.freq;
    }
    m_hiBitsFlag = HighBits(m_previousSymbol);
    Code(low, total - low, total);
    m_numMasked = static_cast<uint32_t>(c.stats.size());
    for (const State& s : c.stats) m_charMask[s.symbol] = m_escCount;
    m_found = Ref();
    return false;
}

// Codes after an escape, among the symbols not yet masked. It relies on the symbols masked so far
// all being in this context too, since it takes m_numMasked from n.
bool RarPpmWriter::EncodeMasked(uint32_t symbol) {
    int32_t ci = m_minContext;
    uint32_t n = NumStats(ci);
    uint32_t unmasked = n - m_numMasked;
    See* see = &m_dummySee;
    uint32_t escape = 1;
    if (n != 256) {
        int32_t suffix = m_contexts[ci].suffix;
        if (!suffix) {
            m_ok = false;
            return true;
        }
        // Bit 0: fewer symbols left here than the suffix would add; bit 1: a low total per symbol;
        // bit 2: more masked than left; bit 3: the high-symbol flag set by the first escape.
        uint32_t column =
            (static_cast<int32_t>(unmasked) < static_cast<int32_t>(NumStats(suffix)) - static_cast<int32_t>(n)) +
            2 * (m_contexts[ci].summFreq < 11 * n) + 4 * (m_numMasked > unmasked) + m_hiBitsFlag;
        see = &m_see[SeeRow(unmasked)][column];
        escape = see->Mean();
    }
    Context& c = m_contexts[ci];
    uint32_t sum = 0, low = 0, at = 0xFFFFFFFFu;
    // The scan goes on past the symbol, because the total needs the frequencies of all unmasked
    // ones.
    for (uint32_t i = 0; i < n; ++i) {
        const State& s = c.stats[i];
        if (m_charMask[s.symbol] == m_escCount) continue;
        if (s.symbol == symbol) {
            low = sum;
            at = i;
        }
        sum += s.freq;
    }
    uint32_t total = escape + sum;
    if (at != 0xFFFFFFFFu) {
        State& s = c.stats[at];
        Code(low, s.freq, total);
        see->Update();
        m_found = {ci, at};
        s.freq = static_cast<uint8_t>(s.freq + 4);
        c.summFreq = static_cast<uint16_t>(c.summFreq + 4);
        if (s.freq > kMaxFreq) Rescale(ci);
        // A new stamp voids all marks at once without clearing the array.
        ++m_escCount;
        m_runLength = m_initRL;
        return true;
    }
    Code(sum, escape, total);
    for (const State& s : c.stats) m_charMask[s.symbol] = m_escCount;
    see->summ = static_cast<uint16_t>(see->summ + total);
    m_numMasked = n;
    return false;
}

// Halves the frequencies of the context m_found lies in, and leaves m_found on the same symbol,
// now at index 0. What the total holds beyond the frequencies is worked out as escFreq and halved
// too.
void RarPpmWriter::Rescale(int32_t ci) {
    Context& c = m_contexts[ci];
    std::vector<State>& st = c.stats;
    uint32_t old = static_cast<uint32_t>(st.size());
    // The symbol just coded goes first.
    std::rotate(st.begin(), st.begin() + m_found.index, st.begin() + m_found.index + 1);
    st[0].freq = static_cast<uint8_t>(st[0].freq + 4);
    c.summFreq = static_cast<uint16_t>(c.summFreq + 4);
    int32_t escFreq = static_cast<int32_t>(c.summFreq) - st[0].freq;
    // Below full order halves round up, so a frequency of 1 stays. At full order it becomes 0 and
    // the symbol is dropped below.
    uint32_t adder = m_orderFall != 0;
    st[0].freq = static_cast<uint8_t>((st[0].freq + adder) >> 1);
    uint32_t summ = st[0].freq;
    for (uint32_t i = 1; i < old; ++i) {
        escFreq -= st[i].freq;
        st[i].freq = static_cast<uint8_t>((st[i].freq + adder) >> 1);
        summ += st[i].freq;
        // Kept in decreasing order: a larger one moves up past the smaller.
        State moving = st[i];
        uint32_t q = i;
        while (q > 0 && moving.freq > st[q - 1].freq) {
            st[q] = st[q - 1];
            --q;
        }
        st[q] = moving;
    }
    c.summFreq = static_cast<uint16_t>(summ);
    if (st[old - 1].freq == 0) {
        uint32_t zeros = 0;
        uint32_t i = old - 1;
        do {
            ++zeros;
            --i;
        } while (i != 0 && st[i].freq == 0);
        if (st[i].freq == 0) ++zeros;
        escFreq += static_cast<int32_t>(zeros);
        uint32_t remaining = std::max<uint32_t>(old - zeros, 1);
        st.resize(remaining);
        if (remaining == 1) {
            // A context of one symbol has no total to keep, so its frequency is halved as often as
            // escFreq needs to reach 1: with escFreq 5, twice, and 40 becomes 10.
            do {
                st[0].freq = static_cast<uint8_t>(st[0].freq - (st[0].freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            m_found = {ci, 0};
            return;
        }
    }
    c.summFreq = static_cast<uint16_t>(c.summFreq + escFreq - (escFreq >> 1));
    m_found = {ci, 0};
}

// Replaces a text place by real contexts: one for the found state and one for each shorter context
// whose state for that symbol has the same link. Returns the longest, or 0 on failure. `skip`
// leaves the found state to the caller; `p1` is its state in the suffix, if already located.
RarPpmWriter::Link RarPpmWriter::CreateSuccessors(bool skip, Ref p1) {
    int32_t pc = m_minContext;
    Link upBranch = At(m_found).successor;
    uint32_t symbol = At(m_found).symbol;
    std::vector<Ref> chain;
    bool walk = true;
    if (!skip) {
        chain.push_back(m_found);
        if (!m_contexts[pc].suffix) walk = false;
    }
    bool first = p1.valid();
    while (walk) {
        pc = m_contexts[pc].suffix;
        Ref p;
        if (first) {
            p = p1;
            first = false;
        } else {
            uint32_t i = NumStats(pc) == 1 ? 0 : Find(pc, symbol);
            if (i == 0xFFFFFFFFu) return 0;
            p = {pc, i};
        }
        // This shorter context already leads to a real one, which becomes the suffix of the new
        // contexts.
        if (At(p).successor != upBranch) {
            pc = At(p).successor;
            if (pc <= 0) return 0;  // a text place where a context must be: the model starts over
            break;
        }
        if (chain.size() >= 64) return 0;
        chain.push_back(p);
        if (!m_contexts[pc].suffix) break;
    }
    if (chain.empty()) return pc;
    if (upBranch >= 0) return 0;
    uint32_t up = static_cast<uint32_t>(-upBranch);
    uint8_t upSymbol = m_text[up];
    // A link of -10 reads the next symbol at m_text[10] and gives its state the link -11.
    Link upSuccessor = -static_cast<Link>(up + 1);
    uint32_t upFreq;
    if (NumStats(pc) != 1) {
        uint32_t i = Find(pc, upSymbol);
        if (i == 0xFFFFFFFFu) return 0;
        // Scales the symbol's frequency in the shorter context to a new one: cf 3 against s0 10
        // gives 2, cf 10 against s0 4 gives 4.
        uint32_t cf = m_contexts[pc].stats[i].freq - 1u;
        uint32_t s0 = m_contexts[pc].summFreq - NumStats(pc) - cf;
        if (2 * cf <= s0) {
            upFreq = 1 + (5 * cf > s0);
        } else {
            if (s0 == 0) return 0;
            upFreq = 1 + (2 * cf + 3 * s0 - 1) / (2 * s0);
        }
    } else {
        upFreq = m_contexts[pc].stats[0].freq;
    }
    // From the shortest context to the longest, so that each one's suffix exists before it is
    // made.
    do {
        int32_t context = NewContext();
        m_contexts[context].suffix = pc;
        m_contexts[context].stats.push_back({upSymbol, static_cast<uint8_t>(upFreq), upSuccessor});
        At(chain.back()).successor = context;
        chain.pop_back();
        pc = context;
    } while (!chain.empty());
    return pc;
}

// Learns the symbol in m_found: raises it in the suffix context, finds or builds the next context,
// and adds the symbol to each context that escaped on it, from m_maxContext down to m_minContext.
// `fs` is a copy, so it keeps the values from before these changes.
void RarPpmWriter::UpdateModel() {
    const State fs = At(m_found);
    Ref p;
    int32_t suffix = m_contexts[m_minContext].suffix;
    if (fs.freq < kMaxFreq / 4 && suffix) {
        std::vector<State>& st = m_contexts[suffix].stats;
        uint32_t i = 0;
        if (st.size() != 1) {
            if (st[0].symbol != fs.symbol) {
                i = Find(suffix, fs.symbol);
                if (i == 0xFFFFFFFFu) {
                    m_ok = false;
                    return;
                }
                if (st[i].freq >= st[i - 1].freq) {
                    std::swap(st[i], st[i - 1]);
                    --i;
                }
            }
            if (st[i].freq < kMaxFreq - 9) {
                st[i].freq = static_cast<uint8_t>(st[i].freq + 2);
                m_contexts[suffix].summFreq = static_cast<uint16_t>(m_contexts[suffix].summFreq + 2);
            }
        } else if (st[0].freq < 32) {
            ++st[0].freq;
        }
        p = {suffix, i};
    }
    if (!m_orderFall) {
        Link context = CreateSuccessors(true, p);
        if (context <= 0) {
            m_ok = false;
            return;
        }
        At(m_found).successor = context;
        m_minContext = m_maxContext = context;
        return;
    }
    m_text[m_textTop++] = fs.symbol;
    m_maxText = std::max(m_maxText, m_textTop);
    // The place after the byte just written; as the top is at least 1 here, the link cannot be
    // mistaken for 0, none.
    Link successor = -static_cast<Link>(m_textTop);
    if (m_textTop >= m_textLimit) {
        m_ok = false;  // a decoder starts its model over here
        return;
    }
    Link fsSuccessor = fs.successor;
    if (fsSuccessor) {
        if (fsSuccessor < 0) {
            fsSuccessor = CreateSuccessors(false, p);
            if (fsSuccessor <= 0) {
                m_ok = false;
                return;
            }
        }
        // Back at full order, the new states link straight to the context, and the text byte is
        // taken back if there are states to add.
        if (--m_orderFall == 0) {
            successor = fsSuccessor;
            if (m_maxContext != m_minContext) --m_textTop;
        }
    } else {
        At(m_found).successor = successor;
        fsSuccessor = m_minContext;
    }
    uint32_t ns = NumStats(m_minContext);
    uint32_t s0 = SummFreq(m_minContext) - ns - (fs.freq - 1u);
    for (int32_t pc = m_maxContext; pc != m_minContext; pc = m_contexts[pc].suffix) {
        Context& c = m_contexts[pc];
        uint32_t ns1 = static_cast<uint32_t>(c.stats.size());
        if (ns1 != 1) {
            uint32_t summ = c.summFreq;
            c.summFreq = static_cast<uint16_t>(summ + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ <= 8 * ns1)));
        } else {
            uint32_t f = c.stats[0].freq;
            // A second symbol is coming, so the context gets a real total: a frequency below 30
            // doubles, a larger one becomes 120.
            c.stats[0].freq = static_cast<uint8_t>(f < kMaxFreq / 4 - 1 ? f + f : kMaxFreq - 4);
            c.summFreq = static_cast<uint16_t>(c.stats[0].freq + m_initEsc + (ns > 3));
            ++m_units;
        }
        uint32_t summ = c.summFreq;
        // Estimates the new symbol's frequency from its weight in the shorter context: fs.freq 2,
        // summ 10 and s0 6 give cf 64 and sf 16, so it starts at 3 and the total grows to 13.
        uint32_t cf = 2 * fs.freq * (summ + 6);
        uint32_t sf = s0 + summ;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c.summFreq = static_cast<uint16_t>(summ + 3);
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c.summFreq = static_cast<uint16_t>(summ + cf);
        }
        c.stats.push_back({fs.symbol, static_cast<uint8_t>(cf), successor});
        ++m_units;
    }
    m_maxContext = m_minContext = fsSuccessor;
}

void RarPpmWriter::EncodeSymbol(uint32_t symbol) {
    if (!m_ok) return;
    bool found = NumStats(m_minContext) != 1 ? EncodeMulti(symbol) : EncodeBinary(symbol);
    while (!found) {
        Normalize();
        int32_t c = m_minContext;
        // A context with nothing beyond the masked symbols is passed over without coding an
        // escape, though each step still counts in m_orderFall.
        do {
            ++m_orderFall;
            c = m_contexts[c].suffix;
            if (!c) {
                m_ok = false;
                return;
            }
        } while (NumStats(c) == m_numMasked);
        m_minContext = c;
        found = EncodeMasked(symbol);
    }
    if (!m_ok) return;
    m_previousSymbol = symbol;
    Link successor = At(m_found).successor;
    if (!m_orderFall && successor > 0) {
        m_minContext = m_maxContext = successor;
    } else {
        UpdateModel();
        // The 8-bit stamp has wrapped and old marks could match again. It wraps only after an
        // escape, when m_orderFall is not 0, so this branch sees it.
        if (m_escCount == 0) {
            m_escCount = 1;
            memset(m_charMask, 0, sizeof(m_charMask));
        }
    }
    // Units the model holds, counted generously (a unit per symbol, none
    // given back): past half the block a decoder's allocator could fail.
    if (m_contexts.size() + m_units > m_unitLimit / 2) m_ok = false;
    Normalize();
}

void RarPpmWriter::Literal(uint8_t value) {
    EncodeSymbol(value);
    if (value == kEscape) EncodeSymbol(1);  // the escape byte itself
    // Counted even after m_ok turns false, so a caller looping on Produced() still ends.
    ++m_produced;
    if (m_keep) m_output.push_back(value);
}

void RarPpmWriter::RunOfLast(uint32_t length) {
    EncodeSymbol(kEscape);
    EncodeSymbol(5);
    // One symbol holds the length: 4 to 259 become 0 to 255.
    EncodeSymbol(length - 4);
    m_produced += length;
    if (m_keep) {
        uint8_t last = m_output.empty() ? 0 : m_output.back();
        m_output.insert(m_output.end(), length, last);
    }
}

void RarPpmWriter::Match(uint32_t length, uint32_t distance) {
    EncodeSymbol(kEscape);
    EncodeSymbol(4);
    // Three bytes, high one first: distance 258 is sent as 0, 1, 0.
    for (int shift = 16; shift >= 0; shift -= 8) EncodeSymbol(((distance - 2) >> shift) & 0xFF);
    EncodeSymbol(length - 32);
    m_produced += length;
    if (m_keep) {
        // Byte by byte, since a match longer than its distance reads bytes it has just added.
        for (uint32_t i = 0; i < length; ++i) m_output.push_back(m_output[m_output.size() - distance]);
    }
}

std::vector<uint8_t> RarPpmWriter::Finish() {
    EncodeSymbol(kEscape);
    EncodeSymbol(2);
    // Four bytes flush the whole of m_low, so the last symbols can be decoded.
    for (int i = 0; i < 4; ++i) {
        m_bytes.push_back(static_cast<uint8_t>(m_low >> 24));
        m_low <<= 8;
    }
    std::vector<uint8_t> out = m_header;
    out.insert(out.end(), m_bytes.begin(), m_bytes.end());
    for (int i = 0; i < 8; ++i) out.push_back(0);
    // What comes next is the next member of a solid group: a PPM block that
    // keeps the model, over a range coder started again.
    m_header.assign(1, static_cast<uint8_t>(0x80 | (m_maxOrder - 1)));
    m_bytes.clear();
    m_low = 0;
    m_range = 0xFFFFFFFFu;
    return out;
}

}  // namespace testhost
