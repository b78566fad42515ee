// The levels of the pattern-search driver: the search state and options, the
// caller's buffer, and the page cache searched. Options are plain fields the
// caller resets and sets before every search.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/search/bndm_searcher.h"
#include "scanaccess/search/find_short.h"
#include "scanaccess/search/horspool_searcher.h"

struct EngineContext;
class CFileCache;
class AVInstantByteFinder;

class CSearchCore : public MemoryBase {
public:
    CSearchCore(EngineContext* searchContext, CFileCache* searchCache, u8 patternKey);
    ~CSearchCore() override {}
    CSearchCore(const CSearchCore&) = delete;
    CSearchCore& operator=(const CSearchCore&) = delete;

    // Sets the key and its 16-, 32- and 24-bit repetitions.
    void SetKey(u8 patternKey);
    // The first start in the buffer where the pattern fields match, a stored
    // byte 0xAA after the key matching any byte; null when none.
    const u8* FindKeyedWithWildcard(const u8* buffer, u32 length) const;

    ErrorRecord error;
    EngineContext* context;
    HorspoolSearcher horspool;
    ExtBNDMSearcher bndm;
    CSearcher* chosen;
    CFindShort findShort;
    CFileCache* cache;
    u8 key;
    u16 key16;
    u32 key32;
    u32 key24;
    u8* workBuffer;
    u32 workCapacity;
    u8 largeBufferTaken;
    u8 wildcard;
    u8 backward;
    u8 keepPrepared;
    u8 prepared;
    u8 splice;
    u64 start;
    u64 range;
    const u8* pattern;
    u32 patternLength;
    u8 caseSensitive;
    u64 consumed;
    AVInstantByteFinder* byteFinder;
};

// Adds the caller's buffer: searched alone, or spliced into the file's bytes.
class CSearchBuffer : public CSearchCore {
public:
    CSearchBuffer(EngineContext* searchContext, CFileCache* searchCache, u8 patternKey)
        : CSearchCore(searchContext, searchCache, patternKey), callerBuffer(nullptr), callerLength(0) {}

    const u8* callerBuffer;
    u64 callerLength;
};

// The level that searches the object's page cache window by window.
class CSearchCache : public CSearchBuffer {
public:
    CSearchCache(EngineContext* searchContext, CFileCache* searchCache, u8 patternKey)
        : CSearchBuffer(searchContext, searchCache, patternKey) {}
};
