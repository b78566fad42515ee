// Small encoders for the executable-packer stream formats, made from the
// formats' descriptions: a greedy LZ parse turned into each format's codes.
// They produce test inputs; they do not aim at good compression.
#pragma once

#include <cstdint>
#include <vector>

namespace testhost {

using PackBytes = std::vector<uint8_t>;

// Bits most significant first in tag units of 1, 2 or 4 little-endian bytes;
// a unit is reserved in the output when its first bit is written, so whole
// bytes written later follow it, as the decoders read them.
class TagWriter {
public:
    explicit TagWriter(unsigned unitBytes) : m_unit(unitBytes) {}
    void Bit(unsigned bit) {
        if (m_left == 0) {
            m_at = out.size();
            out.resize(out.size() + m_unit, 0);
            m_left = m_unit * 8;
            m_value = 0;
        }
        --m_left;
        if (bit) m_value |= 1ull << m_left;
        for (unsigned i = 0; i < m_unit; ++i) out[m_at + i] = static_cast<uint8_t>(m_value >> (8 * i));
    }
    void Bits(uint64_t value, unsigned count) {
        while (count--) Bit(static_cast<unsigned>((value >> count) & 1));
    }
    // value >= 2: the bits below the top one, each followed by a continue bit.
    void Gamma(uint32_t value) {
        int top = 31;
        while (!((value >> top) & 1)) --top;
        for (int i = top - 1; i >= 0; --i) {
            Bit((value >> i) & 1);
            Bit(i > 0 ? 1 : 0);
        }
    }
    void Byte(uint8_t value) { out.push_back(value); }
    void U32(uint32_t value) {
        for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(value >> (8 * i)));
    }

    PackBytes out;

private:
    unsigned m_unit;
    unsigned m_left = 0;
    size_t m_at = 0;
    uint64_t m_value = 0;
};

struct PackToken {
    uint32_t distance;  // 0: a literal
    uint32_t length;
};

// Greedy parse: at each position the longer of the last distance and the
// latest earlier occurrence of the next three bytes, when minLength allows.
template <typename MinLength>
std::vector<PackToken> GreedyParse(const PackBytes& data, size_t from, MinLength minLength,
                                   uint32_t maxLength = 0x10000) {
    std::vector<PackToken> tokens;
    // Latest position + 1 of each hashed three-byte string (0: none).
    std::vector<uint32_t> latest(1 << 16, 0);
    uint32_t last = 0;
    auto key = [&](size_t i) {
        return ((data[i] | (data[i + 1] << 8) | (data[i + 2] << 16)) * 2654435761u) >> 16;
    };
    auto extent = [&](size_t i, uint32_t d) {
        uint32_t n = 0;
        while (i + n < data.size() && n < maxLength && data[i + n] == data[i + n - d]) ++n;
        return n;
    };
    for (size_t i = 0; i < from && i + 2 < data.size(); ++i) latest[key(i)] = static_cast<uint32_t>(i + 1);
    size_t i = from;
    while (i < data.size()) {
        uint32_t bestD = 0, bestN = 0;
        if (last && last <= i) {
            bestN = extent(i, last);
            bestD = last;
        }
        if (i + 2 < data.size()) {
            uint32_t found = latest[key(i)];
            if (found) {
                uint32_t d = static_cast<uint32_t>(i - (found - 1));
                uint32_t n = extent(i, d);
                if (n > bestN + 1) bestN = n, bestD = d;
            }
        }
        if (bestN >= 2 && bestN >= minLength(bestD, bestD == last)) {
            tokens.push_back({bestD, bestN});
            for (size_t k = i; k < i + bestN && k + 2 < data.size(); ++k) latest[key(k)] = static_cast<uint32_t>(k + 1);
            i += bestN;
            last = bestD;
        } else {
            tokens.push_back({0, data[i]});
            if (i + 2 < data.size()) latest[key(i)] = static_cast<uint32_t>(i + 1);
            ++i;
        }
    }
    return tokens;
}

