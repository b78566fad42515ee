#include "scanaccess/search/pair_scan.h"

#include "scanaccess/search/case_tables.h"
#include "scanaccess/search/searcher.h"

namespace {

// How common a byte is in what gets scanned: zero runs in executables and
// archives, 0xFF fill, then text.
u32 Commonness(u8 value) {
    if (value == 0) return 3;
    if (value == 0xFF) return 2;
    const bool alphanumeric = (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') ||
                              (value >= 'a' && value <= 'z');
    return value == ' ' || alphanumeric ? 1 : 0;
}

}  // namespace

BytePairAnchors PickBytePairAnchors(const u8* pattern, u32 length, u8 key, bool wildcard, bool folding) {
    BytePairAnchors anchors = {0, 0, 0, 0, false};
    const u32 kNone = 0xFFFFFFFFu;
    auto usable = [&](u32 i) {
        const u8 value = static_cast<u8>(pattern[i] ^ key);
        if (wildcard && value == kWildcardByte) return false;
        return !folding || (FoldCase(value) == value && LowerCase(value) == value);
    };
    // The rarest byte, the earliest of equals; then the rarest other, the latest.
    u32 one = kNone;
    for (u32 i = 0; i < length; ++i)
        if (usable(i) && (one == kNone || Commonness(pattern[i] ^ key) < Commonness(pattern[one] ^ key))) one = i;
    if (one == kNone) return anchors;
    u32 other = kNone;
    for (u32 i = length; i-- > 0;)
        if (i != one && usable(i) &&
            (other == kNone || Commonness(pattern[i] ^ key) < Commonness(pattern[other] ^ key)))
            other = i;
    if (other == kNone) return anchors;
    anchors.first = one < other ? one : other;
    anchors.second = one < other ? other : one;
    anchors.firstValue = static_cast<u8>(pattern[anchors.first] ^ key);
    anchors.secondValue = static_cast<u8>(pattern[anchors.second] ^ key);
    anchors.usable = true;
    return anchors;
}
