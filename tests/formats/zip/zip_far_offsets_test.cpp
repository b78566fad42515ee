// Archives past 4 GiB: a first member of zeros nearly 4 GiB long (never
// stored: the archive is a sparse object) puts the second member's local
// header around 0xFFFFFFFF and the central directory past 2^32. Replacing or
// removing the second member must write the Zip64 fields exactly where an
// offset reaches 0xFFFFFFFF; the handler and python's zipfile read the
// result back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "host/raw_call.h"
#include "host/objects/sparse_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "runtime/component/class_factory.h"
#include "host/decoders/zip_members.h"

namespace zip_far_offsets_test {


using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// Slot numbers handed to RawCall: the H_ ones go with the handler, the E_ ones with an entry from
// Next, the S_ ones with an opened member. The ranges overlap (12 is both H_NEXT and S_READ), so a
// number paired with the wrong kind of object calls another method instead of failing to compile.
enum : unsigned {
    H_SET_OPTION = 8, H_OPEN = 10, H_REWIND = 11, H_NEXT = 12,
    E_OPEN_MEMBER = 0, E_GET_INFO = 2,
    S_READ = 12, S_OPEN_WRITE = 13, S_CLOSE_WRITE = 14, S_WRITE = 15, S_SET_SIZE = 16, S_DELETE = 18, S_COMMIT = 19,
};

// A bool result fills just the low byte of the return register, so the upper bits of the raw value
// may hold leftovers: 0x100 counts as false, 0x101 as true.
bool Ok(uint32_t raw) { return (raw & 0xFF) != 0; }

// Owns one handler with the engine and memory manager it is set up with. The destructor body runs
// before the fields are destroyed, so the handler is released while both still exist.
struct Handler {
    void* zh = nullptr;
    TestEngineContext engine;
    TestMemoryManager memory;

    // Failures are recorded with EXPECT because ASSERT returns from the function, which gtest does
    // not allow in a constructor.
    Handler() {
        void* factory = nullptr;
        EXPECT_EQ(GetClassObjectTypeZip(92, IID_CLASS_FACTORY, &factory), 0u);
        EXPECT_EQ(RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 31u, static_cast<void*>(nullptr), &zh), 0u);
        // The factory is needed just for the one instance; its reference goes here, while zh keeps
        // its own until the destructor.
        RawCall<uint32_t>(factory, SLOT_RELEASE);
        u8 keep = 1;
        EXPECT_TRUE(Ok(RawCall<uint32_t>(zh, H_SET_OPTION, 4u, static_cast<const void*>(&keep))));
        engine.options.SetByte(2, 1);
        engine.SetMemoryManager(&memory);
        engine.parameters.Add(590, 1);  // temporary copies in memory
        engine.services.SetModeFlag(1);
        EngineContext* built = engine.Build();
        // The option value is the address of the pointer variable, not the engine pointer itself.
        EXPECT_TRUE(Ok(RawCall<uint32_t>(zh, H_SET_OPTION, 2u, static_cast<const void*>(&built))));
    }
    ~Handler() { RawCall<uint32_t>(zh, SLOT_RELEASE); }
    bool Open(IScanObject* archive) { return Ok(RawCall<uint32_t>(zh, H_OPEN, archive)); }
    bool Rewind() { return Ok(RawCall<uint32_t>(zh, H_REWIND)); }
    // Null ends the walk. The callers here release the members they open but not the entries they
    // get from this.
    void* Next() { return RawCall<void*>(zh, H_NEXT); }
};

const ZIPEntryInfo* InfoOf(void* entry) { return RawCall<const ZIPEntryInfo*>(entry, E_GET_INFO); }
// The length comes from the info, so the name need not end in a NUL.
std::string NameOf(void* entry) { return std::string(InfoOf(entry)->name, InfoOf(entry)->nameLength); }

