/*
 * Packs short format names into 32-bit codes and maps a code to its handler's class through one
 * fixed table. A lookup walks the table in order and takes the first match, so the order of
 * entries matters where a code is repeated.
 */
#include "database/tables/db_container_codes.h"

namespace {

// A code of three or four letters, first letter in the highest used byte.
constexpr u32 Code(const char (&s)[4]) {
    return (static_cast<u32>(static_cast<u8>(s[0])) << 16) | (static_cast<u32>(static_cast<u8>(s[1])) << 8) |
           static_cast<u8>(s[2]);
}
// The array size, closing zero included, picks the overload: "ARC" is four chars and gives
// 0x415243, "TNEF" is five and gives 0x544E4546.
constexpr u32 Code(const char (&s)[5]) {
    return (static_cast<u32>(static_cast<u8>(s[0])) << 24) | (static_cast<u32>(static_cast<u8>(s[1])) << 16) |
           (static_cast<u32>(static_cast<u8>(s[2])) << 8) | static_cast<u8>(s[3]);
}

}  // namespace

const ContainerCodeEntry ContainerCodeTable[CONTAINER_CODE_ENTRIES + 1] = {
    {Code("ACE"), 44},  {Code("ARC"), 9},   {Code("ARJ"), 3},   {Code("CAB"), 43},  {Code("EPOZ"), 27},
    {Code("ITSS"), 51}, {Code("LHA"), 41},  {Code("mBIN"), 31}, {Code("RAR"), 42},  {Code("TAR"), 0},
    {Code("W32E"), 50}, {Code("ZIP"), 2},   {Code("NZIP"), 93}, {Code("RESC"), 90}, {Code("BZIP"), 10},
    {Code("COM2"), 59}, {Code("CRYP"), 24}, {Code("DIET"), 38}, {Code("XPND"), 26}, {Code("GZIP"), 40},
    {Code("ICE"), 23},  {Code("PEPC"), 22}, {Code("PKLT"), 21}, {Code("TD0"), 25},  {Code("W32X"), 49},
    {Code("W32X"), 87}, {Code("ZCMP"), 30}, {Code("LZFU"), 37}, {Code("CPT"), 36},  {Code("DRAW"), 33},
    {Code("DWG"), 35},  {Code("HTML"), 54}, {Code("MSO"), 15},  {Code("OLE2"), 11}, {Code("PDF"), 48},
    {Code("PPT"), 14},  {Code("RTF"), 57},  {Code("SCPT"), 32}, {Code("VIS"), 16},  {Code("WORD"), 17},
    {Code("WPD"), 34},  {Code("MIME"), 52}, {Code("TNEF"), 45}, {Code("MAPI"), 46}, {Code("IMC"), 28},
    {Code("B64"), 70},  {Code("MBOX"), 29}, {Code("RTML"), 55}, {Code("UNCD"), 56}, {Code("WSCR"), 47},
    {Code("XML"), 69},  {Code("LZX"), 20},  {Code("ISO"), 88},  {Code("O12"), 91},  {Code("GUNP"), 75},
    {Code("NTFS"), 78}, {Code("IMG"), 74},  {Code("CWS"), 105}, {Code("NSIS"), 106}, {0, 0},
};

bool ContainerClassOf(u32 code, u32* classId) {
    for (u32 i = 0; i < CONTAINER_CODE_ENTRIES; ++i) {
        const ContainerCodeEntry& entry = ContainerCodeTable[i];
        if (entry.code == code) {
            // TAR has class 0, so only the return value tells a match from a miss. W32X gives 49,
            // not 87.
            if (classId) *classId = entry.classId;
            return true;
        }
        // The entry is compared before this stop, so NSIS is still found, but one placed after it
        // would not be. The closing {0, 0} is not reached, so code 0 gives false.
        if (entry.classId == CONTAINER_CODE_LAST_CLASS) break;
    }
    return false;
}
