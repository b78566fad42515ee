/*
 * Edits bzip2 streams bit by bit without decompressing them, since their fields and blocks need
 * not start on byte boundaries. Fields are found by fixed offsets from the start or by searching
 * for a magic; the reader then fetches bits and the writer appends them, both from the top bit of
 * a byte down. CRCs that are kept are copied, not recomputed.
 */
#include "host/decoders/bzip2_headerless.h"

namespace testhost {

namespace {

const uint64_t kBlockMagic = 0x314159265359ull;
const uint64_t kEndMagic = 0x177245385090ull;

struct BitReader {
    const std::vector<uint8_t>& bytes;
    // Bit 0 is the top bit of the first byte; position 10 is byte 1 shifted right by 5.
    int Bit(size_t position) const { return (bytes[position >> 3] >> (7 - (position & 7))) & 1; }
    uint64_t Bits(size_t position, unsigned count) const {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) value = (value << 1) | static_cast<uint64_t>(Bit(position + i));
        return value;
    }
};

// Here used counts the bits taken in the last byte, and 0 makes the next Put start a new one.
// Bytes begin as zero, so an unfinished last byte is already zero-padded.
struct BitWriter {
    std::vector<uint8_t>* out;
    unsigned used = 0;
    void Put(int bit) {
        if (used == 0) out->push_back(0);
        if (bit) out->back() |= static_cast<uint8_t>(0x80 >> used);
        used = (used + 1) & 7;
    }
    void PutBits(uint64_t value, unsigned count) {
        for (unsigned i = count; i > 0; --i) Put(static_cast<int>((value >> (i - 1)) & 1));
    }
};

}  // namespace

bool RewriteBzip2Headerless(const std::vector<uint8_t>& standard, HeaderlessForm form, std::vector<uint8_t>* out) {
    if (standard.size() < 14 || standard[0] != 'B' || standard[1] != 'Z' || standard[2] != 'h') return false;
    BitReader in{standard};
    size_t total = standard.size() * 8;
    // The end magic: 48 bits, then the 32-bit combined CRC and 0-7 padding bits.
    size_t end = 0;
    bool found = false;
    // The padding length is not stored, so each is tried: with 3 padding bits the end magic starts
    // 83 bits before the end.
    for (unsigned pad = 0; pad < 8 && !found; ++pad) {
        if (total < 80 + pad + 32) break;
        size_t at = total - pad - 80;
        if (in.Bits(at, 48) == kEndMagic) {
            end = at;
            found = true;
        }
    }
    if (!found) return false;
    std::vector<size_t> blocks;
    for (size_t at = 32; at + 48 <= end; ++at)
        if (in.Bits(at, 48) == kBlockMagic) blocks.push_back(at);
    // A stream of no data has its end magic right after the 32-bit header; it passes and becomes
    // the single byte 0x17.
    if (blocks.empty() && end != 32) return false;
    if (!blocks.empty() && blocks[0] != 32) return false;
    out->clear();
    BitWriter writer{out};
    for (size_t b = 0; b < blocks.size(); ++b) {
        size_t from = blocks[b] + 48 + 32;
        size_t to = b + 1 < blocks.size() ? blocks[b + 1] : end;
        writer.PutBits(0x31, 8);
        // The randomised bit comes first after the block CRC, so starting one bit later drops it.
        if (form == HeaderlessForm::kWithoutRandomisedBit) ++from;
        for (size_t at = from; at < to; ++at) writer.Put(in.Bit(at));
    }
    writer.PutBits(0x17, 8);
    return true;
}

bool SetFirstBlockRandomised(std::vector<uint8_t>* standard) {
    if (standard->size() < 15) return false;
    BitReader in{*standard};
    if (in.Bits(32, 48) != kBlockMagic) return false;
    (*standard)[14] |= 0x80;  // bit 112: after header, magic and block CRC
    return true;
}

bool AddSurplusSelectors(const std::vector<uint8_t>& standard, unsigned total, std::vector<uint8_t>* out) {
    if (standard.size() < 20) return false;
    BitReader in{standard};
    if (in.Bits(32, 48) != kBlockMagic) return false;
    // Skips header, block magic, block CRC, randomised bit and the 24-bit origin pointer, which
    // leads to bit 137.
    size_t at = 32 + 48 + 32 + 1 + 24;
    uint64_t used16 = in.Bits(at, 16);
    at += 16;
    for (int i = 0; i < 16; ++i)
        if (used16 & (0x8000u >> i)) at += 16;
    unsigned groups = static_cast<unsigned>(in.Bits(at, 3));
    at += 3;
    size_t countAt = at;
    unsigned count = static_cast<unsigned>(in.Bits(at, 15));
    at += 15;
    if (groups < 2 || total <= count || total > 32767) return false;
    for (unsigned i = 0; i < count; ++i) {
        unsigned j = 0;
        // A selector is a run of ones closed by a zero, so 110 is 2; its value must stay below the
        // group count.
        while (in.Bit(at++)) {
            if (++j >= groups) return false;
        }
    }
    out->clear();
    BitWriter writer{out};
    for (size_t i = 0; i < countAt; ++i) writer.Put(in.Bit(i));
    writer.PutBits(total, 15);
    for (size_t i = countAt + 15; i < at; ++i) writer.Put(in.Bit(i));
    // One zero bit is a whole selector of value 0, so the stream grows by total - count bits.
    for (unsigned i = count; i < total; ++i) writer.Put(0);
    size_t bits = standard.size() * 8;
    for (size_t i = at; i < bits; ++i) writer.Put(in.Bit(i));
    return true;
}

}  // namespace testhost