// aPLib: variant 1 has 8-bit tag units, others 32-bit.
inline PackBytes EncodeAplib(const PackBytes& data, unsigned variant) {
    auto adjust = [](uint32_t d) -> uint32_t { return d >= 32000 ? 2 : d >= 1280 ? 1 : d < 128 ? 2 : 0; };
    auto tokens = GreedyParse(data, 1, [&](uint32_t d, bool) { return d < 128 ? 2 : 2 + adjust(d); });
    TagWriter w(variant == 1 ? 1 : 4);
    w.Byte(data[0]);
    unsigned state = 2;
    uint32_t last = 0;
    for (const PackToken& t : tokens) {
        if (t.distance == 0) {
            if (t.length == 0) {
                w.Bits(0x70, 7);  // 1 1 1 and a 4-bit 0: a zero byte
            } else {
                w.Bit(0);
                w.Byte(static_cast<uint8_t>(t.length));
            }
            state = 2;
            continue;
        }
        if (state == 2 && t.distance == last) {
            w.Bits(2, 2);
            w.Gamma(2);
            w.Gamma(t.length);
        } else if (t.distance < 128 && t.length <= 3) {
            w.Bits(6, 3);
            w.Byte(static_cast<uint8_t>((t.distance << 1) | (t.length - 2)));
        } else {
            w.Bits(2, 2);
            w.Gamma((t.distance >> 8) + state + 1);
            w.Byte(static_cast<uint8_t>(t.distance));
            w.Gamma(t.length - adjust(t.distance));
        }
        last = t.distance;
        state = 1;
    }
    w.Bits(6, 3);
    w.Byte(0);
    return w.out;
}

// BriefLZ: variant 1 has 16-bit units and no stored size; others 32-bit
// units after the size.
inline PackBytes EncodeBriefLZ(const PackBytes& data, unsigned variant) {
    auto tokens = GreedyParse(data, 1, [](uint32_t, bool) { return 4u; });
    TagWriter w(variant == 1 ? 2 : 4);
    if (variant != 1) w.U32(static_cast<uint32_t>(data.size()));
    w.Byte(data[0]);
    for (const PackToken& t : tokens) {
        if (t.distance == 0) {
            w.Bit(0);
            w.Byte(static_cast<uint8_t>(t.length));
            continue;
        }
        w.Bit(1);
        w.Gamma(t.length - 2);
        w.Gamma(((t.distance - 1) >> 8) + 2);
        w.Byte(static_cast<uint8_t>(t.distance - 1));
    }
    return w.out;
}

// v >= 2 as 1 + a sum of Fibonacci weights 1, 2, 3, 5, ... without two
// neighbours, ended by an extra 1 bit.
inline void FibonacciCode(TagWriter* w, uint64_t v) {
    std::vector<uint64_t> weights = {1, 2};
    while (weights.back() <= v) weights.push_back(weights[weights.size() - 1] + weights[weights.size() - 2]);
    uint64_t rest = v - 1;
    std::vector<unsigned> bits(weights.size(), 0);
    int top = -1;
    for (int i = static_cast<int>(weights.size()) - 1; i >= 0; --i) {
        if (weights[i] <= rest) {
            rest -= weights[i];
            bits[i] = 1;
            if (top < 0) top = i;
        }
    }
    for (int i = 0; i <= top; ++i) w->Bit(bits[i]);
    w->Bit(1);
}

