// Crypto++ as a peer for the ciphers OpenSSL lacks here, behind plain
// functions: it needs RTTI and exceptions, which only cryptopp_peer.cpp is
// built with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cryptopp_peer {

// False where the build found no Crypto++; the functions then answer false.
bool Available();

// IDEA in electronic codebook over whole 8-byte blocks; key of 16 bytes.
bool IdeaEcb(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t size, bool encrypt);

// TEA with 16 cycles and the published delta, each 32-bit word of the key and
// the data byte-swapped around the peer (which reads big-endian words).
bool TeaEcb16SwappedWords(const uint8_t* key, const uint8_t* in, uint8_t* out, size_t size, bool encrypt);

}  // namespace cryptopp_peer
