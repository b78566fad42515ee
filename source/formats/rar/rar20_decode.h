// The decoder of the RAR 1.5 and 2.0 methods (2.0 with its audio mode).
// Output goes through the window in batches of 32 KB: each complete batch is
// announced, cached and delivered to the caller's output window; a full
// output window stops the call with a resume state, and the next call goes
// on from there. One object serves the members of a solid group in order.
#pragma once

#include "formats/rar/rar_decode.h"
#include "formats/rar/rar_huffman.h"
#include "formats/rar/rar_window_zeros.h"
#include "scanaccess/cache/decoder_buffers.h"

class RARWindow;

class RAR20Decode : public RARDecode {
public:
    enum : u32 {
        kBatchSize = 0x8000,
        kTickValue = 53,  // the progress event value of a batch
        kMaxSymbols = 298,
        kTableLengths = 1028,  // the largest table block: four audio channels
        kMainSymbols = 298,
        kDistanceSymbols = 48,
        kRepeatSymbols = 28,
        kAudioSymbols = 257,
        kLZLengths = kMainSymbols + kDistanceSymbols + kRepeatSymbols,
    };

    RAR20Decode(u32 dictionarySize, EngineContext* context);
    ~RAR20Decode() override;

    bool IsReady() override;
    void Decode(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                u32* outputPosition, u32 unpackedSize, bool solid) override;
    void Decode15(u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
                  u32* outputPosition, u32 unpackedSize, bool solid) override;
    bool SetRestartPoint(bool solid) override;
    bool Restart() override;
    // Brings the decoder back to the state it was built in, its window kept
    // and reading as zeros again, for the next non-solid member of the same
    // archive with the same dictionary size. False when not ready.
    bool Recycle();

    typedef RARHuffTable<kMaxSymbols> HuffTable;

    struct AudioChannel {
        i32 k1, k2, k3, k4, k5;
        i32 d1, d2, d3, d4;
        i32 lastDelta;
        u32 lastChar;
        u32 dif[11];
        u32 byteCount;
    };

    // Everything the 2.0 method carries from one member to the next.
    struct Method20 {
        HuffTable main, distance, repeat;
        HuffTable audio[4];
        u8 lengths[kTableLengths];
        u32 oldDist[4];
        u32 oldDistPtr;
        u32 lastDist, lastLength;
        u32 channels, channel;
        i32 channelDelta;
        AudioChannel channelState[4];
        bool audioMode;
        bool tablesRead;
    };

    // Everything the 1.5 method carries from one member to the next.
    struct Method15 {
        u16 literals[256], distHigh[256], flags[256], shortDist[256];
        u8 nextLiteral[256], nextDistHigh[256], nextFlags[256];
        u32 avrPlc, avrPlcB, avrLn1, avrLn2, avrLn3;
        u32 maxDist3, nhfb, nlzb, numHuf, buf60;
        u32 oldDist[4];
        u32 oldDistPtr;
        u32 lastDist, lastLength;
        // Reset at every member start.
        i32 flagsCnt;
        u32 flagBuf, stMode, lCount;
    };

    // The state a restart point copies.
    struct Core {
        u32 windowPos;
        // The window's zeros (rar_window_zeros.h); winFill counts the bytes
        // written since the window was emptied, up to the window size.
        u32 winFill;
        RARWindowZeros zeros;
        Method20 m20;
        Method15 m15;
    };

private:
    enum Method { kMethod15 = 0, kMethod20 = 1 };
    enum RestartMode { kNoRestart, kRestartEmpty, kRestartCopy };

    void Run(Method method, u16* state, InputBuffer* input, OutputBuffer* output, GenCache* cache,
             u32* outputPosition, u32 unpackedSize, bool solid);
    void StartMember(Method method, u32 unpackedSize, bool solid);
    void Produce(Method method);
    // `*counted` is m_pending when the output was last counted into winFill.
    void CopyMatch(u32* counted);
    // Starts the window afresh: every byte reads as zero from here on.
    void EmptyWindow();
    // Adds the bytes produced since `*counted` to winFill, tells the
    // window's zeros, and moves `*counted` to m_pending.
    void NoteWindowWritten(u32* counted);
    // Delivers the pending batch from m_delivered on; true when the output
    // window reported full.
    bool Deliver(OutputBuffer* output, u32* outputPosition);
    u16 ResumeCode(Method method) const;

