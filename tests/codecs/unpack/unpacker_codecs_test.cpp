// The codec family by type number, stub recognition, the length-prefixed
// copy and the deflate codec (against zlib).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/packers/aplib_codec.h"
#include "codecs/packers/brieflz_codec.h"
#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/crc32_codec.h"
#include "codecs/packers/ffce_codec.h"
#include "codecs/packers/jcalg1_codec.h"
#include "codecs/packers/lzunknown_codec.h"
#include "codecs/packers/petite_codec.h"
#include "codecs/packers/stub_signatures.h"
#include "codecs/ciphers/cipher_codecs.h"
#include "codecs/digests/digest_codecs.h"
#include "codecs/ciphers/rsa_codec.h"
#include "codecs/unpack/unpacker_codecs.h"
#include "codecs/deflate/zip_inflate_codec.h"
#include "host/cache_host.h"
#include "host/fixtures.h"
#include "host/raw_call.h"
#include "host/decoders/zlib_deflate.h"

namespace unpacker_codecs_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::CacheHost;

// Reads the first pointer-sized word of an object, where the common C++ ABIs keep the virtual
// table pointer, so equal results mean the same dynamic class. It works only on polymorphic
// objects whose PEUnpacker part lies at the very start, because a codec made by a factory is
// compared with a sample held by its full type.
const void* TableOf(const void* object) { return *static_cast<const void* const*>(object); }

// The codecs on the stack serve as samples: each lends its table pointer for comparison with what
// the factories return. Type numbers run from 2 to 26 with a gap at 7, and the order of the rows
// does not matter.
TEST(UnpackerCodecTable, TypesMakeTheirClasses) {
    CacheHost host;
    APLIB4Codec aplib;
    BRIEFLZCodec brieflz;
    CRC32Codec copy;
    FFCECodec ffce;
    JCALG1Codec jcalg1;
    LZUnknownCodec lzunknown;
    Petite32Codec petite;
    ZIPInflateCodec inflate;
    SVKPCodec svkp;
    MD4Codec md4;
    MD5Codec md5;
    RC4Codec rc4;
    IDEACodec idea;
    AESCodec aes;
    CRC32HashCodec crc32;
    Adler32Codec adler32;
    RSACodec rsa;
    SHA1Codec sha1;
    TigerCodec tiger;
    TEACodec tea;
    BlowfishCodec blowfish;
    TwofishCodec twofish;
    SHA256Codec sha256;
    SHA512Codec sha512;
    struct Row {
        u32 type;
        const void* sample;
    } rows[] = {{2, &ffce},      {3, &aplib},      {4, &jcalg1}, {5, &brieflz},
                {6, &copy},      {8, &lzunknown},  {9, &petite}, {11, &inflate},
                {10, &svkp},     {12, &md4},       {13, &md5},   {14, &rc4},
                {15, &idea},     {16, &aes},       {17, &crc32}, {18, &adler32},
                {19, &rsa},      {20, &sha1},      {21, &tiger}, {22, &tea},
                {23, &blowfish}, {24, &twofish},   {25, &sha256}, {26, &sha512}};
    for (const Row& row : rows) {
        PEUnpacker* codec = CreateUnpackerCodec(row.type);
        ASSERT_NE(codec, nullptr) << row.type;
        EXPECT_EQ(TableOf(codec), TableOf(row.sample)) << row.type;
        // The caller owns what the factory returns and destroys it through the base pointer.
        delete codec;
    }
    // The last value is 259, whose low byte is 3: it must be refused, not cut down to a byte and
    // taken for the aPLib type.
    for (u32 type : {0u, 1u, 7u, 27u, 255u, 0x100u + 3}) EXPECT_EQ(CreateUnpackerCodec(type), nullptr) << type;
    // The three factories without a type number must give the same classes as types 9, 8 and 10
    // above.
    PEUnpacker* made = CreatePetite32Codec();
    EXPECT_EQ(TableOf(made), TableOf(&petite));
    delete made;
    made = CreateLZUnknownCodec();
    EXPECT_EQ(TableOf(made), TableOf(&lzunknown));
    delete made;
    made = CreateSVKPCodec();
    EXPECT_EQ(TableOf(made), TableOf(&svkp));
    delete made;

    // The overrides in their slots, as a host calls them.
    using testhost::RawCall;
    EXPECT_EQ(RawCall<u32>(&inflate, CODEC_SLOT_QUERY_CAPABILITY), 1u);
    EXPECT_EQ(RawCall<u32>(&ffce, CODEC_SLOT_QUERY_CAPABILITY), 0u);
    // Parameter 0 carries the variant, which the getter then shows as 1. Parameter 2 is refused by
    // this codec but accepted by the FFCE one, so the answer depends on the class reached through
    // the slot.
    EXPECT_TRUE(RawCall<bool>(&aplib, CODEC_SLOT_SET_PARAMETER, 0u, 1u));
    EXPECT_EQ(aplib.GetVariant(), 1u);
    EXPECT_FALSE(RawCall<bool>(&aplib, CODEC_SLOT_SET_PARAMETER, 2u, 1u));
    EXPECT_TRUE(RawCall<bool>(&ffce, CODEC_SLOT_SET_PARAMETER, 2u, 1u));
    RawCall<void>(&petite, CODEC_SLOT_SET_SIZE_HINT, 1234u);
    EXPECT_EQ(petite.GetUnpackedSize(), 1234u);
}

