// A writer of the RAR 1.5 LZ method for tests: literals, long matches and
// "repeat the last match", coded with the method's fixed codes while keeping
// the same adaptive state a decoder keeps (the literal, distance and flag
// permutation tables, the running averages, the literal/match balance and
// the literal run mode), so that the stream decodes to the bytes asked for.
// Written from the format, sharing nothing with the library's decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testhost {

class Rar15Writer {
public:
    // `keepOutput`: also keep the bytes the stream stands for (Output()).
    explicit Rar15Writer(bool keepOutput = true);

    void Literal(uint8_t value);
    // A match at `distance` (1 to 0x7FFF) of `length` bytes; false (and
    // nothing written) when the long-match code cannot carry that length at
    // that distance. Lengths 12 to 258 always fit.
    bool LongMatch(uint32_t length, uint32_t distance);
    // The last match again (same length and distance); false before any.
    bool RepeatLast();

    uint64_t Produced() const { return m_produced; }
    const std::vector<uint8_t>& Output() const { return m_output; }
    // The packed member: the bit stream with its flag bytes in place,
    // padded with zero flag bits and zero bytes.
    std::vector<uint8_t> Finish();

private:
    struct Piece {
        uint32_t value;
        uint8_t bits;
        int32_t flagSlot;  // >= 0: the flag byte of that slot goes here
    };

    void Bits(uint32_t value, uint32_t count);
    void Fixed(int table, uint32_t symbol);
    void FlagBit(bool bit);
    // Writes out the first `count` pieces (their flag bytes complete).
    void Flush(size_t count);
    void LeaveRunMode();
    void Copy(uint32_t length, uint32_t distance);
    static void Rebalance(uint16_t* table, uint8_t* next);
    // Moves the entry at `place` up; `limit`: counters above it rebalance
    // (256: when the counter wraps).
    static void Promote(uint16_t* table, uint8_t* next, uint32_t place, uint32_t limit);
    static uint32_t PlaceOf(const uint16_t* table, uint32_t high);

    bool m_keep;
    std::vector<uint8_t> m_output;
    uint64_t m_produced = 0;

    // Pieces wait until the flag byte among them is complete.
    std::vector<Piece> m_pieces;
    std::vector<uint8_t> m_bytes;
    uint32_t m_acc = 0, m_fill = 0;
    std::vector<uint8_t> m_flagBytes;
    int32_t m_flagsCnt = 0;

    uint16_t m_literals[256], m_distHigh[256], m_flags[256];
    uint8_t m_nextLiteral[256], m_nextDistHigh[256], m_nextFlags[256];
    uint32_t m_avrPlc = 0x3500, m_avrPlcB = 0, m_avrLn2 = 0, m_avrLn3 = 0;
    uint32_t m_maxDist3 = 0x2001, m_nhfb = 0x80, m_nlzb = 0x80, m_numHuf = 0;
    uint32_t m_runMode = 0, m_lCount = 0;
    uint32_t m_lastLength = 0, m_lastDist = 0;
};

}  // namespace testhost
