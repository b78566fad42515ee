/*
 * Supplies ZIP members cut from fixtures, an encoder for the implode method, and a check that runs
 * a legacy decoder twice over one input. The encoder works in two stages: a greedy matcher turns
 * bytes into literal and copy tokens, then the token writer counts symbols, derives the code
 * tables and emits tables and bits. The token writer can also be called directly with hand-made
 * tokens. The check compares a run with large windows against one with small random windows, and
 * reports the first rule broken as text, or null.
 */
#include "host/decoders/legacy_zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <queue>
#include <random>

#include "host/fixtures.h"
#include "host/decoders/legacy_member.h"
#include "host/services/kept_blocks.h"
#include "host/services/test_allocator.h"

namespace testhost {

namespace {

// Cut members by fixture name, each file cut once per process.
std::map<std::string, std::vector<ZipMember>>& ZipCache() {
    static std::map<std::string, std::vector<ZipMember>>* cache = new std::map<std::string, std::vector<ZipMember>>;
    return *cache;
}

}  // namespace

// Cuts the archives not yet cached in a single CutZipMembers call, so naming many fixtures
// together saves a call for each. A name given twice is cut twice, with the second result stored
// over the first.
void PreloadFixtureZips(const std::vector<std::string>& names) {
    std::vector<std::string> paths, missing;
    for (const std::string& name : names)
        if (!ZipCache().count(name)) {
            missing.push_back(name);
            paths.push_back(FixturePath("zip/" + name));
        }
    if (paths.empty()) return;
    std::vector<std::vector<ZipMember>> members;
    std::vector<bool> ok;
    CutZipMembers(paths, &members, &ok);
    // A failed archive is cached as an empty list, which counts as present and keeps it from being
    // cut again.
    for (size_t i = 0; i < missing.size(); ++i)
        ZipCache()[missing[i]] = i < members.size() && i < ok.size() && ok[i] ? members[i] : std::vector<ZipMember>();
}

// Returns a copy, empty when the archive could not be cut.
std::vector<ZipMember> FixtureZipMembers(const std::string& name) {
    PreloadFixtureZips({name});
    return ZipCache()[name];
}

uint32_t Crc32(const std::vector<uint8_t>& bytes) {
    return static_cast<uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

namespace {

// Huffman code lengths for every symbol (each counted at least once), at
// most 16 bits: always a complete code.
std::vector<uint32_t> CodeLengths(std::vector<uint64_t> counts) {
    const size_t n = counts.size();
    // Adding one gives unused symbols a code as well, so the tables stay complete even for an
    // empty token list.
    for (auto& c : counts) c += 1;
    for (;;) {
        typedef std::pair<uint64_t, int> Node;  // weight, node index
        std::priority_queue<Node, std::vector<Node>, std::greater<Node>> heap;
        // Merging n leaves makes n - 1 inner nodes, so 2n slots are enough. The root keeps -1,
        // which ends the depth walk below.
        std::vector<int> parent(2 * n, -1);
        for (size_t s = 0; s < n; ++s) heap.push(Node(counts[s], static_cast<int>(s)));
        int next = static_cast<int>(n);
        while (heap.size() > 1) {
            Node a = heap.top();
            heap.pop();
            Node b = heap.top();
            heap.pop();
            parent[a.second] = next;
            parent[b.second] = next;
            heap.push(Node(a.first + b.first, next++));
        }
        std::vector<uint32_t> lengths(n);
        uint32_t longest = 0;
        for (size_t s = 0; s < n; ++s) {
            uint32_t depth = 0;
            for (int at = static_cast<int>(s); parent[at] >= 0; at = parent[at]) ++depth;
            lengths[s] = depth;
            longest = std::max(longest, depth);
        }
        if (longest <= 16) return lengths;
        // Halving flattens the weights, which shortens the longest path on the next try: counts
        // 1000 and 1 become 501 and 1. Repeated, it brings them down to 1 or 2, so the loop ends
        // for the alphabets of 64 and 256 symbols used here.
        for (auto& c : counts) c = c / 2 + 1;
    }
}

// Code values as the method assigns them: sorted by (length, symbol), the
// longest code of the highest symbol gets 0, each earlier one the next value
// left-aligned in 16 bits.
std::vector<uint32_t> CodeValues(const std::vector<uint32_t>& lengths) {
    std::vector<uint32_t> order(lengths.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return lengths[a] < lengths[b]; });
    std::vector<uint32_t> values(lengths.size());
    uint32_t code = 0, increment = 0, last = 0;
    for (size_t i = order.size(); i-- > 0;) {
        // The step added here belongs to the code handled just before, so it must be applied
        // before the step changes with the length.
        code += increment;
        if (lengths[order[i]] != last) {
            last = lengths[order[i]];
            increment = 1u << (16 - last);
        }
        values[order[i]] = code;
    }
    return values;
}

// Packs bits into bytes from the least significant bit up. Finish must be called after the last
// write, or a partly filled byte is lost; its unused high bits are zero.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>* out) : m_out(out) {}
    void Raw(uint32_t value, uint32_t bits) {
        for (uint32_t i = 0; i < bits; ++i) Bit((value >> i) & 1);
    }
    // A code value left-aligned in 16 bits, most significant bit first.
    void Code(uint32_t value, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) Bit((value >> (15 - i)) & 1);
    }
    void Finish() {
        if (m_count) m_out->push_back(static_cast<uint8_t>(m_byte));
        m_byte = m_count = 0;
    }

private:
    void Bit(uint32_t bit) {
        m_byte |= bit << m_count;
        if (++m_count == 8) {
            m_out->push_back(static_cast<uint8_t>(m_byte));
            m_byte = m_count = 0;
        }
    }
    std::vector<uint8_t>* m_out;
    uint32_t m_byte = 0;
    uint32_t m_count = 0;
};

