#include "host/rar/rar_bomb_streams.h"

#include <zlib.h>

#include "host/rar/rar15_writer.h"
#include "host/rar/rar_ppm_writer.h"

namespace testhost {

typedef std::vector<uint8_t> Bytes;

// One table block with fixed code lengths, so every canonical code is easy
// to write: the bit-length code gives every symbol 5 bits (code = symbol);
// literals get 9 bits, the other main symbols 7, distances 6, the rest 5.
// 2.0: 298 main, 48 distance and 28 repeat-length symbols; 2.9: 299 main, 60
// distance, 17 low-distance and 28 length symbols.
const RarBombMethod kRarBomb20 = {20, 19, 4, 298, 48, 28, false};
const RarBombMethod kRarBomb29 = {29, 20, 4, 299, 60, 45, false};
// 1.5 has no tables: its codes are fixed and adapt as they are used.
const RarBombMethod kRarBomb15 = {15, 0, 0, 0, 0, 0, false};
// A 2.9 member of one PPM block (order 6, a 1 MB model).
const RarBombMethod kRarBomb29Ppm = {29, 0, 0, 0, 0, 0, true};

namespace {

// Bits most significant first, as both LZ methods read them.
class MsbWriter {
public:
    void Bits(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            m_acc = (m_acc << 1) | ((value >> i) & 1);
            if (++m_fill == 8) {
                m_bytes.push_back(static_cast<uint8_t>(m_acc));
                m_acc = m_fill = 0;
            }
        }
    }
    Bytes Finish() {
        Bytes out = m_bytes;
        if (m_fill) out.push_back(static_cast<uint8_t>(m_acc << (8 - m_fill)));
        for (int i = 0; i < 8; ++i) out.push_back(0);
        return out;
    }

private:
    Bytes m_bytes;
    uint32_t m_acc = 0, m_fill = 0;
};

// A 1.5 member of about `real` zeros: a zero, the longest match at distance
// 1 (255 + 3 + 8 bytes), then "the last match again" (a flag pair and one
// bit once two repeats came).
Bytes ZerosStream15(uint64_t real, uint64_t* produced) {
    Rar15Writer w(false);
    w.Literal(0);
    w.LongMatch(266, 1);
    while (w.Produced() < real) w.RepeatLast();
    *produced = w.Produced();
    return w.Finish();
}

// A PPM member of about `real` zeros: a zero, then the escape code of a run
// of the last byte ("distance 1"), 259 bytes a time, over and over: three
// symbols the model soon predicts almost for free.
Bytes ZerosStreamPpm(uint64_t real, uint64_t* produced, bool* ok) {
    RarPpmWriter w(kRarBombPpmOrder, kRarBombPpmMegabytes, false);
    w.Literal(0);
    while (w.Produced() < real) w.RunOfLast(259);
    *produced = w.Produced();
    Bytes packed = w.Finish();
    if (ok) *ok = w.Ok();
    return packed;
}

void Put(Bytes& b, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A block with its header CRC (the low 16 bits of the CRC-32 from the type on).
void Block(Bytes& archive, const Bytes& head) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, head.data(), static_cast<uInt>(head.size())));
    Put(archive, crc & 0xFFFF, 2);
    archive.insert(archive.end(), head.begin(), head.end());
}

}  // namespace

// A member of about `real` zeros; *produced gets the exact count.
Bytes RarZerosStream(const RarBombMethod& m, uint64_t real, uint64_t* produced, bool* ok) {
    if (m.version == 15) return ZerosStream15(real, produced);
    if (m.ppm) return ZerosStreamPpm(real, produced, ok);
    MsbWriter w;
    w.Bits(0, 1);  // 2.0: no audio; 2.9: an LZ block
    w.Bits(0, 1);  // fresh lengths
    for (uint32_t i = 0; i < m.bitLengthSymbols; ++i) w.Bits(5, m.bitLengthWidth);
    const uint32_t controls = m.main - 256;
    for (uint32_t i = 0; i < m.main + m.distance + m.rest; ++i)
        w.Bits(i < 256 ? 9 : i < m.main ? 7 : i < m.main + m.distance ? 6 : 5, 5);
    auto literal = [&](uint32_t value) { w.Bits(controls * 4 + value, 9); };
    auto symbol = [&](uint32_t s) { w.Bits(s - 256, 7); };
    literal(0);
    // The longest match: the last length slot with all 5 extra bits, distance
    // slot 0 (distance 1, no extra bits).
    symbol(m.version == 20 ? 297 : 298);
    w.Bits(31, 5);
    w.Bits(0, 6);
    uint64_t out = 1 + 258;
    const uint32_t repeat = m.version == 20 ? 256 : 258;
    while (out < real) {
        symbol(repeat);
        out += 258;
    }
    if (m.version == 29) {
        symbol(256);  // end of the member
        w.Bits(0, 2);
    }
    *produced = out;
    return w.Finish();
}

// An archive of members of method 0x33 with a 1 MB dictionary (1.5: 64 KB,
// its only size); in a solid archive every member after the first goes on
// from the one before it.
Bytes WrapRarGroup(const std::vector<RarPackedMember>& members, uint32_t version, bool solid) {
    Bytes archive = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
    Bytes main = {0x73};
    Put(main, solid ? 0x0008 : 0, 2);
    Put(main, 13, 2);
    Put(main, 0, 6);
    Block(archive, main);
    for (size_t i = 0; i < members.size(); ++i) {
        const RarPackedMember& m = members[i];
        Bytes file = {0x74};
        // Long block; dictionary 64 KB << n; a solid member after the first.
        Put(file, 0x8000 | ((version == 15 ? 0u : 4u) << 5) | (solid && i > 0 ? 0x10 : 0), 2);
        Put(file, 32 + m.name.size(), 2);
        Put(file, m.packed.size(), 4);
        Put(file, m.declared, 4);
        Put(file, 2, 1);  // host: Unix
        Put(file, m.crc, 4);  // CRC of the content (a bomb's is wrong anyway)
        Put(file, 0x21000000, 4);
        Put(file, version, 1);
        Put(file, 0x33, 1);
        Put(file, m.name.size(), 2);
        Put(file, 0x81A4, 4);
        file.insert(file.end(), m.name.begin(), m.name.end());
        Block(archive, file);
        archive.insert(archive.end(), m.packed.begin(), m.packed.end());
    }
    Bytes end = {0x7B};
    Put(end, 0x4000, 2);
    Put(end, 7, 2);
    Block(archive, end);
    return archive;
}

// An archive of one member declaring `declared` bytes.
Bytes WrapRar(const Bytes& packed, uint32_t version, uint64_t declared, uint32_t crc) {
    return WrapRarGroup({{"bomb.bin", packed, declared, crc}}, version, false);
}


}  // namespace testhost
