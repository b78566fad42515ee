// The decoder interface of RAR members. One decoder serves the members of a
// solid group one after the other: each call decodes and delivers until the
// caller's output window is full, the member ends or an error stops it. The
// caller keeps the resume word, the output position and the member's sizes
// between calls; a resume word of 0 starts a member and 0xFFFF marks it
// complete.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class InputBuffer;
class OutputBuffer;
class GenCache;
struct EngineContext;

class RARDecode : public MemoryBase {
public:
    ~RARDecode() override {}  // slots 0, 1

    // True when the decoder could be built (its window allocated).
    virtual bool IsReady();  // slot 2
    // The 2.0 (and 2.9) method. The output buffer and the cache may be null:
    // without an output buffer the output only advances *outputPosition.
    virtual void Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                        u32* outputPosition, u32 unpackedSize, bool solid);  // slot 3
    // The 1.5 method, same arguments.
    virtual void Decode15(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                          u32* outputPosition, u32 unpackedSize, bool solid);  // slot 4
    // Marks the start of the member about to be decoded as the point Restart
    // goes back to; false when no restart point could be kept.
    virtual bool SetRestartPoint(bool solid);  // slot 5
    // Brings the decoder back to the restart point; the caller then starts the
    // member again with state 0 and output position 0. False without one.
    virtual bool Restart();  // slot 6
    // True when the member being decoded stopped because the allocator
    // refused memory its data asked for (not for damaged data).
    virtual bool OutOfMemory();  // slot 7
};

enum RARDecodeSlot : unsigned {
    RARDECODE_SLOT_IS_READY = 2,
    RARDECODE_SLOT_DECODE = 3,
    RARDECODE_SLOT_DECODE15 = 4,
    RARDECODE_SLOT_SET_RESTART_POINT = 5,
    RARDECODE_SLOT_RESTART = 6,
    RARDECODE_SLOT_OUT_OF_MEMORY = 7,
};

enum : u16 {
    RARDECODE_STATE_START = 0,
    RARDECODE_STATE_DONE = 0xFFFF,
};

// The decoder for a member's unpack version: 13 to 20 and 26 (the 2.0 method
// for large files) give the 1.5/2.0 decoder, the other versions 21 to 29 the
// 2.9 decoder; any other version answers null, as does a failed allocation.
// Members of unpack version 15 or below go through Decode15, the others
// through Decode. The decoder may come back not ready (a dictionary size
// outside what it supports, or no memory for its window): the caller tests
// IsReady and destroys it.
RARDecode* CreateRARDecode(u32 unpackVersion, u32 dictionarySize, EngineContext* context);

// True when the member of this unpack version decodes through Decode15.
inline bool RARUsesDecode15(u32 unpackVersion) { return unpackVersion <= 15; }
