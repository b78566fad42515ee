/*
 * Computes the 256-entry lower-case table in a constexpr constructor and copies it, eight entries
 * per ROW, into the plain array that other files link to.
 */
#include "scanaccess/search/case_tables.h"

namespace {

struct LowerCaseTableBuilder {
    u8 table[256];
    constexpr LowerCaseTableBuilder() : table() {
        // 'A' (65) gives 65 - 65 + 97 = 97, which is 'a'; a byte outside 'A'..'Z' maps to itself.
        for (int i = 0; i < 256; ++i) table[i] = static_cast<u8>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    }
};

constexpr LowerCaseTableBuilder kLower;

}  // namespace

const u8 g_lowerCaseTable[256] = {
#define ROW(n) kLower.table[n], kLower.table[n + 1], kLower.table[n + 2], kLower.table[n + 3], \
               kLower.table[n + 4], kLower.table[n + 5], kLower.table[n + 6], kLower.table[n + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};