// Reads from offset out.size() until a call delivers nothing: 9000 bytes of text take one call for
// the data and a second one at offset 9000 that returns 0.
Bytes ReadMember(void* member) {
    Bytes out, buffer(65536);
    for (;;) {
        // Reset for each call, so a failing read that leaves it alone ends the loop instead of
        // repeating the last count.
        uint64_t done = 0;
        EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_READ, static_cast<uint64_t>(out.size()), buffer.data(),
                                         static_cast<uint64_t>(buffer.size()), &done)));
        // A count above the buffer size would put the insert below past the end of the buffer, so
        // it ends the loop too.
        if (done == 0 || done > buffer.size()) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    }
    return out;
}

// What a walk saw of one member, copied out so that it can be compared after the handler has moved
// on or been released.
struct Walked {
    std::string name;
    u64 size;
    Bytes content;  // read for the small member only
};

// The walk of the handler; the gap member is not read (4 GiB of zeros).
std::vector<Walked> Walk(Handler& h) {
    std::vector<Walked> out;
    EXPECT_TRUE(h.Rewind());
    while (void* entry = h.Next()) {
        Walked w = {NameOf(entry), InfoOf(entry)->uncompressedSize, {}};
        if (w.name != "gap") {
            void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
            EXPECT_NE(member, nullptr);
            if (member) {
                w.content = ReadMember(member);
                RawCall<uint32_t>(member, SLOT_RELEASE);
            }
        }
        out.push_back(w);
        // Stops after 11 members, so a directory walk that never ends shows up as a wrong count in
        // the test rather than a hang.
        if (out.size() > 10) break;
    }
    return out;
}

// Appends little-endian, whatever the host's byte order; bits above 16 are dropped. Put32 and
// Put64 build on it low half first, so 0x04034B50 becomes 50 4B 03 04.
void Put16(Bytes* b, u32 v) {
    b->push_back(static_cast<u8>(v));
    b->push_back(static_cast<u8>(v >> 8));
}
void Put32(Bytes* b, u32 v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Put64(Bytes* b, u64 v) {
    Put32(b, static_cast<u32>(v));
    Put32(b, static_cast<u32>(v >> 32));
}

// The CRC-32 of count zero bytes, without going over them: whole MiBs by
// the binary digits of their number, the rest directly.
u32 ZeroCrc(u64 count) {
    const u32 kPiece = 1u << 20;
    Bytes zeros(kPiece, 0);
    // 0 is the CRC of no data, so the first combine gives just power. In the loop, power stays the
    // CRC of length zero bytes, and both must double together.
    uLong crc = 0, power = crc32(0, zeros.data(), kPiece);
    z_off64_t length = kPiece;
    for (u64 pieces = count / kPiece; pieces; pieces >>= 1) {
        if (pieces & 1) crc = crc32_combine64(crc, power, length);
        power = crc32_combine64(power, power, length);
        length *= 2;
    }
    return static_cast<u32>(crc32(crc, zeros.data(), static_cast<uInt>(count % kPiece)));
}

// DOS form, date in the high half: 0x5A21 is year 45 after 1980, month 1, day 1. Put32 writes the
// low half first, which gives the time field before the date field as the headers want.
const u32 kDate = 0x5A210000u;  // 2025-01-01 00:00

// One member as the headers describe it. The offset is that of its local header and goes into the
// central record alone; PutLocal does not use it.
struct Record {
    std::string name;
    u16 method;
    u32 crc;
    u64 csize, size, offset;
};

// A central record with a Zip64 field holding what needs one.
void PutCentral(Bytes* b, const Record& r) {
    Bytes extra;
    // Both sizes go in when either needs it, uncompressed first, then the offset. A reader takes a
    // value from this field just for a marked 32-bit field, so this fits stored members, whose two
    // sizes are equal and get marked together.
    if (ZipNeeds64(r.size) || ZipNeeds64(r.csize)) {
        Put64(&extra, r.size);
        Put64(&extra, r.csize);
    }
    if (ZipNeeds64(r.offset)) Put64(&extra, r.offset);
    Put32(b, ZIP_SIG_CENTRAL);
    Put16(b, 0x032D);
    Put16(b, extra.empty() ? 20 : 45);
    Put16(b, 0);
    Put16(b, r.method);
    Put32(b, kDate);
    Put32(b, r.crc);
    Put32(b, ZipField32(r.csize));
    Put32(b, ZipField32(r.size));
    Put16(b, static_cast<u32>(r.name.size()));
    // The 4 extra bytes are the id and length in front of the field's data: an offset alone gives
    // 8 + 4 = 12.
    Put16(b, extra.empty() ? 0 : static_cast<u32>(extra.size()) + 4);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, 0);
    Put32(b, 0x81A40000u);
    Put32(b, ZipField32(r.offset));
    b->insert(b->end(), r.name.begin(), r.name.end());
    if (!extra.empty()) {
        Put16(b, ZIP_EXTRA_ZIP64);
        Put16(b, static_cast<u32>(extra.size()));
        b->insert(b->end(), extra.begin(), extra.end());
    }
}

