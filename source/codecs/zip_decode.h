// The IDecoder adaptors of the inflate and bzip2 decoders, for ZIP methods 8,
// 9 and 12 and the installers' deflate and bzip2 blocks. An adaptor builds
// its decoder over the caller's input (Open), keeps the resume state and the
// count of bytes delivered between calls, and rewinds to the start of the
// compressed data on request (Reset).
#pragma once

#include "codecs/decoder_adaptor.h"
#include "runtime/types.h"

struct EngineContext;
class InputBuffer;
class CFileCache;
class CFileCacheInput;
class IScanMonitor;
class ZIPInflate;
class BZIP2Unpack;
struct BZIP2ReadHandle;

class CZIPDecode_inflate : public DecoderAdaptor<ZIPInflate, u64> {
public:
    CZIPDecode_inflate();

    // Before Open: sets an InflateOption (options only accumulate); false
    // for other values.
    bool SetOption(u32 option);
    // Builds the decoder over `input` (kept, not owned); false when it
    // cannot be allocated.
    bool Open(EngineContext* context, InputBuffer* input, IScanMonitor* monitor);

    // False also for a null window.
    bool Decode(OutputBuffer* window) override;

    // The stream decoded so far stopped at a fault rather than at its end
    // (see ZIPInflate::Failed).
    bool StreamFailed() const;

protected:
    u8 m_storedLengthTolerance;
    u8 m_exchangeBlockTypes;
    u32 m_deflate64;
    u32 m_multiStream;
};

class CZIPDecode_bzip2 : public IDecoder {
public:
    enum { kReadBufferSize = 32768 };

    CZIPDecode_bzip2();
    ~CZIPDecode_bzip2() override;
    CZIPDecode_bzip2(const CZIPDecode_bzip2&) = delete;
    CZIPDecode_bzip2& operator=(const CZIPDecode_bzip2&) = delete;

    // Before Open: variant 0 selects headerless mode 1, variant 1 mode 2;
    // false (mode unchanged) for other values.
    bool SetOption(u32 variant);
    // Reads the stream from `start` in the cache.
    bool Open(EngineContext* context, CFileCache* cache, u64 start, IScanMonitor* monitor);

    // Before the first Decode: a standard stream followed by more, as bzip2
    // writes a file in parallel or one file after another, is read through
    // each that starts before `end` (in the cache), as one.
    void ReadStreamsBefore(u64 end) { m_streamsEnd = end; }

    bool Reset() override;
    bool Decode(OutputBuffer* window) override;

    // The stream decoded so far stopped at a fault (bad data, a CRC that
    // does not match, input that ends early) rather than at its end.
    bool StreamFailed() const { return m_failed != 0; }

private:
    // After a stream's end: on to the next stream when one starts there;
    // false where none does.
    bool NextStream();

    u32 m_mode;
    u8* m_readBuffer;
    u64 m_start;
    u64 m_position;
    u64 m_streamsEnd;
    u8 m_failed;
    CFileCacheInput* m_input;
    BZIP2Unpack* m_unpack;
    BZIP2ReadHandle* m_handle;
    IScanMonitor* m_monitor;  // kept, not used
};
