// The pattern-search driver over one object's page cache: forward or backward
// searches within a range, window by window, with the in-buffer searcher that
// suits the pattern length, the range and the direction (a region larger than
// the cache holds is read past its pages, in large windows); searches inside
// the file head are answered from a byte-position index; a buffer the caller
// holds can be searched alone or spliced into the file's bytes.
//
// Before each search the caller resets the options (prepared 0,
// caseSensitive 1, wildcard 0, backward 0, splice 0, key fields 0, caller
// buffer null; in each searcher forward 1, wildcard 0, caseSensitive 1) and
// sets what it needs: for case folding the strategy's and every searcher's
// case flag 0, for the wildcard the strategy's and the searchers' wildcard
// flags 1, for a backward search backward 1 and the Horspool searcher's
// forward 0, for stored patterns SetKey.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/search/search_core.h"

class CSearchStrategy : public CSearchCache {
public:
    // Storage of a spliced search: the file's bytes around the caller buffer.
    class InterpolationBuffer : public MemoryBase {
    public:
        explicit InterpolationBuffer(EngineContext* bufferContext);
        ~InterpolationBuffer() override;
        InterpolationBuffer(const InterpolationBuffer&) = delete;
        InterpolationBuffer& operator=(const InterpolationBuffer&) = delete;

        // Capacity of at least bytes; the content is not kept.
        bool Reserve(u64 bytes);

        ErrorRecord error;
        u8* data;
        u64 capacity;
        u64 fill;
        EngineContext* context;
    };

    // Work buffer sizes: the first one, and the one taken for large ranges.
    static const u32 kWorkBufferSize = 8192;
    static const u32 kLargeWorkBufferSize = 0xFF00;
    // A region larger than the cache holds is read past its pages, in
    // windows of up to this size (see ReadPastPages).
    static const u32 kPassWindowSize = 0x40000;
    // Searches inside this many bytes of the head use the byte index.
    static const u32 kHeadSize = 1023;

    // Tests error before searching: construction failures leave
    // ERR_OUT_OF_MEMORY or ERR_OPERATION_FAILED there.
    CSearchStrategy(EngineContext* searchContext, CFileCache* searchCache, u8 patternKey);
    ~CSearchStrategy() override;

    // The match inside the bytes searched (valid until the next search) or
    // null; on success start holds the match's offset. Only the low 32 bits
    // of length count.
    const u8* Find(u64 searchStart, u64 searchRange, const void* searchPattern, u64 length);
    const u8* FindString(const char* text, u64 searchStart, u64 searchRange);
    // The first position (the last when backward) holding any of the values,
    // compared as given.
    const u8* FindAnyByte(u64 searchStart, u64 searchRange, const char* values, u32 count);

    // Every option back to a plain forward search (case as given, wildcards
    // as given, the key) with no caller buffer: nothing carries over from
    // an earlier search.
    void ResetOptions(bool caseSensitive, bool withWildcard, u8 patternKey);

    bool SelectSearcher();
    const u8* SearchFile();
    bool NextWindow(const u8** window, u32* length);
    const u8* SearchCallerBuffer();
    bool SpliceCallerBuffer();

    // The work of the searches asked of this strategy so far, in units of
    // about a simple instruction's cost: kSearchSetUpWork for each search and
    // one for each pattern byte or value searched for. Callers that bound
    // their own work (the signature machine's step budget) read it.
    static const u32 kSearchSetUpWork = 8;
    u64 work;
    // Apart from it, ExaminedWork of the bytes each search examined (up to
    // the end of its match, all of its region when nothing matched): a cost
    // that grows with the object searched, which such callers bound by the
    // object's size.
    static const u32 kBytesPerWork = 64;
    static u64 ExaminedWork(u64 bytes) { return bytes / kBytesPerWork + (bytes % kBytesPerWork != 0); }
    u64 examinedWork;

    InterpolationBuffer* interpolation;
    u64 callerOffset;
    const u8* savedCallerBuffer;
    u64 savedCallerLength;

private:
    // The finder's copy of the head (an error code, 0 when taken), taken
    // again when the cache has changed since (the object was written): the
    // index never answers for bytes the object no longer holds.
    u32 CopyHead();
    // Whether the head index can answer for the forward region: the copy,
    // renewed first if stale, holds all of it.
    bool HeadHoldsRegion();
    enum IndexAnswer { INDEX_FOUND, INDEX_ABSENT, INDEX_DECLINED };

    // One search each, charged to work.
    const u8* FindPattern(u64 searchStart, u64 searchRange, const u8* searchPattern, u32 length, bool clipForward);
    const u8* SearchPattern(u64 searchStart, u64 searchRange, const u8* searchPattern, u32 length, bool clipForward);
    const u8* SearchAnyByte(u64 searchStart, u64 searchRange, const u8* values, u32 count);
    // Adds to examined what a search of `length` bytes at `window` looked at:
    // up to the end of the match (backward, from its start up), all of them
    // when there is none.
    void CountExamined(const u8* window, u32 length, const u8* match, u32 matchLength);
    // Sets the region for the direction; false when nothing can be searched.
    bool SetRegion(u64 searchStart, u64 searchRange, bool clipForward);
    // Whether the caller buffer is searched instead of the file.
    bool UsesCallerBuffer() const;
    u64 ObjectSize() const;
    // A backward region above the object's end keeps only its part below it.
    void ClipBackwardToObject();
    // A spliced region holds only bytes the object has; false when nothing
    // of it is left.
    bool ClipSplicedRegion();
    IndexAnswer SearchIndexedHead(const u8* searchPattern, u32 length, u8 patternKey, u8 folding, u8 withWildcard,
                                  const u8** match);
    bool NextForwardWindow(const u8** window, u32* length);
    bool NextBackwardWindow(const u8** window, u32* length);
    // The next forward window of a region read past the pages.
    bool NextPassWindow(const u8** window, u32* length);
    bool TakeLargeWorkBuffer();
    // Sets readsPast for the file region about to be searched: whether it
    // is larger than the cache holds and a work buffer for its windows can
    // be had.
    void ChooseReads();
    // The backward window: 8 KB, or twice a pattern of 8 KB or more; the
    // work buffer's size for a region read past the pages.
    u32 BackwardWindowSize() const;
    // A work buffer of at least capacity bytes; false when it cannot be had.
    bool GrowWorkBuffer(u32 capacity);
    // Reads into the work buffer; got is what was read.
    bool ReadWindow(u64 offset, u32 length, u32* got);
    const u8* ScanAny(const u8* buffer, u32 length, const u8* values, u32 count) const;
    const u8* FindAnyInFile(const u8* values, u32 count);

    u32 headGeneration;
    // The windows of the search under way are read past the cache's pages.
    u8 readsPast;
    // The object's bytes the work buffer holds from the last such window.
    u64 keptStart;
    u64 keptEnd;
    // Bytes the search under way has examined.
    u64 examined;
};
