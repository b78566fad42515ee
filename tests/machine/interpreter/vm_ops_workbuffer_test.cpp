// Work-buffer, key-register and region opcodes as programs: the key from
// the object, the work buffer and the instruction; bytes read into the work
// buffer; the arithmetic on its head and the keyed transforms over it,
// checked against a model written here; the text test; the region overlay
// loaded, patched, upper-cased and reserved; the object's read filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/machine/vm_ops_machine.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"

namespace vm_ops_workbuffer_test {

using namespace testhost;

namespace {

// Since 7 x 256 is 0 modulo 256, i * 7 alone would repeat every 256 bytes. The added i >> 8 shifts
// each block by one, so byte 0x100 is 1 where byte 0 is 0, and a read that starts a whole block
// off is noticed.
std::vector<u8> Pattern(size_t size) {
    std::vector<u8> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<u8>(i * 7 + (i >> 8));
    return out;
}

// The padding is spaces, which the text test accepts, so only the bytes given in `text` can make a
// row fail. `size` must be at least the length of `text`, as the copy is not bounded.
std::vector<u8> Text(const std::string& text, size_t size = 0x40) {
    std::vector<u8> out(size, ' ');
    memcpy(out.data(), text.data(), text.size());
    return out;
}

// Reads `width` bytes, at most 4, with the highest first: the bytes 34 12 give 0x1234. The loop
// tests i before decrementing it, so the unsigned counter ends cleanly after index 0 and a width
// of 0 returns 0.
u32 Le(const u8* p, u32 width) {
    u32 value = 0;
    for (u32 i = width; i-- > 0;) value = value << 8 | p[i];
    return value;
}

}  // namespace

// The rows share one machine, which works because each program sets the key itself. A dword read
// at offset 4 of the six bytes finds only 55 66 and fills the rest with zeros, giving 0x6655. The
// last row loads 7 first, so the 0 it expects cannot be left over from the start.
TEST(VmWorkBufferOps, KeyRegister) {
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x1));
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        u32 key;
    } cases[] = {
        {"14 dword at the position", "14\n", 1, 0x55443322},
        {"14 across the end", "14\n", 4, 0x6655},
        {"40 first dword of the work buffer", "133 u16:4\n40\n", 2, 0x66554433},
        {"389 immediate", "389 u32:0xA5A55A5A\n", 0, 0xA5A55A5A},
        {"389 one byte sign-extends", "389 u8:0xFF\n", 0, 0xFFFFFFFF},
        {"389 default 0", "389 u32:7\n389\n", 0, 0},
    };
    for (const Case& c : cases) {
        VmOpOutcome outcome = machine.Run(c.body, c.start);
        EXPECT_EQ(1u, outcome.answer) << c.what;
        EXPECT_EQ(c.key, machine.State().keyRegister) << c.what;
    }
}

// The count is limited twice, by the 8192 bytes of the buffer and by what the object still holds
// after the position. Asking for too much gives 3 rather than a shortened read, and the position
// does not move either way. A count of 0 succeeds even at the end of the object.
TEST(VmWorkBufferOps, ReadIntoTheWorkBuffer) {
    // 0x2100 bytes are 8192 + 0x100, so the full-buffer read from 0x100 ends exactly on the last
    // byte of the object.
    const std::vector<u8> content = Pattern(0x2100);
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(content, 0x1));
    // Taken once and used after every run, which relies on the work buffer staying at the same
    // address between programs.
    u8* work = machine.State().workBuffer;
    struct Case {
        const char* what;
        std::string body;
        u64 start;
        u32 answer;
        u32 count;  // bytes expected from the start position
    } cases[] = {
        {"default 2", "133\n", 0x10, 1, 2},
        {"8192 bytes", "133 u16:8192\n", 0x100, 1, 8192},
        {"8193 bytes", "133 u16:8193\n", 0, 3, 0},
        {"up to the end", "133 u16:0x10\n", 0x20F0, 1, 0x10},
        {"past the end", "133 u16:0x11\n", 0x20F0, 3, 0},
        {"at the end", "133 u16:1\n", 0x2100, 3, 0},
        {"low word of the immediate", "133 u32:0x10003\n", 0x40, 1, 3},
        {"nothing asked", "133 u16:0\n", 0x2100, 1, 0},
    };
    for (const Case& c : cases) {
        // A known fill in front of each run makes the first byte after the requested count tell
        // whether the read went too far. With count 0 that byte is work[0], so nothing at all may
        // be written.
        memset(work, 0xEE, VM_WORK_BUFFER_SIZE);
        VmOpOutcome outcome = machine.Run(c.body, c.start);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.start, outcome.position) << c.what;
        if (c.answer == 1) {
            EXPECT_EQ(0, memcmp(work, content.data() + c.start, c.count)) << c.what;
            // A read that fills the buffer has no byte after it, and checking work[c.count] would
            // then run past its end.
            if (c.count < VM_WORK_BUFFER_SIZE) {
                EXPECT_EQ(0xEE, work[c.count]) << c.what;
            }
        }
    }
}