void PutLocal(Bytes* b, const Record& r) {
    // A local header carries no offset, so a small member far into the archive still gets the
    // plain 30-byte form; just its central record needs Zip64.
    bool zip64 = ZipNeeds64(r.size) || ZipNeeds64(r.csize);
    Put32(b, ZIP_SIG_LOCAL);
    Put16(b, zip64 ? 45 : 20);
    Put16(b, 0);
    Put16(b, r.method);
    Put32(b, kDate);
    Put32(b, r.crc);
    Put32(b, ZipField32(r.csize));
    Put32(b, ZipField32(r.size));
    Put16(b, static_cast<u32>(r.name.size()));
    // Id and length (4 bytes) plus two 8-byte sizes. Build subtracts the same 20 from the gap, so
    // the two must change together.
    Put16(b, zip64 ? 20 : 0);
    b->insert(b->end(), r.name.begin(), r.name.end());
    if (zip64) {
        Put16(b, ZIP_EXTRA_ZIP64);
        Put16(b, 16);
        Put64(b, r.size);
        Put64(b, r.csize);
    }
}

const std::string kSmallName = "b.txt";

Bytes Text(size_t size) {
    std::string s;
    while (s.size() < size) s += "member text line " + std::to_string(s.size()) + "\n";
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

// "gap": stored zeros from offset 0 up to `at`; "b.txt": stored text at
// `at`; the directory and the end records after it, Zip64 ones when the
// directory starts at 0xFFFFFFFF or later.
SparseScanObject* Build(u64 at, const Bytes& text, u64* gapSize) {
    Record gap = {"gap", 0, 0, 0, 0, 0};
    // The gap fills what its own header leaves: for 2^32 that is 2^32 - 30 - 3 = 0xFFFFFFDF, still
    // a 32-bit size. For 2^32 + 0x1000 it is 0x100000FDF, so the header grows by 20 and the size
    // drops to 0x100000FCB.
    gap.size = at - ZIP_LOCAL_FIXED - gap.name.size();
    if (ZipNeeds64(gap.size)) gap.size -= 20;
    gap.csize = gap.size;
    *gapSize = gap.size;
    gap.crc = ZeroCrc(gap.size);
    Record small = {kSmallName, 0, static_cast<u32>(crc32(0, text.data(), static_cast<uInt>(text.size()))),
                    text.size(), text.size(), at};
    SparseScanObject* archive = new SparseScanObject(0, "far.zip");
    Bytes head;
    PutLocal(&head, gap);
    archive->Put(0, head.data(), head.size());
    Bytes tail;
    PutLocal(&tail, small);
    // Fails for an offset where taking off the 20 bytes brings the gap back below the Zip64 limit,
    // as the header would then be written without its extra field. New test offsets have to keep
    // clear of that narrow range.
    EXPECT_EQ(head.size() + gap.csize, at);
    tail.insert(tail.end(), text.begin(), text.end());
    // The text header and 3000 bytes take 3035 bytes, so even a member at 0xFFFFFFFE has its
    // directory at 0x100000BD9: the archives the test starts from have Zip64 end records at each
    // of its offsets.
    const u64 directory = at + tail.size();
    Bytes records;
    PutCentral(&records, gap);
    PutCentral(&records, small);
    tail.insert(tail.end(), records.begin(), records.end());
    if (ZipNeeds64(directory)) {
        // Taken before the record is appended, as the locator below needs the record's absolute
        // start.
        const u64 zip64End = at + tail.size();
        Put32(&tail, ZIP_SIG_ZIP64_END);
        // The record's own size field leaves out the signature and itself, 4 + 8 bytes.
        Put64(&tail, ZIP_ZIP64_END_FIXED - 12);
        Put16(&tail, 45);
        Put16(&tail, 45);
        Put32(&tail, 0);
        Put32(&tail, 0);
        Put64(&tail, 2);
        Put64(&tail, 2);
        Put64(&tail, records.size());
        Put64(&tail, directory);
        Put32(&tail, ZIP_SIG_LOCATOR);
        Put32(&tail, 0);
        Put64(&tail, zip64End);
        Put32(&tail, 1);
    }
    Put32(&tail, ZIP_SIG_END);
    Put32(&tail, 0);
    Put16(&tail, 2);
    Put16(&tail, 2);
    Put32(&tail, static_cast<u32>(records.size()));
    Put32(&tail, ZipField32(directory));
    Put16(&tail, 0);
    // Just the head and this tail are put; the range between them is left to read as zeros, which
    // is what the gap's CRC was computed for.
    archive->Put(at, tail.data(), tail.size());
    return archive;
}

// Null content removes the member. The result is that of the commit, or false if the member cannot
// be opened for writing; the steps between are checked here.
bool Rewrite(void* member, const Bytes* content) {
    if (!content) {
        EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_DELETE)));
        return Ok(RawCall<uint32_t>(member, S_COMMIT));
    }
    if (!Ok(RawCall<uint32_t>(member, S_OPEN_WRITE))) return false;
    // Truncates first, so that 40 bytes written over 3000 leave no old tail behind them.
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_SET_SIZE, static_cast<uint64_t>(0))));
    uint64_t done = 0;
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_WRITE, static_cast<uint64_t>(0), content->data(),
                                     static_cast<uint64_t>(content->size()), &done)));
    EXPECT_TRUE(Ok(RawCall<uint32_t>(member, S_CLOSE_WRITE)));
    return Ok(RawCall<uint32_t>(member, S_COMMIT));
}

