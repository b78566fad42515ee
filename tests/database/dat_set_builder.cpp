/*
 * Builds sets of three DAT files, plus an optional text of extra records, from a description whose
 * hooks can alter the data at several stages. BuildSet turns each ImageDesc into an image with
 * section array, bodies, checksum and optional enciphering, then wraps the bytes from offset 48 on
 * as a DAT body. Route B signs inside the image header; route A puts signer blocks into the
 * extended header, over the body digest and over the records area. One Signer serves the whole
 * set, and MinimalSet and ModelSet return ready descriptions that a caller can still change.
 */
#include "dat_set_builder.h"

#include <cstring>
#include <string>

#include "config_area_builder.h"
#include "database/dat/dat_signature.h"
#include "host/decoders/bzip2_container.h"

namespace dattest {

namespace {

// Overwrites in place, low byte first, so b must already hold at + 2 bytes; higher bits of v are
// dropped. The Append helpers grow the buffer instead.
void PutU16(Bytes& b, size_t at, u32 v) {
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

void PutU32(Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

void AppendU16(Bytes& b, u32 v) {
    b.push_back(static_cast<u8>(v));
    b.push_back(static_cast<u8>(v >> 8));
}

void AppendU32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

Bytes BlobBytes(const HostKeyBlob& blob) { return Bytes(blob.bytes, blob.bytes + sizeof(blob.bytes)); }

HostKeyBlob ToBlob(const Bytes& bytes) {
    HostKeyBlob blob;
    memcpy(blob.bytes, bytes.data(), sizeof(blob.bytes));
    return blob;
}

// Needs plain bytes. The sum starts at 52, past the checksum word at 50, so the result does not
// depend on what is stored there. Images that are not enciphered get one more: a byte sum of
// 0x1FFFF gives 0xFFFF when enciphered and 0 when not.
u32 ImageChecksum(const Bytes& image, bool enciphered) {
    const u32 length = image[48] | (image[49] << 8);
    const u32 n = image[60] | (image[61] << 8);
    const size_t arrayEnd = length + 50 + n * 16;
    u32 sum = 0;
    for (size_t i = 52; i < image.size(); ++i) sum += image[i];
    (void)arrayEnd;
    return (sum + (enciphered ? 0 : 1)) & 0xFFFF;
}

// Size of one SignerBlock, 432 bytes. WrapImage needs it before the blocks exist, so it must
// change together with the item lengths in SignerBlock.
const u32 kBlockSize = 152 + 140 + 140;

}  // namespace

Bytes RootKeyBlob() {
    Bytes blob(140);
    UnmaskRootKeyBlob(blob.data());
    return blob;
}

Signer::Signer(SignerKind k) : kind(k) {
    const HostKeyBlob root = ToBlob(RootKeyBlob());
    if (kind == SignerKind::Rsa) {
        testhost::TestSigningKey key(testhost::TestSigningKey::FIXED);
        blob = BlobBytes(key.Blob());
        certificate = testhost::ToyCertify(root, ToBlob(blob));
    } else {
        const Bytes id = testhost::Sha1Of(reinterpret_cast<const u8*>("test signer"), 11);
        blob = BlobBytes(testhost::ToyKeyBlob(id.data()));
        const Bytes strangerId = testhost::Sha1Of(reinterpret_cast<const u8*>("stranger"), 8);
        // For a kind that is neither Rsa nor Toy the certificate is issued by a second key, so it
        // does not come from the root although the signer's own key is the same as for Toy.
        const HostKeyBlob issuer = kind == SignerKind::Toy ? root : testhost::ToyKeyBlob(strangerId.data());
        certificate = testhost::ToyCertify(issuer, ToBlob(blob));
    }
}

// The Rsa case creates the FIXED key anew; it has to be the key the constructor took the blob
// from, or signatures would not match that blob.
Bytes Signer::Sign(const u8* digest20) const {
    if (kind == SignerKind::Rsa) return testhost::TestSigningKey(testhost::TestSigningKey::FIXED).SignDigest(digest20);
    return testhost::ToySign(ToBlob(blob), digest20);
}

Bytes SignerBlock(const Signer& signer, const u8* digest20) {
    Bytes block = SignatureItem(kDatItemKey, 152, signer.blob);
    const Bytes certificate = SignatureItem(kDatItemSignature, 140, signer.certificate);
    const Bytes signature = SignatureItem(kDatItemSignature, 140, signer.Sign(digest20));
    block.insert(block.end(), certificate.begin(), certificate.end());
    block.insert(block.end(), signature.begin(), signature.end());
    return block;
}

// Each byte is a power of 65 modulo 257, scaled by the seed, minus one. Seed 0 starts with r = 65,
// then 65 * 65 % 257 = 113, giving bytes 64 and 112. If r starts at 0, as for seed 0xFFFF where
// seed + 1 wraps, it stays 0 and all 256 bytes are 0xFF.
Bytes ImageKeystream(u16 seed) {
    Bytes out(256);
    u32 r = static_cast<u16>(static_cast<u16>(seed + 1) * 65u) % 257u;
    for (int k = 0; k < 256; ++k) {
        out[k] = static_cast<u8>(r - 1);
        r = 65 * r % 257;
    }
    return out;
}

void FixImageChecksum(Bytes& image) {
    // The checksum is over the plain bytes: decipher, sum, encipher again
    // with the keystream of the new checksum.
    const bool enciphered = image[68] != 0;
    const u32 length = image[48] | (image[49] << 8);
    const u32 n = image[60] | (image[61] << 8);
    const size_t start = length + 50 + n * 16;
    if (enciphered) {
        // The old checksum is the seed that enciphered the image, so it must be read here, before
        // the new one overwrites it. The keystream is indexed by the absolute offset i, not by the
        // distance from start.
        const Bytes ks = ImageKeystream(static_cast<u16>(image[50] | (image[51] << 8)));
        for (size_t i = start; i < image.size(); ++i) image[i] ^= ks[i % 256];
    }
    const u32 checksum = ImageChecksum(image, enciphered);
    PutU16(image, 50, checksum);
    if (enciphered) {
        const Bytes ks = ImageKeystream(static_cast<u16>(checksum));
        for (size_t i = start; i < image.size(); ++i) image[i] ^= ks[i % 256];
    }
}

// Header, section array and bodies are laid out in plain form first, and enciphering comes last
// because its seed is the finished checksum. The tamper hook sees the plain image after signing,
// so its changes leave the signature as it was; whatever it writes to bytes 50 and 51 is replaced.
Bytes BuildImage(const ImageDesc& d, const Signer* signer, const std::function<void(Bytes&)>& tamper,
                 bool refixChecksum) {
    const u32 L = d.headerLength;
    Bytes h(L + 50, 0);
    memset(h.data(), 0xFF, 48);
    PutU16(h, 48, L);
    PutU16(h, 52, d.word52);
    PutU16(h, 54, d.word54);
    PutU16(h, 62, d.word62);
    PutU16(h, 81, d.formatLevel);
    PutU32(h, 69, d.setId);
    PutU32(h, 73, d.long73);
    PutU32(h, 77, d.long77);
    PutU32(h, 91, d.long91);
    h[68] = d.enciphered ? 1 : 0;
    // Guards the writes by header size: the header has L + 50 bytes, so L = 199 makes 248 the last
    // valid index, and the four bytes at 249 need L = 203.
    if (L > 198) {
        h[247] = d.kind;
        h[248] = d.setType;
    }
    if (L >= 203) PutU32(h, 249, d.long249);
    PutU16(h, 60, static_cast<u32>(d.sections.size()));
    const u32 start = L + 50 + 16 * static_cast<u32>(d.sections.size());
    Bytes array, after;
    for (const SectionDesc& s : d.sections) {
        Bytes body;
        for (const ChunkDesc& c : s.chunks) {
            // The length word counts the kind, the word and the data but not itself: 10 data bytes
            // give 14, and the chunk takes 16 bytes.
            AppendU16(body, 4 + static_cast<u32>(c.data.size()));
            AppendU16(body, c.kind);
            AppendU16(body, c.word);
            body.insert(body.end(), c.data.begin(), c.data.end());
        }
        // The raw bytes count only for a section without chunks; otherwise they are ignored.
        if (s.chunks.empty()) body = s.raw;
        AppendU16(array, 14);
        // Offsets are absolute within the image, so start must already include the whole array at
        // 16 bytes per section.
        AppendU32(array, start + static_cast<u32>(after.size()));
        AppendU32(array, static_cast<u32>(body.size()));
        AppendU16(array, static_cast<u32>(s.chunks.size()));
        AppendU16(array, s.word12);
        AppendU16(array, s.word14);
        after.insert(after.end(), body.begin(), body.end());
    }
    if (d.signedHeader && signer != nullptr) {
        // The digest covers the plain section array and bodies, not the header, so the signature
        // can be stored in the header without changing what it signs.
        Bytes signedBytes = array;
        signedBytes.insert(signedBytes.end(), after.begin(), after.end());
        const Bytes digest = testhost::Sha1Of(signedBytes.data(), signedBytes.size());
        h[95] = 0xBB;
        h[96] = 0;
        h[97] = 140;
        h[98] = 'Z';
        h[99] = 'T';
        h[100] = 1;
        h[105] = h[106] = 1;
        const Bytes signature = signer->Sign(digest.data());
        // The signature fills bytes 107 to 234, so a signed header needs a headerLength of at
        // least 185. With the 12 bytes from 95 on it makes the 140 stored in byte 97.
        memcpy(h.data() + 107, signature.data(), 128);
    }
    Bytes image = h;
    image.insert(image.end(), array.begin(), array.end());
    image.insert(image.end(), after.begin(), after.end());
    if (tamper) tamper(image);
    if (tamper && !refixChecksum) {
        // Keep the checksum of the untampered image.
        Bytes clean = h;
        clean.insert(clean.end(), array.begin(), array.end());
        clean.insert(clean.end(), after.begin(), after.end());
        PutU16(image, 50, ImageChecksum(clean, d.enciphered));
    } else {
        PutU16(image, 50, ImageChecksum(image, d.enciphered));
    }
    if (d.enciphered) {
        const Bytes ks = ImageKeystream(static_cast<u16>(image[50] | (image[51] << 8)));
        for (size_t i = start; i < image.size(); ++i) image[i] ^= ks[i % 256];
    }
    return image;
}

// Writes one line per record: byte count, masked bytes, sum of the plain bytes, level and bound. A
// count of 0 ends the list.
Bytes ExtraFileText(const std::vector<ExtraRecordDesc>& records) {
    std::string text = "; extra drivers";
    for (const ExtraRecordDesc& r : records) {
        text += "\r\n" + std::to_string(r.plain.size());
        u8 c = 0xE6;
        u32 sum = 0;
        for (u8 b : r.plain) {
            // The mask is advanced before use and restarts for each record: 0xE6 * 63 leaves 0x9A,
            // so a first byte of 0x81 is written as 27.
            c = static_cast<u8>(c * 63);
            text += " " + std::to_string(b ^ c);
            sum += b;
        }
        text += " " + std::to_string(sum & 0xFFFF) + " " + std::to_string(r.level) + " " + std::to_string(r.bound);
    }
    text += "\r\n0\r\n";
    return Bytes(text.begin(), text.end());
}

namespace {

Bytes WrapImage(const DatSetDesc& desc, int file, const Bytes& image, const Signer& signer,
                IHostCryptoProvider* crypto) {
    const Bytes content(image.begin() + 48, image.end());
    Bytes body = content;
    if (!desc.stored[file]) {
        body = testhost::Bzip2Compress(content);
        body.erase(body.begin(), body.begin() + 3);
    }
    // Runs before any digest is taken, so the digest matches the altered body, while contentSize
    // keeps the unpacked length from before the change.
    if (desc.tamperBody) desc.tamperBody(file, body);
    const u8 storage = desc.stored[file] ? kDatStorageStored : kDatStorageBzip2;
    const u32 contentSize = static_cast<u32>(content.size());
    if (desc.route != Route::A) return DatFile(crypto, body, storage, contentSize);

    // Route A: the extended header's length is fixed before the digest, which
    // covers it through the size block.
    const Bytes& defs = desc.definitions[file];
    const u32 areaLength = 8 + kBlockSize + 8 + static_cast<u32>(defs.size());
    // Must equal the size of the header that ExtHeaderPlain returns below, since the size block is
    // digested. Ten definition bytes give an area of 458 and a length of 894.
    const u32 extLength = 4 + kBlockSize + areaLength;
    u8 sizeBlock[8];
    StoreDatSizeBlock({contentSize, extLength}, sizeBlock);
    Bytes hashed(sizeBlock, sizeBlock + 8);
    // Repeats the digest input of a DAT file: the plain size block, then each piece padded with
    // zeros on its own.
    for (size_t offset = 0; offset < body.size(); offset += kDatPieceSize) {
        Bytes piece(body.begin() + offset, body.begin() + std::min(body.size(), offset + kDatPieceSize));
        piece.resize(DatPaddedLength(static_cast<u32>(piece.size())), 0);
        hashed.insert(hashed.end(), piece.begin(), piece.end());
    }
    const Bytes digest = testhost::Sha1Of(hashed.data(), hashed.size());
    const Bytes area = RecordsArea({{DAT_EXT_CONTENT_SIGNATURE, SignerBlock(signer, digest.data())},
                                    {DAT_EXT_DEFINITIONS, defs}});
    const Bytes areaDigest = testhost::Sha1Of(area.data(), area.size());
    return DatFile(crypto, body, storage, contentSize, ExtHeaderPlain(SignerBlock(signer, areaDigest.data()), area));
}

}  // namespace

BuiltSet BuildSet(const DatSetDesc& desc) {
    BuiltSet built;
    const Signer signer(desc.signer);
    testhost::TestCryptoProvider crypto;
    for (int file = 0; file < 3; ++file) {
        ImageDesc image = desc.images[file];
        if (desc.route == Route::B) image.signedHeader = true;
        std::function<void(Bytes&)> tamper;
        // Wrapped only when a hook is set, because BuildImage tests whether tamper is empty; an
        // unconditional lambda would make it take the tampering path every time.
        if (desc.tamperImage) tamper = [&desc, file](Bytes& bytes) { desc.tamperImage(file, bytes); };
        built.images[file] = BuildImage(image, &signer, tamper, desc.refixChecksum);
        built.files[file] = WrapImage(desc, file, built.images[file], signer, &crypto);
        // Changes the finished file only, so no digest or checksum follows it, and built.images
        // keeps the image as it was wrapped.
        if (desc.tamperFile) desc.tamperFile(file, built.files[file]);
    }
    if (desc.hasExtra) built.extra = ExtraFileText(desc.extra);
    return built;
}

DatSetDesc MinimalSet() {
    DatSetDesc desc;
    for (int file = 0; file < 3; ++file) {
        desc.images[file].kind = static_cast<u8>(file);
        desc.images[file].sections.push_back({Pattern(16, 7, file), {}, 0, 0});
    }
    return desc;
}

// Index 0 is route A, index 1 is route B with compressed bodies and extra records, and any other
// index is route A with the Rsa signer. The last two encipher only the first image.
DatSetDesc ModelSet(int index) {
    DatSetDesc desc;
    const Bytes lut = {3, 2, 0x00, 0x01, 0x01, 0x01};
    for (int file = 0; file < 3; ++file) {
        ImageDesc& image = desc.images[file];
        image.kind = static_cast<u8>(file);
        image.setId = 0x5E7A1D01;
        image.word52 = 0x1234;
        image.word54 = 7;
        image.word62 = 0x0E0E;
        image.long73 = 0xA0A0A073;
        image.long77 = 0x77;
        image.long91 = 0x91;
        image.long249 = 0x249;
        image.setType = 3;
        desc.definitions[file] = {'D', 'E', 'F', 'S'};
        desc.definitions[file].insert(desc.definitions[file].end(), 6, static_cast<u8>(file));
    }
    desc.images[0].sections = {{Pattern(40, 5, 1), {}, 12, 14},
                               {lut, {}, 0, 0},
                               {{}, {{1, 0x11, Pattern(10, 3, 9)}, {9, 0x22, Pattern(7, 1, 2)}}, 0, 0}};
    const char names[] = "Name.One\0Name.Two";
    // sizeof keeps the terminating zero, so both names end in one and the section is 18 bytes
    // long.
    desc.images[1].sections = {{Bytes(names, names + sizeof(names)), {}, 0, 0}};
    desc.images[2].sections = {{Pattern(24, 11, 4), {}, 0, 0}};
    // Extra drivers: the first with a one-byte flags index (level 200),
    // the third out of reach of the find image's word 54.
    auto extraItem = [](std::initializer_list<u8> head, const std::string& name) {
        Bytes item(head);
        item.insert(item.end(), name.begin(), name.end());
        return item;
    };
    // Route A: sections 3 to 8 empty, 9 the configuration area with defaults.
    const bool configured = index != 1;
    if (configured) {
        // Keeps the three sections set above and adds empty ones up to index 8, so that the
        // configuration area lands at index 9.
        desc.images[0].sections.resize(10);
        desc.images[0].sections[9].raw = cfgtest::ConfigArea(
            {{11, cfgtest::DefaultsRecord({{8, {{7, 0, ""}, {8, 5, ""}}}, {9, {{9, 0, "txt"}, {12, 0, ""}}}})}});
    }
    switch (index) {
    case 0:
        desc.route = Route::A;
        break;
    case 1:
        desc.route = Route::B;
        desc.images[0].enciphered = true;
        for (bool& stored : desc.stored) stored = false;
        desc.hasExtra = true;
        // The second head byte counts the bytes after it, so it must follow the name's length: for
        // "Alpha" 2 + 5 = 7.
        desc.extra = {{extraItem({0x81, 7, 5, 2}, "Alpha"), 200, 50},
                      {extraItem({0x81, 30, 6, 0, 0}, "Twenty-seven bytes of name!"), 256, 50},
                      {extraItem({0x81, 10, 7, 0, 0}, "Skipped"), 256, 5}};
        break;
    default:
        desc.route = Route::A;
        desc.signer = SignerKind::Rsa;
        desc.images[0].enciphered = true;
        break;
    }
    return desc;
}

}  // namespace dattest
