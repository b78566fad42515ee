// Fuzz target: the text handler over the input: line reads in both line-end
// modes with capacities from the input, line steps, searches, range reads and
// edits on a writable copy. Properties: every read fits its buffer and is
// terminated, the position never passes the end by more than NextLine's one
// byte, a case-sensitive FindText equals the same search done line by line,
// every edit equals the same edit on a flat copy, nothing leaks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../fuzz_check.h"
#include "../fuzz_scan_host.h"
#include "formats/text/text_handler.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_engine_context.h"

namespace {

// Reads a 32-bit value from the input at a place picked by index. The offset wraps modulo size -
// 3, so the last one is size - 4 and four bytes still fit. With size 10, index 2 gives 8 % 7 = 1
// and bytes 1 to 4 are read. In short inputs several indexes share bytes, and under four bytes the
// value is 0.
uint32_t Word(const uint8_t* data, size_t size, size_t index) {
    uint32_t value = 0;
    if (size >= 4) memcpy(&value, data + (index * 4) % (size - 3), 4);
    return value;
}

void RunOne(EngineContext* context, const uint8_t* data, size_t size) {
    // The flat copy is the model for the edit section, which repeats on it what the handler does
    // to the object.
    std::vector<uint8_t> flat(data, data + size);
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(flat, "input");
    object->SetSmallCache(1);
    FUZZ_CHECK(object->Itf()->OpenWrite());
    {
        // The object's small cache: the handler's own one takes large blocks,
        // which the sanitizer cannot recycle under user-mode emulation.
        TextHandler handler(object->Itf(), context, false, 1 + Word(data, size, 1) % 2048);
        // Shared by the line reads below, so it must hold the largest capacity passed to them:
        // 2048 from the input, 600, 699 and TextHandler::kLineBufferSize.
        std::vector<char> buffer(2050);
        // Line reads in both modes.
        for (uint32_t mode = 0; mode < 2; ++mode) {
            handler.SetLineEndMode(mode);
            handler.FindText("", 0, 0, true, nullptr);  // resets the position and the end flag
            // Capacities run from 0 to 2048. With 0 a read may only answer 0, since the check
            // below wants the answer less than the capacity.
            const uint32_t capacity = Word(data, size, 2 + mode) % 2049;
            uint64_t reads = 0;
            for (;;) {
                const uint64_t before = handler.Position();
                uint32_t consumed = 0;
                uint32_t answer = handler.ReadLine(buffer.data(), capacity, &consumed);
                if (answer) {
                    FUZZ_CHECK(answer < capacity);
                    FUZZ_CHECK(buffer[answer] == '\0');
                    // Consumed may be more than the answer, as it also covers bytes that did not
                    // go to the buffer.
                    FUZZ_CHECK(consumed >= answer);
                }
                FUZZ_CHECK(handler.Position() <= size);
                FUZZ_CHECK(handler.Position() == before + consumed);
                if (consumed == 0) break;
                // A counted read has moved the position by at least one byte, so more reads than
                // bytes would mean that the loop does not advance.
                FUZZ_CHECK(++reads <= size);
            }
        }
        handler.SetLineEndMode(0);
        handler.FindText("", 0, 0, true, nullptr);
        uint32_t lines = 0, length = 0;
        uint64_t start = 0;
        for (int i = 0; i < 8 && handler.ReadNonEmptyLine(buffer.data(), 600, &lines, &start, &length); ++i)
            FUZZ_CHECK(length > 0 && length < 600 && start < size);
        // NextLine may step to size + 1, and further calls from there must not go beyond it.
        for (int i = 0; i < 8; ++i) {
            handler.NextLine();
            FUZZ_CHECK(handler.Position() <= size + 1);
        }

        // Searches with texts taken from the input.
        std::string text;
        // Takes one to eight bytes, fewer near the end: size 10, from 8 and count 8 give two. A
        // zero byte becomes 'a' because FindText gets a C string and would otherwise see a shorter
        // text than text.size(). The text is empty only for an empty input.
        if (size) {
            size_t from = Word(data, size, 4) % size;
            size_t count = 1 + Word(data, size, 5) % 8;
            for (size_t i = from; i < size && i < from + count; ++i) text.push_back(data[i] ? char(data[i]) : 'a');
        }
        uint64_t at = 0;
        if (!text.empty() && handler.FindText(text.c_str(), 64, 0, (data[0] & 2) != 0, &at))
            FUZZ_CHECK(at + text.size() <= size);
        {
            // A case-sensitive FindText against the same search done line by
            // line, each on a handler of its own after the same line read:
            // the answer, the position and the next line read agree.
            TextHandler fast(object->Itf(), context, false, 1 + Word(data, size, 1) % 2048);
            TextHandler lines(object->Itf(), context, false, 1 + Word(data, size, 1) % 2048);
            // Either no practical line limit or 1 to 64 lines, picked by bit 2 of the first byte.
            const uint32_t maxLines = (size && (data[0] & 4)) ? 0xFFFFFFFFu : 1 + Word(data, size, 20) % 64;
            // Starts run from 0 to size + 1, so the end itself and one byte past it are tried too.
            const uint64_t start = size ? Word(data, size, 21) % (size + 2) : 0;
            const uint32_t before = Word(data, size, 22) % 700;
            // Both handlers do the same read first, so the search starts from equal leftover state
            // and must cope with it in the same way.
            fast.ReadLine(buffer.data(), before, nullptr);
            lines.ReadLine(buffer.data(), before, nullptr);
            uint64_t got = 0;
            const bool found = fast.FindText(text.c_str(), maxLines, start, true, &got);
            // Puts the second handler at start without searching, so that the loop below can do
            // the search by hand.
            lines.FindText("", 0, start, true, nullptr);
            bool want = false;
            uint64_t wantAt = 0;
            // The limit is tested before a read, not after it. With maxLines 2 and one line
            // counted, a read that reports three lines is still searched, and only then does the
            // loop stop. The counter has 64 bits so that it cannot wrap below the limit
            // 0xFFFFFFFF.
            for (uint64_t counted = 0; counted < maxLines;) {
                uint32_t read = 0, length = 0;
                uint64_t lineStart = 0;
                if (!lines.ReadNonEmptyLine(buffer.data(), TextHandler::kLineBufferSize, &read, &lineStart, &length))
                    break;
                counted += read;
                const size_t hit = std::string(buffer.data(), length).find(text);
                // std::string finds an empty text at 0, so without this test an empty text would
                // count as a hit.
                if (!text.empty() && hit != std::string::npos) {
                    want = true;
                    wantAt = lineStart + hit;
                    break;
                }
            }
            FUZZ_CHECK(found == want && (!found || got == wantAt));
            // Compared after a miss as well, since a failed search must leave both handlers at the
            // same place.
            FUZZ_CHECK(fast.Position() == lines.Position() && fast.LineStart() == lines.LineStart() &&
                       fast.AtEnd() == lines.AtEnd());
            std::vector<char> other(600);
            uint32_t consumed = 0, otherConsumed = 0;
            const uint32_t next = fast.ReadLine(other.data(), 600, &consumed);
            // The && order matters: the second read fills otherConsumed and buffer before they are
            // compared.
            FUZZ_CHECK(next == lines.ReadLine(buffer.data(), 600, &otherConsumed) && consumed == otherConsumed &&
                       memcmp(other.data(), buffer.data(), next) == 0);
        }
        uint32_t found = 0;
        if (!text.empty() &&
            handler.Find(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                         Word(data, size, 6), Word(data, size, 7) % (size + 1), true, &found))
            FUZZ_CHECK(found + text.size() <= size && memcmp(data + found, text.data(), text.size()) == 0);
        // On an empty input a hit of any kind fails, as no offset is below 0.
        if (handler.FindByte(size ? data[size / 2] : 0, 0xFFFFFFFF, 0, true, &found)) FUZZ_CHECK(found < size);
        handler.SetPosition(size ? Word(data, size, 8) % (size + 1) : 0);
        if (const uint8_t* back = handler.FindByteBackward('\n')) {
            FUZZ_CHECK(*back == '\n');
            // The position is left just after the byte found: a line feed at offset 5 gives
            // position 6.
            FUZZ_CHECK(handler.Position() >= 1 && data[handler.Position() - 1] == '\n');
        }
        uint64_t got = 0;
        std::vector<uint8_t> range(64);
        // The range starts inside the input but may end up to 63 bytes past it.
        uint64_t rangeFrom = size ? Word(data, size, 9) % size : 0;
        if (handler.ReadRange(range.data(), rangeFrom, rangeFrom + 64, &got)) FUZZ_CHECK(got <= 64);

        // Edits against a flat copy.
        const std::string eol(reinterpret_cast<const char*>(handler.LineEnd()), handler.LineEndLength());
        for (size_t i = 0; i < 6; ++i) {
            // The size is taken anew for each edit because inserts and writes grow the copy. With
            // 10 bytes, positions are 0 to 11: 10 appends and 11 must be refused.
            const uint64_t position = Word(data, size, 10 + i) % (flat.size() + 2);
            const std::string line = "e" + std::to_string(i);
            const std::string added = line + eol;
            handler.SetPosition(position);
            uint32_t written = 0;
            switch ((Word(data, size, 16 + i) >> 3) % 4) {
            case 0:
                if (handler.InsertLine(line.c_str(), &written)) {
                    FUZZ_CHECK(position <= flat.size());
                    flat.insert(flat.begin() + position, added.begin(), added.end());
                } else {
                    FUZZ_CHECK(position > flat.size());
                }
                break;
            case 1:
                if (handler.WriteLine(line.c_str(), &written)) {
                    FUZZ_CHECK(position <= flat.size());
                    // A write overwrites and grows the content only where it passes the end: 10
                    // bytes, position 9 and four bytes added give 13.
                    if (flat.size() < position + added.size()) flat.resize(position + added.size());
                    memcpy(flat.data() + position, added.data(), added.size());
                } else {
                    FUZZ_CHECK(position > flat.size());
                }
                break;
            case 2: {
                const uint64_t count = added.size();
                bool moved = handler.PullBack(line.c_str());
                // PullBack moves a block as long as the line with its end back by its own length;
                // the size stays. The target must not start before 0. Near the end the bytes that
                // exist still move, but the answer is false: 10 bytes, position 8 and count 4 move
                // bytes 8 and 9 to 4 and 5.
                if (position >= count && position < flat.size()) {
                    uint64_t part = flat.size() - position < count ? flat.size() - position : count;
                    memmove(flat.data() + position - count, flat.data() + position, part);
                    FUZZ_CHECK(moved == (part == count));
                } else {
                    FUZZ_CHECK(!moved);
                }
                break;
            }
            default:
                // Unlike a line write, this cannot extend the content, so position == size is
                // refused.
                if (handler.WriteByte(position, 'W')) {
                    FUZZ_CHECK(position < flat.size());
                    flat[position] = 'W';
                } else {
                    FUZZ_CHECK(position >= flat.size());
                }
            }
            // Compared after refused edits as well, so a refusal must leave the object as the
            // model has it.
            FUZZ_CHECK(object->Content() == flat);
        }
    }
    // Released only after the block above has ended, because the handlers in it were built on this
    // object.
    object->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Host, engine and context are built once, in this order, and serve all inputs, since the
    // context is built with the host's memory manager.
    static FuzzScanHost* host = new FuzzScanHost;
    static testhost::TestEngineContext* engine = new testhost::TestEngineContext;
    static EngineContext* context = engine->SetMemoryManager(&host->memory).Build();
    host->RunReturningBlocks([&] { RunOne(context, data, size); });
    return 0;
}
