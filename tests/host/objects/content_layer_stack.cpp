/*
 * Builds the content layers one on another over a memory file and checks what reached the bottom
 * against a flat model. Callers work through `top`, and the layers share `digests` and `size` for
 * the metadata kept beside the content. BeneathMismatch reads `bottom` and `digests` directly, so
 * it sees only what the layers have already passed down.
 */
#include "host/objects/content_layer_stack.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace testhost {

const u32 ContentLayerStack::kBlock;

// Each layer takes the address of the one beneath it, so the members' declaration order, which is
// also their construction order, must stay bottom first.
ContentLayerStack::ContentLayerStack(const std::vector<u8>& keyBytes)
    : key(keyBytes),
      writeBuffer(&bottom, 0x40000, nullptr),
      mask(&writeBuffer, key.data(), static_cast<u32>(key.size()), kBlock),
      hash(&mask, kBlock, &digests, &digests, 1, &observer),
      cache(&hash, kBlock),
      blocks(&cache, kBlock, &size),
      router(&blocks, &size) {
    cache.KeepWrites(true);
    top = new CFileContentToIScanObjectAdapter(&router, nullptr, nullptr, &size);
    top->AddRef();
}

ContentLayerStack::~ContentLayerStack() { top->Release(); }

std::string ContentLayerStack::BeneathMismatch(const std::vector<u8>& model) {
    const std::vector<u8>& raw = bottom.Content();
    // The content beneath is whole blocks: a model of 5000 bytes needs 8192, an empty one 0.
    if (raw.size() != (model.size() + kBlock - 1) / kBlock * kBlock)
        return "size " + std::to_string(raw.size()) + " beneath a model of " + std::to_string(model.size());
    // The clear bytes beneath: the key repeated over the content (built by
    // doubling), then the content masked with it eight bytes at a time. The
    // fuzz target checks after every commit, so this stays off per-byte loops.
    std::vector<u8> clear(raw.size());
    if (!clear.empty()) {
        size_t made = std::min(key.size(), clear.size());
        memcpy(clear.data(), key.data(), made);
        // Each copy lands at a multiple of the key length, which keeps the key in phase: a 3-byte
        // key grows to 6, 12, then 24 bytes.
        while (made < clear.size()) {
            const size_t more = std::min(made, clear.size() - made);
            memcpy(clear.data() + made, clear.data(), more);
            made += more;
        }
        size_t i = 0;
        for (; i + 8 <= clear.size(); i += 8) {
            u64 a, b;
            memcpy(&a, raw.data() + i, 8);
            memcpy(&b, clear.data() + i, 8);
            b ^= a;
            memcpy(clear.data() + i, &b, 8);
        }
        for (; i < clear.size(); ++i) clear[i] ^= raw[i];
    }
    if (!model.empty() && memcmp(clear.data(), model.data(), model.size()) != 0) {
        const size_t at = static_cast<size_t>(std::mismatch(model.begin(), model.end(), clear.begin()).first - model.begin());
        return "byte " + std::to_string(at);
    }
    if (digests.Count() != raw.size() / kBlock) return "digest count " + std::to_string(digests.Count());
    // The size check above leaves only whole blocks, so each digest covers a full one, including
    // the padding past the model's end that the comparison skipped.
    for (size_t b = 0; b < raw.size(); b += kBlock) {
        u8 md5[16];
        unsigned int length = 0;
        EVP_Digest(clear.data() + b, kBlock, md5, &length, EVP_md5(), nullptr);
        const u8* stored = digests.FindDigest(b);
        if (!stored) return "no digest at " + std::to_string(b);
        if (memcmp(stored, md5, 16) != 0) return "digest at " + std::to_string(b);
    }
    return std::string();
}

}  // namespace testhost