// The directory as the end records give it: every record's name and local
// offset, and whether the offsets took the Zip64 forms.
struct Directory {
    bool zip64End = false;
    u64 offset = 0, size = 0, count = 0;
    std::vector<std::pair<std::string, u64>> records;
    std::vector<bool> offsetMarked;
};

// Parses the raw bytes without the handler, so a mistake it makes the same way in writing and
// reading still shows. It expects no archive comment: the end record must be the very last bytes.
Directory ReadDirectory(SparseScanObject* archive) {
    Directory d;
    const u64 size = archive->Size();
    const u64 endAt = size - ZIP_END_FIXED;
    Bytes end = archive->Get(endAt, ZIP_END_FIXED);
    EXPECT_EQ(ZipU32(end.data()), ZIP_SIG_END);
    d.count = ZipU16(end.data() + 10);
    d.size = ZipU32(end.data() + 12);
    d.offset = ZipU32(end.data() + 16);
    Bytes locator = archive->Get(endAt - ZIP_LOCATOR_SIZE, ZIP_LOCATOR_SIZE);
    d.zip64End = ZipU32(locator.data()) == ZIP_SIG_LOCATOR;
    if (d.zip64End) {
        u64 recordAt = ZipU64(locator.data() + 8);
        // Zip64 record, locator and end record must follow one another with nothing between them;
        // together with the sum checked below, this catches leftovers of the old, longer
        // directory.
        EXPECT_EQ(recordAt, endAt - ZIP_LOCATOR_SIZE - ZIP_ZIP64_END_FIXED);
        Bytes record = archive->Get(recordAt, ZIP_ZIP64_END_FIXED);
        EXPECT_EQ(ZipU32(record.data()), ZIP_SIG_ZIP64_END);
        EXPECT_EQ(d.offset, 0xFFFFFFFFu);
        d.count = ZipU64(record.data() + 32);
        d.size = ZipU64(record.data() + 40);
        d.offset = ZipU64(record.data() + 48);
        EXPECT_EQ(d.offset + d.size, recordAt);
    } else {
        EXPECT_EQ(d.offset + d.size, endAt);
    }
    Bytes all = archive->Get(d.offset, static_cast<size_t>(d.size));
    // Each round moves on by at least the fixed record size, so the loop ends even on damaged
    // records.
    for (size_t at = 0; at + ZIP_CENTRAL_FIXED <= all.size();) {
        const u8* r = all.data() + at;
        EXPECT_EQ(ZipU32(r), ZIP_SIG_CENTRAL);
        u16 nameLength = ZipU16(r + 28), extraLength = ZipU16(r + 30), commentLength = ZipU16(r + 32);
        u64 offset = ZipU32(r + 42);
        bool marked = offset == 0xFFFFFFFFu;
        if (marked) {
            // The Zip64 field: sizes first when they are marked too.
            const u8* e = r + ZIP_CENTRAL_FIXED + nameLength;
            EXPECT_EQ(ZipU16(e), ZIP_EXTRA_ZIP64);
            // The field holds values just for marked 32-bit fields, so the offset's place depends
            // on the sizes: b.txt has small ones, skip is 0 and the field is 8 bytes long; with
            // both sizes marked it would come after 16 bytes.
            u32 skip = (ZipU32(r + 24) == 0xFFFFFFFFu ? 8 : 0) + (ZipU32(r + 20) == 0xFFFFFFFFu ? 8 : 0);
            EXPECT_EQ(ZipU16(e + 2), skip + 8);
            offset = ZipU64(e + 4 + skip);
        }
        d.records.emplace_back(std::string(reinterpret_cast<const char*>(r) + ZIP_CENTRAL_FIXED, nameLength), offset);
        d.offsetMarked.push_back(marked);
        at += ZIP_CENTRAL_FIXED + nameLength + extraLength + commentLength;
    }
    return d;
}

