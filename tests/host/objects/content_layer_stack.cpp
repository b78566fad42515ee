#include "host/objects/content_layer_stack.h"

#include <openssl/evp.h>

#include <cstring>

namespace testhost {

const u32 ContentLayerStack::kBlock;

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
    if (raw.size() != (model.size() + kBlock - 1) / kBlock * kBlock)
        return "size " + std::to_string(raw.size()) + " beneath a model of " + std::to_string(model.size());
    for (size_t i = 0; i < model.size(); ++i)
        if (raw[i] != (model[i] ^ key[i % key.size()])) return "byte " + std::to_string(i);
    if (digests.Count() != raw.size() / kBlock) return "digest count " + std::to_string(digests.Count());
    std::vector<u8> clear(kBlock);
    for (size_t b = 0; b < raw.size(); b += kBlock) {
        for (size_t i = 0; i < kBlock; ++i) clear[i] = raw[b + i] ^ key[(b + i) % key.size()];
        u8 md5[16];
        unsigned int length = 0;
        EVP_Digest(clear.data(), kBlock, md5, &length, EVP_md5(), nullptr);
        const u8* stored = digests.FindDigest(b);
        if (!stored) return "no digest at " + std::to_string(b);
        if (memcmp(stored, md5, 16) != 0) return "digest at " + std::to_string(b);
    }
    return std::string();
}

}  // namespace testhost
