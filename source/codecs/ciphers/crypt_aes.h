// AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys: an encryption
// schedule and a decryption schedule for the equivalent inverse cipher.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CryptAES : public MemoryBase {
public:
    enum { kBlockSize = 16, kMaxScheduleWords = 60 };

    CryptAES();
    ~CryptAES() override;  // zeroes both schedules

    // Key length in bytes (16, 24, 32) or bits (128, 192, 256); any other
    // length, or no key, fails and leaves that schedule unset.
    bool SetEncryptKey(u32 length, const u8* key);
    bool SetDecryptKey(u32 length, const u8* key);
    // Both schedules; true only when both were built.
    bool SetKey(u32 length, const u8* key);

    // One block; false without the schedule or with a null pointer. The
    // input and the output may be the same block.
    bool EncryptBlock(const u8 in[16], u8 out[16]) const;
    bool DecryptBlock(const u8 in[16], u8 out[16]) const;

private:
    struct Schedule {
        u32 words[kMaxScheduleWords];
        u32 keyBytes;  // 0 while unset
    };
    static bool Expand(u32 length, const u8* key, Schedule* schedule);
    void Wipe();

    Schedule m_encrypt;
    Schedule m_decrypt;
};
