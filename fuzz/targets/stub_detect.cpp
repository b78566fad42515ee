// Stub recognition over arbitrary code: byte 0 to 3 give the base, bytes 4
// to 35 a signature list of up to four entries; every detector agrees with
// its table and carries the matching record's variant.
#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/crc32_codec.h"
#include "codecs/packers/packer_codec.h"
#include "codecs/packers/stub_signatures.h"
#include "codecs/unpack/unpacker_codecs.h"
#include "fuzz/fuzz_check.h"
#include "host/decoders/decoder_runs.h"

namespace {

struct Detector {
    const StubSignatureRecord* table;
    PEUnpacker* (*detect)(BaseUnp*, u32);
};

const Detector kDetectors[] = {{kBRIEFLZStubs, DetectBRIEFLZCodec},
                               {kJCALG1Stubs, DetectJCALG1Codec},
                               {kCRC32Stubs, DetectCRC32Codec},
                               {kFFCEStubs, DetectFFCECodec},
                               {kAPLIB4Stubs, DetectAPLIB4Codec}};

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testhost::InstallFuzzAllocator();
    if (size < 4) return 0;
    std::vector<uint8_t> code(data, data + size);
    BufUnp stream(code.data(), static_cast<uint32_t>(size));
    // Small bases mostly, any base sometimes.
    uint32_t raw = Le32(data);
    uint32_t base = raw & 0x80000000u ? raw : raw % static_cast<uint32_t>(size);

    for (const Detector& detector : kDetectors) {
        int index = FindStubSignature(detector.table, &stream, base);
        PEUnpacker* codec = detector.detect(&stream, base);
        FUZZ_CHECK((index >= 0) == (codec != nullptr));
        if (codec) {
            const StubSignatureRecord& record = detector.table[index];
            uint32_t variant = record.type == CODEC_CRC32 ? static_cast<CRC32Codec*>(codec)->GetVariant()
                                                          : static_cast<PackerCodec*>(codec)->GetVariant();
            FUZZ_CHECK(variant == record.variant);
            delete codec;
        }
    }

    // A list taken from the input itself: entries of length 0 to 7 at
    // signed offsets. Its own bytes at its own offsets always match.
    StubSignature list[5] = {};
    size_t entries = 0;
    for (size_t at = 4; at + 9 <= size && entries < 4; at += 9, ++entries) {
        list[entries].length = data[at] & 7;
        list[entries].offset = static_cast<int32_t>(Le32(data + at + 1));
        list[entries].value = Le32(data + at + 5);
        if (list[entries].length == 0) break;
    }
    bool matched = MatchStubSignature(list, &stream, base);
    if (list[0].length == 0) FUZZ_CHECK(matched);
    return 0;
}
