// The decoding content stream: runs the member's decoder on demand, one
// cache page of output at a time, hands every decoded page to the member's
// page cache, restarts the decoder when a read goes back behind what it has
// produced, polls the scan monitor and learns the true size when the decoder
// ends before the announced one. A page the read covers whole is decoded
// straight into the caller's buffer; the last page decoded stays at hand
// (in the stream's window, or in the page cache it went to) for reads that
// come back into it.
#pragma once

#include "scanaccess/containers/content_stream.h"

class CFileCache;
class IDecoder;
class IScanMonitor;

class CompressedRead : public ReaderBase {
public:
    // One stop poll per this many decoded bytes.
    static const u32 POLL_BYTES = 0x1000000;

    CompressedRead();
    ~CompressedRead() override;

    // The size is an upper bound when the real one is not known in advance.
    // Resets the decoder once; the decoder stays its owner's.
    bool AttachDecoder(IDecoder* member, u64 announcedSize, const char* text, IScanMonitor* stopPoll);
    // Decoded pages go into this cache (not owned); the window is one page.
    // False without memory or for a page size of 0 or above 32 KB.
    bool AttachCache(CFileCache* pageCache);
    // Decodes to the end and gives the real size to the stream and the cache.
    void ResolveSize();

    u64 Read(u64 offset, void* buffer, u64 count) override;

    u64 Decoded() const { return decoded; }

private:
    // The bytes of the last window, or null when they are no longer held.
    const u8* LastWindow();

protected:
    IDecoder* decoder;
    u64 decoded;
    u8* window;
    u32 windowCapacity;
    u32 windowValid;
    u64 windowStart;
    CFileCache* cache;
    // The last window's bytes are in the cache's page at windowStart, not in
    // `window`, while the cache is at this generation.
    u8 windowInPage;
    u32 pageGeneration;
    IScanMonitor* monitor;
    u32 pollInterval;
    u32 pollCountdown;
};
