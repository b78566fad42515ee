/*
 * Builds update packages in memory, together with the byte-difference streams and offset tables
 * that go inside them. EncodeDifference drives a DiffWriter, which packs its codes through a
 * BitWriter; Kind2Payload puts such streams behind section headers, while Kind1Payload stores
 * section data unchanged. BuildPackage has PackagePlain pack the payload behind a header, hashes
 * the padded result, then uses that hash both as the cipher key and, masked, as a field of the
 * file. The hash must therefore be taken before the body is enciphered in place.
 */
#include "update_package_builder.h"

#include <bzlib.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>

#include "database/dat/dat_cipher.h"
#include "database/dat/dat_format.h"
#include "host/decoders/zlib_deflate.h"

namespace updtest {

// Writes the low `bits` bits of `value`, highest first, and ignores anything above them. Put(0x5,
// 4) on an empty stream gives 0101 0000, and the next Put goes on at the fifth bit.
void BitWriter::Put(u64 value, u32 bits) {
    for (u32 i = bits; i-- > 0;) {
        // Zero means the last byte is full or there is none yet. New bytes start as zero, so
        // Finish needs no padding step.
        if (m_used == 0) m_bytes.push_back(0);
        if ((value >> i) & 1) m_bytes.back() |= static_cast<u8>(0x80u >> m_used);
        m_used = (m_used + 1) & 7;
    }
}

Bytes BitWriter::Finish() const { return m_bytes; }

namespace {
// Indexed by LitForm's numeric value, so the order must follow the enum.
const u32 kLitBits[4] = {4, 8, 16, 32};
}

DiffWriter& DiffWriter::RawLiteral(LitForm form, u32 stored, const Bytes& data) {
    switch (form) {
        case LitForm::R4: m_bits.Put(0, 2); break;
        case LitForm::R8: m_bits.Put(0x4, 4); break;   // 0 1 0 0
        case LitForm::R16: m_bits.Put(0x5, 4); break;  // 0 1 0 1
        case LitForm::R32: m_bits.Put(0x6, 4); break;  // 0 1 1 0
    }
    // `stored` is not checked against data.size(), so a caller can write a length that disagrees
    // with the bytes that follow.
    m_bits.Put(stored, kLitBits[static_cast<int>(form)]);
    for (u8 b : data) m_bits.Put(b, 8);
    return *this;
}

DiffWriter& DiffWriter::Literal(const Bytes& data, LitForm form) {
    // `data` must not be empty, since size - 1 would wrap. The field also limits the size: R4
    // holds 15 at most, so 16 bytes.
    return RawLiteral(form, static_cast<u32>(data.size() - 1), data);
}

DiffWriter& DiffWriter::SetBase(u32 value) {
    m_bits.Put(0xF, 5);  // 0 1 1 1 1
    m_bits.Put(value, 32);
    return *this;
}

DiffWriter& DiffWriter::Copy(CopyForm form, u32 length, u32 value) {
    static const u32 lengthBits[8] = {8, 8, 16, 16, 16, 24, 16, 32};
    static const u32 valueBits[8] = {8, 16, 24, 8, 16, 24, 32, 32};
    const int f = static_cast<int>(form);
    m_bits.Put(1, 1);
    m_bits.Put(static_cast<u32>(f), 3);
    // Form 7 shares its first four bits with Continue; this fifth bit, 0 here and 1 there, tells
    // them apart.
    if (f == 7) m_bits.Put(0, 1);
    m_bits.Put(length - 1, lengthBits[f]);
    m_bits.Put(value, valueBits[f]);
    return *this;
}

DiffWriter& DiffWriter::Continue(u32 length) {
    m_bits.Put(0x1F, 5);  // 1 111 1
    m_bits.Put(length - 1, 8);
    return *this;
}

DiffWriter& DiffWriter::End() {
    m_bits.Put(0xE, 5);  // 0 1 1 1 0
    return *this;
}

// Compares the images only at equal offsets, so shifted data is not found and becomes literals.
// Two equal 100-byte images give one Abs24_24 copy (length 100, value 0) and the end code: 52 + 5
// bits, so 8 bytes.
Bytes EncodeDifference(const Bytes& oldImage, const Bytes& newImage) {
    DiffWriter w;
    size_t at = 0;
    int rotation = 0;
    Bytes pending;
    auto flush = [&]() {
        size_t i = 0;
        while (i < pending.size()) {
            const LitForm form = static_cast<LitForm>(rotation++ % 4);
            // R4 stores size - 1 in four bits, hence 16; 200 fits the eight bits of R8 and the
            // wider forms.
            const size_t cap = form == LitForm::R4 ? 16 : 200;
            const size_t n = pending.size() - i < cap ? pending.size() - i : cap;
            w.Literal(Bytes(pending.begin() + i, pending.begin() + i + n), form);
            i += n;
        }
        pending.clear();
    };
    while (at < newImage.size()) {
        size_t run = 0;
        // The cap of 60000 keeps length - 1 within the 16-bit length field of two of the copy
        // forms below.
        while (at + run < newImage.size() && at + run < oldImage.size() && newImage[at + run] == oldImage[at + run] &&
               run < 60000)
            ++run;
        // A copy takes 44 to 69 bits, so a shorter run gains little over literals of 8 bits a
        // byte.
        if (run >= 8) {
            // Pending literals come before this run in the new image, so they must be written
            // first.
            flush();
            // Absolute copies: value = offset (base stays 0).
            static const CopyForm forms[4] = {CopyForm::Abs24_24, CopyForm::Abs16_32, CopyForm::Abs32_32,
                                              CopyForm::Abs16_24};
            w.Copy(forms[rotation++ % 4], static_cast<u32>(run), static_cast<u32>(at));
            at += run;
        } else {
            pending.push_back(newImage[at]);
            ++at;
        }
    }
    flush();
    w.End();
    return w.Finish();
}

OffsetTableWriter& OffsetTableWriter::Put16(u16 v) {
    m_bytes.push_back(static_cast<u8>(v));
    m_bytes.push_back(static_cast<u8>(v >> 8));
    return *this;
}

OffsetTableWriter& OffsetTableWriter::Put32(u32 v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<u8>(v >> (8 * i)));
    return *this;
}

