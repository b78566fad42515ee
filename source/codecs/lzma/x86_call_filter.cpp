/*
 * Walks the region piece by piece, turns the big-endian absolute value behind each E8 or E9 byte
 * into a little-endian relative one, and writes back only pieces that changed.
 */
#include "codecs/lzma/x86_call_filter.h"

#include "codecs/unpack/base_unp.h"

bool X86CallFilter(BaseUnp* stream, u32 start, u32 length) {
    if (!stream || start == 0 || length == 0) return false;
    enum { kPiece = 64, kInstruction = 5 };
    u64 end = static_cast<u64>(start) + length;
    u64 at = start;
    u8 piece[kPiece];
    while (at < end) {
        u32 pieceLength = end - at < kPiece ? static_cast<u32>(end - at) : static_cast<u32>(kPiece);
        if (pieceLength < kInstruction) break;
        u32 pieceStart = static_cast<u32>(at);
        if (!stream->Seek(pieceStart) || !stream->Read(piece, pieceLength)) return false;
        bool changed = false;
        u32 used = pieceLength;
        u32 i = 0;
        while (i < pieceLength) {
            if (piece[i] != 0xE8 && piece[i] != 0xE9) {
                ++i;
                continue;
            }
            // With an opcode at index 59 of a 64-byte piece, used becomes 59 and the next piece
            // begins on that opcode.
            if (pieceLength - i <= kInstruction) {
                // Its operand may run past the piece: the next piece starts here.
                used = i;
                break;
            }
            u32 target = (static_cast<u32>(piece[i + 1]) << 24) | (piece[i + 2] << 16) | (piece[i + 3] << 8) |
                         piece[i + 4];
            // The operand's own offset in the region is subtracted, modulo 2^32: an opcode at
            // offset 0x10 with target 0x100 gives 0x100 - 0x11 = 0xEF.
            u32 relative = target - (pieceStart + i + 1 - start);
            piece[i + 1] = static_cast<u8>(relative);
            piece[i + 2] = static_cast<u8>(relative >> 8);
            piece[i + 3] = static_cast<u8>(relative >> 16);
            piece[i + 4] = static_cast<u8>(relative >> 24);
            changed = true;
            i += kInstruction;
        }
        if (changed && (!stream->Seek(pieceStart) || !stream->Write(piece, used))) return false;
        // An opcode at the head of a 5-byte piece leaves used at 0; the step of 1 keeps the loop
        // moving.
        at += used ? used : 1;
    }
    return true;
}
