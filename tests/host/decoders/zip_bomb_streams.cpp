#include "host/decoders/zip_bomb_streams.h"

#include <map>

namespace testhost {

namespace {

typedef std::vector<uint8_t> Bytes;

void Put(Bytes& b, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Bits least significant first, as shrink and reduce read them.
struct LsbWriter {
    Bytes bytes;
    uint32_t used = 0;
    void Put(uint32_t value, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++used) {
            if (used % 8 == 0) bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (used % 8));
        }
    }
};

}  // namespace

// Each new code is the previous string and one more zero, up to the 8191 the
// table holds; then that longest string again and again.
Bytes ShrinkZeros(uint64_t real, uint64_t* produced) {
    LsbWriter w;
    uint32_t width = 9;
    w.Put(0, width);
    uint64_t out = 1;
    uint32_t code = 257;
    while (out < real) {
        uint32_t next = code < 8192 ? code : 8191;
        while (next >= (1u << width)) {
            w.Put(256, width);
            w.Put(1, width);
            ++width;
        }
        w.Put(next, width);
        out += next - 255;
        if (code < 8192) ++code;
    }
    *produced = out;
    return w.bytes;
}

// A literal zero, then repeats of the longest copy at distance 1: 0x90, the
// factor's length mask (all length bits set, no distance bits), 0xFF (the
// extra length), 0x00 (distance 1): mask + 258 bytes. Each byte is taken
// from a one-entry follower set: two zero bits a byte.
Bytes ReduceZeros(uint64_t real, uint64_t* produced, uint32_t factor) {
    const uint32_t mask = 0xFFu >> factor;
    const uint64_t copy = mask + 255 + 3;
    std::map<uint32_t, uint32_t> follower = {{0x00, 0x90}, {0x90, mask}, {mask, 0xFF}, {0xFF, 0x00}};
    LsbWriter w;
    for (int x = 255; x >= 0; --x) {
        auto it = follower.find(static_cast<uint32_t>(x));
        w.Put(it == follower.end() ? 0 : 1, 6);
        if (it != follower.end()) w.Put(it->second, 8);
    }
    w.Put(1, 1);  // a literal outside the set
    w.Put(0, 8);
    uint64_t copies = real > 1 ? (real - 1 + copy - 1) / copy : 0;
    w.Put(0, 7);  // pad to a byte; the zero bits go on as the copies
    w.bytes.resize(w.bytes.size() + static_cast<size_t>(copies));  // 8 zero bits a copy
    *produced = 1 + copies * copy;
    return w.bytes;
}

Bytes WrapZipMember(const Bytes& raw, uint32_t method, uint32_t flags, uint64_t declared) {
    const std::string name = "bomb.bin";
    Bytes zip;
    Put(zip, 0x04034b50, 4);
    Put(zip, 20, 2);
    Put(zip, flags, 2);
    Put(zip, method, 2);
    Put(zip, 0, 4);  // time, date
    Put(zip, 0, 4);  // CRC (not checked on reads)
    Put(zip, raw.size(), 4);
    Put(zip, declared, 4);
    Put(zip, name.size(), 2);
    Put(zip, 0, 2);
    zip.insert(zip.end(), name.begin(), name.end());
    zip.insert(zip.end(), raw.begin(), raw.end());
    size_t central = zip.size();
    Put(zip, 0x02014b50, 4);
    Put(zip, 20, 2);
    Put(zip, 20, 2);
    Put(zip, flags, 2);
    Put(zip, method, 2);
    Put(zip, 0, 4);
    Put(zip, 0, 4);
    Put(zip, raw.size(), 4);
    Put(zip, declared, 4);
    Put(zip, name.size(), 2);
    Put(zip, 0, 2);
    Put(zip, 0, 2);
    Put(zip, 0, 4);
    Put(zip, 0, 4);
    Put(zip, 0, 4);  // local header at 0
    zip.insert(zip.end(), name.begin(), name.end());
    size_t end = zip.size();
    Put(zip, 0x06054b50, 4);
    Put(zip, 0, 4);
    Put(zip, 1, 2);
    Put(zip, 1, 2);
    Put(zip, end - central, 4);
    Put(zip, central, 4);
    Put(zip, 0, 2);
    return zip;
}

}  // namespace testhost