// FFCE, variants 0 to 3 (see the decoder for the table).
inline PackBytes EncodeFFCE(const PackBytes& data, unsigned variant) {
    bool byteOffsets = variant == 1 || variant == 2;
    bool stored = variant == 0 || variant == 2;
    uint32_t threshold = byteOffsets ? 16385 : 32769;
    auto adjust = [&](uint32_t d) -> uint32_t { return d >= threshold ? 2 : d > 1920 ? 1 : 0; };
    auto tokens = GreedyParse(data, 1, [&](uint32_t d, bool) { return 2 + adjust(d); });
    TagWriter w(variant == 1 ? 1 : 4);
    if (stored) w.U32(static_cast<uint32_t>(data.size()));
    w.Byte(data[0]);
    unsigned state = 3;
    uint32_t last = 0;
    for (const PackToken& t : tokens) {
        if (t.distance == 0) {
            w.Bit(0);
            w.Byte(static_cast<uint8_t>(t.length));
            state = 3;
            continue;
        }
        w.Bit(1);
        if (state == 3 && t.distance == last) {
            FibonacciCode(&w, 2);
            w.Gamma(t.length);
        } else {
            uint32_t d = t.distance - 1;
            FibonacciCode(&w, (byteOffsets ? d >> 8 : d >> 6) + state);
            if (byteOffsets)
                w.Byte(static_cast<uint8_t>(d));
            else
                w.Bits(d & 63, 6);
            w.Gamma(t.length - adjust(t.distance));
            last = t.distance;
        }
        state = 2;
    }
    return w.out;
}

// Petite: literals masked with the low byte of the count still to come.
inline PackBytes EncodePetite(const PackBytes& data) {
    uint32_t n = static_cast<uint32_t>(data.size());
    bool small = n < 50000;
    unsigned bits = small ? 5 : 8;
    uint32_t first = small ? 928 : 1280, second = small ? 16288 : 32000;
    auto extra = [&](uint32_t d) -> uint32_t { return 1 + (d > first) + (d > second); };
    auto tokens = GreedyParse(data, 1, [&](uint32_t d, bool repeat) { return repeat ? 1 : extra(d) + 1; });
    TagWriter w(4);
    w.Byte(static_cast<uint8_t>(data[0] ^ n));
    --n;
    uint32_t last = 1;
    for (const PackToken& t : tokens) {
        if (t.distance == 0) {
            w.Bit(0);
            w.Byte(static_cast<uint8_t>(t.length ^ n));
            --n;
            continue;
        }
        w.Bit(1);
        uint32_t m = t.length;
        if (t.distance == last) {
            w.Gamma(2);
        } else {
            uint32_t d = t.distance - 1;
            w.Gamma((d >> bits) + 3);
            w.Bits(d & ((1u << bits) - 1), bits);
            m -= extra(t.distance);
            last = t.distance;
        }
        if (m <= 3) {
            w.Bits(m, 2);
        } else {
            w.Bits(0, 2);
            w.Gamma(m - 2);
        }
        n -= t.length;
    }
    return w.out;
}

// JCALG1 with the initial 8-bit literals and 8-bit index width.
inline PackBytes EncodeJCALG1(const PackBytes& data) {
    auto adjust = [](uint32_t d) -> uint32_t {
        return d >= 65536 ? 3 : d >= 14335 ? 2 : d >= 639 ? 1 : d < 128 ? 4 : 0;
    };
    auto tokens = GreedyParse(data, 0, [&](uint32_t d, bool repeat) {
        return repeat || d < 128 ? 2 : 2 + adjust(d);
    });
    TagWriter w(4);
    w.Byte(0x4A);
    w.Byte(0x43);
    w.U32(0);
    w.U32(0);
    uint32_t last = 1;
    for (const PackToken& t : tokens) {
        if (t.distance == 0) {
            if (t.length == 0) {
                w.Bits(1, 3);  // 0 0 1, then d = 1: a zero byte
                w.Bits(1, 4);
            } else {
                w.Bit(1);
                w.Bits(t.length, 8);
            }
            continue;
        }
        if (t.distance == last) {
            w.Bits(1, 2);
            w.Gamma(2);
            w.Gamma(t.length);
        } else if (t.distance < 128 && t.length <= 5) {
            w.Bits(0, 3);
            w.Bits(t.distance, 7);
            w.Bits(t.length - 2, 2);
        } else {
            w.Bits(1, 2);
            w.Gamma((t.distance >> 8) + 3);
            w.Bits(t.distance & 0xFF, 8);
            w.Gamma(t.length - adjust(t.distance));
        }
        last = t.distance;
    }
    w.Bits(0, 3 + 7 + 2);
    return w.out;
}

}  // namespace testhost
