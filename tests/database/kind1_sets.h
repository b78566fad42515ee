// DAT sets for database-difference packages: a find image whose section 6
// holds item tokens (two drivers, the second with two items) and whose
// section 2 holds group chunks, the neutral form of an image (the offset
// fields the package keeps out of its byte difference zeroed), and a kind-1
// package between two such sets.
#pragma once

#include <functional>

#include "db_manager_kit.h"
#include "update_package_builder.h"

namespace updtest {

struct Kind1Values {
    u32 setId;
    u32 first1, second1, first2, second2;
    u16 group1, group3;
};

inline void PutLe(Bytes& b, size_t at, u32 v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

inline Bytes Section6(const Kind1Values& v) {
    Bytes s = {0x81, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x07, 0x82, 2, 0xAA, 0xBB,
               0x81, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0xCC, 0x81, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x07, 0x00};
    PutLe(s, 2, v.first1, 4);
    PutLe(s, 6, v.second1, 4);
    PutLe(s, 18, v.first2, 4);
    PutLe(s, 22, v.second2, 4);
    return s;
}

inline Bytes GroupChunk(const Kind1Values& v) {
    Bytes d = {1, 0, 0, 0, 0x55, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x77, 0x88, 0, 0};
    PutLe(d, 6, v.group1, 2);
    PutLe(d, 18, v.group3, 2);
    return d;
}

inline dattest::DatSetDesc Kind1SetDesc(const Kind1Values& v, int variant, bool enciphered = false) {
    dattest::DatSetDesc desc = mgrtest::LoadableSet(dattest::Route::B, 2);
    for (auto& image : desc.images) image.setId = v.setId;
    desc.images[0].enciphered = enciphered;
    desc.images[0].sections[6].raw = Section6(v);
    desc.images[0].sections[2].chunks = {{1, 0x11, GroupChunk(v)}, {9, 0x22, Bytes(12, 0)}};
    if (variant > 0) {
        desc.images[0].sections[0].raw[5] ^= static_cast<u8>(variant);
        desc.images[2].sections[0].raw.push_back(static_cast<u8>(variant));
        desc.images[1].sections[0].raw[1] ^= static_cast<u8>(variant);
    }
    return desc;
}

inline u32 Le(const Bytes& b, size_t at, int n) {
    u32 v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<u32>(b[at + i]) << (8 * i);
    return v;
}

// Image offset of section `index` (from its block record).
inline size_t SectionStart(const Bytes& image, u32 index) {
    const size_t array = Le(image, 48, 2) + 50;
    return Le(image, array + 16 * index + 2, 4);
}

inline Bytes Neutral(const Bytes& image) {
    Bytes n = image;
    const size_t s6 = SectionStart(image, 6);
    for (size_t i : {2, 18})
        for (size_t k = 0; k < 8; ++k) n[s6 + i + k] = 0;
    const size_t s2 = SectionStart(image, 2) + 6;
    for (size_t i : {6, 18}) n[s2 + i] = n[s2 + i + 1] = 0;
    return n;
}

// The tables that turn `from` into `to` for the values of Kind1SetDesc:
// table 3 codes first2 and table 1 group3 as literals and the others as
// runs over the old tables (the caller picks to's values accordingly).
inline Bytes Kind1Package(const dattest::BuiltSet& from, const dattest::BuiltSet& to, const Kind1Values& a,
                          const Kind1Values& b, u8 packing = 1,
                          const std::function<void(std::vector<Kind1Section>&)>& tweak = nullptr) {
    std::vector<Kind1Section> sections;
    for (u8 k : {1, 2, 0}) {
        const Bytes& oldImage = k == 0 ? Neutral(from.images[0]) : from.images[k];
        const Bytes& newImage = k == 0 ? Neutral(to.images[0]) : to.images[k];
        Bytes data(4);
        PutLe(data, 0, static_cast<u32>(newImage.size()), 4);
        const Bytes code = EncodeDifference(oldImage, newImage);
        data.insert(data.end(), code.begin(), code.end());
        sections.push_back({k, data});
    }
    Bytes table3 = OffsetTableWriter(2)
                       .Op(1).Put16(0).Put16(static_cast<u16>(b.first1 - a.first1))
                       .Op(250).Put32(b.first2)
                       .Finish();
    const Bytes second = LiteralTable32({b.second1, b.second2});
    table3.insert(table3.end(), second.begin(), second.end());
    const Bytes table1 = OffsetTableWriter(2)
                             .Op(1).Put16(0).Put16(static_cast<u16>(b.group1 - a.group1))
                             .Op(249).Put8(1).Put16(b.group3)
                             .Finish();
    const Bytes none = LiteralTable32({});
    sections.push_back({3, none});
    sections.push_back({4, table1});
    sections.push_back({5, none});
    sections.push_back({6, table3});
    sections.push_back({7, none});
    sections.push_back({8, none});
    if (tweak) tweak(sections);
    PackageDesc desc;
    desc.kind = 1;
    desc.packing = packing;
    desc.setType = 2;
    desc.source = a.setId;
    desc.target = b.setId;
    desc.payload = Kind1Payload(sections);
    return BuildPackage(desc);
}

}  // namespace updtest
