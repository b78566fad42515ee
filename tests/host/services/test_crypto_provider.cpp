/*
 * Makes toy and RSA key blobs and signatures for tests, and checks them again as the crypto
 * provider of the host. ImportKey picks the scheme from the tag of the blob and leaves at most one
 * key in place; RecoverDigest and CheckKey then work with that key. Hashing is a separate path:
 * HashUpdate gathers bytes, HashFinal digests them into m_digest, and only permissive recovery
 * reads that digest back. The define has to stand before the OpenSSL headers to silence
 * deprecation warnings for the low-level RSA calls.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "host/services/test_crypto_provider.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

namespace testhost {

namespace {

const u8 kBlobTag[4] = {'T', 'K', 'E', 'Y'};
const u8 kToyKeyTag[4] = {'T', 'O', 'Y', 'K'};
const u8 kToySignatureTag[4] = {'T', 'O', 'Y', 'S'};

// Null for a wrong tag, an exponent that is even or below 3, or a short modulus. The caller frees
// the result with RSA_free.
rsa_st* PublicKeyFromBlob(const HostKeyBlob& blob) {
    if (memcmp(blob.bytes, kBlobTag, 4) != 0) return nullptr;
    u32 exponent = 0;
    memcpy(&exponent, blob.bytes + 4, 4);
    // bytes[8] is the top byte of the big-endian modulus, so its high bit demands a full 1024-bit
    // number. That keeps the RSA size at 128 bytes, the length of the signatures and of the buffer
    // in Recover.
    if (exponent < 3 || (exponent & 1) == 0 || (blob.bytes[8] & 0x80) == 0) return nullptr;
    BIGNUM* n = BN_bin2bn(blob.bytes + 8, 128, nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    RSA* rsa = RSA_new();
    // The RSA object owns n and e from here on, so neither is freed separately.
    RSA_set0_key(rsa, n, e, nullptr);
    return rsa;
}

// The 20 bytes signed in `signature` under `rsa`; false unless exactly 20.
bool Recover(rsa_st* rsa, const u8* signature, u8* out) {
    u8 plain[128];
    // A padding failure gives -1, so the length test below covers it along with digests of another
    // size.
    const int length = RSA_public_decrypt(128, signature, plain, rsa, RSA_PKCS1_PADDING);
    if (length != 20) return false;
    memcpy(out, plain, 20);
    return true;
}

}  // namespace

const char kFixedRsaModulusHex[] =
    "ea555d2dda7d096a840047b6261fd900edcaad75bd20c205c19b06e1811f8ae4f5d92c1a34046db771c380e43fb4f5a0"
    "2f552f3a8e11de35e9dc329fc7397eb79fdf9f9decfd5d2bc42d87d8a07540a6f6eff3341648a372fb2805b36044d2e8"
    "73287573a0dd3e52f8a1fcd9646159ad2a7cd3cd7586f93840b73424771e43bb";
const char kFixedRsaPrivateExponentHex[] =
    "b9d0f712652ec148b5638379ecc15452683d4f4f0da9ec30a4554a1f87447bdf131422e4a45adea598906ea48fdfeee6"
    "16a275d0f8d7325d8e140e10a4e9f29024b779221af1a72d13dc3d5756c8815837f26f5ddf0d8ef0608080389166d42d"
    "8e854c35887a2339130e5416525f8b2ff08c146ec5c0c85d7774f4a90323e001";

HostKeyBlob ToyKeyBlob(const u8 id[20]) {
    HostKeyBlob blob;
    // The tail must be zero because the mask and the certificates hash all 140 bytes.
    memset(&blob, 0, sizeof(blob));
    memcpy(blob.bytes, kToyKeyTag, 4);
    memcpy(blob.bytes + 4, id, 20);
    return blob;
}

// XOR undoes itself: digest byte 0x5A under mask byte 0x0F is stored as 0x55, and ToyRecover gets
// 0x5A back. Bytes 24 to 127 stay zero, which ToyRecover insists on.
std::vector<u8> ToySign(const HostKeyBlob& signer, const u8* digest20) {
    std::vector<u8> signature(128, 0);
    memcpy(signature.data(), kToySignatureTag, 4);
    const std::vector<u8> mask = Sha1Of(signer.bytes, sizeof(signer.bytes));
    for (int i = 0; i < 20; ++i) signature[4 + i] = digest20[i] ^ mask[i];
    return signature;
}

std::vector<u8> ToyCertify(const HostKeyBlob& issuer, const HostKeyBlob& blob) {
    // The temporary digest lives until the whole expression ends, so its data pointer holds
    // through the call.
    return ToySign(issuer, Sha1Of(blob.bytes, sizeof(blob.bytes)).data());
}

std::vector<u8> Sha1Of(const u8* data, size_t length) {
    std::vector<u8> digest(20);
    SHA1(data, length, digest.data());
    return digest;
}

TestSigningKey::TestSigningKey() : m_rsa(RSA_new()) {
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    if (RSA_generate_key_ex(m_rsa, 1024, e, nullptr) != 1) abort();
    // Key generation keeps its own copy of e, unlike RSA_set0_key in the other constructor, so it
    // is freed here.
    BN_free(e);
}

TestSigningKey::TestSigningKey(Fixed) : m_rsa(RSA_new()) {
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    BN_hex2bn(&n, kFixedRsaModulusHex);
    BN_hex2bn(&d, kFixedRsaPrivateExponentHex);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    // Takes over n, e and d. No primes are given, so private operations run on d alone.
    RSA_set0_key(m_rsa, n, e, d);
}

TestSigningKey::~TestSigningKey() { RSA_free(m_rsa); }

HostKeyBlob TestSigningKey::Blob() const {
    HostKeyBlob blob;
    memset(&blob, 0, sizeof(blob));
    memcpy(blob.bytes, kBlobTag, 4);
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(m_rsa, &n, &e, nullptr);
    const u32 exponent = static_cast<u32>(BN_get_word(e));
    memcpy(blob.bytes + 4, &exponent, 4);
    // Pads on the left with zeros to exactly 128 bytes. n and e are borrowed from the key and must
    // not be freed.
    BN_bn2binpad(n, blob.bytes + 8, 128);
    return blob;
}

std::vector<u8> TestSigningKey::SignDigest(const u8* digest20) const {
    std::vector<u8> signature(128);
    // Type-1 padding has no random part, so one key and digest always give the same signature.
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

// The old key goes first, so a failed import leaves none behind. The failure switch wins over
// permissive mode, which stores even an RSA blob as the toy key.
bool TestCryptoProvider::ImportKey(HostKeyBlob key) {
    if (m_imported != nullptr) RSA_free(m_imported);
    m_imported = nullptr;
    m_toyImported = false;
    bool ok = false;
    if (m_importFails) {
    } else if (m_permissive || memcmp(key.bytes, kToyKeyTag, 4) == 0) {
        m_toyImported = true;
        m_toyKey = key;
        ok = true;
    } else {
        m_imported = PublicKeyFromBlob(key);
        ok = m_imported != nullptr;
    }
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

// The gathered bytes stay, so a later HashUpdate extends the same message until HashReset. The
// pointer refers to m_digest, which the next successful call overwrites.
const u8* TestCryptoProvider::HashFinal() {
    m_calls.push_back({CALL_HASH_FINAL, 0, !m_hashFinalFails});
    if (m_hashFinalFails) return nullptr;
    SHA1(m_hashed.data(), m_hashed.size(), m_digest);
    return m_digest;
}

// Tag and zero tail are checked before the first write, so a refusal leaves `out` untouched.
bool TestCryptoProvider::ToyRecover(const u8* signature, u8* out) const {
    if (!m_toyImported || memcmp(signature, kToySignatureTag, 4) != 0) return false;
    for (int i = 24; i < 128; ++i)
        if (signature[i] != 0) return false;
    const std::vector<u8> mask = Sha1Of(m_toyKey.bytes, sizeof(m_toyKey.bytes));
    for (int i = 0; i < 20; ++i) out[i] = signature[4 + i] ^ mask[i];
    return true;
}

// The failure switch comes first, then permissive mode, then the imported key. Each outcome is
// recorded, refusals included.
bool TestCryptoProvider::RecoverDigest(const u8* signature, u8* out) {
    bool ok = false;
    if (m_recoverFails) {
    } else if (m_permissive) {
        memcpy(out, m_digest, 20);
        ok = true;
    } else if (m_toyImported) {
        ok = ToyRecover(signature, out);
    } else {
        ok = m_imported != nullptr && Recover(m_imported, signature, out);
    }
    m_calls.push_back({CALL_RECOVER_DIGEST, 0, ok});
    return ok;
}

bool TestCryptoProvider::CheckKey(HostKeyBlob key, const u8* certificate) {
    u8 recovered[20];
    bool ok = false;
    if (m_checkFails) {
        m_calls.push_back({CALL_CHECK_KEY, 0, false});
        return false;
    }
    if (m_permissive) {
        m_calls.push_back({CALL_CHECK_KEY, 0, true});
        return true;
    }
    if (m_toyImported)
        ok = ToyRecover(certificate, recovered);
    else
        ok = m_imported != nullptr && Recover(m_imported, certificate, recovered);
    // `recovered` is filled only when ok is true, so the short circuit keeps memcmp off unset
    // bytes.
    ok = ok && memcmp(recovered, Sha1Of(key.bytes, sizeof(key.bytes)).data(), 20) == 0;
    m_calls.push_back({CALL_CHECK_KEY, 0, ok});
    return ok;
}

}  // namespace testhost