// 138 and 153 work on byte 0 alone: 0x34 - 0x35 gives 0xFF and leaves the 0x12 above it, so the
// word reads 0x12FF. 139 and 154 work on the whole word, where 0x1234 - 0x1235 gives 0xFFFF and
// 0x1234 + 0xEDCC wraps to 0. A one-byte operand of 0xFF counts as -1 for 154. The byte opcodes
// have no default and answer 3 without an operand.
TEST(VmWorkBufferOps, HeadArithmetic) {
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(Pattern(0x10), 0x1));
    u8* work = machine.State().workBuffer;
    struct Case {
        const char* what;
        std::string body;
        u32 answer;
        u16 head;  // first word afterwards, from 0x1234
    } cases[] = {
        {"138 subtracts from byte 0", "138 u8:0x35\n", 1, 0x12FF},
        {"153 adds to byte 0", "153 u8:0xCC\n", 1, 0x1200},
        {"138 uses byte 2 only", "138 u16:0x0101\n", 1, 0x1233},
        {"139 subtracts 16 by default", "139\n", 1, 0x1224},
        {"154 adds 16 by default", "154\n", 1, 0x1244},
        {"139 borrows across the word", "139 u16:0x1235\n", 1, 0xFFFF},
        {"154 wraps in the word", "154 u16:0xEDCC\n", 1, 0x0000},
        {"154 with a negative immediate", "154 u8:0xFF\n", 1, 0x1233},
        {"138 without its byte", "138\n", 3, 0x1234},
        {"153 without its byte", "153\n", 3, 0x1234},
    };
    for (const Case& c : cases) {
        // The opcodes change the buffer in place, so the head is set again for every row. The 0x77
        // behind the word shows whether a carry or borrow leaked into the third byte.
        work[0] = 0x34;
        work[1] = 0x12;
        work[2] = 0x77;
        VmOpOutcome outcome = machine.Run(c.body);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.head, Le(work, 2)) << c.what;
        EXPECT_EQ(0x77, work[2]) << c.what;
    }
}

