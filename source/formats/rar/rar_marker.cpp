#include "formats/rar/rar_marker.h"

#include <cstring>

#include "scanaccess/cache/file_buffer.h"

const u8 g_rarMarker[RAR_MARKER_SIZE] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

namespace {

const u64 kPositionLimit = 0xFFFFFFFFull;

u16 Word(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 Dword(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

bool ReadExactly(FileBuffer* buffer, u64 offset, void* destination, u32 length) {
    if (offset > kPositionLimit) return false;
    return buffer->Read(offset, destination, length) == length;
}

// Searches the marker in what a read of `length` bytes at `start` gives,
// at the first `positions` offsets at most. A window cut short by the end of
// the object is searched as far as it goes. The position after the marker,
// or 0.
u32 SearchWindow(FileBuffer* buffer, u64 start, u32 length, u32 positions, bool* cut) {
    u8 window[RAR_PE_WINDOW_STEP + RAR_MARKER_SIZE];
    *cut = true;
    if (start > kPositionLimit || length > sizeof(window)) return 0;
    u32 got = buffer->Read(start, window, length);
    *cut = got < length;
    if (got < RAR_MARKER_SIZE) return 0;
    u32 last = got - RAR_MARKER_SIZE;  // the last position whose marker fits
    if (last >= positions) last = positions - 1;
    for (u32 i = 0; i <= last; ++i) {
        if (memcmp(window + i, g_rarMarker, RAR_MARKER_SIZE) != 0) continue;
        u64 after = start + i + RAR_MARKER_SIZE;
        return after > kPositionLimit ? 0 : static_cast<u32>(after);
    }
    return 0;
}

}  // namespace

u32 FindRARMarker(FileBuffer* buffer) {
    if (!buffer) return 0;
    u8 dos[64];
    if (buffer->Read(0, dos, sizeof(dos)) != sizeof(dos)) return 0;
    u16 magic = Word(dos);
    if (magic != 0x5A4D && magic != 0x4D5A) return 0;

    // The end of the DOS image; a DOS self-extractor's archive follows it.
    u64 pages = Word(dos + 4);
    u64 last = Word(dos + 2);
    u64 dosEnd = pages * 512;
    if (last) {
        if (dosEnd + last < 512) return 0;
        dosEnd = dosEnd + last - 512;
    }
    u8 probe[RAR_MARKER_SIZE];
    if (!ReadExactly(buffer, dosEnd, probe, sizeof(probe))) return 0;
    if (memcmp(probe, g_rarMarker, RAR_MARKER_SIZE) == 0) {
        u64 after = dosEnd + RAR_MARKER_SIZE;
        return after > kPositionLimit ? 0 : static_cast<u32>(after);
    }

    u32 newHeader = Dword(dos + 60);
    u8 header[52];
    if (!ReadExactly(buffer, newHeader, header, sizeof(header))) return 0;
    if (Word(header) == 0x454E && !(Word(header + 12) & 0x8000)) return FindRARMarkerAfterNE(buffer, newHeader);
    if (Dword(header) == 0x00004550 && !(header[23] & 0x20)) return FindRARMarkerAfterPE(buffer, newHeader);
    return 0;
}

u32 FindRARMarkerAfterPE(FileBuffer* buffer, u32 peOffset) {
    if (!buffer) return 0;
    u8 pe[24];
    if (!ReadExactly(buffer, peOffset, pe, sizeof(pe))) return 0;
    u32 sections = Word(pe + 6);
    u64 table = static_cast<u64>(peOffset) + 24 + Word(pe + 20);
    u64 overlay = 0;
    for (u32 i = 0; i < sections; ++i) {
        u8 section[40];
        if (!ReadExactly(buffer, table + static_cast<u64>(i) * 40, section, sizeof(section))) return 0;
        u64 end = static_cast<u64>(Dword(section + 20)) + Dword(section + 16);
        if (end > overlay) overlay = end;
    }
    for (u32 window = 0; window < RAR_PE_WINDOWS; ++window) {
        bool cut = false;
        u64 start = overlay + static_cast<u64>(window) * RAR_PE_WINDOW_STEP;
        u32 found = SearchWindow(buffer, start, RAR_PE_WINDOW_STEP + RAR_MARKER_SIZE, RAR_PE_WINDOW_STEP, &cut);
        if (found || cut) return found;
    }
    return 0;
}

u32 FindRARMarkerAfterNE(FileBuffer* buffer, u32 neOffset) {
    if (!buffer) return 0;
    u8 ne[52];
    if (!ReadExactly(buffer, neOffset, ne, sizeof(ne))) return 0;
    const u64 base = neOffset;
    u32 segments = Word(ne + 28);
    u32 segmentTable = Word(ne + 34);
    u32 resourceTable = Word(ne + 36);
    u32 residentNames = Word(ne + 38);
    u32 alignment = Word(ne + 50);

    u64 overlay = 0;
    if (resourceTable == residentNames) {
        // No resources: the segments' ends.
        if (alignment >= 32) return 0;
        for (u32 i = 0; i < segments; ++i) {
            u8 entry[8];
            if (!ReadExactly(buffer, base + segmentTable + static_cast<u64>(i) * 8, entry, sizeof(entry))) return 0;
            u64 end = (static_cast<u64>(Word(entry)) << alignment) + Word(entry + 2);
            if (end > overlay) overlay = end;
        }
    } else {
        u8 shiftBytes[2];
        u64 at = base + resourceTable;
        if (!ReadExactly(buffer, at, shiftBytes, sizeof(shiftBytes))) return 0;
        u32 shift = Word(shiftBytes);
        if (shift >= 32) return 0;
        at += 2;
        for (;;) {
            u8 type[8];
            if (!ReadExactly(buffer, at, type, sizeof(type)) || Word(type) == 0) break;
            at += 8;
            u32 count = Word(type + 2);
            bool cut = false;
            for (u32 i = 0; i < count; ++i, at += 12) {
                u8 entry[12];
                if (!ReadExactly(buffer, at, entry, sizeof(entry))) {
                    cut = true;
                    break;
                }
                u64 end = (static_cast<u64>(Word(entry)) + Word(entry + 2)) << shift;
                if (end > overlay) overlay = end;
            }
            if (cut) break;
        }
    }
    bool cut = false;
    return SearchWindow(buffer, overlay, RAR_NE_WINDOW, RAR_NE_WINDOW - RAR_MARKER_SIZE + 1, &cut);
}