// Writes the number of pairs less one, then a byte per run with the run less one in the high four
// bits and the length less one in the low four. Eight symbols of length 5 give 0x74. Runs stop at
// 16 to fit, and the list must not be empty.
void WriteLengthList(const std::vector<uint32_t>& lengths, std::vector<uint8_t>* out) {
    std::vector<uint8_t> pairs;
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 1;
        while (i + run < lengths.size() && run < 16 && lengths[i + run] == lengths[i]) ++run;
        pairs.push_back(static_cast<uint8_t>(((run - 1) << 4) | (lengths[i] - 1)));
        i += run;
    }
    out->push_back(static_cast<uint8_t>(pairs.size() - 1));
    out->insert(out->end(), pairs.begin(), pairs.end());
}

}  // namespace

std::vector<uint8_t> Implode(const std::vector<uint8_t>& data, uint32_t flags, bool zeroHistory) {
    const bool literalTree = (flags & 4) != 0;
    const uint32_t lowBits = (flags & 2) ? 7 : 6;
    // The distance is 6 coded bits over 6 or 7 raw ones, so it reaches 4096 or 8192. The longest
    // copy is 320 or 321 bytes: the minimum, plus 63 from the code, plus 255 from the extra byte.
    const uint32_t maxDistance = 1u << (lowBits + 6);
    const uint32_t minLength = literalTree ? 3 : 2;
    const uint32_t maxLength = minLength + 63 + 255;

    // Greedy matches through hash chains of 3-byte prefixes.
    std::vector<ImplodeToken> tokens;
    std::vector<int32_t> head(1 << 15, -1), chain(data.size(), -1);
    auto hash = [&](size_t at) {
        return ((data[at] << 10) ^ (data[at + 1] << 5) ^ data[at + 2]) & 0x7FFF;
    };
    for (size_t at = 0; at < data.size();) {
        uint32_t bestLength = 0, bestDistance = 0;
        if (at + 3 <= data.size()) {
            int steps = 64;
            // Chains run from the newest position to older ones, so distances grow and the first
            // one too far ends the search. Hash collisions do no harm, because lengths are counted
            // from the actual bytes. At most 64 candidates are tried.
            for (int32_t candidate = head[hash(at)]; candidate >= 0 && steps-- > 0; candidate = chain[candidate]) {
                uint32_t distance = static_cast<uint32_t>(at - candidate);
                if (distance > maxDistance) break;
                uint32_t length = 0;
                while (at + length < data.size() && length < maxLength &&
                       data[candidate + length] == data[at + length])
                    ++length;
                // The strict comparison keeps the nearest of equally long matches.
                if (length > bestLength) bestLength = length, bestDistance = distance;
                if (bestLength == maxLength) break;  // no later candidate can be longer
            }
        }
        // Copies zeros from before the start of the output, for a decoder whose history starts
        // zeroed. The run is held to maxDistance - at so that its source stays before the first
        // byte: at 4090 with a reach of 4096, at most 6 bytes.
        if (zeroHistory && at < maxDistance) {
            uint32_t run = 0;
            while (at + run < data.size() && run < maxLength && run < maxDistance - at && data[at + run] == 0) ++run;
            if (run >= 3 && run > bestLength) bestLength = run, bestDistance = maxDistance;
        }
        uint32_t take = 1;
        // Two-byte matches go out as literals even where the format's minimum is 2.
        if (bestLength >= minLength && bestLength >= 3) {
            tokens.push_back(ImplodeToken{bestLength, bestDistance});
            take = bestLength;
        } else {
            tokens.push_back(ImplodeToken{0, data[at]});
        }
        // Positions inside a copy are entered too, so later matches can start there. This loop is
        // also what advances the main position.
        for (uint32_t k = 0; k < take; ++k, ++at) {
            if (at + 3 <= data.size()) {
                chain[at] = head[hash(at)];
                head[hash(at)] = static_cast<int32_t>(at);
            }
        }
    }

    return ImplodeTokens(tokens, flags);
}