// Each opcode applies the key to `count` elements of 1, 2 or 4 bytes. A count too large for the
// buffer is cut and still answers 1: 3000 dwords become 8192 / 4 = 2048, and 4097 words become
// 4096. `units` holds that cut number for each row.
TEST(VmWorkBufferOps, KeyedTransforms) {
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(Pattern(0x10), 0x1));
    u8* work = machine.State().workBuffer;
    // The four key bytes all differ, so using the wrong part of the key shows. Byte transforms use
    // 0xB9, word transforms 0x79B9 and dword transforms the whole value.
    const u32 key = 0x9E3779B9;
    std::vector<u8> before(VM_WORK_BUFFER_SIZE);
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<u8>(i * 13 + 5);
    struct Case {
        u32 opcode;
        u32 count;
        u32 width;
        u32 operation;  // 0 xor, 1 add, 2 subtract
        u32 units;      // elements changed
    } cases[] = {
        {172, 5, 1, 0, 5},    {173, 5, 1, 1, 5},     {174, 5, 1, 2, 5},     {233, 3, 2, 0, 3},
        {234, 3, 2, 1, 3},    {235, 3, 2, 2, 3},     {236, 2, 4, 0, 2},     {237, 2, 4, 1, 2},
        {238, 2, 4, 2, 2},    {236, 3000, 4, 0, 2048}, {172, 9000, 1, 0, 8192}, {233, 4096, 2, 0, 4096},
        {234, 4097, 2, 1, 4096}, {174, 0, 1, 2, 0},  {238, 0xFFFF, 4, 2, 2048},
    };
    for (const Case& c : cases) {
        std::string what = std::to_string(c.opcode) + " count " + std::to_string(c.count);
        // Every row starts from the same contents, since the row before has transformed the
        // buffer.
        memcpy(work, before.data(), before.size());
        VmOpOutcome outcome =
            machine.Run("389 u32:" + std::to_string(key) + "\n" + std::to_string(c.opcode) + " u16:" +
                        std::to_string(c.count) + "\n");
        EXPECT_EQ(1u, outcome.answer) << what;
        std::vector<u8> expected = before;
        // The width 4 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
        u32 mask = c.width == 4 ? 0xFFFFFFFF : (1u << (8 * c.width)) - 1;
        for (u32 i = 0; i < c.units; ++i) {
            u8* at = expected.data() + i * c.width;
            u32 value = Le(at, c.width);
            u32 k = key & mask;
            // Masking after the operation drops the carry out of each element, so a sum that
            // overflows does not change the neighbouring element.
            value = (c.operation == 0 ? value ^ k : c.operation == 1 ? value + k : value - k) & mask;
            for (u32 b = 0; b < c.width; ++b) at[b] = static_cast<u8>(value >> (8 * b));
        }
        // The whole buffer is compared and not just the changed elements, which also catches
        // writes beyond `units`.
        EXPECT_EQ(0, memcmp(expected.data(), work, expected.size())) << what;
    }
    // The count is two bytes at 2-3; a shorter operand fails.
    memcpy(work, before.data(), before.size());
    EXPECT_EQ(3u, machine.Run("389 u32:1\n236 u8:4\n").answer);
    EXPECT_EQ(3u, machine.Run("389 u32:1\n172\n").answer);
    EXPECT_EQ(0, memcmp(before.data(), work, before.size()));
    // The work buffer is still the manager's buffer 0x40000101.
    u8* data = nullptr;
    u32 length = 0;
    ASSERT_TRUE(machine.State().buffers.GetBufferData(VM_BUFFER_WORK, &data, &length));
    // Comparing the addresses shows that the transforms worked on the buffer in place and that the
    // manager did not hand out a replacement.
    EXPECT_EQ(work, data);
}

// The test passes tab, CR, LF and the range from space to 0x7F, and answers 2 for 0x01, 0x1F and
// 0x80. n is reduced to what is left in the object: from position 3 of 5 bytes, n = 200 examines
// two. When nothing is left, or n is 0, the answer is 1; leaving out n gives 3.
TEST(VmWorkBufferOps, TextTest) {
    struct Case {
        const char* what;
        std::vector<u8> object;
        u64 start;
        std::string body;
        u32 answer;
    } cases[] = {
        {"A B CR LF", Text("AB\r\n"), 0, "191 u8:4\n", 1},
        {"tab, space and 0x7F", Text("\tx \x7F"), 0, "191 u8:4\n", 1},
        {"0x01", Text("AB\x01"), 0, "191 u8:4\n", 2},
        {"0x80", Text("AB\x80"), 0, "191 u8:4\n", 2},
        {"0x1F", Text("\x1F"), 0, "191 u8:1\n", 2},
        {"the bad byte just past n", Text("ABC\x01"), 0, "191 u8:3\n", 1},
        {"fewer near the end", Text("hello", 5), 3, "191 u8:200\n", 1},
        {"a bad last byte near the end", Text("hell\x01", 5), 3, "191 u8:200\n", 2},
        {"at the end", Text("hello", 5), 5, "191 u8:10\n", 1},
        {"past the end", Text("hello", 5), 9, "191 u8:10\n", 1},
        {"n 0", Text("\x01"), 0, "191 u8:0\n", 1},
        {"without n", Text("AB"), 0, "191\n", 3},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        ASSERT_TRUE(machine.Attach(c.object, 0x1));
        VmOpOutcome outcome = machine.Run(c.body, c.start);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
        EXPECT_EQ(c.start, outcome.position) << c.what;
    }
    // A separate machine, because those in the loop are gone by now. The text is exactly ten bytes
    // long, matching both n and the compared length.
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(Text("Line one\r\n"), 0x1));
    machine.Run("191 u8:10\n", 0);
    EXPECT_EQ(0, memcmp(machine.State().workBuffer, "Line one\r\n", 10)) << "the bytes land in the work buffer";
}

