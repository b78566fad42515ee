// The byte layout of the MD5 store's backing file. The content starts after a
// 4096-byte header area. A temporary file keeps the engine temporary-file
// signature there in the clear; a host backing file gets a reuse header
// instead, and its serialised digest store is appended after the content.
// The reuse header and the digest store are masked like the content: the
// byte at file offset r is XORed with key[r mod key length].
//
// Reuse header (little-endian):
//   0    u64  file offset of the serialised digest store (the size before it
//             was appended)
//   8    u32  host version, major
//   12   u32  host version, minor
//   16   u64  content size
//   24   state of the MD5 database (its state size, 1024 bytes)
//   24 + state size: 16-byte fingerprint of the DAT set
//   the rest of the 4096 bytes: zeros, not masked
#pragma once

#include <cstddef>

#include "runtime/types.h"

enum : u32 {
    MD5_STORE_HEADER_LENGTH = 4096,
    MD5_STORE_BLOCK_LENGTH = 4096,
    MD5_STORE_DIGEST_LENGTH = 16,
    MD5_STORE_WRITE_BUFFER = 0x40000,
    MD5_STORE_FINGERPRINT_LENGTH = 16,
    // Serialised digest store: u32 count, u32 digest length, u32 block length,
    // then per block u64 content offset and the digest.
    MD5_STORE_DIGEST_HEAD = 12,
    MD5_STORE_DIGEST_ENTRY = 8 + MD5_STORE_DIGEST_LENGTH,
};

struct MD5StoreReuseHeader {
    u64 digestStoreOffset;
    u32 versionMajor;
    u32 versionMinor;
    u64 contentSize;
};

static_assert(sizeof(MD5StoreReuseHeader) == 24, "reuse header layout");
static_assert(offsetof(MD5StoreReuseHeader, digestStoreOffset) == 0, "reuse header layout");
static_assert(offsetof(MD5StoreReuseHeader, versionMajor) == 8, "reuse header layout");
static_assert(offsetof(MD5StoreReuseHeader, versionMinor) == 12, "reuse header layout");
static_assert(offsetof(MD5StoreReuseHeader, contentSize) == 16, "reuse header layout");

const u32 MD5_STORE_STATE_OFFSET = sizeof(MD5StoreReuseHeader);