// Copy tokens need a length from minLength to minLength + 318 and a distance from 1 to 4096, or
// 8192 with flag 2. Outside that, the subtractions wrap or the distance index leaves its 64
// entries.
std::vector<uint8_t> ImplodeTokens(const std::vector<ImplodeToken>& tokens, uint32_t flags) {
    const bool literalTree = (flags & 4) != 0;
    const uint32_t lowBits = (flags & 2) ? 7 : 6;
    const uint32_t minLength = literalTree ? 3 : 2;
    std::vector<uint64_t> literalCounts(256), lengthCounts(64), distanceCounts(64);
    for (const ImplodeToken& t : tokens) {
        if (!t.length) {
            ++literalCounts[t.value];
            continue;
        }
        ++lengthCounts[std::min<uint32_t>(t.length - minLength, 63)];
        ++distanceCounts[(t.value - 1) >> lowBits];
    }
    std::vector<uint32_t> literalLengths = CodeLengths(literalCounts);
    std::vector<uint32_t> lengthLengths = CodeLengths(lengthCounts);
    std::vector<uint32_t> distanceLengths = CodeLengths(distanceCounts);
    std::vector<uint32_t> literalCodes = CodeValues(literalLengths);
    std::vector<uint32_t> lengthCodes = CodeValues(lengthLengths);
    std::vector<uint32_t> distanceCodes = CodeValues(distanceLengths);

    std::vector<uint8_t> out;
    // The tables precede the bit stream, and the literal table is written only with flag 4;
    // without it literals are 8 raw bits.
    if (literalTree) WriteLengthList(literalLengths, &out);
    WriteLengthList(lengthLengths, &out);
    WriteLengthList(distanceLengths, &out);
    BitWriter bits(&out);
    for (const ImplodeToken& t : tokens) {
        if (!t.length) {
            bits.Raw(1, 1);
            if (literalTree)
                bits.Code(literalCodes[t.value], literalLengths[t.value]);
            else
                bits.Raw(t.value, 8);
            continue;
        }
        bits.Raw(0, 1);
        uint32_t distance = t.value - 1;
        // With 6 low bits, distance 100 is stored as 99: low part 35 raw, then high part 1 as a
        // code.
        bits.Raw(distance & ((1u << lowBits) - 1), lowBits);
        uint32_t high = distance >> lowBits;
        bits.Code(distanceCodes[high], distanceLengths[high]);
        uint32_t length = t.length - minLength;
        uint32_t code = std::min<uint32_t>(length, 63);
        bits.Code(lengthCodes[code], lengthLengths[code]);
        // Code 63 is followed by the extra byte even when that is 0. With a minimum of 3, length
        // 70 gives 67, so code 63 and extra byte 4.
        if (code == 63) bits.Raw(length - 63, 8);
    }
    bits.Finish();
    return out;
}