// The steps build on each other: the region loaded by 230 stays in the record between runs, and
// later programs patch and upper-case that same region. Reordering the runs changes the expected
// bytes.
TEST(VmRegionOps, LoadPatchAndUpperCase) {
    const std::vector<u8> content = Text("abcdefghijklmnopqrstuvwxyz", 0x100);
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(content, 0x1));
    FileBufferPlus* record = machine.Record();

    // Nothing loaded yet: patching and upper-casing fail.
    EXPECT_EQ(3u, machine.Run("243 maskedhex:4142\n", 2).answer);
    EXPECT_EQ(3u, machine.Run("124\n").answer);

    // Loads 8 bytes from position 4, so the region covers offsets 4 to 11, the letters 'e' to 'l'.
    // The patches below are judged against these two limits.
    VmOpOutcome outcome = machine.Run("230 u16:8\n", 4);
    EXPECT_EQ(1u, outcome.answer);
    EXPECT_TRUE(record->IsRegionLoaded());
    EXPECT_EQ(4u, record->regionBase);
    EXPECT_EQ(8u, record->regionLength);
    EXPECT_EQ(8u, machine.State().foundLength);

    // The patch is stored masked and lands at the position inside the region.
    outcome = machine.Run("243 maskedhex:4142\n", 6);
    EXPECT_EQ(1u, outcome.answer);
    u32 failed = 0;
    // Bytes read through the record come from the region where it covers them. Offsets 4 and 8 lie
    // next to the two patched bytes and must still hold their letters.
    EXPECT_EQ('e', record->GetByte(4, &failed));
    EXPECT_EQ('A', record->GetByte(6, &failed));
    EXPECT_EQ('B', record->GetByte(7, &failed));
    EXPECT_EQ('i', record->GetByte(8, &failed));
    EXPECT_EQ(content[6], machine.object->Content()[6]) << "the object itself is untouched";
    // A patch running past the region's end, or before its start, fails.
    EXPECT_EQ(3u, machine.Run("243 maskedhex:414243\n", 10).answer);
    EXPECT_EQ(3u, machine.Run("243 maskedhex:41\n", 3).answer);
    EXPECT_EQ(1u, machine.Run("243 maskedhex:5A\n", 11).answer);
    EXPECT_EQ('Z', record->GetByte(11, &failed));

    // Offsets 4 and 5 were not patched, so 'e' and 'f' turning into capitals comes from 124 alone.
    EXPECT_EQ(1u, machine.Run("124\n").answer);
    EXPECT_EQ('E', record->GetByte(4, &failed));
    EXPECT_EQ('F', record->GetByte(5, &failed));
    EXPECT_EQ(0u, failed);

    // A load shortened at the end of the object; loads at or past the end,
    // and loads without a count, fail.
    outcome = machine.Run("230 u16:0x40\n", 0xF0);
    EXPECT_EQ(1u, outcome.answer);
    EXPECT_EQ(0x10u, record->regionLength);
    EXPECT_EQ(0x10u, machine.State().foundLength);
    EXPECT_EQ(3u, machine.Run("230 u16:1\n", 0x100).answer);
    EXPECT_EQ(3u, machine.Run("230 u16:1\n", 0x101).answer);
    // A one-byte operand is too short for the 16-bit count and fails just like a missing one.
    EXPECT_EQ(3u, machine.Run("230 u8:1\n", 0).answer);
    EXPECT_EQ(3u, machine.Run("230\n", 0).answer);
}

