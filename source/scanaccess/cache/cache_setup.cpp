#include "scanaccess/cache/cache_setup.h"

#include "runtime/host/engine_context.h"
#include "scanaccess/cache/file_cache.h"

namespace {
const u8 kDecodedPageExponent = 15;
}  // namespace

u32 DecodedCacheBytes(EngineContext* context) {
    u32 bytes = 0;
    if (!context || !context->optionStore || !context->optionStore->GetOption(OPTION_DECODED_CACHE_BYTES, &bytes))
        return DEFAULT_DECODED_CACHE_BYTES;
    if (bytes < (1u << kDecodedPageExponent)) return DEFAULT_DECODED_CACHE_BYTES;
    return bytes;
}

bool SmallCachesRequested(EngineContext* context) {
    u32 flag = 0;
    if (!context || !context->optionStore || !context->optionStore->GetByteOption(OPTION_SMALL_CACHES, &flag))
        return false;
    return (flag & 0xFF) != 0;
}

bool AttachDecodedOutputCache(CFileCache* cache, IScanObject* object, EngineContext* context) {
    if (!cache) return false;
    bool small = SmallCachesRequested(context);
    return cache->Attach(object, CACHE_STRATEGY_GEN_CACHE, DecodedCacheBytes(context), small ? 15 : 20,
                         kDecodedPageExponent, small ? 32768 : 65536);
}
