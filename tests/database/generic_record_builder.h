// Encoder of generic table records (find section 13) for the table tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "set_store_fixture.h"

namespace generictest {

using storetest::Append;
using storetest::Bytes;
using storetest::U16;
using storetest::U32;

// Goes into the record as two words, encoding before id.
struct Column {
    u32 encoding, id;
};

// One table record: header, descriptors, row count and the row bytes.
inline Bytes Record(u32 table, u8 mode, u32 items, const std::vector<Column>& columns, u32 rows, const Bytes& values,
                    u32 major = 5, u32 minor = 3) {
    Bytes body = U32(0x33300033);
    Append(body, U32(major));
    Append(body, U32(minor));
    Append(body, U32(table));
    // A single byte, so every later field sits at an odd offset from the body's start.
    body.push_back(mode);
    Append(body, U32(0));
    Append(body, U32(items));
    Append(body, U32(static_cast<u32>(columns.size())));
    for (const Column& c : columns) {
        Append(body, U32(c.encoding));
        Append(body, U32(c.id));
    }
    // `rows` and `items` are written as given, never checked against `values`; the caller keeps
    // them consistent.
    Append(body, U32(rows));
    Append(body, values);
    // The prefix counts the body without itself: no columns and no values give 33, in a record of
    // 37 bytes.
    Bytes record = U32(static_cast<u32>(body.size()));
    Append(record, body);
    return record;
}

// No terminator is added: "abc" becomes the count 3 and three bytes, empty text the count alone.
inline Bytes Counted(const std::string& text) {
    Bytes b = U32(static_cast<u32>(text.size()));
    for (char c : text) b.push_back(static_cast<u8>(c));
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) Append(all, p);
    return all;
}

}  // namespace generictest
