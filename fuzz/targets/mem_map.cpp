// The sparse address bit map and the run list driven by operation sequences
// from the input, checked against ordered-map models.
//
// Byte 0: 0 makes a map over the whole space, anything else a map of the
// size in bytes 1-4 (little-endian). Then 7-byte operations:
//   byte 0: low 4 bits the operation (below), bit 4: the address is taken as
//           it is, else as one of four bases (bits 5-6) plus its low 15 bits;
//           bit 7: the count is 0xFFFFFFFF
//   bytes 1-4: address (little-endian); bytes 5-6: count: with bit 6 of
//           byte 6 0x3F00 plus the low 10 bits, else the low 12 bits
// Operations: 0 set, 1 clear, 2 test any, 3 test all, 4 TestBit,
// 5 FindFirst (cursor: count & 7), 6 FindNext (cursor: count & 7),
// 7 ToRunList, 8 Clear, 9 Resize (size: the address), 10 run-list Add,
// 11 run-list InsertKey, 12 run-list Find, 13 run-list Reserve (count),
// 14 run-list Append after its last entry, 15 refuse the next count & 3
// allocations.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/test_allocator.h"
#include "machine/analyser/mem_map.h"

namespace {

const u32 kBases[4] = {0, 0x7FC000, 0x80000000u, 0xFFFF8000u};

u32 Dword(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

// The set bits as maximal disjoint runs: start -> last address. Range
// operations cost a few map steps whatever their length.
class RunSet {
public:
    void Add(u64 a, u64 b) {
        auto it = runs.upper_bound(a);
        if (it != runs.begin()) {
            auto before = std::prev(it);
            if (before->second + 1 >= a) {
                a = before->first;
                b = std::max(b, before->second);
                it = runs.erase(before);
            }
        }
        while (it != runs.end() && it->first <= b + 1) {
            b = std::max(b, it->second);
            it = runs.erase(it);
        }
        runs[a] = b;
    }
    void Remove(u64 a, u64 b) {
        auto it = runs.upper_bound(a);
        if (it != runs.begin()) {
            auto before = std::prev(it);
            if (before->second >= a) {
                u64 first = before->first, last = before->second;
                runs.erase(before);
                if (first < a) runs[first] = a - 1;
                if (last > b) runs[b + 1] = last;
            }
        }
        it = runs.lower_bound(a);
        while (it != runs.end() && it->first <= b) {
            u64 last = it->second;
            it = runs.erase(it);
            if (last > b) {
                runs[b + 1] = last;
                break;
            }
        }
    }
    // Bits set in [a, b].
    u64 Count(u64 a, u64 b) const {
        u64 n = 0;
        auto it = runs.upper_bound(a);
        if (it != runs.begin()) --it;
        for (; it != runs.end() && it->first <= b; ++it) {
            u64 lo = std::max(a, it->first), hi = std::min(b, it->second);
            if (lo <= hi) n += hi - lo + 1;
        }
        return n;
    }
    bool Test(u64 a) const { return Count(a, a) != 0; }
    // The first set bit at or above a.
    bool Next(u64 a, u32* out) const {
        auto it = runs.upper_bound(a);
        if (it != runs.begin() && std::prev(it)->second >= a) {
            *out = static_cast<u32>(a);
            return true;
        }
        if (it == runs.end()) return false;
        *out = static_cast<u32>(it->first);
        return true;
    }
    bool Empty() const { return runs.empty(); }
    void Clear() { runs.clear(); }

    std::map<u64, u64> runs;
};

void CheckRunList(const RunSet& bits, const AddressRunList& list) {
    FUZZ_CHECK(list.Count() == bits.runs.size());
    u32 k = 0;
    for (const auto& r : bits.runs) {
        FUZZ_CHECK(list[k].start == r.first && list[k].length == r.second - r.first + 1);
        ++k;
    }
}

void Run(const uint8_t* data, size_t size, testhost::TestAllocator& allocator) {
    if (size < 1) return;
    u32 mapSize = 0;
    size_t at = 1;
    if (data[0]) {
        if (size < 5) return;
        mapSize = Dword(data + 1);
        at = 5;
    }
    TMemMap map(mapSize);
    u64 highest = map.HighestAddress();
    RunSet model;
    u64 cursorNext[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    bool usable[4] = {true, true, true, true};
    AddressRunList list;
    std::map<u32, u32> listModel;

    for (; at + 7 <= size; at += 7) {
        const uint8_t* op = data + at;
        u32 kind = op[0] & 15;
        u32 address = Dword(op + 1);
        if (!(op[0] & 0x10)) address = kBases[(op[0] >> 5) & 3] + (address & 0x7FFF);
        // Bit 6 of byte 6 makes a count of about one leaf, else up to 4095.
        u32 count = op[6] & 0x40 ? 0x3F00 + (op[5] | (op[6] & 3) << 8) : op[5] | (op[6] & 0x0F) << 8;
        if (op[0] & 0x80) count = 0xFFFFFFFFu;
        u64 end = static_cast<u64>(address) + count - 1;
        if (end > highest) end = highest;
        bool rangeOk = count != 0 && address <= highest;
        const long refusalsBefore = allocator.Refusals();
        auto refused = [&]() { return allocator.Refusals() != refusalsBefore; };
        switch (kind) {
        case 0: {
            // Large sets only near the top of the space, where they are clamped.
            if (rangeOk && end - address > 0x4400) break;
            bool ok = map.ChangeRange(address, count, TMemMap::kSet, false);
            if (refused()) {
                // The bits before the failed allocation may be set: the model
                // takes the map's word for the range.
                FUZZ_CHECK(!ok);
                for (u64 a = address; a <= end; ++a) {
                    if (map.TestBit(static_cast<u32>(a)))
                        model.Add(a, a);
                    else
                        FUZZ_CHECK(!model.Test(a));
                }
                break;
            }
            FUZZ_CHECK(ok == rangeOk);
            if (ok) model.Add(address, end);
            break;
        }
        case 1: {
            bool ok = map.ChangeRange(address, count, TMemMap::kClear, false);
            FUZZ_CHECK(ok == (rangeOk && !model.Empty()));
            if (rangeOk) model.Remove(address, end);
            FUZZ_CHECK(model.Empty() == map.IsEmpty());
            for (bool& u : usable) u = false;
            break;
        }
        case 2:
        case 3: {
            bool all = kind == 3;
            bool want = false;
            if (rangeOk && !model.Empty()) {
                u64 set = model.Count(address, end);
                want = all ? set == end - address + 1 : set != 0;
            }
            FUZZ_CHECK(map.ChangeRange(address, count, TMemMap::kTest, all) == want);
            break;
        }
        case 4:
            FUZZ_CHECK(map.TestBit(address) == model.Test(address));
            break;
        case 5: {
            u32 c = count & 7;
            u32 got = 0;
            bool found = map.FindFirst(c, &got, address);
            if (c >= 4 || model.Empty()) {
                FUZZ_CHECK(!found);
                break;
            }
            u32 want = 0;
            FUZZ_CHECK(found == model.Next(address, &want));
            if (found) FUZZ_CHECK(got == want);
            cursorNext[c] = found ? static_cast<u64>(got) + 1 : ~0ull;
            usable[c] = true;
            break;
        }
        case 6: {
            u32 c = count & 7;
            u32 got = 0;
            if (c >= 4) {
                FUZZ_CHECK(!map.FindNext(c, &got));
                break;
            }
            if (!usable[c]) break;
            bool found = map.FindNext(c, &got);
            u32 want = 0;
            FUZZ_CHECK(found == (cursorNext[c] <= 0xFFFFFFFFu && model.Next(cursorNext[c], &want)));
            if (found) FUZZ_CHECK(got == want);
            cursorNext[c] = found ? static_cast<u64>(got) + 1 : ~0ull;
            break;
        }
        case 7: {
            AddressRunList runs;
            map.ToRunList(runs);
            if (!refused()) CheckRunList(model, runs);
            break;
        }
        case 8:
            map.Clear();
            model.Clear();
            FUZZ_CHECK(map.IsEmpty());
            for (bool& u : usable) u = false;
            break;
        case 9:
            map.Resize(address);
            highest = map.HighestAddress();
            FUZZ_CHECK(highest == static_cast<u32>(address - 1));
            model.Clear();
            FUZZ_CHECK(map.IsEmpty());
            for (bool& u : usable) u = false;
            break;
        case 10: {
            bool ok = list.Add(count, address);
            if (ok) listModel[address] = count;
            FUZZ_CHECK(ok || refused());
            break;
        }
        case 11: {
            bool existed = listModel.count(address) != 0;
            i32 r = list.InsertKey(address);
            if (r < 0) {
                FUZZ_CHECK(!existed && refused());
                break;
            }
            FUZZ_CHECK(r == (existed ? 0 : 1));
            if (!existed) listModel[address] = 0;
            FUZZ_CHECK(list.Current() && list.Current()->start == address);
            break;
        }
        case 12: {
            AddressRun* found = list.Find(address);
            auto it = listModel.lower_bound(address);
            FUZZ_CHECK((found != nullptr) == (it != listModel.end()));
            if (found) FUZZ_CHECK(found->start == it->first && found->length == it->second);
            break;
        }
        case 13: {
            u32 keep = list.Count();
            bool ok = list.Reserve(count);
            if (!ok) {
                FUZZ_CHECK((refused() || count == 0xFFFFFFFFu) && list.Count() == keep);
                break;
            }
            // Emptied, kept, or cut to the new array's entries.
            FUZZ_CHECK(count == 0 ? list.Count() == 0 : list.Count() == keep || list.Count() == count);
            FUZZ_CHECK(list.Count() <= keep && list.Capacity() >= list.Count());
            if (count) FUZZ_CHECK(list.Capacity() >= count);
            while (listModel.size() > list.Count()) listModel.erase(std::prev(listModel.end()));
            break;
        }
        case 14: {
            // Append only past the last entry, as the run conversion does.
            u32 start = address;
            if (!listModel.empty()) {
                u64 after = static_cast<u64>(listModel.rbegin()->first) + (address & 0xFF) + 1;
                if (after > 0xFFFFFFFFu) break;
                start = static_cast<u32>(after);
            }
            AddressRun* current = list.Current();
            bool joins = current && static_cast<u32>(current->start + current->length) == start;
            u32 joinedStart = joins ? current->start : 0;
            list.Append(start, count);
            if (joins)
                listModel[joinedStart] += count;
            else if (list.Current() && list.Current()->start == start)
                listModel[start] = count;
            else
                FUZZ_CHECK(refused());
            break;
        }
        case 15:
            allocator.RefuseAfter(count & 3);
            break;
        }
        if (kind != 15) allocator.RefuseAfter(-1);
        // The list always matches its model entry for entry.
        FUZZ_CHECK(list.Count() == listModel.size());
        u32 k = 0;
        for (const auto& e : listModel) {
            FUZZ_CHECK(list[k].start == e.first && list[k].length == e.second);
            ++k;
        }
    }
    AddressRunList runs;
    allocator.RefuseAfter(-1);
    map.ToRunList(runs);
    CheckRunList(model, runs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    testhost::TestAllocator allocator;
    {
        testhost::ScopedAllocator scoped(&allocator);
        Run(data, size, allocator);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
