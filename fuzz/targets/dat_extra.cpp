// Fuzz target: the extra database's text parse. Byte 0 is the find
// database's word 54 (the version bound the records are compared with); the
// rest is the text.
#include <cstdint>
#include <vector>

#include "database/manager/db_extra.h"
#include "database/manager/db_sections.h"
#include "../fuzz_check.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"

namespace {

// The smallest usable find image with word 54 set.
std::vector<u8> FindImage(u8 word54) {
    std::vector<u8> image(253, 0);
    for (int i = 0; i < 48; ++i) image[i] = 0xFF;
    image[48] = 203;
    image[54] = word54;
    image[81] = 327 & 0xFF;
    image[82] = 327 >> 8;
    // The sum starts at 1 and covers byte 52 to the end, so it must come after the fields above
    // are set; bytes 50 and 51 hold the result and stay outside it. With word54 = 255 it is 1 +
    // 255 + 71 + 1 = 328, stored as 72 and 1.
    u32 sum = 1;
    for (size_t i = 52; i < image.size(); ++i) sum += image[i];
    image[50] = static_cast<u8>(sum);
    image[51] = static_cast<u8>(sum >> 8);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    {
        // Both streams outlive the databases that read them: the inner block destroys extra, then
        // find, before the Release calls below.
        testhost::MemoryScanObject* findStream = new testhost::MemoryScanObject(FindImage(data[0]));
        testhost::MemoryScanObject* text = new testhost::MemoryScanObject(std::vector<u8>(data + 1, data + size));
        {
            FindDatabase find(findStream->Itf(), nullptr, true);
            FUZZ_CHECK(find.GetStatus() == 0);
            ExtraDatabase extra(text->Itf(), &find);
            // Holds for refused text too: at most one buffer byte per four of text, so 9 input
            // bytes leave 8 of text and allow 2.
            FUZZ_CHECK(extra.BufferLength() <= (size - 1) / 4);
            if (extra.GetStatus() == 0) {
                FUZZ_CHECK(extra.GetLong73() > 0);
                DBSection* section = extra.OpenSection(0);
                FUZZ_CHECK(section != nullptr && section->GetLength() == extra.BufferLength());
                std::vector<u8> all(section->GetLength());
                FUZZ_CHECK(section->Read(all.data(), static_cast<u32>(all.size()), false));
                extra.CloseSection(section);
            }
        }
        text->Release();
        findStream->Release();
    }
    // Checked only after the block above has closed, when its databases, vectors and streams are
    // gone.
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
