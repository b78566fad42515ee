// The DAT-set builder: a description whose defaults make a minimal valid set
// (find, names and repair images wrapped as DAT files, optionally an extra
// file), the signing routes and signers, and tamper hooks that may re-fix the
// image checksum or the file digest so a test reaches the check it aims at.
//
// Route A signs the wrappers (an extended header with the content signature,
// record 1, and the definitions, record 2); route B signs the images (the
// database signature in each header); route none signs nothing. The chain's
// root is the library's own root; the signing key is a toy key, the fixed RSA
// test key, or a toy key certified by a stranger.
#pragma once

#include <functional>
#include <vector>

#include "dat_test_builders.h"

namespace dattest {

struct ChunkDesc {
    u16 kind;
    u16 word;
    Bytes data;
};

struct SectionDesc {
    Bytes raw;                     // a plain section
    std::vector<ChunkDesc> chunks; // a chunked section when not empty
    u16 word12 = 0;
    u16 word14 = 0;
};

struct ImageDesc {
    u16 headerLength = 203;  // L
    u16 word52 = 0, word54 = 0, word62 = 0;
    u16 formatLevel = 327;
    u32 setId = 0x5E7A1D01;
    u32 long73 = 0, long77 = 0, long91 = 0, long249 = 0;
    u8 kind = 0;  // 0 find, 1 names, 2 repair
    u8 setType = 0;
    bool enciphered = false;
    bool signedHeader = false;  // set for every image by route B
    std::vector<SectionDesc> sections;
};

enum class Route { None, A, B };
enum class SignerKind { Toy, Rsa, Uncertified };

struct ExtraRecordDesc {
    Bytes plain;
    u16 level;
    u16 bound;
};

// A signing key with its certificate under the root (or a stranger).
struct Signer {
    explicit Signer(SignerKind kind);
    Bytes blob;         // 140 bytes
    Bytes certificate;  // 128 bytes
    SignerKind kind;
    Bytes Sign(const u8* digest20) const;
};

Bytes RootKeyBlob();
Bytes SignerBlock(const Signer& signer, const u8* digest20);

struct DatSetDesc {
    ImageDesc images[3];
    bool stored[3] = {true, true, true};
    Bytes definitions[3];
    Route route = Route::None;
    SignerKind signer = SignerKind::Toy;
    bool hasExtra = false;
    std::vector<ExtraRecordDesc> extra;

    // Changes the image (before its checksum is set when refixChecksum).
    std::function<void(int file, Bytes& image)> tamperImage;
    bool refixChecksum = true;
    // Changes the packed body before it is digested and enciphered.
    std::function<void(int file, Bytes& body)> tamperBody;
    // Changes the finished file.
    std::function<void(int file, Bytes& datFile)> tamperFile;
};

struct BuiltSet {
    Bytes images[3];  // with the 48-byte prefix
    Bytes files[3];
    Bytes extra;
};

// Find, names, repair with one raw section each; stored; no signatures.
DatSetDesc MinimalSet();
// The three sets of the model (tests/tools/dat_model.py sets), by index.
DatSetDesc ModelSet(int index);

Bytes BuildImage(const ImageDesc& image, const Signer* signer,
                 const std::function<void(Bytes&)>& tamper = nullptr, bool refixChecksum = true);
// Sets the checksum field of an image from its bytes (after a tamper).
void FixImageChecksum(Bytes& image);
Bytes ExtraFileText(const std::vector<ExtraRecordDesc>& records);
BuiltSet BuildSet(const DatSetDesc& desc);
// The keystream of an image whose checksum field is `seed`.
Bytes ImageKeystream(u16 seed);

}  // namespace dattest
