// Decoder of ZIP method 6 (implode): literals and (distance, length) copies
// with Shannon-Fano codes sent as run-length coded code-length lists, in four
// variants chosen by two general-purpose flag bits (2: 8 KB distances with 7
// low bits, else 4 KB with 6; 4: a literal tree, else raw literal bytes).
// Delivers window by window and pauses when the caller's window is full.
#pragma once

#include "codecs/deflate/huffman_table.h"
#include "codecs/zip_legacy/zip_legacy_window.h"
#include "runtime/little_endian.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/decoder_buffers.h"

class CFileCache;
class GenCache;
class InputBuffer;
class OutputBuffer;
struct EngineContext;

// Operation numbers of this decoder's code tables: 0 or 8 a base value with
// that many extra bits, 15 the end (never used here), 16 a literal, 17-32 a
// link to a sub-table of (op - 16) more bits, 99 a code no symbol has.
extern const HuffmanOps kExplodeHuffmanOps;

enum ExplodeFlag : u32 {
    EXPLODE_8K_DISTANCES = 2,
    EXPLODE_LITERAL_TREE = 4,
};

// Results of a stream start.
enum ExplodeResult : u32 {
    EXPLODE_OK = 0,
    EXPLODE_INCOMPLETE_CODE = 1,
    EXPLODE_BAD_CODE = 2,  // oversubscribed lengths
    EXPLODE_NO_MEMORY = 3,
    EXPLODE_BAD_LENGTH_LIST = 4,
};

class ZIPExplode : public MemoryBase {
public:
    // The engine context may be null (no progress ticks); `opaque` goes to
    // the table allocator. Nothing can fail.
    ZIPExplode(EngineContext* context, void* opaque, InputBuffer* input, u32 flags, GenCache* genCache,
               CFileCache* fileCache);
    ~ZIPExplode() override;

    // Continues the stream at *state (0 begins one at the input's current
    // position). Answers the window's length, or at a stream start that fails
    // an ExplodeResult with nothing delivered and state 0.
    u32 Decode(u16* state, OutputBuffer* window, u32* position);

    // Reads one run-length coded list of exactly `expected` code lengths.
    u32 ReadCodeLengths(u32* lengths, u32 expected);
    // The shared table builder with this decoder's operation numbers; an
    // incomplete code is an error here and leaves no table.
    u32 BuildCodeTable(const u32* lengths, u32 count, u32 simple, const u16* base, const u16* extra,
                       HuffmanTable** table, u32* bits);
    void FreeCodeTable(HuffmanTable** table);

    bool IsValid() const { return true; }

private:
    u32 StartStream();
    void FreeTables();

    // The four variants: the literal-tree test and the distance width are
    // fixed inside each loop.
    void DecodeLiteral8K();
    void DecodeLiteral4K();
    void DecodeRaw8K();
    void DecodeRaw4K();
    template <bool kLiteralTree, bool k8K>
    void Body();

    // The bit reader, copied into locals by the decoding loop. Its word is
    // the host's: natively it takes eight input bytes at a time and holds up
    // to 64 bits. The input position it leaves when the loop stops is that of
    // a reader refilled a byte at a time to more than 24 bits at each refill
    // point: the bytes taken beyond it go back to the input buffer (they
    // always came from its current contents).
    struct Bits {
        typedef uintptr_t Word;
        enum : u32 { kWordBits = sizeof(Word) * 8 };

        Word buffer;  // bits at and above `count` are zeros or the next input bits
        u32 count;
        u32 fake;  // 1-bits standing in for input past its end, at the buffer's top
        u32 mark;  // count after the last refill point
        bool inputEnded;

        __attribute__((always_inline)) void Refill(InputBuffer* input) {
            if (count <= 24) {
                if (!inputEnded && input->index + sizeof(Word) <= input->fill) {
                    const u8* next = input->buffer + input->index;
                    Word word = LoadLE32(next);
                    if (sizeof(Word) > 4) word |= static_cast<Word>(static_cast<u64>(LoadLE32(next + 4)) << 32);
                    const u32 taken = (kWordBits - count) >> 3;
                    buffer |= word << count;
                    input->index += taken;
                    count += taken * 8;
                } else {
                    SlowRefill(input);
                }
            }
            mark = count;
        }
        __attribute__((always_inline)) void SlowRefill(InputBuffer* input) {
            while (count <= 24) {
                u32 byte;
                if (inputEnded || !legacyzip::NextInputByte(input, &byte)) {
                    // Past the end: 1-bits, enough for a look-ahead; an item
                    // that takes any of them ends the stream.
                    inputEnded = true;
                    byte = 0xFF;
                    fake += 8;
                }
                buffer |= static_cast<Word>(byte) << count;
                count += 8;
            }
        }
        // Gives the bytes a byte-wise reader would not hold yet back to the
        // input; the bits above the count become zeros.
        void GiveBack(InputBuffer* input) {
            if (mark > 32) {
                const u32 extra = (mark - 25) >> 3;
                input->index -= extra;
                count -= extra * 8;
            }
            mark = count;
            buffer &= count < kWordBits ? (static_cast<Word>(1) << count) - 1 : ~static_cast<Word>(0);
        }
        void Drop(u32 n) {
            buffer >>= n;
            count -= n;
        }
        // True when an item took bits past the input's end (the count only
        // falls below the stand-in bits once the input has ended).
        bool PastEnd() const { return count < fake; }
        // Decodes one code (read bit-inverted, most significant code bit
        // first); every entry holds its code's whole length.
        __attribute__((always_inline)) const HuffmanEntry* Decode(const HuffmanEntry* table, u32 root) {
            const u32 low = static_cast<u32>(~buffer);
            const HuffmanEntry* entry = &table[low & ((1u << root) - 1)];
            if (entry->op > 16 && entry->op <= 32)
                entry = &table[entry->value + ((low >> root) & ((1u << (entry->op - 16)) - 1))];
            Drop(entry->bits);
            return entry;
        }
    };
    bool Flush(u16 resumeState, u32 tick);

    EngineContext* m_context;
    void* m_opaque;
    InputBuffer* m_input;
    u32 m_flags;

    u8 m_window[legacyzip::kWindowSize];
    u32 m_fill;
    bool m_unflushed;
    i32 m_remaining;
    bool m_openEnded;

    HuffmanTable* m_literalTable;
    HuffmanTable* m_lengthTable;
    HuffmanTable* m_distanceTable;
    u32 m_literalBits;
    u32 m_lengthBits;
    u32 m_distanceBits;
    u32 m_lengths[256];

    Bits m_bits;

    u32 m_copyLeft;
    u32 m_copyDistance;

    u16* m_state;
    legacyzip::WindowSink m_sink;
};
