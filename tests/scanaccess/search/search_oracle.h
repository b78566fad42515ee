// A naive pattern search written from the match rule, and haystacks with
// planted matches and near misses, shared by the search tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace searchtest {

struct Rule {
    uint8_t key = 0;
    bool wildcard = false;
    bool caseSensitive = true;
    // The first pattern byte is never a wildcard.
    bool firstLiteral = false;
};

inline uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

inline bool ByteMatches(uint8_t stored, uint8_t data, const Rule& rule, bool first) {
    uint8_t want = stored ^ rule.key;
    if (want == data) return true;
    if (rule.wildcard && want == 0xAA && !(first && rule.firstLiteral)) return true;
    return !rule.caseSensitive && Upper(want) == Upper(data);
}

// Offset of the first match (the last when backward), -1 when none.
inline long NaiveFind(const uint8_t* data, size_t length, const uint8_t* pattern, size_t patternLength,
                      const Rule& rule, bool backward = false) {
    if (patternLength == 0 || length < patternLength) return -1;
    long found = -1;
    for (size_t s = 0; s + patternLength <= length; ++s) {
        size_t j = 0;
        while (j < patternLength && ByteMatches(pattern[j], data[s + j], rule, j == 0)) ++j;
        if (j == patternLength) {
            found = static_cast<long>(s);
            if (!backward) return found;
        }
    }
    return found;
}

// Bytes drawn mostly from a small alphabet (letters of both cases, 0xAA and
// a few others), so that partial matches are common.
inline std::vector<uint8_t> Haystack(size_t length, std::mt19937& rng) {
    static const uint8_t alphabet[] = {'a', 'A', 'b', 'B', 'c', 0xAA, 0x00, 'x', 0xFF, 'Z'};
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) {
        uint32_t r = rng();
        b = (r & 7) < 6 ? alphabet[(r >> 3) % sizeof(alphabet)] : static_cast<uint8_t>(r >> 8);
    }
    return bytes;
}

inline std::vector<uint8_t> Stored(const std::vector<uint8_t>& wanted, uint8_t key) {
    std::vector<uint8_t> stored(wanted);
    for (auto& b : stored) b ^= key;
    return stored;
}

// Writes bytes that match the wanted pattern at offset: wildcard places get
// random bytes, letters a random case when folding.
inline void Plant(std::vector<uint8_t>& data, size_t offset, const std::vector<uint8_t>& wanted, const Rule& rule,
                  std::mt19937& rng) {
    for (size_t j = 0; j < wanted.size() && offset + j < data.size(); ++j) {
        uint8_t b = wanted[j];
        if (rule.wildcard && b == 0xAA && !(j == 0 && rule.firstLiteral)) {
            b = static_cast<uint8_t>(rng());
        } else if (!rule.caseSensitive && Upper(b) >= 'A' && Upper(b) <= 'Z' && (rng() & 1)) {
            b = b == Upper(b) ? static_cast<uint8_t>(b + 32) : Upper(b);
        }
        data[offset + j] = b;
    }
}

// A planted match with one byte spoiled: a near miss.
inline void PlantNearMiss(std::vector<uint8_t>& data, size_t offset, const std::vector<uint8_t>& wanted,
                          const Rule& rule, std::mt19937& rng) {
    Plant(data, offset, wanted, rule, rng);
    if (wanted.empty()) return;
    size_t j = rng() % wanted.size();
    if (offset + j < data.size()) data[offset + j] ^= 0x11;
}

}  // namespace searchtest