// The value of four stub bytes read little-endian.
u32 Le(const char* hex) {
    u32 value = 0;
    // Each byte takes two digits and a space, except the last, which has no space; adding 1 makes
    // up for it. "A4 B3 02" has 8 characters, so the count is 9 / 3 = 3 and the result is
    // 0x0002B3A4. Bytes past the fourth are ignored.
    size_t count = (strlen(hex) + 1) / 3;
    for (size_t i = 0; i < count && i < 4; ++i) {
        u32 byte = static_cast<u32>(strtoul(std::string(hex + i * 3, 2).c_str(), nullptr, 16));
        value |= byte << (8 * i);
    }
    return value;
}

TEST(StubSignatures, Matching) {
    CacheHost host;
    Bytes code = testhost::PatternBytes(64, 3);
    // The stub bytes stand at offset 20, which the cases below reach from different bases: 16 + 4
    // and 30 - 10.
    code[20] = 0xA4, code[21] = 0xB3, code[22] = 0x02, code[23] = 0x77;
    BufUnp stream(code.data(), static_cast<u32>(code.size()));

    // An entry of length 0 ends a list, so this one has nothing to compare.
    const StubSignature empty[] = {{0, 0, 0}};
    EXPECT_TRUE(MatchStubSignature(empty, &stream, 0));
    EXPECT_TRUE(MatchStubSignature(empty, nullptr, 0)) << "an empty list matches any stream";

    // Three bytes compare the low three of the four read; the fourth differs.
    const StubSignature three[] = {{3, 4, Le("A4 B3 02")}, {0, 0, 0}};
    EXPECT_TRUE(MatchStubSignature(three, &stream, 16));
    EXPECT_EQ(stream.GetPosition(), 24u) << "left where the last read ended";
    const StubSignature four[] = {{4, 4, Le("A4 B3 02 00")}, {0, 0, 0}};
    // All four bytes count here: the signature wants 00 last and the stream holds 77.
    EXPECT_FALSE(MatchStubSignature(four, &stream, 16));
    const StubSignature five[] = {{5, 4, Le("A4 B3 02 77")}, {0, 0, 0}};
    // The four bytes given do match, so only the length makes this fail.
    EXPECT_FALSE(MatchStubSignature(five, &stream, 16)) << "length 5 never matches";
    // Offsets are signed and relative to the base.
    const StubSignature back[] = {{2, -10, Le("A4 B3")}, {0, 0, 0}};
    EXPECT_TRUE(MatchStubSignature(back, &stream, 30));
    // 5 - 10 is below zero, so there is no position to read from.
    EXPECT_FALSE(MatchStubSignature(back, &stream, 5)) << "before offset 0";
    // Four bytes must be readable even for a one-byte entry.
    Bytes tail = {0, 0, 0xA4, 0xB3, 0x02};
    BufUnp shortStream(tail.data(), 5);
    const StubSignature one[] = {{1, 2, 0xA4}, {0, 0, 0}};
    // Byte 2 is indeed A4, but reading four bytes from there would need offsets 2 to 5 and the
    // stream ends after offset 4.
    EXPECT_FALSE(MatchStubSignature(one, &shortStream, 0));
    EXPECT_FALSE(MatchStubSignature(one, &shortStream, 0xFFFFFFFFu)) << "a position past 32 bits";
    const StubSignature early[] = {{1, 1, 0}, {0, 0, 0}};
    // Offsets 1 to 4 are the last four bytes that can be read. The value 0 is compared like any
    // other and matches the 0 at offset 1.
    EXPECT_TRUE(MatchStubSignature(early, &shortStream, 0));

    // The first of two matching records.
    const StubSignature other[] = {{1, 4, 0x99}, {0, 0, 0}};
    const StubSignatureRecord table[] = {
        {other, CODEC_APLIB4, 0}, {three, CODEC_APLIB4, 1}, {empty, CODEC_APLIB4, 0}, {nullptr, 0, 0}};
    // Record 0 wants 99 at offset 20 and fails; records 1 and 2 would both match, and the lower
    // index wins.
    EXPECT_EQ(FindStubSignature(table, &stream, 16), 1);
    // Starting at the closing record, whose list is null, leaves nothing to search and gives -1.
    EXPECT_EQ(FindStubSignature(table + 3, &stream, 16), -1);
}

