// The byte format of detection records and signature-machine code: a stream
// of variable-length tokens. The first byte of a token is its code:
//
//   0            end of the stream (one byte)
//   below 0x80   one-byte token
//   0x80..0xFE   code, length byte L, L operand bytes
//   0xFF         escape: FF L, then an inner token of L bytes whose code byte
//                x gives the extended code 0x100 + x
//
// Every walk here is bounded by the end of its chunk or section: a token that
// runs past that end stops the walk.
#pragma once

#include "runtime/types.h"

enum DriverTokenCode : u32 {
    DRIVER_TOKEN_END = 0,
    DRIVER_TOKEN_RECORD_END = 7,
    DRIVER_TOKEN_FLAGS = 0x80,       // 16 more flag bits of the record before it
    DRIVER_TOKEN_ITEM = 0x81,        // first token of a driver record
    DRIVER_TOKEN_MD5_ID = 0xA2,      // A2 04 u32 id
    DRIVER_TOKEN_ESCAPE = 0xFF,
    DRIVER_TOKEN_MD5_DIGEST = 0x18C, // FF 13 8C 11 00 + 16-byte digest
    DRIVER_TOKEN_SIGNATURE = 0x1A9,  // data: a signature item
    DRIVER_TOKEN_UNIQUE_ID = 0x1BB,  // u32 id at token offset 4, first id list
    DRIVER_TOKEN_UNIQUE_ID2 = 0x1B9, // the same, second id list
};

enum : u32 {
    kDriverDigestTokenSize = 21,
    kDriverIdTokenSize = 6,
};

// The five bytes that open an MD5 digest token.
extern const u8 kDriverDigestTokenHead[5];

// The length of the token at `p` (1 below 0x80, else the length byte + 2);
// 0 when the token does not end at or before `end`.
u32 DriverTokenLength(const u8* p, const u8* end);
// The code of a whole token: 0x100 + the inner code byte for an escape (an
// escape without inner bytes reads as 0x100), else the first byte.
u32 DriverTokenCode(const u8* p, u32 length);
// Block tokens: their last two bytes count the bytes after the token that
// belong to the block.
bool IsDriverBlockCode(u32 code);
// Tokens whose first following digest token keeps an id of its own.
bool IsDriverTwoDigestCode(u32 code);

// A visitor of the tokens of one driver record.
class CDriverWalker {
public:
    virtual ~CDriverWalker() {}
    // `token` spans `length` bytes; the default visit does nothing.
    virtual void Visit(u32 code, const u8* token, u32 length);

    // Hands every token from `record` up to a token 0 or 7 (not visited) to
    // Visit; stops at `end` or at a token that runs past it.
    void Walk(const u8* record, const u8* end);
};

// Steps over tokens from *cursor until the token there is `token` (true), or
// is 0 or 0x81, or the walk reaches `end` or a token running past it (false);
// the cursor stays on the token where the walk stopped.
bool SkipDriverTokens(u8 token, const u8** cursor, const u8* end);
