// Encoders of the configuration area of a find image (section 9) and of the
// extension lists (section 8), for the configuration-table tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "set_store_fixture.h"

namespace cfgtest {

using storetest::Append;
using storetest::Bytes;
using storetest::U16;
using storetest::U32;

// u16 count, {u32 offset, u16 key} entries, then the records in order.
inline Bytes ConfigArea(const std::vector<std::pair<u16, Bytes>>& records) {
    Bytes area = U16(static_cast<u32>(records.size()));
    u32 offset = 2 + 6 * static_cast<u32>(records.size());
    for (const auto& r : records) {
        Append(area, U32(offset));
        Append(area, U16(r.first));
        offset += static_cast<u32>(r.second.size());
    }
    for (const auto& r : records) Append(area, r.second);
    return area;
}

struct SwitchEntry {
    u32 selector;
    std::vector<u32> values;
};

// Record 5: u16 count; {u32 selector, u16 m, m x u32}.
inline Bytes SwitchRecord(const std::vector<SwitchEntry>& entries) {
    Bytes b = U16(static_cast<u32>(entries.size()));
    for (const SwitchEntry& e : entries) {
        Append(b, U32(e.selector));
        Append(b, U16(static_cast<u32>(e.values.size())));
        for (u32 v : e.values) Append(b, U32(v));
    }
    return b;
}

struct ProductInner {
    u32 version, host;
    u16 value;
};
struct ProductMiddle {
    u16 first, second;
    std::vector<ProductInner> inner;
};
struct ProductOuter {
    u16 product;
    std::vector<ProductMiddle> middle;
};

// Record 6: outer {product, reserved, middle count} entries, each followed by
// its middle entries {first, second, inner count} and their 10-byte inner
// entries.
inline Bytes ProductRecord(const std::vector<ProductOuter>& outer) {
    Bytes b = U16(static_cast<u32>(outer.size()));
    for (const ProductOuter& o : outer) {
        Append(b, U16(o.product));
        Append(b, U16(0));
        Append(b, U16(static_cast<u32>(o.middle.size())));
        for (const ProductMiddle& m : o.middle) {
            Append(b, U16(m.first));
            Append(b, U16(m.second));
            Append(b, U16(static_cast<u32>(m.inner.size())));
            for (const ProductInner& i : m.inner) {
                Append(b, U32(i.version));
                Append(b, U32(i.host));
                Append(b, U16(i.value));
            }
        }
    }
    return b;
}

struct Default {
    u16 key;
    u32 number;         // type 8
    std::string text;   // type 9 when not empty
};

// Record 11: u8 group count; groups {u8 type, u16 n, entries}.
inline Bytes DefaultsRecord(const std::vector<std::pair<u8, std::vector<Default>>>& groups) {
    Bytes b = {static_cast<u8>(groups.size())};
    for (const auto& g : groups) {
        b.push_back(g.first);
        Append(b, U16(static_cast<u32>(g.second.size())));
        for (const Default& d : g.second) {
            Append(b, U16(d.key));
            if (g.first == 9) {
                b.push_back(static_cast<u8>(d.text.size()));
                Append(b, Bytes(d.text.begin(), d.text.end()));
            } else {
                Append(b, U32(d.number));
            }
        }
    }
    return b;
}

// Defaults with key 7 (the flat quick tables) set to `flat`.
inline Bytes FlatDefaults(u32 flat) { return DefaultsRecord({{8, {{7, flat, ""}}}}); }

struct ExtensionRecord {
    u16 type;
    std::vector<std::pair<u32, u32>> elements;  // {first word, value}
};

// Section 8: u16 n, offsets of records 1 to n - 1, the records {u16 type,
// u16 E, E x 8 bytes}.
inline Bytes ExtensionSection(const std::vector<ExtensionRecord>& records) {
    Bytes body;
    std::vector<u32> offsets;
    const u32 head = 2 * static_cast<u32>(records.size());
    for (const ExtensionRecord& r : records) {
        offsets.push_back(head + static_cast<u32>(body.size()));
        Append(body, U16(r.type));
        Append(body, U16(static_cast<u32>(r.elements.size())));
        for (const auto& e : r.elements) {
            Append(body, U32(e.first));
            Append(body, U32(e.second));
        }
    }
    Bytes b = U16(static_cast<u32>(records.size()));
    for (size_t i = 1; i < offsets.size(); ++i) Append(b, U16(offsets[i]));
    Append(b, body);
    return b;
}

}  // namespace cfgtest