// Ties a stub table to the function expected to search it, so one loop can test every family. A
// codec returned by detect belongs to the caller; null means that no record matched.
struct Detector {
    const char* name;
    const StubSignatureRecord* table;
    PEUnpacker* (*detect)(BaseUnp*, u32);
};

const Detector kDetectors[] = {{"BriefLZ", kBRIEFLZStubs, DetectBRIEFLZCodec},
                               {"JCALG1", kJCALG1Stubs, DetectJCALG1Codec},
                               {"copy", kCRC32Stubs, DetectCRC32Codec},
                               {"FFCE", kFFCEStubs, DetectFFCECodec},
                               {"aPLib", kAPLIB4Stubs, DetectAPLIB4Codec}};

// The casts are unchecked, so the type must be the one the codec was really made for. The copy
// codec has its own branch; the others are read through PackerCodec.
u32 VariantOf(PEUnpacker* codec, u8 type) {
    if (type == CODEC_CRC32) return static_cast<CRC32Codec*>(codec)->GetVariant();
    return static_cast<PackerCodec*>(codec)->GetVariant();
}

TEST(StubSignatures, EveryRecordDetectsItsCodec) {
    CacheHost host;
    for (const Detector& detector : kDetectors) {
        for (int i = 0; detector.table[i].list; ++i) {
            SCOPED_TRACE(std::string(detector.name) + " record " + std::to_string(i + 1));
            const StubSignatureRecord& record = detector.table[i];
            // The stub's bytes at their offsets from a base of 100 in noise.
            Bytes code = testhost::PatternBytes(400, 11 + i);
            // Writes each value low byte first, the order in which it is compared: length 3,
            // offset 4 and value 0x02B3A4 put A4 B3 02 at 104 to 106. The base of 100 leaves room
            // for negative offsets.
            for (const StubSignature* e = record.list; e->length; ++e)
                for (int k = 0; k < e->length; ++k) code[100 + e->offset + k] = static_cast<uint8_t>(e->value >> (8 * k));
            BufUnp stream(code.data(), static_cast<u32>(code.size()));
            // Index i must be the first match, so this also fails if an earlier record in the
            // table covers the same bytes and hides this one.
            EXPECT_EQ(FindStubSignature(detector.table, &stream, 100), i);
            PEUnpacker* codec = detector.detect(&stream, 100);
            ASSERT_NE(codec, nullptr);
            PEUnpacker* plain = CreateUnpackerCodec(record.type);
            EXPECT_EQ(TableOf(codec), TableOf(plain));
            EXPECT_EQ(VariantOf(codec, record.type), record.variant);
            delete plain;
            delete codec;
            // One byte further on, the same stub must not be found: the match depends on the exact
            // base.
            EXPECT_EQ(detector.detect(&stream, 101), nullptr);
        }
    }
}

