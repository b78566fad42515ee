// The decoding content stream.
#include "scanaccess/containers/compressed_read.h"

#include <cstring>

#include "codecs/decoder.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/scan_monitor.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"

namespace {

// The output window's length is a 16-bit field.
const u64 kLargestWindow = 0x8000;

}  // namespace

// Read answers 0 until AttachDecoder has supplied a decoder and AttachCache a window.
CompressedRead::CompressedRead()
    : decoder(nullptr), decoded(0), window(nullptr), windowCapacity(0), windowValid(0), windowStart(0),
      cache(nullptr), windowInPage(0), pageGeneration(0), monitor(nullptr), pollInterval(0), pollCountdown(0) {}

CompressedRead::~CompressedRead() {
    EngineFree(window);
    window = nullptr;
}

bool CompressedRead::AttachDecoder(IDecoder* member, u64 announcedSize, const char* text, IScanMonitor* stopPoll) {
    if (!SetNameAndSize(text, announcedSize)) return false;
    decoder = member;
    decoded = 0;
    windowValid = 0;
    windowStart = 0;
    windowInPage = 0;
    // `decoded` is the decoder's output position, so resetting the decoder and zeroing the count
    // go together; otherwise windows would be stored at wrong offsets.
    if (decoder) decoder->Reset();
    monitor = stopPoll;
    return true;
}

bool CompressedRead::AttachCache(CFileCache* pageCache) {
    if (!pageCache) return false;
    u64 pageSize = pageCache->PageSize();
    // One window is one cache page. The upper bound keeps its length within 16 bits, and a page
    // size of 0 would divide by zero in the poll interval below.
    if (pageSize == 0 || pageSize > kLargestWindow) return false;
    u8* fresh = static_cast<u8*>(EngineAlloc(static_cast<u32>(pageSize)));
    if (!fresh) return false;
    // The old window is released only once the new one exists, so a failed attach leaves the
    // stream as it was.
    EngineFree(window);
    window = fresh;
    windowCapacity = static_cast<u32>(pageSize);
    windowValid = 0;
    windowStart = 0;
    windowInPage = 0;
    cache = pageCache;
    pollInterval = POLL_BYTES / windowCapacity;
    pollCountdown = pollInterval;
    return true;
}

void CompressedRead::ResolveSize() {
    if (size) {
        // Asking for the last byte drives the decoder to the announced end, so a stream that stops
        // early is noticed before the cache is told the size.
        u8 last = 0;
        Read(size - 1, &last, 1);
    }
    if (cache) cache->SetObjectSize(size);
}

const u8* CompressedRead::LastWindow() {
    if (!windowInPage) return window;
    // The page may have been evicted or the cache emptied since.
    u64 valid = 0;
    // The page counts only if the generation is the one noted when the window was stored and it
    // still holds the window's bytes. On null, Read forgets the window and decodes from the start
    // again.
    const u8* page = cache && cache->Generation() == pageGeneration ? cache->CachedPageData(windowStart, &valid) : nullptr;
    return page && valid >= windowValid ? page : nullptr;
}

u64 CompressedRead::Read(u64 offset, void* buffer, u64 count) {
    if (!window || !decoder || !buffer) return 0;
    if (offset >= size || count == 0) return 0;
    // Comparing with size - offset avoids the overflow that offset + count could have.
    if (count > size - offset) count = size - offset;
    u8* out = static_cast<u8*>(buffer);
    u64 copied = 0;

    // The last window first.
    if (windowValid && offset >= windowStart && offset - windowStart < windowValid) {
        const u8* last = LastWindow();
        if (last) {
            u64 available = windowStart + windowValid - offset;
            u64 n = count < available ? count : available;
            memcpy(out, last + (offset - windowStart), static_cast<size_t>(n));
            copied = n;
            if (n == count) return copied;
            offset += n;
            count -= n;
        } else {
            windowValid = 0;
            windowInPage = 0;
        }
    }

    // The decoder only runs forward, so an earlier offset means starting over. With 8192 bytes
    // decoded and the last window at 4096, offset 5000 is served above, but offset 100 restarts
    // from 0. After a window served in part, offset equals `decoded` and decoding simply goes on.
    if (offset < decoded) {
        decoder->Reset();
        decoded = 0;
        windowValid = 0;
        windowStart = 0;
        windowInPage = 0;
    }

    for (;;) {
        if (monitor) {
            if (pollCountdown == 0) {
                pollCountdown = pollInterval;
                // A stop answers 0 even if bytes were already copied.
                if (monitor->PeriodicStop()) return 0;
            } else {
                --pollCountdown;
            }
        }
        u64 left = size - decoded;
        u16 length = static_cast<u16>(left < windowCapacity ? left : windowCapacity);
        // A window the read covers whole is decoded straight into the
        // caller's buffer: it is copied only into the cache.
        const bool direct = offset == decoded && count >= length;
        u8* target = direct ? out + copied : window;
        OutputBuffer output(target, decoded, decoded, length, size);
        windowStart = decoded;
        windowInPage = 0;
        if (decoder->Decode(&output)) {
            windowValid = output.filled < length ? output.filled : length;
        } else {
            // A failed decode counts as an empty window, so the stream ends at what was decoded
            // before it.
            windowValid = 0;
        }
        if (windowValid) {
            u64 end = windowStart + windowValid;
            if (direct) {
                copied += windowValid;
                offset += windowValid;
                count -= windowValid;
            } else if (count && offset >= windowStart && offset < end) {
                u64 available = end - offset;
                u64 n = count < available ? count : available;
                memcpy(out + copied, window + (offset - windowStart), static_cast<size_t>(n));
                copied += n;
                offset += n;
                count -= n;
            }
            // Windows passed on the way to the wanted offset are stored too, not just those the
            // caller receives.
            if (cache) cache->StoreBlock(windowStart, target, windowValid);
            if (direct) {
                // The window's bytes stay at hand in the page they went to,
                // or else in the stream's window.
                u64 valid = 0;
                // Asking the cache for the page shows whether it really holds the block. The
                // caller's buffer cannot be relied on after the return, so without a page the
                // bytes are copied.
                const u8* page = cache ? cache->CachedPageData(windowStart, &valid) : nullptr;
                if (page && valid >= windowValid) {
                    windowInPage = 1;
                    pageGeneration = cache->Generation();
                } else {
                    memcpy(window, target, windowValid);
                }
            }
            decoded = end;
        }
        if (decoded >= size) break;
        // Only a full window lets decoding go on. If 10000 bytes were announced and the windows
        // bring 4096 and then 1000, the size is updated to 5096, even when the read itself was
        // already satisfied.
        if (windowValid == windowCapacity) {
            if (count == 0) break;
            continue;
        }
        // The decoder stopped before the announced size: that is the end.
        UpdateSize(decoded);
        break;
    }
    return copied;
}
