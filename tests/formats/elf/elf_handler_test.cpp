// The ELF handler on crafted files of both byte orders: statuses, program
// header lookups and the slots as a host calls them.
#include <gtest/gtest.h>

#include "formats/elf/elf_handler.h"
#include "../format_test_support.h"
#include "host/raw_call.h"

namespace elf_handler_test {

using namespace formattest;
using testhost::RawCall;

namespace {

// Builds small 32-bit ELF images in memory and checks what CELFHandler makes of them. A test
// adjusts an ElfSpec, BuildELF turns it into bytes, and MakeObject wraps those in an object whose
// interface the handler is constructed over. Parsing happens at construction, so tests look at the
// status first and at headers and conversions afterwards. The fixture's host supplies the
// allocator, which the last test makes refuse requests.
struct ElfSegment {
    uint32_t type, offset, vaddr, filesz, memsz;
};

struct ElfSpec {
    bool big = false;
    uint8_t elfClass = 1;
    // Kept apart from `big` so that a file can be written in one byte order while declaring none.
    int data = -1;  // EI_DATA byte; -1: by `big`
    uint16_t type = 2;
    uint16_t machine = 3;
    uint32_t entry = 0x8048100;
    uint32_t phoff = 52;
    uint16_t phentsize = 32;
    // An explicit count lets the header claim entries that are not written, such as 2 with an
    // empty segment list.
    int phnum = -1;  // -1: the segments' count
    std::vector<ElfSegment> segments;
    size_t size = 0x400;
};

// Byte i of the value, counted from the least significant, goes to at + i, or to at + bytes - 1 -
// i when big-endian: 0x0102 in two bytes becomes 01 02. There is no bounds check, so the caller
// must provide the room.
void Store(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes, bool big) {
    for (int i = 0; i < bytes; ++i) b[at + (big ? bytes - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The header fields are stored before the buffer can grow, so the size must be at least 46 bytes.
std::vector<uint8_t> BuildELF(const ElfSpec& s) {
    std::vector<uint8_t> b(s.size, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F'};
    std::copy(ident, ident + 4, b.begin());
    b[4] = s.elfClass;
    b[5] = static_cast<uint8_t>(s.data >= 0 ? s.data : (s.big ? 2 : 1));
    b[6] = 1;
    Store(b, 16, s.type, 2, s.big);
    Store(b, 18, s.machine, 2, s.big);
    Store(b, 20, 1, 4, s.big);
    Store(b, 24, s.entry, 4, s.big);
    Store(b, 28, s.phoff, 4, s.big);
    Store(b, 40, 52, 2, s.big);
    Store(b, 42, s.phentsize, 2, s.big);
    Store(b, 44, s.phnum >= 0 ? s.phnum : static_cast<uint32_t>(s.segments.size()), 2, s.big);
    for (size_t i = 0; i < s.segments.size(); ++i) {
        // Records are laid 32 bytes apart whatever phentsize says; the test with wide entries
        // depends on this.
        size_t at = s.phoff + 32 * i;
        if (at + 32 > b.size()) b.resize(at + 32);
        const ElfSegment& g = s.segments[i];
        // The order is that of an ELF32 program header. The physical address repeats the virtual
        // one, and flags 5 means readable and executable.
        uint32_t fields[8] = {g.type, g.offset, g.vaddr, g.vaddr, g.filesz, g.memsz, 5, 0x1000};
        for (int f = 0; f < 8; ++f) Store(b, at + 4 * f, fields[f], 4, s.big);
    }
    b.resize(s.size);  // a table reaching past the end is cut
    return b;
}

// The second segment takes 0x1000 bytes in memory but only 0x100 in the file, so tests can tell
// which of the two sizes limits a lookup.
ElfSpec TwoSegments(bool big) {
    ElfSpec s;
    s.big = big;
    s.segments = {{1, 0, 0x8048000, 0x200, 0x200}, {1, 0x200, 0x8049200, 0x100, 0x1000}};
    return s;
}

class ELFHandlerTest : public ::testing::Test {
protected:
    testhost::CacheHost host;
};

TEST_F(ELFHandlerTest, BothByteOrdersConvertAlike) {
    for (bool big : {false, true}) {
        ObjectPtr object = MakeObject(BuildELF(TwoSegments(big)));
        CELFHandler handler(object->Itf());
        ASSERT_EQ(handler.Status(), 0u) << big;
        EXPECT_EQ(handler.IsBigEndian(), big);
        EXPECT_EQ(handler.Class(), 32);
        EXPECT_EQ(handler.Header().e_machine, 3);
        ASSERT_EQ(handler.ProgramHeaderCount(), 2u);
        EXPECT_EQ(handler.ProgramHeaders()[1].p_memsz, 0x1000u);
        void* itf = handler.Interface();
        // Slot 0 gives the file offset of the entry point: 0x8048100 - 0x8048000 + 0 = 0x100.
        EXPECT_EQ(RawCall<uint32_t>(itf, 0), 0x100u);
        struct {
            uint32_t address, offset;
        } toOffset[] = {
            {0x8048000, 0},     {0x80481FF, 0x1FF}, {0x8049300, 0x300},
            {0x8049F00, 0xF00},  // past the file data, below p_memsz
            {0x804A200, 0},     {0x8047FFF, 0},
        };
        // Addresses are matched against p_memsz: 0x8049F00 - 0x8049200 + 0x200 = 0xF00, although
        // the file has only 0x400 bytes. 0x804A200 is the first address after the second segment
        // and answers 0, the same value as a real offset 0.
        for (auto& c : toOffset) EXPECT_EQ(RawCall<uint32_t>(itf, 1, c.address), c.offset) << std::hex << c.address;
        struct {
            uint32_t offset, address;
        } toAddress[] = {{0, 0x8048000}, {0x250, 0x8049250}, {0x2FF, 0x80492FF}, {0x300, 0}};
        // Offsets are matched against p_filesz instead: 0x2FF is the last file byte of the second
        // segment, and 0x300 is already uncovered.
        for (auto& c : toAddress) EXPECT_EQ(RawCall<uint32_t>(itf, 2, c.offset), c.address) << std::hex << c.offset;
    }
}

TEST_F(ELFHandlerTest, FirstCoveringHeaderAnswers) {
    ElfSpec s;
    // The first header starts at 0x1000 but has no size, so it covers nothing. Both others cover
    // 0x1010, and the earlier one wins with 0x100 + 0x10 = 0x110.
    s.segments = {{6, 0x34, 0x1000, 0, 0}, {1, 0x100, 0x1000, 0x100, 0x100}, {1, 0x300, 0x1000, 0x100, 0x100}};
    s.entry = 0x1010;
    ObjectPtr object = MakeObject(BuildELF(s));
    CELFHandler handler(object->Itf());
    ASSERT_EQ(handler.Status(), 0u);
    EXPECT_EQ(handler.GetEntryPointOffset(), 0x110u);
    EXPECT_EQ(handler.OffsetToAddress(0x310), 0x1010u);
    // The answer is computed once.
    object->Content()[28] = 0;
    EXPECT_EQ(handler.GetEntryPointOffset(), 0x110u);
}

TEST_F(ELFHandlerTest, Statuses) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t status;
        uint8_t elfClass;
    };
    std::vector<Case> cases;
    // The spec carries its changes from case to case until TwoSegments resets it, so the order of
    // these statements matters.
    ElfSpec s = TwoSegments(false);
    cases.push_back({"parsed", BuildELF(s), 0, 32});
    s.elfClass = 2;
    cases.push_back({"64-bit", BuildELF(s), 1, 64});
    s.elfClass = 3;
    cases.push_back({"invalid class", BuildELF(s), 1, 0});
    s = TwoSegments(true);
    s.data = 0;  // e_type 0x0200, e_machine 0x0300 read little-endian
    cases.push_back({"no byte order, both fields large", BuildELF(s), 0, 32});
    s = TwoSegments(false);
    s.data = 0;
    cases.push_back({"no byte order, both fields small", BuildELF(s), 0, 32});
    // Read little-endian, e_type is 2 and e_machine 0x0300; one small and one large field point to
    // different byte orders.
    s.machine = 0x0300;
    cases.push_back({"no byte order, undecidable", BuildELF(s), 3, 32});
    s = TwoSegments(false);
    s.phoff = 0;
    s.segments.clear();
    s.phnum = 2;
    cases.push_back({"relocatable object without program headers", BuildELF(s), 3, 32});
    s = TwoSegments(false);
    s.phnum = 0;
    cases.push_back({"no program headers", BuildELF(s), 0, 32});
    s.phoff = 0x400;
    s.segments.clear();
    cases.push_back({"no program headers, table offset past the end", BuildELF(s), 6, 32});
    s = TwoSegments(false);
    s.phentsize = 16;
    cases.push_back({"entries too small for the records", BuildELF(s), 6, 32});
    s = TwoSegments(false);
    // Two 32-byte records end exactly at 0x400, but two declared entries of 40 bytes would end 16
    // bytes later.
    s.phoff = 0x400 - 64;
    s.phentsize = 40;
    cases.push_back({"records fit, the declared table does not", BuildELF(s), 6, 32});
    s.phentsize = 32;
    cases.push_back({"table ends at the end of the file", BuildELF(s), 0, 32});
    s.phoff = 0x400 - 63;
    cases.push_back({"table one byte past the end", BuildELF(s), 6, 32});
    s = TwoSegments(false);
    s.phoff = 0xFFFFFFF0;
    // Without this, BuildELF would grow the buffer to about 4 GiB to store records at that offset.
    s.segments.clear();
    s.phnum = 0xFFFF;
    s.phentsize = 0xFFFF;
    cases.push_back({"table far out", BuildELF(s), 6, 32});
    std::vector<uint8_t> b = BuildELF(TwoSegments(false));
    cases.push_back({"51 bytes", std::vector<uint8_t>(b.begin(), b.begin() + 51), 3, 0});
    b[3] = 'G';
    cases.push_back({"wrong magic", b, 3, 0});
    for (const Case& c : cases) {
        ObjectPtr object = MakeObject(c.bytes);
        CELFHandler handler(object->Itf());
        EXPECT_EQ(handler.Status(), c.status) << c.what;
        EXPECT_EQ(handler.Class(), c.elfClass) << c.what;
        if (handler.ProgramHeaderCount() == 0) {
            EXPECT_EQ(handler.GetEntryPointOffset(), 0u) << c.what;
            EXPECT_EQ(handler.AddressToOffset(0x8048000), 0u) << c.what;
            EXPECT_EQ(handler.OffsetToAddress(0), 0u) << c.what;
        }
    }
    CELFHandler none(nullptr);
    EXPECT_EQ(none.Status(), 3u);
}

TEST_F(ELFHandlerTest, WideEntriesAreReadEveryThirtyTwoBytes) {
    ElfSpec s = TwoSegments(false);
    s.phentsize = 56;
    ObjectPtr object = MakeObject(BuildELF(s));
    CELFHandler handler(object->Itf());
    ASSERT_EQ(handler.Status(), 0u);
    EXPECT_EQ(handler.ProgramHeaders()[1].p_vaddr, 0x8049200u);
    EXPECT_EQ(handler.AddressToOffset(0x8049210), 0x210u);
}

TEST_F(ELFHandlerTest, NoMemoryGivesStatusFour) {
    ObjectPtr object = MakeObject(BuildELF(TwoSegments(true)));
    // Asks for the file cache before the baseline is taken, so that whatever it allocates is
    // neither refused nor counted as a leak.
    ASSERT_NE(object->Itf()->GetFileCache(), nullptr);
    long baseline = host.allocator.LiveBlocks();
    // Refuses the first allocation, then only the second, so the failure is also met when one
    // block is already held and has to be given back.
    for (long allowed : {0, 1}) {
        host.allocator.RefuseAfter(allowed);
        {
            CELFHandler handler(object->Itf());
            EXPECT_EQ(handler.Status(), 4u);
        }
        host.allocator.RefuseAfter(-1);
        EXPECT_EQ(host.allocator.LiveBlocks(), baseline);
    }
}

}  // namespace

}  // namespace elf_handler_test
