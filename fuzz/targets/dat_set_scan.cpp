// Fuzz target: a signature set loaded from mutated DAT files, then a small
// fixed file scanned with it through the example host's scanning road
// (examples/host/scan/scan_tree.cpp). Input: byte 0 chooses which files come from
// the input (bit 0 find.dat, 1 names.dat, 2 repair.dat, 3 extra.dat); then,
// for each chosen file in that order, a u32 length and that many bytes. A DAT
// file's bytes are its plain pieces ([storage byte][u32 content size][u16 D]
// [D bytes of definitions][plain body]), which the harness makes a
// well-formed file of, signed in the toy chain under the build's root
// (fuzz_dat_file.h); a plain-form image in a stored body gets its checksum
// re-fixed. extra.dat is text and goes in as it is. Files not chosen are
// those of the sample set. Properties: the unchanged sample set finds the
// marker in the file; a set that loads scans within the limits; a set that
// does not load stops the scan with status 2; every block comes back.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_dat_file.h"
#include "../fuzz_scan_road.h"
#include "host/services/test_crypto_provider.h"

namespace {

const char* const kFiles[4] = {"find.dat", "names.dat", "repair.dat", "extra.dat"};

// The scanned file: the sample set's header and marker, in a text.
const char kScanned[] =
    "SCANCORE-HEADER opens this text\n"
    "and the sample marker follows: SCANCORE-SAMPLE-MARKER\n";

std::vector<u8> ReadSample(const char* name) {
    std::vector<u8> bytes;
    const std::string path = std::string(SCANCORE_FUZZ_SAMPLE_SET) + "/" + name;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    u8 piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0) bytes.insert(bytes.end(), piece, piece + got);
    fclose(file);
    return bytes;
}

// The build's root key blob: the first 140 of the hexadecimal bytes of the
// root file (lines starting with # are comments).
HostKeyBlob RootBlob() {
    HostKeyBlob blob = {};
    FILE* file = fopen(SCANCORE_FUZZ_DAT_ROOT_FILE, "r");
    FUZZ_CHECK(file != nullptr);
    char line[512];
    std::string digits;
    while (fgets(line, sizeof line, file)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#') continue;
        for (; *p; ++p)
            if (isxdigit(static_cast<unsigned char>(*p))) digits += *p;
    }
    fclose(file);
    FUZZ_CHECK(digits.size() >= 2 * sizeof blob.bytes);
    for (size_t i = 0; i < sizeof blob.bytes; ++i) blob.bytes[i] = static_cast<u8>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    return blob;
}

// Re-fixes the checksum of a plain-form image held in a stored body (the
// body is the image from offset 48 on).
void FixImageChecksum(std::vector<u8>& pieces) {
    const size_t ext = pieces.size() >= 7 ? (pieces[5] | (pieces[6] << 8)) : 0;
    if (pieces.size() < 7 || pieces[0] != kDatStorageStored || 7 + ext > pieces.size()) return;
    u8* body = pieces.data() + 7 + ext;
    const size_t length = pieces.size() - 7 - ext;
    if (length < 253 - 48 || body[68 - 48] != 0) return;
    u32 sum = 1;
    for (size_t i = 52 - 48; i < length; ++i) sum += body[i];
    body[50 - 48] = static_cast<u8>(sum);
    body[51 - 48] = static_cast<u8>(sum >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanRoad road;
    static testhost::TestCryptoProvider* crypto = new testhost::TestCryptoProvider;
    static const HostKeyBlob root = RootBlob();
    static const bool kept = (road.KeepLargeBlocks(), true);
    (void)kept;
    static const std::string scanned =
        road.Write("scanned.txt", reinterpret_cast<const uint8_t*>(kScanned), sizeof kScanned - 1);
    if (size < 1) return 0;
    const uint8_t chosen = data[0] & 0x0F;
    ++data;
    --size;
    road.Remove(kFiles[3]);
    for (int i = 0; i < 4; ++i) {
        std::vector<u8> file;
        if (chosen & (1 << i)) {
            if (size < 4) return 0;
            u32 length;
            memcpy(&length, data, 4);
            data += 4;
            size -= 4;
            if (length > size) length = static_cast<u32>(size);
            std::vector<u8> pieces(data, data + length);
            data += length;
            size -= length;
            if (i < 3) {
                FixImageChecksum(pieces);
                file = FuzzSignedDatFile(pieces.data(), pieces.size(), root);
            } else {
                file = pieces;
            }
        } else if (i < 3) {
            file = ReadSample(kFiles[i]);
            FUZZ_CHECK(!file.empty());
        } else {
            continue;
        }
        road.Write(kFiles[i], file.data(), file.size());
    }
    const FuzzScanRoad::Result result = road.Scan(crypto, road.Dir(), scanned);
    if (chosen == 0) FUZZ_CHECK(result.status == 1);
    return 0;
}
