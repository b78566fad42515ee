#include "scan/streams/rar_blocks.h"

#include <cstring>
#include <vector>

#include <zlib.h>

#include "scan/scan_objects.h"

namespace example::scan {

namespace {

const u8 kMarker[7] = {'R', 'a', 'r', '!', 0x1A, 7, 0};
const u8 kMainBlock = 0x73;
const u8 kFileBlock = 0x74;
const u8 kEndBlock = 0x7B;
// A header is read up to this many bytes, as the container reads it.
const u64 kHeaderCapacity = 4096;
// The marker is looked for this far into the object (a self-extracting
// program before it).
const u64 kMarkerSearch = 1 << 20;

u16 U16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 U32(const u8* p) { return static_cast<u32>(U16(p)) | static_cast<u32>(U16(p + 2)) << 16; }

enum BlockRead { BLOCK_SOUND, BLOCK_BAD, BLOCK_NONE };

// The header at `at` into `head`: BLOCK_NONE when fewer than 7 bytes are
// there, BLOCK_BAD when it is too short or its CRC does not match.
BlockRead ReadBlock(ScanTarget& target, u64 at, std::vector<u8>* head) {
    u8 base[7];
    if (target.ReadAt(at, base, sizeof base) != sizeof base) return BLOCK_NONE;
    const u64 size = U16(base + 5);
    if (size <= 6) return BLOCK_BAD;
    const u64 length = size < kHeaderCapacity ? size : kHeaderCapacity;
    head->resize(length);
    if (target.ReadAt(at, head->data(), length) != length) return BLOCK_BAD;
    const u8* h = head->data();
    const u16 flags = U16(h + 3);
    // The bytes the CRC covers start at the type byte.
    u64 covered = length - 2;
    if (h[2] == kMainBlock && (flags & 0x02)) {
        if (length - 7 <= 12) return BLOCK_BAD;
        covered = 11;
    } else if (h[2] == kFileBlock && (flags & 0x08)) {
        if (length < 32 || length - 7 < 32 + static_cast<u64>(U16(h + 26))) return BLOCK_BAD;
        covered = U16(h + 26) + 30;
    }
    if ((flags & 0x8000) && length <= 10) return BLOCK_BAD;
    const uLong crc = crc32(0L, h + 2, static_cast<uInt>(covered));
    return (crc & 0xFFFF) == U16(h) ? BLOCK_SOUND : BLOCK_BAD;
}

// Where the archive's first block starts: after the first marker followed
// by a sound main header.
bool FindArchive(ScanTarget& target, u64* first) {
    std::vector<u8> piece(kReadPiece + sizeof kMarker);
    std::vector<u8> head;
    const u64 end = target.size < kMarkerSearch ? target.size : kMarkerSearch;
    size_t kept = 0;
    for (u64 offset = 0; offset < end;) {
        const size_t got = target.ReadAt(offset, piece.data() + kept, kReadPiece);
        if (got == 0) break;
        const size_t filled = kept + got;
        const u64 base = offset - kept;
        for (size_t i = 0; i + sizeof kMarker <= filled; ++i) {
            if (memcmp(piece.data() + i, kMarker, sizeof kMarker) != 0) continue;
            // A marker whose next block is not a main header, seen in the
            // piece, is passed over without reading that block.
            const size_t type = i + sizeof kMarker + 2;
            if (type < filled && piece[type] != kMainBlock) continue;
            const u64 at = base + i + sizeof kMarker;
            if (ReadBlock(target, at, &head) == BLOCK_SOUND && head[2] == kMainBlock && head.size() > 12) {
                *first = at;
                return true;
            }
        }
        kept = filled < sizeof kMarker - 1 ? filled : sizeof kMarker - 1;
        memmove(piece.data(), piece.data() + filled - kept, kept);
        offset += got;
    }
    return false;
}

// The name as the container shows it: the stored bytes up to the first zero,
// a first ':' as ';', separators as '/', upper case, "!" for none.
std::string ShownName(const u8* bytes, size_t length) {
    std::string name;
    for (size_t i = 0; i < length && bytes[i]; ++i) {
        char c = static_cast<char>(bytes[i]);
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        name.push_back(c);
    }
    if (!name.empty() && name[0] == ':') name[0] = ';';
    return name.empty() ? "!" : name;
}

}  // namespace

bool RarMainHeaderBad(ScanTarget& target) {
    u8 head[sizeof kMarker + 3];
    if (target.ReadAt(0, head, sizeof head) != sizeof head || memcmp(head, kMarker, sizeof kMarker) != 0 ||
        head[sizeof kMarker + 2] != kMainBlock)
        return false;
    std::vector<u8> main;
    return ReadBlock(target, sizeof kMarker, &main) == BLOCK_BAD;
}

bool ReadRarBlocks(ScanTarget& target, RarBlocks* blocks) {
    if (blocks->read) return blocks->found;
    blocks->read = true;
    u64 at = 0;
    if (!FindArchive(target, &at)) return false;
    blocks->found = true;
    std::vector<u8> head;
    while (at < target.size) {
        const BlockRead read = ReadBlock(target, at, &head);
        if (read == BLOCK_NONE) break;
        if (read == BLOCK_BAD) {
            blocks->damaged = true;
            break;
        }
        const u8* h = head.data();
        const u16 flags = U16(h + 3);
        // The end; or a main header whose flag 0x80 says the headers after
        // it are encrypted, which no CRC tells from damage.
        if (h[2] == kEndBlock || (h[2] == kMainBlock && (flags & 0x80))) break;
        const u64 data = at + U16(h + 5);
        const u64 added = (flags & 0x8000) ? U32(h + 7) : 0;
        const u64 next = data + added;
        if (next > target.size) {
            // Data cut off by the object's end: a file's are read as far as
            // they go.
            if (h[2] == kFileBlock && head.size() >= 32 && !(flags & 0x100)) {
                const size_t nameLength = U16(h + 26);
                if (32 + nameLength <= head.size()) {
                    blocks->cut = true;
                    blocks->stored = h[25] == 0x30 && !(flags & 0x04);
                    blocks->dataStart = data;
                    blocks->packedSize = added;
                    blocks->unpackedSize = U32(h + 11);
                    blocks->name = ShownName(h + 32, nameLength);
                }
            }
            break;
        }
        at = next;
    }
    return true;
}

}  // namespace example::scan
