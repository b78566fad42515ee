// Built with RTTI and exceptions (tests/CMakeLists.txt); nothing of the
// peer's types leaves this file.
#include "cryptopp_peer.h"

#include <algorithm>
#include <vector>

#ifdef SCANCORE_HAVE_CRYPTOPP
#include <crypto++/idea.h>
#include <crypto++/tea.h>

namespace cryptopp_peer {

bool Available() { return true; }

namespace {

std::vector<uint8_t> SwapWords(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        std::swap(out[i], out[i + 3]);
        std::swap(out[i + 1], out[i + 2]);
    }
    return out;
}

// One direction of the cipher (its Encryption or Decryption class).
template <typename Direction>
void EcbBlocks(const uint8_t* key, size_t keySize, const uint8_t* in, uint8_t* out, size_t size, int rounds) {
    Direction cipher;
    if (rounds)
        cipher.SetKeyWithRounds(key, keySize, rounds);
    else
        cipher.SetKey(key, keySize);
    for (size_t at = 0; at + 8 <= size; at += 8) cipher.ProcessBlock(in + at, out + at);
}

template <typename Cipher>
bool Ecb(const uint8_t* key, size_t keySize, const uint8_t* in, uint8_t* out, size_t size, bool encrypt,
         int rounds) {
    try {
        if (encrypt)
            EcbBlocks<typename Cipher::Encryption>(key, keySize, in, out, size, rounds);
        else
            EcbBlocks<typename Cipher::Decryption>(key, keySize, in, out, size, rounds);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool IdeaEcb(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t size, bool encrypt) {
    return Ecb<CryptoPP::IDEA>(key, 16, in, out, size, encrypt, 0);
}

bool TeaEcb16SwappedWords(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t size, bool encrypt) {
    std::vector<uint8_t> k = SwapWords(key, 16);
    std::vector<uint8_t> data = SwapWords(in, size);
    std::vector<uint8_t> result(size);
    // The peer counts rounds as cycles of two half-rounds.
    if (!Ecb<CryptoPP::TEA>(k.data(), 16, data.data(), result.data(), size, encrypt, 16)) return false;
    std::vector<uint8_t> swapped = SwapWords(result.data(), size);
    std::copy(swapped.begin(), swapped.end(), out);
    return true;
}

}  // namespace cryptopp_peer

#else

namespace cryptopp_peer {

bool Available() { return false; }
bool IdeaEcb(const uint8_t*, const uint8_t*, uint8_t*, size_t, bool) { return false; }
bool TeaEcb16SwappedWords(const uint8_t*, const uint8_t*, uint8_t*, size_t, bool) { return false; }

}  // namespace cryptopp_peer

#endif
