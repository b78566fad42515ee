// The bodies of the content-layer fuzz targets. They live in the test host,
// which is built without RTTI like the library, so that the undefined-behaviour
// checks of the targets' own files never ask for the library's type
// information.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <vector>

#include "host/objects/content_layer_fuzz.h"

#include "../../../fuzz/fuzz_check.h"
#include "host/objects/content_layer_stack.h"
#include "host/services/test_allocator.h"
#include "scanaccess/layers/hash_metadata.h"

#include <openssl/evp.h>

namespace testhost {

namespace hash_store_fuzz {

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

}  // namespace hash_store_fuzz

namespace stack_fuzz {

const u32 kBlock = ContentLayerStack::kBlock;
const int kMaxOperations = 48;

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool AtEnd() const { return m_at >= m_size; }
    u32 Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    u32 Word16() { return Byte() | Byte() << 8; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Fills `v` with `n` bytes of a sequence seeded by `seed`.
void Bytes(std::vector<u8>& v, size_t n, u32 seed) {
    v.resize(n);
    u32 x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>(x >> 16);
    }
}

typedef ContentLayerStack Stack;

// Buffers kept from input to input (cleared at the start of each): the
// sanitizers make every large block allocated and freed per input costly.
struct Buffers {
    std::vector<u8> model;      // the flat model
    std::vector<u8> bytes;      // bytes written
    std::vector<u8> got;        // bytes read
    std::vector<u8> storage;    // lent to the bottom layer as its content
    std::vector<u8> keyStream;  // the key repeated over a block and one key more
    // The clear bytes beneath and their stored digests as last found good,
    // block by block: a block whose clear bytes and stored digest are both
    // unchanged since then needs no digest made again.
    std::vector<u8> goodClear;
    std::vector<u8> goodDigest;
    size_t goodBlocks = 0;
    std::vector<u8> zeroBlock = std::vector<u8>(kBlock, 0);
    u8 zeroDigest[16];
};

Buffers& Kept() {
    static Buffers* buffers = [] {
        Buffers* made = new Buffers;
        unsigned int length = 0;
        EVP_Digest(made->zeroBlock.data(), kBlock, made->zeroDigest, &length, EVP_md5(), nullptr);
        return made;
    }();
    return *buffers;
}

// After a flush the content beneath is the model masked with the key, and
// every block beneath has the MD5 digest of its clear bytes (as
// ContentLayerStack::BeneathMismatch checks, a block at a time here). Every
// byte is compared at every check; a block's digest is made again only when
// its clear bytes or its stored digest changed since it was last found good.
void CheckBeneath(Stack& s, Buffers& k) {
    const std::vector<u8>& raw = s.bottom.Content();
    const std::vector<u8>& model = k.model;
    FUZZ_CHECK(raw.size() == (model.size() + kBlock - 1) / kBlock * kBlock);
    const size_t blocks = raw.size() / kBlock;
    FUZZ_CHECK(s.digests.Count() == blocks);
    const size_t keyLength = s.key.size();
    if (k.goodClear.size() < raw.size()) k.goodClear.resize(raw.size());
    if (k.goodDigest.size() < blocks * 16) k.goodDigest.resize(blocks * 16);
    if (k.goodBlocks > blocks) k.goodBlocks = blocks;
    alignas(8) u8 clear[kBlock];
    for (size_t n = 0; n < blocks; ++n) {
        const size_t b = n * kBlock;
        const u8* stream = k.keyStream.data() + b % keyLength;
        for (size_t i = 0; i < kBlock; i += 8) {
            u64 x, y;
            memcpy(&x, raw.data() + b + i, 8);
            memcpy(&y, stream + i, 8);
            x ^= y;
            memcpy(clear + i, &x, 8);
        }
        const size_t modelBytes = std::min<size_t>(kBlock, model.size() - b);
        FUZZ_CHECK(memcmp(clear, model.data() + b, modelBytes) == 0);
        const u8* stored = s.digests.FindDigest(b);
        FUZZ_CHECK(stored);
        u8* goodClear = k.goodClear.data() + b;
        u8* goodDigest = k.goodDigest.data() + n * 16;
        if (n < k.goodBlocks && memcmp(goodDigest, stored, 16) == 0 && memcmp(goodClear, clear, kBlock) == 0) continue;
        // Blocks of zeros (a grown object's gap) share one digest.
        u8 md5[16];
        unsigned int length = 0;
        if (memcmp(clear, k.zeroBlock.data(), kBlock) == 0)
            memcpy(md5, k.zeroDigest, 16);
        else
            EVP_Digest(clear, kBlock, md5, &length, EVP_md5(), nullptr);
        FUZZ_CHECK(memcmp(stored, md5, 16) == 0);
        memcpy(goodClear, clear, kBlock);
        memcpy(goodDigest, md5, 16);
    }
    k.goodBlocks = blocks;
}

void Run(const uint8_t* data, size_t size) {
    Input in(data, size);
    u32 keyLength = 1 + in.Byte() * 8;
    std::vector<u8> key;
    Bytes(key, keyLength, keyLength);
    Buffers& k = Kept();
    k.keyStream.resize(kBlock + keyLength);
    for (size_t i = 0; i < k.keyStream.size(); ++i) k.keyStream[i] = key[i % keyLength];
    k.goodBlocks = 0;
    std::vector<u8>& model = k.model;
    model.clear();
    Stack s(key);
    k.storage.clear();
    s.bottom.Content().swap(k.storage);
    u64 done = 0;
    for (int op = 0; op < kMaxOperations && !in.AtEnd(); ++op) {
        u32 kind = in.Byte() % 6;
        u64 offset = in.Word16() * 5ull;  // up to 327675, unaligned
        u64 count = in.Word16() % 20001;
        switch (kind) {
        case 0: {
            std::vector<u8>& bytes = k.bytes;
            Bytes(bytes, count, static_cast<u32>(op + offset));
            FUZZ_CHECK(s.top->Write(offset, bytes.data(), count, &done) && done == count);
            if (offset + count > model.size()) model.resize(offset + count, 0);
            std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
            break;
        }
        case 1:
        case 2: {
            std::vector<u8>& got = k.got;
            got.resize(count + 1);
            bool ok = kind == 1 ? s.top->Read(offset, got.data(), count, &done)
                                : s.router.ReadConst(offset, got.data(), count, &done);
            // The const path refuses to read a pending run.
            if (!ok && kind == 2 && s.writeBuffer.HasPending()) break;
            FUZZ_CHECK(ok);
            u64 expect = offset >= model.size() ? 0 : std::min<u64>(count, model.size() - offset);
            FUZZ_CHECK(done == expect);
            FUZZ_CHECK(expect == 0 || std::equal(got.begin(), got.begin() + expect, model.begin() + offset));
            break;
        }
        case 3:
            FUZZ_CHECK(s.top->SetSize(offset));
            model.resize(offset, 0);
            break;
        case 4:
            FUZZ_CHECK(s.top->Commit());
            CheckBeneath(s, k);
            break;
        case 5: {
            // A changed byte beneath fails a const read of it, once.
            FUZZ_CHECK(s.top->Commit());
            if (model.empty()) break;
            u64 at = offset % model.size();
            u8 bit = static_cast<u8>(1u << (count % 8));
            int before = s.observer.Failures();
            bool cached = s.cache.CachedRange().IsValid() &&
                          s.cache.CachedRange().ContainsOffset(static_cast<i64>(at / kBlock * kBlock));
            s.bottom.Content()[at] ^= bit;
            u8 byte = 0;
            bool ok = s.router.ReadConst(at, &byte, 1, &done);
            FUZZ_CHECK(cached ? ok && byte == model[at] : !ok && s.observer.Failures() == before + 1);
            s.bottom.Content()[at] ^= bit;
            break;
        }
        }
        u64 logical = 0;
        FUZZ_CHECK(s.top->GetSize(&logical) && logical == model.size());
    }
    FUZZ_CHECK(s.top->Commit());
    CheckBeneath(s, k);
    s.bottom.Content().swap(k.storage);
}

}  // namespace stack_fuzz

int FuzzHashMetadataDeserialize(const uint8_t* data, size_t size) {
    TestAllocator allocator;
    {
        ScopedAllocator scoped(&allocator);
        hash_store_fuzz::Check(data, size);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}

int FuzzDecoratorStack(const uint8_t* data, size_t size) {
    TestAllocator allocator;
    {
        ScopedAllocator scoped(&allocator);
        stack_fuzz::Run(data, size);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}

}  // namespace testhost