TEST(VmRegionOps, LoadIsCutAt0xFF00) {
    VmOpsMachine machine;
    // From 0x10 there are 0x10000 bytes left, more than the 0xFFFF requested. The shortening to
    // 0xFF00 therefore comes from the limit of the load itself and not from the end of the object.
    ASSERT_TRUE(machine.Attach(Pattern(0x10010), 0x1));
    VmOpOutcome outcome = machine.Run("230 u16:0xFFFF\n", 0x10);
    EXPECT_EQ(1u, outcome.answer);
    EXPECT_EQ(0xFF00u, machine.Record()->regionLength);
    EXPECT_EQ(0xFF00u, machine.State().foundLength);
}

// 408 wants a size that fits in 16 bits and takes 0xFFFF when none is given. A one-byte 0xFF is
// sign-extended and refused. 386 stores the low word of its operand as the filter flags, where a
// missing operand stores 0, and 352 clears them.
TEST(VmRegionOps, ReserveAndFilterFlags) {
    VmOpsMachine machine;
    ASSERT_TRUE(machine.Attach(Text("mixed Case text", 0x40), 0x1));
    FileBufferPlus* record = machine.Record();

    EXPECT_EQ(1u, machine.Run("408\n").answer);
    EXPECT_EQ(0xFFFFu, record->region.WantedCapacity());
    EXPECT_EQ(1u, machine.Run("408 u16:0x100\n").answer);
    EXPECT_EQ(0x100u, record->region.WantedCapacity());
    EXPECT_EQ(3u, machine.Run("408 u32:0x10000\n").answer);
    EXPECT_EQ(3u, machine.Run("408 u8:0xFF\n").answer) << "-1 is no size";
    EXPECT_EQ(0x100u, record->region.WantedCapacity()) << "a refused reserve changes nothing";
    // A loaded region survives a reserve it fits in.
    EXPECT_EQ(1u, machine.Run("230 u16:0x20\n408 u16:0x20\n").answer);
    EXPECT_TRUE(record->IsRegionLoaded());

    // The filter flags a program sets stay set after the run; the next run
    // starts without them.
    EXPECT_EQ(1u, machine.Run("386 u16:1\n").answer);
    EXPECT_EQ(1u, record->filterFlags);
    EXPECT_TRUE(record->FoldsCase());
    EXPECT_EQ(1u, machine.Run("386 u32:0x10002\n").answer);
    EXPECT_EQ(2u, record->filterFlags) << "the low 16 bits";
    EXPECT_EQ(1u, machine.Run("386 u16:1\n352\n").answer);
    EXPECT_EQ(0u, record->filterFlags);
    EXPECT_EQ(1u, machine.Run("386 u16:7\n386\n").answer);
    EXPECT_EQ(0u, record->filterFlags) << "default 0";
}

TEST(VmWorkBufferOps, RefusedReads) {
    // Reads of the object that the host refuses: the work-buffer read
    // fails, the text test passes over what it could not read.
    struct Case {
        const char* what;
        std::string body;
        u32 answer;
    } cases[] = {
        {"133 short", "133 u16:0x20\n", 3},
        {"191 short", "191 u8:0x20\n", 1},
    };
    for (const Case& c : cases) {
        VmOpsMachine machine;
        // Has to be set before Attach, so that the reads of this test reach the object, where they
        // can be refused.
        machine.memoryImage = false;
        ASSERT_TRUE(machine.Attach(Text("", 0x30000), 0x1));
        // The refusal lies 0x10 bytes into the 0x20 bytes that each row asks for from 0x20000, so
        // the request can be met only in part. 133 needs every byte and fails; 191 has found no
        // bad byte and answers 1.
        machine.object->RefuseReadAt(0x20010);
        VmOpOutcome outcome = machine.Run(c.body, 0x20000);
        EXPECT_EQ(c.answer, outcome.answer) << c.what;
    }
    VmOpsMachine machine;
    std::vector<u8> bad = Text("", 0x30000);
    // This byte is 0x18 into the tested range, behind the point where the other machines refuse to
    // read. Nothing is refused here, so the text test has to reach it.
    bad[0x20018] = 0x01;
    machine.memoryImage = false;
    ASSERT_TRUE(machine.Attach(bad, 0x1));
    EXPECT_EQ(2u, machine.Run("191 u8:0x20\n", 0x20000).answer) << "a full read sees the bad byte";
}

}  // namespace vm_ops_workbuffer_test
