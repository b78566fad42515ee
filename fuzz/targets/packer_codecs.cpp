// The executable-packer decompressors over arbitrary streams: byte 0 picks
// the codec, byte 1 its variant, bytes 2 to 5 the given size; the output is
// capped at 1 MB. A run ends inside the cap and answers what it wrote; the
// 32-bit-word LZ codec equals the UCL library wherever that accepts.
#include <cstring>
#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/packers/packer_codec.h"
#include "codecs/unpack/unpacker_codecs.h"
#include "fuzz/fuzz_check.h"
#include "host/decoders/decoder_runs.h"
#include "host/decoders/ucl_peer.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

const uint32_t kCap = 1u << 20;
const uint32_t kTypes[] = {CODEC_FFCE, CODEC_APLIB4, CODEC_JCALG1, CODEC_BRIEFLZ, CODEC_LZUNKNOWN, CODEC_PETITE32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testhost::InstallFuzzAllocator();
    if (size < 6) return 0;
    uint32_t type = kTypes[data[0] % 6];
    uint32_t variant = data[1] & 7;
    uint32_t given = (data[2] | (data[3] << 8) | (data[4] << 16) | (static_cast<uint32_t>(data[5]) << 24)) % (kCap + 1);
    std::vector<uint8_t> input(data + 6, data + size);
    input.push_back(0);  // a valid pointer for an empty stream
    uint32_t inputSize = static_cast<uint32_t>(size - 6);

    PEUnpacker* codec = CreateUnpackerCodec(type);
    FUZZ_CHECK(codec != nullptr);
    if (type == CODEC_APLIB4) {
        FUZZ_CHECK(codec->SetParameter(0, variant));
    } else if (type != CODEC_PETITE32 && type != CODEC_JCALG1 && type != CODEC_LZUNKNOWN) {
        static_cast<PackerCodec*>(codec)->SetVariant(variant);
    }
    codec->SetGivenSize(given);
    codec->SetSizeHint(given);

    // Buffers kept between runs: filling megabytes anew each run would cost
    // more than most decodes.
    static std::vector<uint8_t> output(kCap);
    static std::vector<uint8_t> peer(kCap);
    BufUnp source(input.data(), inputSize);
    BufUnp target(output.data(), kCap);
    uint32_t result = codec->Run(&source, &target);
    FUZZ_CHECK(result <= kCap);
    FUZZ_CHECK(result == 0 || result == target.GetPosition());
    delete codec;

    if (type == CODEC_LZUNKNOWN) {
        uint32_t length = 0;
        if (testhost::UclNrv2dDecompressInto(input.data(), inputSize, peer.data(), kCap, &length) == 0) {
            FUZZ_CHECK(result == length);
            FUZZ_CHECK(memcmp(output.data(), peer.data(), length) == 0);
        }
    }
    return 0;
}
