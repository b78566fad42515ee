// The base of every unpacker codec: parameters and key blobs, the run
// protocol over an input and an output byte stream, an output window with
// back-reference reading, and the sentinel-tag bit readers of packed streams.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class BaseUnp;
class FileBuffer;
struct EngineContext;

class PEUnpacker : public MemoryBase {
public:
    enum { kDefaultWindowSize = 0x40000 };
    enum BitReaderMode : u8 { BITS_8 = 1, BITS_16 = 2, BITS_32 = 4 };

    PEUnpacker();
    ~PEUnpacker() override;  // slots 0, 1

    virtual u32 QueryCapability();                                   // slot 2
    virtual bool SetParameter(u32 index, u32 value);                 // slot 3
    virtual bool LoadBlob(u32 which, u32 length, BaseUnp* source);   // slot 4
    virtual bool SetBlob(u32 which, u32 length, const void* data);   // slot 5
    // The output stream's position after the run, 0 when it failed.
    virtual u32 Run(BaseUnp* input, BaseUnp* output);                // slot 6
    virtual void SetSizeHint(u32 size);                              // slot 7
    virtual bool DecodeBody();                                       // slot 8

    // What a creator hands the codec before the run.
    void SetEngineContext(EngineContext* context) { m_context = context; }
    void SetFileBuffer(FileBuffer* file) { m_fileBuffer = file; }
    void SetGivenSize(u32 size) {
        m_givenSize = size;
        m_givenSizeSet = 1;
    }
    EngineContext* GetEngineContext() const { return m_context; }
    FileBuffer* GetFileBuffer() const { return m_fileBuffer; }
    // False when the creator never gave one.
    bool GetGivenSize(u32* out) const {
        if (!m_givenSizeSet) return false;
        *out = m_givenSize;
        return true;
    }
    void SetBitReaderMode(u8 mode) { m_bitMode = mode; }
    // A new size drops a window of another size; the next run allocates it.
    bool SetWindowSize(u32 size);
    u32 GetWindowSize() const { return m_windowSize; }
    const u8* GetBlob(u32 which, u32* length) const;
    u32 GetParameter(u32 index) const { return index < 3 ? m_parameters[index] : 0; }
    u32 IsAtEnd() const { return m_endFlag; }

    // Services of the derived codecs.
    bool PutByte(u8 value) {
        if (!m_window) return false;
        m_window[m_windowFill++] = value;
        if (m_windowFill < m_windowSize) return true;
        return Flush();
    }
    bool Flush();
    u32 GetOutputPosition() const { return m_flushedTotal + m_windowFill; }
    // The byte at output offset index: from the window, else read back from
    // the output stream.
    bool ReadBack(u32 index, u8* out);
    bool CopyMatch(u32 distance, u32 count);
    bool CopyByteAt(u32 distance, u8* out);
    bool CopyBytesAt(u32 distance, u32 count, u8* last);
    bool CopyLiteral();
    bool GetBit(u8* bit);
    bool ReadBits(u32 count, u32* value, bool keep);
    bool ReadGamma(u32* value);
    bool ExtendGamma(u32* value);
    void ResetOutputCounters() {
        m_windowFill = 0;
        m_flushedTotal = 0;
    }

protected:
    // Stores the streams; false when either is missing or invalid.
    bool AttachStreams(BaseUnp* input, BaseUnp* output);
    // Window counters and work fields to 0 and the window allocated.
    bool StartRun();
    // A run of bytes read back from the output stream straight into the window.
    bool ReadBackSpan(u32 index, u32 count);

    EngineContext* m_context;
    FileBuffer* m_fileBuffer;
    BaseUnp* m_input;
    BaseUnp* m_output;
    u32 m_variant;
    u32 m_givenSize;
    u8 m_bitMode;
    u8* m_window;
    u8 m_tag8;
    u16 m_tag16;
    u32 m_tag32;
    i32 m_matchState;
    u32 m_lastOffset;
    u16 m_scratch;
    u8 m_lastBit;
    u8 m_currentByte;
    u32 m_windowSize;
    u32 m_windowFill;
    u32 m_offsetWork;
    u32 m_lengthWork;
    u8* m_keyBlob;
    u32 m_keyLength;
    u8* m_secondBlob;
    u32 m_secondLength;
    u32 m_parameters[3];
    u32 m_flushedTotal;
    u32 m_endFlag;
    u8 m_givenSizeSet;
};

// A codec run again and again over the same streams, each run going on from
// where the last one paused.
class StatefulPEUnpacker : public PEUnpacker {
public:
    StatefulPEUnpacker() : m_resume(0) {}

    u32 Run(BaseUnp* input, BaseUnp* output) override;
    bool DecodeBody() override = 0;
    virtual void ClearResume() { m_resume = 0; }        // slot 9
    virtual bool IsResuming() { return m_resume != 0; }  // slot 10
    virtual void SetResume() { m_resume = 1; }          // slot 11

protected:
    u32 m_resume;
};

enum PEUnpackerSlot : unsigned {
    CODEC_SLOT_QUERY_CAPABILITY = 2,
    CODEC_SLOT_SET_PARAMETER = 3,
    CODEC_SLOT_LOAD_BLOB = 4,
    CODEC_SLOT_SET_BLOB = 5,
    CODEC_SLOT_RUN = 6,
    CODEC_SLOT_SET_SIZE_HINT = 7,
    CODEC_SLOT_DECODE_BODY = 8,
    CODEC_SLOT_CLEAR_RESUME = 9,
    CODEC_SLOT_IS_RESUMING = 10,
    CODEC_SLOT_SET_RESUME = 11,
};
