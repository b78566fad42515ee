// The decoder of the RAR 2.9 method: LZ blocks, PPM blocks and filtered
// blocks over a 4 MB window. The window is written out when it is full and at
// the member's end; written-out bytes go through a 32 KB staging buffer that
// is announced, cached and delivered to the caller's output window. A full
// output window stops the call with a resume state and the next call goes on
// from there. One object serves the members of a solid group in order.
#pragma once

#include "formats/rar/rar_bit_stream.h"
#include "formats/rar/rar_decode.h"
#include "formats/rar/rar_huffman.h"
#include "formats/rar/rar_ppm_model.h"
#include "formats/rar/rar_vm.h"
#include "formats/rar/rar_window_zeros.h"
#include "scanaccess/cache/decoder_buffers.h"

class RAR29Decode : public RARDecode {
public:
    enum : u32 {
        kWindowSize = 0x400000,
        kWindowMask = kWindowSize - 1,
        kStageSize = 0x8000,
        kTickValue = 53,
        kMainSymbols = 299,
        kDistanceSymbols = 60,
        kLowDistanceSymbols = 17,
        kLengthSymbols = 28,
        kBitLengthSymbols = 20,
        kTableLengths = kMainSymbols + kDistanceSymbols + kLowDistanceSymbols + kLengthSymbols,
        kMaxFilters = 1024,
        kMaxStack = 1024,
        kMaxBlockLength = 0x3C000,  // block lengths must stay below this
        kMaxBlockStart = 0x3FFFFF,
        kFilterCodeBuffer = 0x8000,
    };

    RAR29Decode(u32 dictionarySize, EngineContext* context);
    ~RAR29Decode() override;

    bool IsReady() override;
    bool OutOfMemory() override { return m_outOfMemory; }
    void Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                u32* outputPosition, u32 unpackedSize, bool solid) override;

    typedef RARHuffTable<kMainSymbols> HuffTable;

    // A filter known in the member: its standard type and last block length.
    struct Filter {
        u32 type;
        u32 lastLength;
    };

    // One pending filtered block. The block start is an absolute position in
    // the stream of window bytes (see m_total).
    struct StackEntry {
        u64 start;
        u32 length;
        u32 registers[8];
        u32 type;
        bool active;  // false once the entry ran or was dropped
    };

    static void MakeCodeTable(const u8* lengths, u32 count, HuffTable* table) {
        BuildRARHuffTable(lengths, count, table);
    }

private:
    enum Phase : u8 {
        kDecoding,      // producing window bytes
        kWriteOut,      // a write-out of a full window is being delivered
        kFinalWriteOut, // the member's last write-out is being delivered
        kFinalStage,    // the last, partly filled staging buffer
    };

    void StartMember(u32 unpackedSize, bool solid);
    void ResetFilters();
    void InitDistanceSlots();

    // Decodes until the window is full, the member ends or an error stops it.
    void Produce();
    bool ReadTables();
    bool ReadBitLengths(u8* lengths);
    bool ReadLengths(const HuffTable& bitLengthCode, u8* table);
    u32 DecodeSymbol(const HuffTable& table);
    void StepLZ();
    void StepPPM();
    bool ReadEndOfBlock();
    bool ReadFilterCode();
    bool ReadFilterCodePPM();
    bool AddFilter(u32 firstByte, const u8* code, u32 length);

    void PutByte(u8 value) {
        m_win[static_cast<u32>(m_total) & kWindowMask] = value;
        ++m_total;
    }
    void StartMatch(u32 length, u32 distance);
    void CopyMatch();
    // Tells the window's zeros how many bytes were put in so far.
    void NoteWindowWritten();
    void InsertOldDistance(u32 distance);
    u64 Pending() const { return m_total - m_border; }

    // The write-out: true when it completed, false when delivery stopped
    // with a full output window.
    bool RunWriteOut();
    void BeginWriteOut(bool final);
    bool ApplyFilter(u32 index);
    // Moves the current segment into the staging buffer; false when the
    // staging buffer could not be delivered completely.
    bool DrainSegment();
    // Announces, caches and delivers the staging buffer; false when the
    // output window filled before every byte was delivered.
    bool FlushStage();
    u16 ResumeCode() const;

    EngineContext* m_context;
    RARBitStream m_bits;
    RARBitStream m_recordBits;
    RARVM m_vm;
    ModelPPM m_ppm;
    bool m_ready;

    // The call.
    OutputBuffer* m_output;
    GenCache* m_cache;
    u32* m_outputPosition;
    u32 m_unpacked;
    bool m_solid;
    bool m_error;
    bool m_outOfMemory;  // the member stopped at a PPM model the allocator refused
    bool m_inMember;
    bool m_memberEnd;  // the end mark, an error or the size ends the member
    Phase m_phase;
    u16 m_resumeCode;

    // Window positions count every byte put into the window since the
    // decoder was made; the window index is the position modulo its size.
    u64 m_total;   // bytes put into the window
    u64 m_border;  // bytes written out of it
    u64 m_fileOut; // bytes written out for the member (the filters' file position)

    // Tables and LZ state.
    HuffTable m_main, m_distance, m_lowDistance, m_length;
    u8 m_oldLengths[kTableLengths];
    u32 m_distBase[kDistanceSymbols];
    u8 m_distBits[kDistanceSymbols];
    u32 m_oldDist[4];
    u32 m_lastLength;
    u32 m_lowDistRepeat;
    u32 m_prevLowDist;
    bool m_newTables;
    bool m_ppmBlock;
    int m_escape;
    u32 m_copyLeft;
    u32 m_copyDist;

    // Filters.
    Filter m_filters[kMaxFilters];
    u32 m_filterCount;
    u32 m_lastFilter;
    StackEntry m_stack[kMaxStack];
    u32 m_stackCount;
    u8 m_code[kFilterCodeBuffer];

    // The write-out in progress.
    bool m_woFinal;
    bool m_woStopped;
    u32 m_woIndex;
    u64 m_woLimit;       // window bytes this write-out may reach
    const u8* m_segData; // the segment being moved into the staging buffer
    u32 m_segLeft;
    bool m_segWindow;    // the segment is window bytes (the border advances with it)
    u8 m_segKind;        // the tens digit of the resume state

    // Staging and delivery.
    u8 m_stage[kStageSize];
    u32 m_stageFill;
    u32 m_stageDelivered;
    bool m_stageCached;
    u32 m_staged;  // bytes of the member put into the staging buffer

    // The window's zeros (rar_window_zeros.h): it reads as zeros where
    // nothing was ever written.
    RARWindowZeros m_zeros;
    u8 m_win[kWindowSize];
};
