// The page-cache set-up of decoded outputs (decompressed members, installer
// blocks, compressed movies), sized by the host's options.
#pragma once

#include "runtime/types.h"

struct EngineContext;
class CFileCache;
class IScanObject;

// Host option numbers read here.
const u32 OPTION_DECODED_CACHE_BYTES = 1;  // u32 bytes of each decoded-output cache
const u32 OPTION_SMALL_CACHES = 2;         // byte flag: small caches

// Bytes of a decoded-output cache when the host gives none.
const u32 DEFAULT_DECODED_CACHE_BYTES = 0x800000;

// Option 1; 0x800000 when absent, unreadable, or too small to hold one page.
u32 DecodedCacheBytes(EngineContext* context);
// Option 2; false when absent or unreadable.
bool SmallCachesRequested(EngineContext* context);
// Attaches `cache` to `object` with the decoded-output set-up: generational
// strategy, option 1 bytes, 32 KB pages in 1 MB heaps with a 64 KB window,
// or 32 KB heaps with a 32 KB window when option 2 is set.
bool AttachDecodedOutputCache(CFileCache* cache, IScanObject* object, EngineContext* context);
