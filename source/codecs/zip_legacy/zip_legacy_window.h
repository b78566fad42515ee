// The 32 KB work window of the shrink, reduce and implode decoders and its
// delivery to the caller's output windows. A decoder fills its work window,
// then flushes it: one progress tick, a copy into the decoded-block cache it
// was given, and the bytes handed to the caller's window. When the caller's
// window fills, the decoder pauses inside the flush and hands the rest first
// on its next call.
#pragma once

#include <cstring>

#include "codecs/decoder.h"
#include "runtime/types.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/cache/gen_cache.h"

namespace legacyzip {

enum { kWindowSize = 32768, kWindowMask = kWindowSize - 1 };

struct WindowSink {
    EngineContext* context;
    GenCache* genCache;
    CFileCache* fileCache;
    OutputBuffer* window;  // the caller's window of the current call
    u32* position;         // the caller's output position
    u32 flushIndex;

    // Binds the sink to its decoder's context and caches; no call is current.
    void Bind(EngineContext* ctx, GenCache* cache, CFileCache* pages) {
        context = ctx;
        genCache = cache;
        fileCache = pages;
        window = nullptr;
        position = nullptr;
        flushIndex = 0;
    }

    // Starts a flush of data[0 .. count). True when it completed and the
    // caller's window still has room; false when the decoder must pause.
    bool BeginFlush(u32 tick, const u8* data, u32 count) {
        DecoderTick(context, tick);
        if (count) {
            if (genCache)
                genCache->Insert(*position, count, data);
            else if (fileCache)
                fileCache->StoreBlock(*position, data, count);
        }
        flushIndex = 0;
        return ContinueFlush(data, count);
    }

    // Hands data[flushIndex .. count) to the window. A full window pauses the
    // decoder even when the last byte went out: bytes made after it would have
    // no window to go to.
    bool ContinueFlush(const u8* data, u32 count) {
        if (flushIndex < count) {
            u64 streamPosition = *position;
            window->Put(data, count, &flushIndex, &streamPosition);
            *position = static_cast<u32>(streamPosition);
        }
        return flushIndex >= count && !window->full;
    }
};

// The next input byte straight from the refill buffer.
inline bool NextInputByte(InputBuffer* input, u32* byte) {
    if (input->index < input->fill) {
        *byte = input->buffer[input->index++];
        return true;
    }
    if (input->ReadValue(byte, 1)) return true;
    input->exhausted = 1;
    return false;
}

// Copies `length` bytes from `distance` back (distance 1 .. 32768) into the
// work window at *fill, stopping when the window is full; answers the count
// copied. Before the window's first flush of a stream, bytes from before the
// stream's start read as zeros.
inline u32 CopyMatch(u8* work, u32* fill, bool unflushed, u32 distance, u32 length) {
    u32 done = 0;
    u32 at = *fill;
    while (done < length && at < kWindowSize) {
        u32 source = (at - distance) & kWindowMask;
        u32 piece = length - done;
        if (piece > kWindowSize - at) piece = kWindowSize - at;
        if (piece > kWindowSize - source) piece = kWindowSize - source;
        if (unflushed && source >= at) {
            memset(work + at, 0, piece);
        } else if (source + piece <= at || at + piece <= source) {
            memcpy(work + at, work + source, piece);
        } else {
            for (u32 i = 0; i < piece; ++i) work[at + i] = work[source + i];
        }
        at += piece;
        done += piece;
    }
    *fill = at;
    return done;
}

}  // namespace legacyzip
