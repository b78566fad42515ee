// Fuzz target: an increment package through the reader, then every section
// and table it offers: byte differences into bounded images over the
// model's database set, the offset tables over small old tables, and the
// whole package applied to that set when its images are small.
//
// Input: byte 0 selects the form. Even: the rest is a package as it stands.
// Odd: the rest is the plaintext, which the harness keys (SHA-1 of it),
// enciphers and wraps, so mutations reach the plain header and the payload;
// its unpacked size is held to 1 MiB.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"
#include "database/dat_model_packages.h"
#include "database/update/dat_set_cache.h"
#include "database/update/delta_package.h"
#include "database/update/difference_extractor.h"
#include "database/update/smart_diff.h"
#include "database/update/smart_update.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_crypto_provider.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/tmp_memory.h"

namespace {

using Bytes = std::vector<u8>;

const u32 kImageLimit = 64u << 10;
const u32 kUnpackedLimit = 1u << 20;

Bytes FromHex(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        auto nibble = [](char c) { return static_cast<u8>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
        out.push_back(static_cast<u8>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

Bytes Wrap(const u8* data, size_t size) {
    Bytes plain(data, data + size);
    if (plain.size() >= 21) {
        u32 unpacked;
        memcpy(&unpacked, plain.data() + 17, 4);
        if (unpacked > kUnpackedLimit) unpacked %= kUnpackedLimit;
        memcpy(plain.data() + 17, &unpacked, 4);
    }
    plain.resize(DatPaddedLength(static_cast<u32>(plain.size())), 0);
    testhost::TestCryptoProvider digest;
    digest.HashReset();
    if (!plain.empty()) digest.HashUpdate(plain.data(), static_cast<u32>(plain.size()));
    u8 key[20];
    memcpy(key, digest.HashFinal(), 20);
    Bytes file(44);
    BuildDeltaMagic(file.data());
    DeriveDatKey(key, file.data() + 24);
    CDATBlowfish cipher;
    DatKeyCipher(&cipher, key);
    if (!plain.empty()) cipher.EncryptBlocks(plain.data(), static_cast<u32>(plain.size()));
    file.insert(file.end(), plain.begin(), plain.end());
    return file;
}

void Exercise(CDeltaGen* package, IHostCryptoProvider* crypto, const Bytes images[3]) {
    // Sections: each byte difference into an image of at most 64 KiB.
    bool small = true;
    for (u16 kind = 0; kind < 4; ++kind) {
        if (!package->SelectSection(kind)) {
            small = false;
            continue;
        }
        FUZZ_CHECK(kind < 3);
        const u32 target = package->TargetSize();
        if (target == 0 || target > kImageLimit) {
            small = false;
            continue;
        }
        testhost::MemoryScanObject* old = new testhost::MemoryScanObject(images[kind]);
        CTmpMemory* image = new CTmpMemory(target, target);
        {
            CSmartDiff diff(old->Itf(), image, package);
            diff.Apply();
        }
        u64 size = 0;
        FUZZ_CHECK(image->GetSize(&size) && size <= target);
        image->Release();
        old->Release();
    }
    // Tables of both widths over small old tables.
    const u32 old32[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const u16 old16[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (u32 t = 0; t < 7; ++t) {
        if (!package->SelectTable(t)) continue;
        OffsetBuilder builder(package);
        u32* table32 = nullptr;
        u32 count = 0;
        if (builder.Build32(old32, 8, kImageLimit, &table32, &count)) FUZZ_CHECK(count == 0 || table32 != nullptr);
        EngineFree(table32);
        if (!package->SelectTable(t)) continue;
        u16* table16 = nullptr;
        if (builder.Build16(old16, 8, kImageLimit, &table16, &count)) FUZZ_CHECK(count == 0 || table16 != nullptr);
        EngineFree(table16);
    }
    // The whole package over the model's set.
    if (!small) return;
    CDATSetCache oldSet, newSet;
    for (u32 k = 0; k < 3; ++k) {
        testhost::MemoryScanObject* source = new testhost::MemoryScanObject(images[k]);
        const bool copied = oldSet.CopyIntoSlot(k, source->Itf());
        source->Release();
        if (!copied || !package->SelectSection(static_cast<u16>(k)) || !newSet.PrepareSlot(k, package->TargetSize()))
            return;
    }
    if (package->Kind() == DELTA_KIND_BYTES) {
        CSmartUpdate update(crypto);
        update.Run(&oldSet, &newSet, package);
    } else if (package->Kind() == DELTA_KIND_DATABASE) {
        DifferenceExtractor extractor(crypto);
        extractor.Run(&oldSet, &newSet, package);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Bytes images[3];
    if (images[0].empty()) {
        // The database set of the model's database-difference package.
        for (u32 k = 0; k < 3; ++k) images[k] = FromHex(datmodel::kModelPackages[2].oldImages[k]);
    }
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    {
        testhost::TestCryptoProvider crypto;
        const Bytes file = (data[0] & 1) ? Wrap(data + 1, size - 1) : Bytes(data + 1, data + size);
        testhost::MemoryScanObject* stream = new testhost::MemoryScanObject(file);
        {
            CDeltaGen package(stream->Itf(), &crypto);
            if (package.Open()) {
                FUZZ_CHECK(package.IsOpened());
                FUZZ_CHECK(package.UnpackedSize() <= kDeltaSizeLimit);
                Exercise(&package, &crypto, images);
            } else {
                FUZZ_CHECK(!package.IsOpened());
            }
        }
        stream->Release();
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