// File offset of a PE file's entry point; false when the headers do not say.
bool EntryOffset(const Bytes& file, u32* offset) {
    // Reads past the end give -1 here and all ones in 64 bits below, values that no real 16-bit or
    // 32-bit field can have.
    auto u16at = [&](size_t at) { return at + 2 <= file.size() ? file[at] | (file[at + 1] << 8) : -1; };
    auto u32at = [&](size_t at) -> u64 {
        return at + 4 <= file.size() ? (file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (u64(file[at + 3]) << 24)) : ~0ull;
    };
    // The dword at 0x3C holds the offset of the PE header, whose signature reads 0x4550 as a
    // little-endian number.
    u64 pe = u32at(0x3C);
    if (pe == ~0ull || u32at(pe) != 0x4550) return false;
    int sections = u16at(pe + 6), optional = u16at(pe + 20);
    if (sections < 0 || optional < 0) return false;
    u64 entry = u32at(pe + 24 + 16);
    // The section table follows the optional header, which itself starts after the 4-byte
    // signature and the 20-byte file header.
    u64 table = pe + 24 + optional;
    for (int i = 0; i < sections; ++i) {
        u64 at = table + 40 * i;
        u64 va = u32at(at + 12), vsize = u32at(at + 8), raw = u32at(at + 20), rawSize = u32at(at + 16);
        // The raw offset is the furthest of the four fields, so once it is readable the two sizes
        // are too.
        if (va == ~0ull || raw == ~0ull) return false;
        u64 span = vsize > rawSize ? vsize : rawSize;
        // An entry point of 0x1200 in a section at address 0x1000 with raw offset 0x400 gives file
        // offset 0x600.
        if (entry >= va && entry < va + span) {
            *offset = static_cast<u32>(raw + (entry - va));
            return true;
        }
    }
    return false;
}

// Prints what the detectors find in real packed files and makes no demand on the result; a fixture
// that cannot be read is passed over.
TEST(StubSignatures, DetectOverPackedFixtures) {
    SKIP_WITHOUT_FIXTURES();
    CacheHost host;
    const char* files[] = {"clam-fsg.exe", "clam-pespin.exe", "clam-petite.exe", "clam-upx.exe", "clam-wwpack.exe",
                           "clam.exe", "yara_tiny.exe", "corkami_compiled.exe"};
    for (const char* name : files) {
        Bytes file;
        if (!testhost::ReadWholeFile(testhost::FixturePath(std::string("pe/") + name), &file)) continue;
        u32 entry = 0;
        std::string found;
        if (EntryOffset(file, &entry)) {
            BufUnp stream(file.data(), static_cast<u32>(file.size()));
            for (const Detector& detector : kDetectors) {
                // The stubs' offsets count from the entry point; look a little
                // around it too.
                for (u32 shift = 0; shift < 64 && entry + shift < file.size(); ++shift) {
                    PEUnpacker* codec = detector.detect(&stream, entry + shift);
                    if (codec) found += std::string(" ") + detector.name + "@+" + std::to_string(shift);
                    // Deleting null does nothing, so a miss needs no branch of its own.
                    delete codec;
                }
            }
        }
        printf("[ detect ] %s entry 0x%x:%s\n", name, entry, found.empty() ? " none" : found.c_str());
    }
}

