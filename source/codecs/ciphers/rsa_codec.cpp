// The key object is filled through the RSA interface OpenSSL 3 deprecates;
// its warnings are silenced in this file only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "codecs/ciphers/rsa_codec.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/codec_input.h"

namespace {

// An MPI blob as a number: its stated length must match the blob exactly.
BIGNUM* MpiToNumber(const u8* blob, u32 length) {
    if (!blob || length < 4 || length > 0x7FFFFFFFu) return nullptr;
    u32 stated = (static_cast<u32>(blob[0]) << 24) | (static_cast<u32>(blob[1]) << 16) |
                 (static_cast<u32>(blob[2]) << 8) | blob[3];
    if (stated != length - 4) return nullptr;
    return BN_mpi2bn(blob, static_cast<int>(length), nullptr);
}

}  // namespace

bool RSACodec::DecodeBody() {
    if (!m_keyBlob || !m_secondBlob) return false;
    RSA* rsa = RSA_new();
    if (!rsa) return false;
    BIGNUM* modulus = MpiToNumber(m_keyBlob, m_keyLength);
    BIGNUM* exponent = MpiToNumber(m_secondBlob, m_secondLength);
    // An exponent longer than the modulus is no public key; refusing it also
    // bounds the work of every block.
    if (!modulus || !exponent || BN_is_negative(modulus) || BN_is_negative(exponent) ||
        BN_num_bits(exponent) > BN_num_bits(modulus) || RSA_set0_key(rsa, modulus, exponent, nullptr) != 1) {
        BN_free(modulus);
        BN_free(exponent);
        RSA_free(rsa);
        return false;
    }
    // The key object owns both numbers now.
    int modulusBytes = RSA_size(rsa);
    // OpenSSL writes up to a modulus' worth of bytes; the codec window takes
    // the result only when it is that large.
    bool ok = modulusBytes > 0 && static_cast<u32>(modulusBytes) <= m_windowSize &&
              m_parameters[1] == kPkcs1Padding;
    u32 remaining = RemainingInput(m_input);
    if (!ok) {
        // Every piece fails: the input is consumed, nothing is written.
        while (remaining > 0) {
            u32 piece = remaining < m_windowSize ? remaining : m_windowSize;
            if (!m_input->Read(m_window, piece)) break;
            remaining -= piece;
        }
    }
    while (ok && remaining > 0) {
        u32 piece = remaining < m_windowSize ? remaining : m_windowSize;
        if (!m_input->Read(m_window, piece)) break;
        remaining -= piece;
        // A piece longer than the modulus is refused by OpenSSL; one shorter
        // is decrypted into the window, which holds a whole modulus.
        int result = RSA_public_decrypt(static_cast<int>(piece), m_window, m_window, rsa, RSA_PKCS1_PADDING);
        if (result < 0) continue;
        if (result > 0 && !m_output->Write(m_window, static_cast<u32>(result))) break;
    }
    RSA_free(rsa);
    return remaining == 0;
}
