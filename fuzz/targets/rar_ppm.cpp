// The PPM model over raw bytes: the first byte is a PPM block's flags byte,
// the rest its stream (a memory byte, when the flags restart the model, is
// cut to 1-4 MB). Symbols are decoded up to a cap; the escape character
// followed by 0 starts a new block from the stream, as the 2.9 decoder does.
// Every answer is a byte or -1, a -1 stays -1, and the memory is given back.
#include <cstdint>
#include <vector>

#include "formats/rar/rar_bit_stream.h"
#include "formats/rar/rar_ppm_model.h"
#include "fuzz/fuzz_check.h"
#include "host/objects/memory_input.h"
#include "host/services/kept_blocks.h"
#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static testhost::TestAllocator allocator;
    // The decoder's window and models of one input serve the next.
    allocator.KeepBlocksIn(&testhost::FuzzKeptBlocks());
    testhost::ScopedAllocator scoped(&allocator);
    std::vector<u8> bytes(data, data + size);
    if (bytes[0] & 0x20) {
        // Without its memory byte the model would read the stream's end as
        // one and ask for 256 MB, past what this target allows.
        if (bytes.size() < 2) return 0;
        bytes[1] &= 3;
    }
    {
        testhost::MemoryInput source(bytes);
        InputBuffer input(&source, 0, bytes.size());
        RARBitStream bits;
        bits.AttachInput(&input);
        ModelPPM* model = new ModelPPM;
        FUZZ_CHECK(model != nullptr);
        int escape = 2;
        bool ok = model->DecodeInit(&bits, &escape, bits.GetByte());
        FUZZ_CHECK(escape >= 0 && escape <= 255);
        u32 blocks = 1;
        for (u32 n = 0; ok && n < 200000 && !bits.AtEnd(); ++n) {
            int c = model->DecodeChar();
            FUZZ_CHECK(c >= -1 && c <= 255);
            if (c < 0) {
                FUZZ_CHECK(model->DecodeChar() == -1);
                break;
            }
            if (c != escape) continue;
            int code = model->DecodeChar();
            if (code != 0) continue;
            if (++blocks > 8) break;
            bits.AlignToByte();
            u32 flags = bits.GetByte();
            if (!(flags & 0x80)) break;  // an LZ block
            // A restart here reads its memory byte from the stream: keep it small.
            ok = model->DecodeInit(&bits, &escape, flags & ~0x20u);
        }
        if (model->Memory().HasMemory()) FUZZ_CHECK(model->Memory().Megabytes() <= 4);
        delete model;
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