// Returns null when the checks hold, otherwise a text naming the one that failed. The results and
// allocator are static and shared between calls, so calls must not overlap.
const char* LegacyFuzzRun(uint32_t method, uint32_t flags, const uint8_t* data, size_t size, uint64_t limit,
                          uint64_t bytesPerInputByte) {
    const uint64_t kCap = 1u << 18;
    // The decoders' large blocks and both outputs' room are kept from input
    // to input: a fresh 256 KB output was mapped, faulted in and unmapped by
    // the sanitizer's allocator twice for every input.
    static TestAllocator* allocator = [] {
        TestAllocator* made = new TestAllocator;
        made->KeepBlocksIn(&FuzzKeptBlocks());
        return made;
    }();
    static DriveResult* whole = new DriveResult;
    static DriveResult* pieces = new DriveResult;
    ScopedAllocator scoped(allocator);
    // The baseline for the leak check. Both members live in inner blocks, so they are destroyed
    // before the count is taken again.
    long live = allocator->LiveBlocks();
    std::vector<uint8_t> stream(data, data + size);
    {
        LegacyMember member(method, flags, stream);
        // A method outside 1 to 6 also ends here, since no adaptor is made for it.
        if (!member.Opened()) return "the adaptor opens";
        WindowPlan plan;
        plan.size = 65535;
        plan.limit = limit;
        plan.maxOutput = kCap;
        plan.reserve = kCap + 65535;
        DriveDecoder(member.Decoder(), plan, whole);
    }
    const std::vector<uint8_t>& wholeOutput = whole->output;
    // The method's largest expansion per input byte, plus the last copy of
    // a stream whose bits run out inside it.
    if (wholeOutput.size() > (size + 8) * bytesPerInputByte + 400) return "output within the expansion bound";
    // Seeding from the first 64 bytes makes the windows depend on the input alone, so a failing
    // input fails the same way when run again.
    uint32_t seed = 0;
    for (size_t i = 0; i < size && i < 64; ++i) seed = seed * 31 + data[i];
    std::mt19937 random(seed);
    {
        // The source's piece limit is 1 to 300 here, where the first run passed 0.
        LegacyMember member(method, flags, stream, nullptr, 1 + seed % 300);
        WindowPlan plan;
        plan.limit = limit;
        plan.sizes = [&](uint32_t) { return 1 + random() % 700; };
        // The first run may pass the cap by part of a window, so this one is allowed at least as
        // much output.
        plan.maxOutput = wholeOutput.size() < kCap ? kCap : wholeOutput.size();
        plan.reserve = plan.maxOutput + 65535;
        DriveDecoder(member.Decoder(), plan, pieces);
    }
    const std::vector<uint8_t>& pieceOutput = pieces->output;
    // Below the cap the outputs must match in full. At the cap the runs may stop at different
    // window ends, so only the first 256 KB are compared.
    if (wholeOutput.size() < kCap) {
        if (pieceOutput != wholeOutput) return "small windows give the one-window output";
    } else if (pieceOutput.size() < kCap || !std::equal(wholeOutput.begin(), wholeOutput.begin() + kCap, pieceOutput.begin())) {
        return "small windows give the one-window output's first 256 KB";
    }
    if (allocator->LiveBlocks() != live) return "nothing leaks";
    return nullptr;
}

}  // namespace testhost