Bytes LiteralTable32(const std::vector<u32>& values) {
    OffsetTableWriter w(static_cast<u32>(values.size()));
    // Here each value gets its own op 250, with no count between op and value, unlike the 16-bit
    // table.
    for (u32 v : values) w.Op(250).Put32(v);
    return w.Finish();
}

Bytes LiteralTable16(const std::vector<u16>& values) {
    OffsetTableWriter w(static_cast<u32>(values.size()));
    if (!values.empty()) {
        // One op covers the whole table, and its count field is 16 bits wide, so at most 65535
        // values fit.
        w.Op(250).Put16(static_cast<u16>(values.size()));
        for (u16 v : values) w.Put16(v);
    }
    return w.Finish();
}

Bytes Sha1(const Bytes& data) {
    Bytes out(20);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

Bytes Kind2Payload(const Bytes oldImages[3], const Bytes newImages[3], std::vector<u32>* sectionList,
                   const Bytes diffs[3]) {
    Bytes payload;
    sectionList->clear();
    for (int k = 0; k < 3; ++k) {
        // Taken before the section is appended, so it is the section's start within the unpacked
        // payload.
        sectionList->push_back(static_cast<u32>(payload.size()));
        const Bytes& img = newImages[k];
        // The digest leaves out the 48-byte prefix, though the size and the encoded stream cover
        // the whole image. An image of 48 bytes or less gets the digest of no data.
        const Bytes digest = Sha1(Bytes(img.begin() + (img.size() > 48 ? 48 : img.size()), img.end()));
        payload.push_back(27);
        payload.push_back(0);
        payload.push_back(static_cast<u8>(k));
        payload.insert(payload.end(), digest.begin(), digest.end());
        const u32 size = static_cast<u32>(img.size());
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<u8>(size >> (8 * i)));
        const Bytes code = diffs && !diffs[k].empty() ? diffs[k] : EncodeDifference(oldImages[k], img);
        payload.insert(payload.end(), code.begin(), code.end());
    }
    return payload;
}

Bytes Kind1Payload(const std::vector<Kind1Section>& sections) {
    Bytes payload;
    payload.push_back(static_cast<u8>(sections.size()));
    // Offsets count from the payload's start, past the count byte and five bytes per entry. Two
    // sections of 10 and 4 bytes start at 11 and 21.
    u32 at = static_cast<u32>(1 + 5 * sections.size());
    for (const Kind1Section& s : sections) {
        payload.push_back(s.id);
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<u8>(at >> (8 * i)));
        at += static_cast<u32>(s.data.size());
    }
    for (const Kind1Section& s : sections) payload.insert(payload.end(), s.data.begin(), s.data.end());
    return payload;
}

