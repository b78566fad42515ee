// The DAT file format: fixed header, size block, extended-header layout and
// scrambler, signature items, body pieces and the routines that mask the
// content digest and build the format magic.
//
//   offset 0        61-byte DatHeader
//   offset 61       L bytes of extended header (L from the size block; 0: none)
//   offset 61 + L   body: 4096-byte pieces, the last padded with zeros to a
//                   multiple of 8, each enciphered on its own (CBC, chain 0)
//                   with the content digest as key
#pragma once

#include <stddef.h>

#include "database/dat/dat_format_constants.h"
#include "runtime/types.h"

class CDATBlowfish;
class IHostCryptoProvider;

enum : u32 {
    kDatHeaderSize = 61,
    kDatMagicSize = 30,
    kDatMagicCompared = 29,
    kDatDigestSize = 20,
    kDatSizeBlockSize = 8,
    kDatPieceSize = 4096,
    kDatCipherBlockSize = 8,
    kDatViewPrefixSize = 48,
    kDatViewPrefixByte = 0xFF,
    kDatKeyBlobSize = 140,
    kDatSignatureSize = 128,
    kDatSignatureItemPayload = 12,
};

// The fixed header at offset 0.
struct DatHeader {
    u8 magic[30];
    u8 formatByte;        // the writer puts 1
    u8 storageByte;       // 1: body stored; every other value: bzip2 stream
    u8 reserved;          // the writer puts 0
    u8 maskedDigest[20];  // DatContentDigest XOR the digest-field mask
    u8 sizeBlock[8];      // DatSizeBlock enciphered (CBC, chain 0, digest as key)
};
static_assert(sizeof(DatHeader) == 61, "DatHeader layout");
static_assert(offsetof(DatHeader, formatByte) == 30, "DatHeader layout");
static_assert(offsetof(DatHeader, storageByte) == 31, "DatHeader layout");
static_assert(offsetof(DatHeader, reserved) == 32, "DatHeader layout");
static_assert(offsetof(DatHeader, maskedDigest) == 33, "DatHeader layout");
static_assert(offsetof(DatHeader, sizeBlock) == 53, "DatHeader layout");

enum : u8 {
    kDatFormatByte = 1,
    kDatStorageStored = 1,
    kDatStorageBzip2 = 0,
};

// The size block in its plain form.
struct DatSizeBlock {
    u32 contentSize;        // bytes of the database image after the view prefix
    u32 extHeaderLength;    // L
};
static_assert(sizeof(DatSizeBlock) == 8, "DatSizeBlock layout");

void StoreDatSizeBlock(const DatSizeBlock& block, u8 out[8]);
DatSizeBlock LoadDatSizeBlock(const u8 in[8]);

// The extended header after descrambling: 'H', a nonzero byte, u16 S, the
// S-byte signature block, then records (u32 id, u32 length n, n bytes) that
// fill the rest exactly.
enum : u32 {
    kDatExtHeaderMarker = 'H',
    kDatExtHeaderHeadSize = 4,
    kDatExtRecordHeadSize = 8,
};

enum DatExtRecordId : u32 {
    DAT_EXT_CONTENT_SIGNATURE = 1,  // a signature block over the content digest
    DAT_EXT_DEFINITIONS = 2,        // the definitions record
};

// Head of one DatSignatureItem; the payload starts at offset 12.
struct DatSignatureItemHead {
    u8 type;          // kDatItemKey or kDatItemSignature
    u8 lengthBe[2];   // whole item, big-endian; 0 in a signature item means 140
    u8 marker[3];     // "ZT\x01"
    u8 unused[6];
};
static_assert(sizeof(DatSignatureItemHead) == kDatSignatureItemPayload, "DatSignatureItem layout");

enum : u8 {
    kDatItemKey = 0xDD,
    kDatItemSignature = 0xBB,
};
extern const u8 kDatItemMarker[3];

// The magic scrambler: a 256-byte substitution table from the seed, and eight
// rounds over every complete pair of bytes.
class DataObfusticator {
public:
    DataObfusticator();
    ~DataObfusticator();

    // Copies `length` bytes from src to dst and scrambles dst; an odd last
    // byte stays as copied. src and dst may be the same buffer.
    void Scramble(const u8* src, u8* dst, u32 length) const;

private:
    u8 m_table[256];
};

// Wipes `size` bytes of a block from EngineAlloc that held keys or plain
// bytes, frees it and nulls the pointer; a null block is left alone.
void WipeAndFree(u8*& block, size_t size);

// The 30 bytes that begin every DAT file.
void BuildDatMagic(u8 out[30]);
// Compares the first 29 bytes of `magic` with the expected magic; the
// expected bytes are wiped before the answer.
bool DatMagicMatches(const u8* magic);

// XORs the 20-byte digest field with the digest-field mask: turns the stored
// field into the body key and the content digest into the stored field.
void DeriveDatKey(const u8 in[20], u8 out[20]);
u8 DatDigestMaskByte(u32 index);

// The keyless extended-header scrambler; the same call descrambles.
void DescrambleExtHeader(u8* data, u32 length);

// Length of a body piece of `length` plain bytes once padded to whole blocks.
inline u32 DatPaddedLength(u32 length) { return (length + 7u) & ~7u; }

// Keys `cipher` with a content digest for CBC work.
bool DatKeyCipher(CDATBlowfish* cipher, const u8 key[20]);
// One piece, in place, chain reset to 0 first. False when the length is not
// a multiple of 8 or the cipher is not keyed.
bool DatEncipherPiece(CDATBlowfish* cipher, u8* piece, u32 length);
bool DatDecipherPiece(CDATBlowfish* cipher, u8* piece, u32 length);