    // Bit input, most significant bit first.
    void ResetBits(InputBuffer* input);
    void FillBits() {
        while (m_bitCount <= 24) {
            u32 b;
            InputBuffer* in = m_input;
            if (in && in->index + 1 < in->fill) {
                b = in->buffer[in->index++];
            } else if (!in || !in->ReadValue(&b, 1)) {
                b = 0;
                ++m_zeroBytes;
            }
            ++m_fedBytes;
            m_bitBuf = (m_bitBuf << 8) | b;
            m_bitCount += 8;
        }
    }
    u32 Peek16() {
        FillBits();
        return (m_bitBuf >> (m_bitCount - 16)) & 0xFFFF;
    }
    void SkipBits(u32 n) {
        m_bitCount -= n;
        if (m_zeroBytes) CheckInputEnd();
    }
    u32 GetBits(u32 n) {
        if (n == 0) return 0;
        u32 v = Peek16() >> (16 - n);
        SkipBits(n);
        return v;
    }
    void CheckInputEnd();
    u64 PackedBytesLeft() const;

    // Canonical codes.
    static void BuildTable(const u8* lengths, u32 count, HuffTable* table) { BuildRARHuffTable(lengths, count, table); }
    // The symbol at the bit input, consuming its code; 0xFFFF when no code
    // matches. Peek leaves the input alone and answers the code length.
    u32 PeekSymbol(const HuffTable& table, u32* length) { return LookupRARSymbol(table, Peek16(), length); }
    u32 DecodeSymbol(const HuffTable& table) {
        u32 length;
        u32 symbol = PeekSymbol(table, &length);
        if (symbol != 0xFFFF) SkipBits(length);
        return symbol;
    }

    // Output into the window.
    void PutLiteral(u8 value) {
        m_win[m_core.windowPos] = value;
        m_core.windowPos = (m_core.windowPos + 1) & m_mask;
        ++m_pending;
        --m_remaining;
    }
    void StartCopy(u32 length, u32 distance);
    // Keeps a match in the method's distance history, then starts it.
    template <class Method>
    void PushDistance(Method& s, u32 length, u32 distance) {
        s.oldDist[s.oldDistPtr] = distance;
        s.oldDistPtr = (s.oldDistPtr + 1) & 3;
        s.lastDist = distance;
        s.lastLength = length;
        StartCopy(length, distance);
    }

    // The 2.0 method.
    void Reset20();
    bool ReadTables20();
    void ReadLastTables20();
    void Step20();
    u8 DecodeAudio(u32 delta);

    // The 1.5 method.
    void Reset15();
    void StartMember15();
    void Step15();
    u32 DecodeFixed(u32 table);
    bool GetFlags15();
    bool TakeFlagBit15();
    void Literal15();
    void ShortLZ15();
    void LongLZ15();
    static void Rebalance15(u16* table, u8* next);

    EngineContext* m_context;
    RARWindow* m_window;
    u8* m_win;
    u32 m_mask;

    Core m_core;
    Core m_saved;
    RestartMode m_restart;

    // The member in progress.
    bool m_inMember;
    bool m_ended;
    Method m_method;
    u16 m_resumeCode;
    u32 m_remaining;
    u32 m_pending;
    u32 m_delivered;
    bool m_batchCached;
    u32 m_copyLeft;
    u32 m_copyDist;
    bool m_error;
    bool m_inputEnd1;
    bool m_inputEnd2;

    InputBuffer* m_input;
    u32 m_bitBuf;
    u32 m_bitCount;
    u64 m_fedBytes;
    u64 m_zeroBytes;
};
