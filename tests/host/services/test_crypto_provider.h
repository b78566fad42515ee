// A host crypto provider double: a real 20-byte SHA-1 digest through OpenSSL's
// libcrypto, RSA public-key operations for the signature checks, and a record
// of every call.
//
// Key blob of the test host (140 bytes, HostKeyBlob):
//   0    4    "TKEY"
//   4    4    u32 little-endian public exponent
//   8    128  RSA modulus, big-endian (1024-bit keys)
//   136  4    zero
// A signature (128 bytes) is an RSA PKCS #1 type-1 block over the raw 20-byte
// digest, made with the private key. RecoverDigest gives those 20 bytes back
// with the imported key. A certificate of a key blob is the signature of the
// SHA-1 digest of the blob's 140 bytes; CheckKey checks it with the imported
// key.
//
// Besides RSA the double speaks a toy scheme (no real provider imports it):
//   key blob      "TOYK" + 20-byte id, zero fill to 140 bytes
//   signature     "TOYS" + (digest XOR SHA-1(signer's 140-byte blob)), zero
//                 fill to 128 bytes
//   certificate   the signature of SHA-1(certified blob)
// Switches make ImportKey, RecoverDigest or CheckKey fail; the permissive
// mode (for fuzzing) imports every key, accepts every certificate and
// recovers the digest of the last HashFinal from any signature.
#pragma once

#include <string>
#include <vector>

#include "runtime/host/host_services.h"

struct rsa_st;

namespace testhost {

std::vector<u8> Sha1Of(const u8* data, size_t length);

HostKeyBlob ToyKeyBlob(const u8 id[20]);
std::vector<u8> ToySign(const HostKeyBlob& signer, const u8* digest20);
std::vector<u8> ToyCertify(const HostKeyBlob& issuer, const HostKeyBlob& blob);

// The fixed 1024-bit RSA test key (exponent 65537), big-endian hex; the DAT
// model in tests/tools shares it.
extern const char kFixedRsaModulusHex[];
extern const char kFixedRsaPrivateExponentHex[];

// An RSA key pair for signing in tests.
class TestSigningKey {
public:
    enum Fixed { FIXED };
    TestSigningKey();
    // The fixed test key: signatures are reproducible.
    explicit TestSigningKey(Fixed);
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    HostKeyBlob Blob() const;
    // 128 bytes.
    std::vector<u8> SignDigest(const u8* digest20) const;
    // The certificate of `blob` under this key: SignDigest(SHA-1(blob)).
    std::vector<u8> Certify(const HostKeyBlob& blob) const;

private:
    rsa_st* m_rsa;
};

class TestCryptoProvider : public IHostCryptoProvider {
public:
    enum CallKind { CALL_IMPORT_KEY, CALL_HASH_RESET, CALL_HASH_UPDATE, CALL_HASH_FINAL, CALL_RECOVER_DIGEST,
                    CALL_CHECK_KEY };
    struct Call {
        CallKind kind;
        u32 length;  // HashUpdate: the byte count
        bool result;
    };

    TestCryptoProvider();
    ~TestCryptoProvider();

    void Unused0() override {}
    void Unused1() override {}
    void Unused2() override {}
    void Unused3() override {}
    void Unused4() override {}
    void Unused5() override {}
    void Unused6() override {}
    void Unused7() override {}
    bool ImportKey(HostKeyBlob key) override;
    void HashReset() override;
    void HashUpdate(const u8* data, u32 length) override;
    const u8* HashFinal() override;
    bool RecoverDigest(const u8* signature, u8* out) override;
    bool CheckKey(HostKeyBlob key, const u8* certificate) override;

    const std::vector<Call>& Calls() const { return m_calls; }
    size_t CountOf(CallKind kind) const;
    void ClearCalls() { m_calls.clear(); }
    // Every byte hashed since the last HashReset.
    const std::vector<u8>& Hashed() const { return m_hashed; }
    // Makes HashFinal answer null (a provider that cannot digest).
    void SetHashFinalFails(bool fails) { m_hashFinalFails = fails; }
    void SetImportKeyFails(bool fails) { m_importFails = fails; }
    void SetRecoverDigestFails(bool fails) { m_recoverFails = fails; }
    void SetCheckKeyFails(bool fails) { m_checkFails = fails; }
    void SetPermissive(bool on) { m_permissive = on; }

private:
    std::vector<Call> m_calls;
    std::vector<u8> m_hashed;
    u8 m_digest[20];
    bool ToyRecover(const u8* signature, u8* out) const;

    rsa_st* m_imported;
    bool m_hashFinalFails;
    bool m_importFails = false;
    bool m_recoverFails = false;
    bool m_checkFails = false;
    bool m_permissive = false;
    bool m_toyImported = false;
    HostKeyBlob m_toyKey;
};

}  // namespace testhost