TEST(LengthPrefixedCopy, CopiesAndLowersTheLimit) {
    CacheHost host;
    Bytes in = {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 'x', 'x'};
    Bytes out(16, 0);
    CRC32Codec codec;
    BufUnp source(in.data(), static_cast<u32>(in.size()));
    BufUnp target(out.data(), 16);
    // The output still begins at offset 0 of the buffer, so the position set here has no effect on
    // where the copy lands.
    target.Seek(7);
    EXPECT_EQ(codec.Run(&source, &target), 5u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
    // The limit drops from 16 to the number of bytes copied; the two trailing x bytes are left
    // out.
    EXPECT_EQ(target.GetLimit(), 5u);

    // A length of 0, or longer than what follows: failure, limit kept.
    for (Bytes bad : {Bytes{0, 0, 0, 0, 1}, Bytes{9, 0, 0, 0, 1, 2, 3}, Bytes{1, 0}}) {
        // The third input, two bytes long, cannot even hold the 4-byte length.
        BufUnp s(bad.data(), static_cast<u32>(bad.size()));
        BufUnp t(out.data(), 16);
        EXPECT_EQ(codec.Run(&s, &t), 0u);
        EXPECT_EQ(t.GetLimit(), 16u);
    }
}

Bytes RawDeflate(const Bytes& data) { return testhost::ZlibDeflate(data, 6); }

TEST(DeflateCodec, DecodesFromTheInputPositionInPieces) {
    CacheHost host;
    Bytes data = testhost::PatternBytes(0x28000, 4);
    for (size_t i = 0; i < data.size(); i += 7) data[i] = 'a';  // some redundancy
    Bytes packed = RawDeflate(data);
    // The compressed bytes stand behind 100 bytes of something else.
    Bytes in(100 + packed.size(), 0xEE);
    std::copy(packed.begin(), packed.end(), in.begin() + 100);

    struct Cell {
        u32 limit;
        u32 expect;
    } cells[] = {{0x30000, 0x28000}, {0x20000, 0x20000}, {0xFFFF, 0xFFFF}, {1, 1}, {0, 0}};
    // Only the first limit exceeds the 0x28000 bytes of data and gets all of them; every other run
    // must stop exactly at its limit.
    for (const Cell& cell : cells) {
        SCOPED_TRACE(cell.limit);
        ZIPInflateCodec codec;
        // At least one byte is allocated so that a limit of 0 still comes with a real buffer.
        Bytes out(cell.limit ? cell.limit : 1, 0);
        BufUnp source(in.data(), static_cast<u32>(in.size()));
        ASSERT_TRUE(source.Seek(100));
        BufUnp target(out.data(), cell.limit);
        EXPECT_EQ(codec.Run(&source, &target), cell.expect);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + cell.expect, data.begin()));
        if (cell.limit == 0) {
            EXPECT_EQ(source.GetPosition(), 100u) << "nothing read";
        }
    }

    // A damaged stream ends early; what came before it is written.
    Bytes damaged = packed;
    damaged[damaged.size() / 2] ^= 0xFF;
    // Keeps only about ten bytes after the flipped one, so the stream has no proper end whatever
    // the damage decodes to.
    damaged.resize(damaged.size() / 2 + 10);
    ZIPInflateCodec codec;
    Bytes out(0x30000, 0);
    BufUnp source(damaged.data(), static_cast<u32>(damaged.size()));
    BufUnp target(out.data(), 0x30000);
    u32 got = codec.Run(&source, &target);
    EXPECT_LT(got, data.size());
    // Only the first half of the output is compared, since the flipped byte may still decode to
    // wrong data before the codec stops.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + got / 2, data.begin()));
}

}  // namespace

}  // namespace unpacker_codecs_test
