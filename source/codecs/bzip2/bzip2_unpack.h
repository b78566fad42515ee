// The bzip2 decompressor behind a read interface: open a read over an input,
// read decompressed bytes in pieces of the caller's choosing, reset to the
// start, close. Besides the standard stream it reads the two headerless forms
// installers store: no stream header (block size 9), a single 0x31 byte as
// block start and a single 0x17 byte as stream end, no CRCs, and in mode 2
// no randomised bit.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CInputHandler;
struct EngineContext;

enum BZIP2Mode : u32 {
    BZIP2_MODE_STANDARD = 0,
    BZIP2_MODE_HEADERLESS_RANDOMISED = 1,  // headerless, blocks keep the randomised bit
    BZIP2_MODE_HEADERLESS = 2,             // headerless, no randomised bit
};

enum BZIP2Status : i32 {
    BZIP2_OK = 0,
    BZIP2_STREAM_END = 4,
    BZIP2_SEQUENCE_ERROR = -1,
    BZIP2_PARAM_ERROR = -2,
    BZIP2_MEM_ERROR = -3,
    BZIP2_DATA_ERROR = -4,
    BZIP2_DATA_ERROR_MAGIC = -5,
    BZIP2_IO_ERROR = -6,
    BZIP2_UNEXPECTED_EOF = -7,
    BZIP2_CONFIG_ERROR = -9,
};

struct BZIP2DecodeState;

// The decompression stream record of one read.
struct BZIP2Stream {
    const u8* nextIn;
    u32 availIn;
    u32 totalInLow;
    u32 totalInHigh;
    u8* nextOut;
    u32 availOut;
    u32 totalOutLow;
    u32 totalOutHigh;
    BZIP2DecodeState* state;
    void* (*allocate)(void* opaque, i32 count, i32 size);
    void (*release)(void* opaque, void* block);
    void* opaque;
};

struct BZIP2ReadHandle {
    enum { kInputSize = 5000 };

    CInputHandler* input;  // not owned
    u8 buffer[kInputSize];
    i32 bufferCount;
    u8 writing;  // always 0: a read handle never writes
    BZIP2Stream stream;
    i32 lastStatus;
    u8 initialised;
};

class BZIP2Unpack : public MemoryBase {
public:
    BZIP2Unpack(EngineContext* context, u32 mode) : m_context(context), m_mode(mode) {}
    ~BZIP2Unpack() override {}

    // Opens a read over `input`; the preset bytes (at most 5000) are read
    // before the input's. Reads nothing yet: the stream header comes with the
    // first Read. Null on failure, with the status set.
    BZIP2ReadHandle* Open(i32* status, CInputHandler* input, i32 verbosity, u32 small, const u8* preset,
                          i32 presetCount);
    // Decompresses up to `length` bytes into `buffer`; answers the count.
    // Status 0: more follows; 4: the stream ended; negative: an error (the
    // bytes of that call are not counted). A handle that failed answers -1
    // until ResetStream.
    i32 Read(i32* status, BZIP2ReadHandle* handle, u8* buffer, i32 length);
    // Back to the stream start; the caller moves the input to the data start.
    void ResetStream(i32* status, BZIP2ReadHandle* handle);
    void Close(i32* status, BZIP2ReadHandle* handle);
    // After the stream end: the input bytes read past it.
    void GetUnused(i32* status, BZIP2ReadHandle* handle, void** bytes, i32* count);

    EngineContext* Context() const { return m_context; }
    u32 Mode() const { return m_mode; }

private:
    i32 InitDecoder(BZIP2Stream* stream, i32 verbosity, u32 small);
    void EndDecoder(BZIP2Stream* stream);
    void RestartDecoder(BZIP2Stream* stream);
    static bool IsInputAtEnd(const BZIP2ReadHandle* handle);
    i32 Decompress(BZIP2Stream* stream);
    i32 DecodeBlock(BZIP2Stream* stream);
    bool AllocateBlockBuffers(BZIP2Stream* stream);
    i32 FinishBlockTables(BZIP2DecodeState* s);
    i32 RunOutput(BZIP2Stream* stream);
    template <bool kSmall, bool kRandom, bool kTick>
    i32 RunLengthOutput(BZIP2Stream* stream);
    static void MakeDecodeTables(BZIP2DecodeState* s, u32 group);
    static void MakeSymbolMap(BZIP2DecodeState* s);
    static u32 FindCumulative(u32 position, const i32* cumulative);
    template <bool kSmall>
    static i32 DecodeSymbolsFast(BZIP2Stream* stream);
    static i32 TakeSymbol(BZIP2DecodeState* s, u32 symbol);

    EngineContext* m_context;
    u32 m_mode;
};
