// Fuzz target: the ActionScript 1/2 action records alone: the action-list
// parser, the action-carrying tags that find where their lists begin, and the
// bit-field reader of the button matrices. Input: byte 0 picks the tag (0
// DoAction, 1 DoInitAction, 2 DefineButton, 3 DefineButton2, 4 the bit reader
// alone, reading field widths taken from the input); the rest is the tag's
// data, which runs to the object's end. Everything is compared with a plain
// reading of the same bytes. Properties: the lists and the action headers
// are those of the plain reading, a restarted condition list goes on as
// before, bit fields read as a bit-by-bit reading does, nothing leaks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/swf/actionscript_parser.h"
#include "host/objects/memory_scan_object.h"

namespace {

const size_t kMaxLists = 8;

using Bytes = std::vector<uint8_t>;

// Bits most significant first, from a byte range.
struct PlainBits {
    const uint8_t* data;
    uint64_t bits;
    uint64_t at = 0;

    bool Read(uint32_t count, uint32_t* out) {
        if (count > 32 || at + count > bits) return false;
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i, ++at) value = (value << 1) | ((data[at / 8] >> (7 - at % 8)) & 1u);
        *out = value;
        return true;
    }
    uint32_t Used() const { return static_cast<uint32_t>((at + 7) / 8); }
};

uint32_t U16(const Bytes& d, uint64_t p, bool* ok) {
    if (p + 2 > d.size()) {
        *ok = false;
        return 0;
    }
    *ok = true;
    return d[p] | (d[p + 1] << 8);
}

// The bytes a MATRIX takes at p (read from at most 32 bytes); false when it
// does not fit.
bool PlainMatrix(const Bytes& d, uint64_t p, uint32_t* size) {
    if (p >= d.size()) return false;
    PlainBits bits{d.data() + p, 8 * std::min<uint64_t>(32, d.size() - p)};
    uint32_t flag = 0, width = 0, field = 0;
    for (int part = 0; part < 2; ++part) {
        if (!bits.Read(1, &flag)) return false;
        if (flag && (!bits.Read(5, &width) || !bits.Read(width, &field) || !bits.Read(width, &field))) return false;
    }
    if (!bits.Read(5, &width)) return false;
    if (width && (!bits.Read(width, &field) || !bits.Read(width, &field))) return false;
    *size = bits.Used();
    return true;
}

// The list starts of the tag whose data starts at ds, at most kMaxLists.
std::vector<uint64_t> PlainLists(const Bytes& d, uint8_t kind, uint64_t ds) {
    std::vector<uint64_t> lists;
    bool ok = false;
    if (kind == 0) lists.push_back(ds);
    if (kind == 1) lists.push_back(ds + 2);
    if (kind == 2) {
        uint64_t p = ds + 2;
        for (;;) {
            p += 5;
            uint32_t matrix = 0;
            if (!PlainMatrix(d, p, &matrix)) return lists;
            p += matrix;
            if (p >= d.size()) return lists;
            if (d[p] == 0) break;
        }
        lists.push_back(p + 1);
    }
    if (kind == 3) {
        uint64_t p = ds + 3;
        const uint32_t offset = U16(d, p, &ok);
        if (!ok || offset == 0) return lists;
        p += offset;
        while (lists.size() < kMaxLists) {
            const uint32_t size = U16(d, p, &ok);
            if (!ok) break;
            lists.push_back(p + 4);
            if (size == 0) break;
            p += size;
        }
    }
    return lists;
}

struct Action {
    uint16_t code;
    uint64_t recordStart, dataStart, dataEnd;
};

// The action headers from p up to the end action, a header cut by the end or
// the object's end.
std::vector<Action> PlainActions(const Bytes& d, uint64_t p) {
    std::vector<Action> actions;
    while (p < d.size()) {
        const uint8_t code = d[p];
        Action action{code, p, p + 1, p + 1};
        if (code >= 0x80) {
            if (p + 3 > d.size()) break;
            action.dataStart = p + 3;
            action.dataEnd = p + 3 + (d[p + 1] | (d[p + 2] << 8));
        }
        actions.push_back(action);
        p = action.dataEnd;
        if (code == 0) break;
    }
    return actions;
}

