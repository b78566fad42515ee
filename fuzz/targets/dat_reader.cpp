// Fuzz target: a DAT file through the reader, its content view read whole and
// opened as each database kind.
//
// Input: byte 0 selects the form. Even: the rest is a DAT file as it stands.
// Odd: the rest is [storage byte][u32 content size][u16 L][L bytes of plain
// extended header][plain body], which the harness wraps as a DAT file with a
// correct digest, so mutations reach the extended header and the body. The
// crypto provider is permissive: every key imports and every signature gives
// the last digest.
#include <cstdint>
#include <cstring>
#include <vector>

#include "database/dat/dat_cipher.h"
#include "database/dat/dat_ext_header.h"
#include "database/dat/dat_format.h"
#include "database/dat/dat_reader.h"
#include "database/manager/db_image.h"
#include "database/manager/db_sections.h"
#include "../fuzz_check.h"
#include "../fuzz_dat_file.h"
#include "host/decoders/bzip2_container.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_class_registry.h"
#include "host/services/test_crypto_provider.h"

namespace {

using Bytes = std::vector<u8>;

const u64 kViewLimit = 256u << 10;

// Sets the image checksum so the database opens past its verification.
void FixChecksum(Bytes& image) {
    if (image.size() < 253) return;
    const bool enciphered = image[68] != 0;
    u32 sum = 0;
    for (size_t i = 52; i < image.size(); ++i) sum += image[i];
    // The deciphered bytes count; the keystream changes with the checksum,
    // so only plain images get a matching sum.
    if (!enciphered) {
        sum += 1;
        image[50] = static_cast<u8>(sum);
        image[51] = static_cast<u8>(sum >> 8);
    }
}

void WalkSections(FindDatabase* find) {
    const u32 count = find->GetRecordCount();
    u8 buffer[512];
    for (u32 i = 0; i < count && i < 64; ++i) {
        DBSection* section = find->OpenSection(i);
        if (section != nullptr) {
            const u32 length = section->GetLength();
            section->Seek(0);
            section->Read(buffer, length < sizeof(buffer) ? length : sizeof(buffer), false);
            find->CloseSection(section);
        }
        u32 position = 0;
        for (u32 c = 0; c < find->GetChunkCount(i) && c < 64; ++c) {
            DBChunkedSection* chunk = find->OpenChunkAt(i, &position);
            if (chunk == nullptr) break;
            FUZZ_CHECK(chunk->ChunkDataStart() + chunk->ChunkDataLength() <= chunk->GetLength() ||
                       chunk->ChunkLength() == 0);
            std::vector<u8> data(chunk->ChunkDataLength());
            chunk->ReadChunk(data.data());
            find->CloseChunk(chunk);
            DBChunkedSection* byIndex = find->OpenChunk(i, c);
            if (byIndex != nullptr) find->CloseChunk(byIndex);
        }
    }
    QuickLUT lut(find);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    {
        testhost::TestCryptoProvider crypto;
        crypto.SetPermissive(true);
        testhost::Bzip2ContainerFactory bzip2;
        testhost::TestClassRegistry registry;
        registry.ServeLibraryClasses(false);
        registry.Register(10, &bzip2);

        const Bytes file = (data[0] & 1) ? FuzzWrapDatFile(data + 1, size - 1) : Bytes(data + 1, data + size);
        testhost::MemoryScanObject* stream = new testhost::MemoryScanObject(file);
        {
            CDAT5Translator translator(&crypto, &registry);
            if (translator.Open(stream->Itf())) {
                IScanObject* view = translator.GetContentView();
                FUZZ_CHECK(view != nullptr);
                u64 viewSize = 0;
                FUZZ_CHECK(view->GetSize(&viewSize));
                FUZZ_CHECK(viewSize == translator.GetContentSize() + 48ull);
                Bytes image(static_cast<size_t>(viewSize < kViewLimit ? viewSize : kViewLimit));
                u64 done = 0;
                view->Read(0, image.data(), image.size(), &done);
                FUZZ_CHECK(done <= image.size());
                image.resize(static_cast<size_t>(done));
                for (size_t i = 0; i < 48 && i < image.size(); ++i) FUZZ_CHECK(image[i] == 0xFF);
                CDATExtHdrDef* defs = translator.LoadDefinitions();
                delete defs;

                FixChecksum(image);
                testhost::MemoryScanObject* imageStream = new testhost::MemoryScanObject(image);
                {
                    FindDatabase find(imageStream->Itf(), &crypto, true);
                    WalkSections(&find);
                    NamesDatabase names(imageStream->Itf(), &find, true);
                    RepairDatabase repair(imageStream->Itf(), &find, false);
                    for (NormalDatabase* db : {static_cast<NormalDatabase*>(&names), static_cast<NormalDatabase*>(&repair)}) {
                        DBSection* section = db->OpenSection(0);
                        u8 buffer[64];
                        if (section != nullptr) {
                            section->Read(buffer, sizeof(buffer), true);
                            db->CloseSection(section);
                        }
                    }
                }
                imageStream->Release();
            }
        }
        stream->Release();
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
