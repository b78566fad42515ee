// Test-side writers of increment packages: a byte-difference encoder that can
// emit every code form, a kind-1 and kind-2 payload builder, an offset-table
// encoder and the package writer (plain header, bzip2 or raw deflate packing,
// SHA-1 key, masked key, enciphered body).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/types.h"

namespace updtest {

using Bytes = std::vector<u8>;

class BitWriter {
public:
    void Put(u64 value, u32 bits);
    // The stream with its last byte filled with zero bits.
    Bytes Finish() const;

private:
    Bytes m_bytes;
    u32 m_used = 0;  // bits used in the last byte
};

// One code of the byte-difference stream in a chosen form.
enum class LitForm { R4, R8, R16, R32 };
enum class CopyForm {
    Rel8_8 = 0,     // 1 000: R8 length, R8 value + 10240
    Rel8_16 = 1,    // 1 001
    Abs16_24 = 2,   // 1 010
    Rel16_8 = 3,    // 1 011: R16 length, R8 value + 10240
    Rel16_16 = 4,   // 1 100
    Abs24_24 = 5,   // 1 101
    Abs16_32 = 6,   // 1 110
    Abs32_32 = 7,   // 1 111 0
};

class DiffWriter {
public:
    // `data` as one literal code; the stored length is size - 1.
    DiffWriter& Literal(const Bytes& data, LitForm form);
    // A literal code whose length field holds `stored` and the bytes that follow.
    DiffWriter& RawLiteral(LitForm form, u32 stored, const Bytes& data);
    DiffWriter& SetBase(u32 value);
    // `value` is the field as stored (biased forms add 10240 when decoding).
    DiffWriter& Copy(CopyForm form, u32 length, u32 value);
    DiffWriter& Continue(u32 length);
    DiffWriter& End();
    BitWriter& Bits() { return m_bits; }
    Bytes Finish() const { return m_bits.Finish(); }

private:
    BitWriter m_bits;
};

// A stream that turns `oldImage` into `newImage`: runs equal at the same
// offset are absolute copies, the rest literals; the forms rotate so that a
// long image uses most of them.
Bytes EncodeDifference(const Bytes& oldImage, const Bytes& newImage);

// Offset tables: ops with little-endian fields.
class OffsetTableWriter {
public:
    explicit OffsetTableWriter(u32 total) { Put32(total); }
    OffsetTableWriter& Op(u8 op) { m_bytes.push_back(op); return *this; }
    OffsetTableWriter& Put8(u8 v) { m_bytes.push_back(v); return *this; }
    OffsetTableWriter& Put16(u16 v);
    OffsetTableWriter& Put32(u32 v);
    Bytes Finish() const { return m_bytes; }

private:
    Bytes m_bytes;
};
// A table of 32-bit entries coded as literals (op 250) only.
Bytes LiteralTable32(const std::vector<u32>& values);
// A table of 16-bit entries coded with op 250 runs.
Bytes LiteralTable16(const std::vector<u16>& values);

struct PackageDesc {
    u8 kind = 2;      // 1 or 2 (the high nibble is kind - 1); other values as given
    u8 packing = 0;   // 0 bzip2, 1 raw deflate, other: stored as given
    u8 setType = 2;
    u32 source = 0;
    u32 target = 0;
    Bytes payload;                   // unpacked
    std::vector<u32> sectionList;    // kind 2: section offsets by file kind
    int unpackedSizeOverride = -1;   // -1: the payload's size
    std::function<void(Bytes& plain)> tamperPlain;    // before the digest
    std::function<void(Bytes& file)> tamperFile;      // after enciphering
};

// Kind-2 payload from the old and new images (with their 48-byte prefix);
// fills desc.sectionList. `diffs` replaces the encoded stream of a file when
// not empty.
Bytes Kind2Payload(const Bytes oldImages[3], const Bytes newImages[3], std::vector<u32>* sectionList,
                   const Bytes diffs[3] = nullptr);

struct Kind1Section {
    u8 id;
    Bytes data;
};
// Byte n, the entries, then the sections in order.
Bytes Kind1Payload(const std::vector<Kind1Section>& sections);

Bytes Sha1(const Bytes& data);
Bytes PackagePlain(const PackageDesc& desc);
Bytes BuildPackage(const PackageDesc& desc);
// The 24-byte package magic as the format describes it.
Bytes PackageMagic();

Bytes Bzip2(const Bytes& data);
Bytes RawDeflate(const Bytes& data);

}  // namespace updtest