Bytes Bzip2(const Bytes& data) {
    // In: the room available; out: the compressed size. bzip2 asks for 1% plus 600 bytes over the
    // input, which this exceeds.
    unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 1000);
    Bytes out(length);
    Bytes in(data);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, reinterpret_cast<char*>(in.data()),
                                 static_cast<unsigned int>(in.size()), 9, 0, 30) != BZ_OK)
        return Bytes();
    out.resize(length);
    return out;
}

Bytes RawDeflate(const Bytes& data) { return testhost::ZlibDeflate(data, 9); }

Bytes PackageMagic() {
    const char text[] = "SCANCORE UPDATE PACKAGE\x1a";
    // 23 characters and the 0x1A byte; the literal's terminating zero is left out.
    return Bytes(text, text + 24);
}

Bytes PackagePlain(const PackageDesc& desc) {
    Bytes packed;
    if (desc.packing == 0)
        packed = Bzip2(desc.payload);
    else if (desc.packing == 1)
        packed = RawDeflate(desc.payload);
    else
        packed = desc.payload;
    Bytes plain = {0xEE, 0xAF, 0, 0};
    const u32 listCount = static_cast<u32>(desc.sectionList.size());
    // The fixed header fields take 22 bytes and each list entry four, so three sections put the
    // payload at 34.
    const u16 payloadOffset = static_cast<u16>(22 + 4 * listCount);
    plain.push_back(static_cast<u8>(payloadOffset));
    plain.push_back(static_cast<u8>(payloadOffset >> 8));
    plain.push_back(0);
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<u8>(desc.source >> (8 * i)));
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<u8>(desc.target >> (8 * i)));
    const u8 kindNibble = static_cast<u8>(desc.kind == 1 ? 0 : (desc.kind == 2 ? 1 : desc.kind));
    // Kind 2 with raw deflate gives 0x11, kind 1 with bzip2 gives 0x00.
    plain.push_back(static_cast<u8>((kindNibble << 4) | (desc.packing & 0x0F)));
    plain.push_back(desc.setType);
    const u32 unpacked =
        desc.unpackedSizeOverride >= 0 ? static_cast<u32>(desc.unpackedSizeOverride) : static_cast<u32>(desc.payload.size());
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<u8>(unpacked >> (8 * i)));
    plain.push_back(static_cast<u8>(listCount));
    for (u32 v : desc.sectionList)
        for (int i = 0; i < 4; ++i) plain.push_back(static_cast<u8>(v >> (8 * i)));
    plain.insert(plain.end(), packed.begin(), packed.end());
    while (plain.size() % 8 != 0) plain.push_back(0);
    // Runs after padding and before BuildPackage hashes the result, so a changed header still
    // comes with a matching digest.
    if (desc.tamperPlain) desc.tamperPlain(plain);
    return plain;
}

Bytes BuildPackage(const PackageDesc& desc) {
    Bytes plain = PackagePlain(desc);
    const Bytes key = Sha1(plain);
    Bytes file = PackageMagic();
    for (u32 i = 0; i < 20; ++i) {
        // The digest-field mask: (-i) XOR ((i + 0xA7) << (i % 32)), low byte.
        const u32 mask = (0u - i) ^ ((i + 0xA7u) << (i % 32));
        file.push_back(static_cast<u8>(key[i] ^ static_cast<u8>(mask)));
    }
    CDATBlowfish cipher;
    cipher.SetKey(0, key.data(), 20);
    cipher.SetMode(CDATBlowfish::MODE_CBC);
    cipher.ResetChain();
    // PackagePlain pads to 8, so this is the full size unless tamperPlain changed the length; a
    // leftover tail is then appended unenciphered.
    const size_t whole = plain.size() & ~static_cast<size_t>(7);
    if (whole) cipher.EncryptBlocks(plain.data(), static_cast<u32>(whole));
    file.insert(file.end(), plain.begin(), plain.end());
    if (desc.tamperFile) desc.tamperFile(file);
    return file;
}

}  // namespace updtest
