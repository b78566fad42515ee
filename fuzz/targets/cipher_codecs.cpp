// The cipher codecs over hostile keys, vectors, parameters and input, run as a
// creator runs them (SetParameter, SetBlob, Run). Byte 0: bits 0-2 the codec
// (AES, SVKP, Blowfish, IDEA, TEA, Twofish, RC4), bit 3 encrypts, bits 4-5 the
// window; byte 1 the key length, byte 2 the vector length (low 5 bits);
// bytes 3-6 parameter 1 (little-endian); then the key, the vector and the
// input. Properties: a run writes no more than its input; a block cipher
// writes whole blocks only; enciphering then deciphering with the same key
// gives the input back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/ciphers/cipher_codecs.h"
#include "fuzz/fuzz_check.h"
#include "host/cache_host.h"
#include "host/decoders/sink_unp.h"

namespace {

typedef std::vector<uint8_t> Bytes;

PEUnpacker* Make(unsigned which) {
    switch (which) {
        case 0: return new AESCodec();
        case 1: return new SVKPCodec();
        case 2: return new BlowfishCodec();
        case 3: return new IDEACodec();
        case 4: return new TEACodec();
        case 5: return new TwofishCodec();
        default: return new RC4Codec();
    }
}

// Block size of the codec; 1 for the stream ciphers.
u32 BlockOf(unsigned which) {
    static const u32 kBlocks[7] = {16, 1, 8, 8, 8, 16, 1};
    return kBlocks[which];
}

struct Setup {
    unsigned which;
    u32 window;
    u32 parameter1;
    Bytes key, iv;
};

// One run; false when the codec refused. The output is in *out.
bool RunOnce(const Setup& s, bool encrypt, const Bytes& input, Bytes* out) {
    std::unique_ptr<PEUnpacker> codec(Make(s.which));
    FUZZ_CHECK(codec != nullptr);
    codec->SetWindowSize(s.window);
    codec->SetParameter(0, encrypt ? 1 : 0);
    codec->SetParameter(1, s.parameter1);
    if (!s.key.empty()) codec->SetBlob(0, static_cast<u32>(s.key.size()), s.key.data());
    if (!s.iv.empty()) codec->SetBlob(1, static_cast<u32>(s.iv.size()), s.iv.data());
    Bytes copy(input);
    copy.push_back(0);  // a valid pointer for an empty input
    BufUnp in(copy.data(), static_cast<u32>(input.size()));
    SinkUnp sink;
    const u32 end = codec->Run(&in, &sink);
    *out = sink.out;
    FUZZ_CHECK(out->size() <= input.size());
    const u32 block = BlockOf(s.which);
    FUZZ_CHECK(out->size() % block == 0);
    return end != 0 || (out->empty() && input.size() < block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testhost::CacheHost* host = new testhost::CacheHost();
    (void)host;
    if (size < 7 || size > 16384) return 0;
    static const u32 kWindows[4] = {16, 64, 4096, PEUnpacker::kDefaultWindowSize};
    Setup s;
    s.which = data[0] & 7;
    if (s.which == 7) s.which = 6;
    const bool encrypt = (data[0] & 8) != 0;
    s.window = kWindows[(data[0] >> 4) & 3];
    size_t keyLength = data[1];
    size_t ivLength = data[2] & 31;
    s.parameter1 = static_cast<u32>(data[3] | data[4] << 8 | data[5] << 16) | static_cast<u32>(data[6]) << 24;
    size_t at = 7;
    if (keyLength > size - at) keyLength = size - at;
    s.key.assign(data + at, data + at + keyLength);
    at += keyLength;
    if (ivLength > size - at) ivLength = size - at;
    s.iv.assign(data + at, data + at + ivLength);
    at += ivLength;
    const Bytes input(data + at, data + size);

    Bytes first;
    if (!RunOnce(s, encrypt, input, &first)) return 0;
    // SVKP only deciphers; RC4 is its own inverse.
    if (s.which == 1) return 0;
    Bytes back;
    if (!RunOnce(s, s.which == 6 ? encrypt : !encrypt, first, &back)) return 0;
    FUZZ_CHECK(back.size() == first.size());
    FUZZ_CHECK(back.empty() || memcmp(back.data(), input.data(), back.size()) == 0);
    return 0;
}