void CompareActions(IScanObject* object, const Bytes& d, uint64_t start) {
    const std::vector<Action> expected = PlainActions(d, start);
    IScanObject* const holder = object;
    CActionScriptParser parser(&holder);
    FUZZ_CHECK(parser.SetPosition(start));
    SWFTagRecord record;
    size_t n = 0;
    while (parser.NextAction(&record)) {
        FUZZ_CHECK(n < expected.size());
        const Action& a = expected[n++];
        FUZZ_CHECK(record.code == a.code && record.recordStart == a.recordStart && record.dataStart == a.dataStart &&
                   record.dataEnd == a.dataEnd);
        FUZZ_CHECK(parser.Position() == a.dataEnd);
    }
    FUZZ_CHECK(n == expected.size());
    FUZZ_CHECK(!parser.IsActive());
}

void BitFields(const uint8_t* data, size_t size) {
    // The first half gives the widths, the second the bits.
    const size_t half = size / 2;
    SWFBitReader reader(data + half, static_cast<uint32_t>(size - half));
    PlainBits plain{data + half, 8 * static_cast<uint64_t>(size - half)};
    for (size_t i = 0; i < half; ++i) {
        const uint8_t width = data[i] % 34;
        uint32_t value = 0, expected = 0;
        const bool read = reader.ReadBits(width, &value);
        FUZZ_CHECK(read == plain.Read(width, &expected));
        if (!read) break;
        FUZZ_CHECK(value == expected);
        FUZZ_CHECK(reader.BytesUsed() == plain.Used());
    }
    // Signed fields spread their top bit.
    SWFBitReader again(data + half, static_cast<uint32_t>(size - half));
    for (size_t i = 0; i < half; ++i) {
        const uint8_t width = data[i] % 33;
        int32_t value = 0;
        if (!again.ReadSignedBits(width, &value)) break;
        if (width > 0 && width < 32) FUZZ_CHECK(value >= -(int64_t{1} << (width - 1)) && value < (int64_t{1} << (width - 1)));
        if (width == 0) FUZZ_CHECK(value == 0);
    }
}

void RunOne(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t kind = data[0] % 5;
    if (kind == 4) {
        BitFields(data + 1, size - 1);
        return;
    }
    const Bytes bytes(data, data + size);
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(bytes, "tag");
    object->SetSmallCache(1);
    {
        SWFTagRecord tag;
        tag.code = kind == 0 ? SWF_TAG_DO_ACTION : kind == 1 ? SWF_TAG_DO_INIT_ACTION
                   : kind == 2 ? SWF_TAG_DEFINE_BUTTON : SWF_TAG_DEFINE_BUTTON2;
        tag.recordStart = 0;
        tag.dataStart = 1;
        tag.dataEnd = size;
        CBaseActionTag* actions = nullptr;
        if (kind == 0) actions = new CDoActionTag(tag);
        if (kind == 1) actions = new CDoInitActionTag(tag);
        if (kind == 2) actions = new CDefineButtonActionTag(tag, object->Itf());
        if (kind == 3) actions = new CDefineButton2ActionTag(tag, object->Itf());
        FUZZ_CHECK(actions);
        const std::vector<uint64_t> expected = PlainLists(bytes, kind, tag.dataStart);
        std::vector<uint64_t> lists;
        uint64_t start = 0;
        while (lists.size() < kMaxLists && actions->NextActionList(&start)) lists.push_back(start);
        FUZZ_CHECK(lists == expected);
        for (uint64_t list : lists) CompareActions(object->Itf(), bytes, list);
        // A condition list restarted at its start goes on with the same lists.
        if (kind == 3 && lists.size() >= 2) {
            actions->Restart(lists[0]);
            std::vector<uint64_t> again;
            while (again.size() < kMaxLists && actions->NextActionList(&start)) again.push_back(start);
            FUZZ_CHECK(again.size() >= 1 && again[0] == lists[0]);
            for (size_t i = 0; i < again.size() && i < lists.size(); ++i) FUZZ_CHECK(again[i] == lists[i]);
        }
        delete actions;
    }
    object->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzScanHost host;
    host.RunReturningBlocks([&] { RunOne(data, size); });
    return 0;
}