class ZipFarOffsets : public ::testing::Test {
protected:
    ZipFarOffsets() { allocator.SetMemoryManager(&memory); }
    // Runs after the test body, so handlers and members must have been released by then; a
    // forgotten release leaves a live block and fails here.
    void TearDown() override { EXPECT_EQ(allocator.LiveBlocks(), 0); }

    TestMemoryManager memory;
    TestAllocator allocator;
    // Declared last because it needs the allocator built first, and because it is then destroyed
    // before the allocator it points to.
    ScopedAllocator scoped{&allocator};
};

}  // namespace

// The second member at offsets around 0xFFFFFFFF, replaced by longer and
// shorter text or removed. Afterwards the member stays where it was, its
// central record marks the offset and carries it in a Zip64 field exactly
// when it is 0xFFFFFFFF or more, and the end records go Zip64 exactly when
// the directory starts there or later. The archive never stores its gap.
TEST_F(ZipFarOffsets, ReplacementsPastFourGiBWriteZip64Fields) {
    // The last offset that fits, the marker value itself (which fits in 32 bits but would be read
    // as "see the Zip64 field"), the first that does not fit, and one far enough on that the gap's
    // sizes need Zip64 as well.
    const u64 offsets[] = {0xFFFFFFFEull, 0xFFFFFFFFull, 1ull << 32, (1ull << 32) + 0x1000};
    const Bytes original = Text(3000), longer = Text(9000), shorter = Text(40);
    const Bytes* contents[] = {&longer, &shorter, nullptr};
    TempDir temp("zipfar");
    const std::string& dir = temp.Path();
    std::string cases;
    int n = 0;
    for (u64 at : offsets) {
        for (const Bytes* content : contents) {
            SCOPED_TRACE(testing::Message() << std::hex << "member at 0x" << at << std::dec << ", "
                                            << (content ? std::to_string(content->size()) + " bytes" : "removed"));
            u64 gapSize = 0;
            SparseScanObject* archive = Build(at, original, &gapSize);
            {
                Handler h;
                ASSERT_TRUE(h.Open(archive->Itf()));
                std::vector<Walked> before = Walk(h);
                ASSERT_EQ(before.size(), 2u);
                EXPECT_EQ(before[0].name, "gap");
                EXPECT_EQ(before[0].size, gapSize);
                EXPECT_EQ(before[1].content, original);
                // Walk has run to the end of the directory, so the search for the text member has
                // to start over.
                ASSERT_TRUE(h.Rewind());
                void* entry = h.Next();
                while (entry && NameOf(entry) != kSmallName) entry = h.Next();
                ASSERT_NE(entry, nullptr);
                void* member = RawCall<void*>(entry, E_OPEN_MEMBER, InfoOf(entry));
                ASSERT_NE(member, nullptr);
                EXPECT_TRUE(Rewrite(member, content));
                RawCall<uint32_t>(member, SLOT_RELEASE);
                // The same handler and a fresh one walk the result.
                std::vector<Walked> after = Walk(h);
                Handler fresh;
                ASSERT_TRUE(fresh.Open(archive->Itf()));
                std::vector<Walked> again = Walk(fresh);
                for (const std::vector<Walked>* walk : {&after, &again}) {
                    ASSERT_EQ(walk->size(), content ? 2u : 1u);
                    EXPECT_EQ((*walk)[0].name, "gap");
                    EXPECT_EQ((*walk)[0].size, gapSize);
                    if (content) {
                        EXPECT_EQ((*walk)[1].name, kSmallName);
                        EXPECT_EQ((*walk)[1].content, *content);
                    }
                }
            }
            // Both handlers are released by now. Of the twelve cases, just the removal at
            // 0xFFFFFFFE brings the directory below the limit, so there the Zip64 end records must
            // disappear.
            Directory d = ReadDirectory(archive);
            ASSERT_EQ(d.records.size(), content ? 2u : 1u);
            EXPECT_EQ(d.count, d.records.size());
            EXPECT_EQ(d.records[0], std::make_pair(std::string("gap"), u64(0)));
            if (content) {
                EXPECT_EQ(d.records[1], std::make_pair(kSmallName, at));
                EXPECT_EQ(d.offsetMarked[1], ZipNeeds64(at));
            } else {
                // The directory moved down to where the member was.
                EXPECT_EQ(d.offset, at);
            }
            EXPECT_EQ(d.zip64End, ZipNeeds64(d.offset));
            // Copying the gap's zeros into the archive, instead of leaving the range alone, would
            // push the page count far over this bound.
            EXPECT_LT(archive->StoredPages(), 64u);
            std::string path = dir + "/r" + std::to_string(n++) + ".zip";
            EXPECT_TRUE(archive->SaveSparse(path));
            std::string expected = "gap " + std::to_string(gapSize) + " 0";
            if (content) expected += " " + kSmallName + " " + std::to_string(content->size()) + " " + std::to_string(at);
            // One line per case: path, text size or "-", then the expected listing. The script
            // splits at the first two spaces, so the listing may contain spaces but the path may
            // not.
            cases += path + " " + (content ? std::to_string(content->size()) : std::string("-")) + " " + expected + "\n";
            archive->Release();
        }
    }
    // python's zipfile lists every result and reads the text member (its
    // local header included); the gap is left unread.
    std::ofstream(dir + "/cases") << cases;
    std::ofstream(dir + "/check.py")
        << "import sys, zipfile\n"
           "def text(n):\n"
           "    s = ''\n"
           "    while len(s) < n: s += 'member text line %d\\n' % len(s)\n"
           "    return s[:n].encode()\n"
           "for line in open(sys.argv[1]):\n"
           "    path, size, expected = line.split(' ', 2)\n"
           "    try:\n"
           "        z = zipfile.ZipFile(path)\n"
           "        got = ' '.join('%s %d %d' % (i.filename, i.file_size, i.header_offset) for i in z.infolist())\n"
           "        if got != expected.strip(): print(path, 'lists', got)\n"
           "        if size != '-' and z.read('" + kSmallName + "') != text(int(size)): print(path, 'content')\n"
           "    except Exception as e:\n"
           "        print(path, repr(e))\n";
    std::string out = dir + "/python.out";
    // The script prints just mismatches and exceptions, and stderr goes to the same file, so empty
    // output means that python agreed on all the cases.
    ASSERT_TRUE(RunCommand("python3 '" + dir + "/check.py' '" + dir + "/cases' > '" + out + "' 2>&1"));
    std::ifstream verdict(out);
    std::string text((std::istreambuf_iterator<char>(verdict)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
}

}  // namespace zip_far_offsets_test
