// Any bytes as a serialised digest store. Whatever Deserialize accepts must
// serialise again to the canonical form, read back to the same store, and
// read the same a second time over itself; nothing may leak.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "host/test_allocator.h"
#include "scanaccess/hash_metadata.h"

namespace {

u32 Word(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

bool SameBytes(const TCheckedArray<u8>& a, const TCheckedArray<u8>& b) {
    return a.Count() == b.Count() && (a.Count() == 0 || memcmp(a.Data(), b.Data(), a.Count()) == 0);
}

void Check(const uint8_t* data, size_t size) {
    CTempFileDecoratorStackHashMetadata store;
    if (!store.Deserialize(data, size)) return;
    TCheckedArray<u8> out;
    FUZZ_CHECK(store.Serialize(&out));
    const u32 digestLength = store.DigestLength();
    FUZZ_CHECK(out.Count() == 12 + static_cast<u64>(store.Count()) * (8 + digestLength));
    FUZZ_CHECK(Word(out.Data()) == store.Count());
    FUZZ_CHECK(Word(out.Data() + 4) == digestLength);
    FUZZ_CHECK(Word(out.Data() + 8) == store.BlockLength());
    if (digestLength == 16) FUZZ_CHECK(CTempFileDecoratorStackHashMetadata::CheckSerializedSize(store.Count(), out.Count()));
    // Ascending, distinct offsets, each entry answering for itself.
    const u8* entry = out.Data() + 12;
    i64 previous = 0;
    for (u32 i = 0; i < store.Count(); ++i, entry += 8 + digestLength) {
        i64 offset = static_cast<i64>(JoinWords(Word(entry), Word(entry + 4)));
        FUZZ_CHECK(i == 0 || offset > previous);
        previous = offset;
        FUZZ_CHECK(store.HasDigest(static_cast<u64>(offset)));
        FUZZ_CHECK(store.VerifyDigest(static_cast<u64>(offset), entry + 8, digestLength, store.BlockLength()));
    }
    CTempFileDecoratorStackHashMetadata back;
    FUZZ_CHECK(back.Deserialize(out.Data(), out.Count()));
    TCheckedArray<u8> again;
    FUZZ_CHECK(back.Serialize(&again));
    FUZZ_CHECK(SameBytes(out, again));
    // The same bytes over the store they made change nothing.
    FUZZ_CHECK(store.Deserialize(data, size));
    TCheckedArray<u8> twice;
    FUZZ_CHECK(store.Serialize(&twice));
    FUZZ_CHECK(SameBytes(out, twice));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testhost::TestAllocator allocator;
    {
        testhost::ScopedAllocator scoped(&allocator);
        Check(data, size);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
