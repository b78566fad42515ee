/*
 * Implements the crypto provider and its signing key with OpenSSL's RSA and SHA-1. A signing key
 * exports its public half as a blob and signs 20-byte digests; the provider imports such a blob
 * and recovers digests from signatures with it. ImportKey must succeed before RecoverDigest or
 * CheckKey can answer true. Each provider operation is logged with its result.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "host/test_crypto_provider.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

namespace testhost {

namespace {

const u8 kBlobTag[4] = {'T', 'K', 'E', 'Y'};

// Blob layout: tag at 0, exponent at 4 in the machine's byte order, 128-byte big-endian modulus at
// 8. The caller owns the returned key.
rsa_st* PublicKeyFromBlob(const HostKeyBlob& blob) {
    if (memcmp(blob.bytes, kBlobTag, 4) != 0) return nullptr;
    u32 exponent = 0;
    memcpy(&exponent, blob.bytes + 4, 4);
    // The exponent must be odd and at least 3, and the modulus must have its top bit set, making
    // it a full 1024 bits.
    if (exponent < 3 || (exponent & 1) == 0 || (blob.bytes[8] & 0x80) == 0) return nullptr;
    BIGNUM* n = BN_bin2bn(blob.bytes + 8, 128, nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    RSA* rsa = RSA_new();
    // Hands n and e over to the key, so they are not freed here.
    RSA_set0_key(rsa, n, e, nullptr);
    return rsa;
}

// The 20 bytes signed in `signature` under `rsa`; false unless exactly 20.
bool Recover(rsa_st* rsa, const u8* signature, u8* out) {
    u8 plain[128];
    const int length = RSA_public_decrypt(128, signature, plain, rsa, RSA_PKCS1_PADDING);
    if (length != 20) return false;
    memcpy(out, plain, 20);
    return true;
}

}  // namespace

std::vector<u8> Sha1Of(const u8* data, size_t length) {
    std::vector<u8> digest(20);
    SHA1(data, length, digest.data());
    return digest;
}

TestSigningKey::TestSigningKey() : m_rsa(RSA_new()) {
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    if (RSA_generate_key_ex(m_rsa, 1024, e, nullptr) != 1) abort();
    // Key generation keeps its own copy of the exponent, so this one is still ours to free.
    BN_free(e);
}

TestSigningKey::~TestSigningKey() { RSA_free(m_rsa); }

HostKeyBlob TestSigningKey::Blob() const {
    HostKeyBlob blob;
    memset(&blob, 0, sizeof(blob));
    memcpy(blob.bytes, kBlobTag, 4);
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    // These pointers are borrowed from the key and must not be freed.
    RSA_get0_key(m_rsa, &n, &e, nullptr);
    const u32 exponent = static_cast<u32>(BN_get_word(e));
    memcpy(blob.bytes + 4, &exponent, 4);
    // Pads with leading zeros to exactly 128 bytes, keeping the modulus at a fixed place.
    BN_bn2binpad(n, blob.bytes + 8, 128);
    return blob;
}

std::vector<u8> TestSigningKey::SignDigest(const u8* digest20) const {
    std::vector<u8> signature(128);
    // Pads the bare digest without an algorithm identifier, which is why Recover expects exactly
    // 20 bytes back.
    if (RSA_private_encrypt(20, digest20, signature.data(), m_rsa, RSA_PKCS1_PADDING) != 128) abort();
    return signature;
}

std::vector<u8> TestSigningKey::Certify(const HostKeyBlob& blob) const {
    return SignDigest(Sha1Of(blob.bytes, sizeof(blob.bytes)).data());
}

TestCryptoProvider::TestCryptoProvider() : m_imported(nullptr), m_hashFinalFails(false) {
    memset(m_digest, 0, sizeof(m_digest));
}

TestCryptoProvider::~TestCryptoProvider() {
    if (m_imported != nullptr) RSA_free(m_imported);
}

size_t TestCryptoProvider::CountOf(CallKind kind) const {
    size_t count = 0;
    for (const Call& call : m_calls) count += call.kind == kind;
    return count;
}

bool TestCryptoProvider::ImportKey(HostKeyBlob key) {
    // The old key goes first, so a failed import leaves no key at all.
    if (m_imported != nullptr) RSA_free(m_imported);
    m_imported = PublicKeyFromBlob(key);
    const bool ok = m_imported != nullptr;
    m_calls.push_back({CALL_IMPORT_KEY, 0, ok});
    return ok;
}

void TestCryptoProvider::HashReset() {
    m_hashed.clear();
    m_calls.push_back({CALL_HASH_RESET, 0, true});
}

void TestCryptoProvider::HashUpdate(const u8* data, u32 length) {
    m_hashed.insert(m_hashed.end(), data, data + length);
    m_calls.push_back({CALL_HASH_UPDATE, length, true});
}

const u8* TestCryptoProvider::HashFinal() {
    m_calls.push_back({CALL_HASH_FINAL, 0, !m_hashFinalFails});
    if (m_hashFinalFails) return nullptr;
    // The collected bytes stay until HashReset, so a later update extends the same message. The
    // returned pointer refers to a member that the next successful call overwrites.
    SHA1(m_hashed.data(), m_hashed.size(), m_digest);
    return m_digest;
}

bool TestCryptoProvider::RecoverDigest(const u8* signature, u8* out) {
    const bool ok = m_imported != nullptr && Recover(m_imported, signature, out);
    m_calls.push_back({CALL_RECOVER_DIGEST, 0, ok});
    return ok;
}

// The imported key acts as the issuer: the certificate must recover to the SHA-1 of the whole blob
// of `key`, matching what Certify signs.
bool TestCryptoProvider::CheckKey(HostKeyBlob key, const u8* certificate) {
    u8 recovered[20];
    bool ok = m_imported != nullptr && Recover(m_imported, certificate, recovered);
    ok = ok && memcmp(recovered, Sha1Of(key.bytes, sizeof(key.bytes)).data(), 20) == 0;
    m_calls.push_back({CALL_CHECK_KEY, 0, ok});
    return ok;
}

}  // namespace testhost
