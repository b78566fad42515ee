// The file-type identifier: masks of crafted heads and of every identify
// mode, the batch heuristic byte by byte, the storage and text probes with
// the host's document readers and marker probe (call order, what they are
// lent, every reference given back, failing host classes), handler lifetime
// across identifications and the interface slots as a host calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/pe/pe_handler.h"
#include "formats/swf/swf_handler_interface.h"
#include "formats/text/text_handler.h"
#include "formats/identify/type_identify.h"
#include "host/cache_host.h"
#include "host/raw_call.h"
#include "host/machine/test_documents.h"
#include "host/services/test_engine_context.h"
#include "host/identify/test_identify_host.h"
#include "runtime/component/entry_table.h"
#include "scanaccess/objects/document_storage.h"

namespace type_identify_test {

using testhost::CacheHost;
using testhost::CountedDouble;
using testhost::FakeClassFactory;
using testhost::InterfaceScanObject;
using testhost::MemoryScanObject;
using testhost::ReleaseScanObject;
using testhost::TestDocumentReader;
using testhost::TestDocumentStorage;
using testhost::TestEntrySource;
using testhost::TestMarkerProbe;

namespace {

// Ownership goes through ReleaseScanObject, so leaving a scope releases the object by that deleter
// and not by plain delete.
typedef std::unique_ptr<MemoryScanObject, ReleaseScanObject> ObjectPtr;

std::vector<u8> Bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

// Writes v little-endian: Put32(b, 60, 0x80) stores 80 00 00 00 in bytes 60 to 63. The vector
// isn't grown or range-checked, so at + 4 must not exceed its size.
void Put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A DOS header of `size` bytes whose extended-header offset is `lfanew`, with
// `signature` written there when it fits.
std::vector<u8> DosImage(size_t size, u32 lfanew, const char* signature) {
    // The two magic bytes are stored unconditionally, so size must be at least 2.
    std::vector<u8> b(size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // The offset field covers bytes 60 to 63 and exists just from 64 bytes on. With size 63 it is
    // left out, which is what the "no extended header" row relies on.
    if (size >= 64) Put32(b, 60, lfanew);
    // For DosImage(0x90, 0x80, "PE") the check is 0x82 <= 0x90, so the signature is written. A
    // null signature leaves zeros, which lets callers pass an lfanew at or past the end.
    if (signature && lfanew + 2 <= size) memcpy(&b[lfanew], signature, 2);
    return b;
}

// A minimal uncompressed movie: empty frame rectangle, one frame, End tag.
std::vector<u8> MinimalMovie() {
    // After the version byte 6 come four length bytes, a zero rectangle byte, the frame rate 00 0C
    // (12 per second), the frame count 01 00 and the End tag 00 00.
    std::vector<u8> b = {'F', 'W', 'S', 6, 0, 0, 0, 0, 0x00, 0x00, 0x0C, 0x01, 0x00, 0x00, 0x00};
    // The length field holds the size of the whole movie, header included: 15 here. It is patched
    // in afterwards so that it follows the list if bytes are added.
    Put32(b, 4, static_cast<u32>(b.size()));
    return b;
}

// Anything that counts references: the interface-23 answer of an object.
class Counted : public CountedDouble<IUnknownCIM> {};

// Holds one identifier and the doubles of the host classes it may ask for. Nothing is registered
// at first, so a test sees an identifier without readers or probe until it calls
// ServeHostClasses(). The destructor then checks that each reference lent to the identifier came
// back.
class TypeIdentifyTest : public ::testing::Test {
protected:
    TypeIdentifyTest() {
        context = engine.SetMemoryManager(&host.memory).Build();
        identify = new CTypeIdentify(&engine.services);
        identify->ComponentAddRef();
        // The starting count of 1 stands for the fixture's own reference. While the identifier
        // holds the storage the tests expect 2, and the destructor expects 1 again.
        readerStorage.references = 1;
        reader.interfaces[IID_DOCUMENT_STORAGE] = &readerStorage;
        // One reader double stands behind both class 12 and class 13. Its count therefore covers
        // both, and a switch from one class to the other shows up as an unchanged 2.
        testhost::ServeObject(factory12, &reader);
        testhost::ServeObject(factory13, &reader);
        testhost::ServeObject(factory18, &probe);
    }
    ~TypeIdentifyTest() override {
        // The release has to come first: whatever the last identification still holds is given
        // back here, and the counts below are meaningful just after that.
        identify->ComponentRelease();
        EXPECT_EQ(reader.references, 1) << "document reader";
        EXPECT_EQ(readerStorage.references, 1) << "reader storage";
        EXPECT_EQ(probe.references, 1) << "marker probe";
        EXPECT_EQ(factory12.Count(), 0u);
        EXPECT_EQ(factory13.Count(), 0u);
        EXPECT_EQ(factory18.Count(), 0u);
    }

    // Makes classes 12 and 13 (document readers) and 18 (marker probe) available. Without this
    // call the same document magic ends as plain 0x7, as the heads test shows.
    void ServeHostClasses() {
        engine.services.Registry().Register(12, &factory12).Register(13, &factory13).Register(18, &factory18);
    }

    // The object belongs to this call and its pointer is dropped on return. Tests that change the
    // object, identify it again or read its counters use the overload below and keep the object
    // themselves.
    u32 MaskOf(std::vector<u8> bytes, u32 mode = IDENTIFY_CONTENT, bool* result = nullptr) {
        ObjectPtr object(new MemoryScanObject(std::move(bytes), "sample"));
        return MaskOf(object.get(), mode, result);
    }
    // The mask is returned even when Identify() answers false, so callers can check what a failed
    // run leaves behind: 0 for an empty object, 0x10 when a later read fails.
    u32 MaskOf(MemoryScanObject* object, u32 mode = IDENTIFY_CONTENT, bool* result = nullptr) {
        bool answer = identify->Identify(object->Itf(), mode, context);
        if (result) *result = answer;
        return identify->GetFileTypeMask();
    }

    CacheHost host;
    testhost::TestEngineContext engine;
    EngineContext* context;
    CTypeIdentify* identify;
    TestDocumentReader reader;
    TestDocumentStorage readerStorage;
    TestMarkerProbe probe;
    // The numbers are the class ids used in ServeHostClasses(). Class 12 is chosen by the DB A5 2D
    // 00 magic, class 13 by the Jet database magic, and 18 is the marker probe.
    FakeClassFactory factory12{12}, factory13{13}, factory18{18};
};

TEST_F(TypeIdentifyTest, HeadsGiveTheirMasks) {
    // The zero has to be appended separately: a NUL inside the literal would end the string when
    // it is converted to std::string.
    std::vector<u8> binary = Bytes("plain\x01\x02");
    binary.push_back(0);
    std::vector<u8> badMovie = {'F', 'W', 'S', 6, 0xFF, 0xFF, 0, 0, 0xF8};
    // The signature takes 0x80 and 0x81 of 0x90 bytes, so 14 bytes remain after it and the PE bit
    // 0x40 stays off.
    std::vector<u8> pePadding = DosImage(0x90, 0x80, "PE");  // "PE" with no room for a header
    // Separates the two decisions: the NUL at index 3 takes away the text bit 0x100000, while the
    // later "@echo" line still sets the batch bit 0x80000. The result is 0x80007.
    std::vector<u8> nulThenBatch = Bytes("abc");
    nulThenBatch.push_back(0);
    for (u8 c : Bytes("\r\n@echo off\r\n")) nulThenBatch.push_back(c);
    std::vector<u8> documentHead = {0xDB, 0xA5, 0x2D, 0x00, 0, 0};
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        u32 mask;
    } cases[] = {
        {"MZ alone is too short", Bytes("MZ"), 0x100007},
        {"MZ and a zero", {'M', 'Z', 0}, 0x10},
        {"ZM", {'Z', 'M', 0, 0}, 0x10},
        {"MZ below 64 bytes: no extended header", DosImage(63, 0, nullptr), 0x10},
        {"NE", DosImage(256, 0x80, "NE"), 0x30},
        {"LE", DosImage(256, 0x80, "LE"), 0x810},
        {"PE that does not attach", pePadding, 0x10},
        {"PE with a zero header", DosImage(300, 0x80, "PE"), 0x50},
        {"e_lfanew at the end", DosImage(128, 128, nullptr), 0x10},
        {"e_lfanew past the end", DosImage(128, 0x10000, nullptr), 0x10},
        {"e_lfanew one byte short of a signature", DosImage(128, 127, nullptr), 0x10},
        {"four 0xFF", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}, 0xC},
        {"three 0xFF are not a driver", {0xFF, 0xFF, 0xFF}, 0x100007},
        {"ELF magic the handler refuses", {0x7F, 'E', 'L', 'F', 1, 1}, 0x4},
        {"FWS the handler refuses, NUL in the head", badMovie, 0x7},
        {"minimal FWS movie", MinimalMovie(), 0x4004},
        {"FWS and nothing more is text", Bytes("FWS"), 0x100007},
        {"text", Bytes("hello, world\nsecond line\n"), 0x100007},
        {"batch label", Bytes(":start\r\ngoto start\r\n"), 0x180007},
        {"at-echo", Bytes("\r\n@echo off\r\n"), 0x180007},
        {"NUL in the first 100 bytes but a batch line", nulThenBatch, 0x80007},
        {"binary", binary, 0x7},
        {"document magic without a reader", documentHead, 0x7},
    };
    for (const Case& c : cases) {
        // Starts at the opposite of the expected answer, so the check below can't pass on a value
        // that was never written.
        bool result = false;
        EXPECT_EQ(MaskOf(c.bytes, IDENTIFY_CONTENT, &result), c.mask) << c.name;
        EXPECT_TRUE(result) << c.name;
    }
    // A NUL after the first 100 bytes does not stop a text.
    std::vector<u8> late(150, 'a');
    late[120] = 0;
    EXPECT_EQ(MaskOf(late), 0x100007u);
}

TEST_F(TypeIdentifyTest, EmptyAndUnreadableObjectsFail) {
    // Starts true so that the false below must come from the call.
    bool result = true;
    EXPECT_EQ(MaskOf(std::vector<u8>(), IDENTIFY_CONTENT, &result), 0u);
    EXPECT_FALSE(result);
    EXPECT_EQ(identify->CopyError().code, static_cast<u32>(ERR_READ_FAILED));

    // The extended-header read fails: the bits so far stay.
    ObjectPtr object(new MemoryScanObject(DosImage(4096, 3000, "PE")));
    // The header offset 3000 lies far from the head. A small cache is meant to force a separate
    // read for it, and that read is the one refused on the next line. The MZ bit 0x10 is already
    // set by then.
    object->SetSmallCache(1);
    object->RefuseReadAt(3000);
    EXPECT_EQ(MaskOf(object.get(), IDENTIFY_CONTENT, &result), 0x10u);
    EXPECT_FALSE(result);
    EXPECT_EQ(identify->CopyError().code, static_cast<u32>(ERR_READ_FAILED));
}

TEST_F(TypeIdentifyTest, ModesGiveFixedMasksAndStillBuildTheTextHandler) {
    // Modes 0 to 7 are accepted and anything above gives mask 0 with a parameter error. Mode 6
    // looks at the content: it gives 0x100007 here because the bytes are text, while RawSlots gets
    // 0x810 from it for an LE image. Mode 3 gives the same value here.
    struct Case {
        u32 mode;
        u32 mask;
        bool result;
    } cases[] = {{0, 0x1, true},       {1, 0x2, true},       {2, 0x800000, true}, {3, 0x100007, true},
                 {4, 0x2000000, true}, {5, 0x1000000, true}, {6, 0x100007, true}, {7, 0x4, true},
                 {8, 0, false},        {9, 0, false},        {0xFFFFFFFF, 0, false}};
    for (const Case& c : cases) {
        // The error record is checked for each row, so an error left by an earlier row must not be
        // seen in this one.
        identify->ComponentError()->Clear();
        ObjectPtr object(new MemoryScanObject(Bytes("some text\r\n")));
        bool result = !c.result;
        EXPECT_EQ(MaskOf(object.get(), c.mode, &result), c.mask) << c.mode;
        EXPECT_EQ(result, c.result) << c.mode;
        EXPECT_EQ(identify->ComponentError()->IsSet(), !c.result) << c.mode;
        if (!c.result) {
            EXPECT_EQ(identify->CopyError().code, static_cast<u32>(ERR_PARAMETER));
        }
        // The text handler is expected for the rejected modes too, so it is built whatever the
        // mode. A line end length of 2 comes from the "\r\n" in the sample.
        TextHandler* text = nullptr;
        ASSERT_TRUE(identify->GetHandler(HANDLER_TEXT, reinterpret_cast<void**>(&text))) << c.mode;
        ASSERT_NE(text, nullptr) << c.mode;
        EXPECT_TRUE(text->IsReady());
        EXPECT_EQ(text->LineEndLength(), 2u);
        // The handlers go with the object.
        identify->Identify(nullptr, IDENTIFY_BOOT, context);
    }
}

TEST_F(TypeIdentifyTest, NullObject) {
    // These modes don't need an object and succeed without one, but there is then no text handler.
    // IDENTIFY_CONTENT below has nothing to read and fails.
    for (u32 mode : {0u, 3u, 7u}) {
        EXPECT_TRUE(identify->Identify(nullptr, mode, context)) << mode;
        EXPECT_EQ(identify->GetTextHandler(), nullptr);
    }
    // This is the mask of the last loop pass, mode 7. The failing call that follows resets it to 0
    // and does not leave the old 0x4 in place.
    EXPECT_EQ(identify->GetFileTypeMask(), 0x4u);
    EXPECT_FALSE(identify->Identify(nullptr, IDENTIFY_CONTENT, context));
    EXPECT_EQ(identify->CopyError().code, static_cast<u32>(ERR_PARAMETER));
    EXPECT_EQ(identify->GetFileTypeMask(), 0u);
    EXPECT_EQ(identify->GetTextHandler(), nullptr);
}

TEST_F(TypeIdentifyTest, ReidentifyRepeatsTheLastIdentification) {
    EXPECT_FALSE(identify->Reidentify());
    EXPECT_EQ(identify->CopyError().code, static_cast<u32>(ERR_NOT_INITIALISED));
    // The object is kept in a local because Reidentify() goes back to it; a temporary made by
    // MaskOf() would be gone by then.
    ObjectPtr object(new MemoryScanObject(DosImage(256, 0x80, "NE")));
    MaskOf(object.get());
    EXPECT_TRUE(identify->Reidentify());
    EXPECT_EQ(identify->GetFileTypeMask(), 0x30u);
    // The signature starts at 0x80, so this turns "NE" into "NX". The 0x20 bit must go and the
    // plain MZ bit 0x10 must stay.
    object->Content()[0x81] = 'X';  // the cache is rebuilt below
    // Without this the identifier could still be served the old bytes from the cache, and the
    // changed signature would not be seen.
    object->GetFileCache()->Invalidate();
    EXPECT_TRUE(identify->Reidentify());
    EXPECT_EQ(identify->GetFileTypeMask(), 0x10u);
}

// Byte by byte: every rule of the heuristic, and its edges.
TEST(TypeIdentifyBatch, LooksLikeBatch) {
    // A command word is collected from the start of a line, ignoring case, leading blanks and an
    // "@", up to five letters. "mkdirs x" therefore matches as "mkdir", while "echos x" gives
    // "echos" and fails. "goto1" matches because the digit ends the word. A word needs a byte
    // after it: "echo" alone fails and "echo\n" passes.
    struct Case {
        std::string text;
        // Besides command words three signs count: a colon at the very start or right after a line
        // end, a single letter followed by ":\", and ">>" followed by a name. That name needs
        // exactly one dot and must end the line, so "out", "a.b.c" and "out.txt more" all fail.
        bool batch;
    } cases[] = {
        {":", true},
        {":label", true},
        {"x\n:label", true},
        {"x\r:label", true},
        {"x\n :label", false},  // a blank before the colon
        {"x :label", false},
        {"echo hi", true},
        {"ECHO hi", true},
        {"echo", false},   // the last letter of the range is not collected
        {"echo\n", true},
        {"@echo off", true},
        {"\r\n@echo off", true},
        {"@echo", false},
        {"@", false},
        {"  \t\r\n  if exist x", true},
        {"cd\\", true},
        {"cd", false},
        {"c", false},
        {"i", false},
        {"del x", true},
        {"rem x", true},
        {"set x=1", true},
        {"for %a", true},
        {"goto x", true},
        {"copy a b", true},
        {"mode x", true},
        {"type x", true},
        {"keyb x", true},
        {"call x", true},
        {"ctty x", true},
        {"mkdir x", true},
        {"mkdirs x", true},  // five letters are collected at most
        {"echos x", false},
        {"echoes x", false},
        {"goto1", true},
        {"x echo", false},  // only the first word of a line counts
        {"hello world", false},
        {"c:\\dos", true},
        {"c:/dos", false},
        {"c:", false},
        {"dir >> out.txt", true},
        {"dir >> out.txt\r\nmore", true},
        {"dir >>   out.txt\n", true},
        {"dir >>\tout.txt", true},
        {"dir > out.txt", false},
        {"dir > x >> out.txt", false},  // a single '>' ends the line
        {"dir >> out", false},
        {"dir >> a.b.c", false},
        {"dir >> out.txt more", false},
        {"dir >> out.txt\tmore", false},
        {"dir >>out.txt", true},
        {"dir>>out.txt", false},  // the search for '>' starts after the byte that ended the word
        {"a>>b.c", false},
        {"dir\n>> a.b", true},   // ... even when that byte ends the line
        {"dir\n:x", true},
        {"1 >> out.txt", false},  // the line must start with a letter
        {"x\n\ndir >> a.b", true},
        {"hello\nworld\nfoo bar\nrem", false},
        {"hello\nworld\nrem x", true},
        {"", false},
    };
    // Each text is judged by the static function alone, with no object, identifier or cache
    // involved. The length is passed as 16 bits, which bounds the range a caller can ask for.
    for (const Case& c : cases)
        EXPECT_EQ(CTypeIdentify::LooksLikeBatch(reinterpret_cast<const u8*>(c.text.data()),
                                                static_cast<u16>(c.text.size())),
                  c.batch)
            << '"' << c.text << '"';
    // The range ends the examination, not the text.
    const u8 cut[] = {'e', 'c', 'h', 'o', ' '};
    // Three bytes show just "ech". With five, the blank at index 4 ends the word, so "echo" is
    // complete and matches.
    EXPECT_FALSE(CTypeIdentify::LooksLikeBatch(cut, 3));
    EXPECT_TRUE(CTypeIdentify::LooksLikeBatch(cut, 5));
    // A null pointer gives false even with a length of 5, so nothing is read through it.
    EXPECT_FALSE(CTypeIdentify::LooksLikeBatch(nullptr, 5));
    // A long range of blanks ends.
    std::vector<u8> blanks(65535, ' ');
    // 65535 is the largest length the 16-bit parameter can hold. A 16-bit position that stepped
    // past it would wrap to 0 and the scan would never finish.
    EXPECT_FALSE(CTypeIdentify::LooksLikeBatch(blanks.data(), 65535));
}

TEST_F(TypeIdentifyTest, BatchTestSeesOnlyTheFirstHundredBytes) {
    // The line feed added after 98 bytes sits at index 98 and "rem" starts at 99, so a single
    // letter of it lies within the first 100 bytes. With 90 bytes "rem x" occupies 91 to 95 and is
    // seen whole.
    std::string text(98, 'x');
    text[50] = '\n';
    EXPECT_EQ(MaskOf(Bytes(text + "\nrem x\n")), 0x100007u);
    text = std::string(90, 'x');
    text[50] = '\n';
    EXPECT_EQ(MaskOf(Bytes(text + "\nrem x\n")), 0x180007u);
}

TEST_F(TypeIdentifyTest, MarkerProbeIsLentTheHeadAndGivenBack) {
    ServeHostClasses();
    // The answers are used in turn: the first question about marker 66 gets 0 and the second gets
    // 5. That is why 66 appears twice in the list of markers asked below.
    probe.answers[66] = {0, 5};
    std::vector<u8> content(5000);
    // Repeating letters contain no NUL, so the content counts as text, and a copy taken from a
    // wrong offset would nearly always differ from the expected slice.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>('a' + i % 26);
    // The range 4000 to 4499 lies beyond the 2048 bytes lent to the probe but inside the 5000 of
    // the object. It shows that the probe can reach data outside the head.
    probe.farOffset = 4000;
    probe.farLength = 500;
    ObjectPtr object(new MemoryScanObject(content));
    object->SetSmallCache(1);
    // This is the text mask 0x100007 plus 0x20000 for marker 66. Marker 67 would add 0x40000.
    EXPECT_EQ(MaskOf(object.get()), 0x120007u);

    // The order of the calls is part of the check: slots 13 and 21 come once each before the three
    // calls to slot 35, which match the three markers asked in number.
    EXPECT_EQ(probe.slots, (std::vector<u32>{13, 21, 35, 35, 35}));
    EXPECT_EQ(probe.markersAsked, (std::vector<u32>{66, 66, 67}));
    EXPECT_EQ(factory18.LastInterface(), IID_MARKER_PROBE);
    EXPECT_EQ(factory18.LastHost(), &engine.services);
    EXPECT_EQ(probe.context, context);
    EXPECT_TRUE(probe.freshMarkers);
    EXPECT_NE(probe.record.markers, nullptr);
    EXPECT_EQ(probe.record.reserved1 | probe.record.reserved2 | probe.record.reserved3, 0u);
    EXPECT_EQ(probe.record.kind, 2u);
    EXPECT_NE(probe.record.view, nullptr);
    EXPECT_TRUE(probe.regionLoaded);
    // The probe is lent at most the first 2048 bytes, here of 5000. The short object further down
    // is lent whole.
    EXPECT_EQ(probe.lent, std::vector<u8>(content.begin(), content.begin() + 2048));
    EXPECT_EQ(probe.farRead, 500u);
    EXPECT_EQ(probe.far, std::vector<u8>(content.begin() + 4000, content.begin() + 4500));
    EXPECT_EQ(engine.services.Registry().RequestsFor(18), 1);

    // Marker 67 alone, on a short object: the whole object is lent.
    probe = TestMarkerProbe();
    probe.answers[67] = {1};
    EXPECT_EQ(MaskOf(Bytes("short")), 0x140007u);
    EXPECT_EQ(probe.lent, Bytes("short"));
    // Markers with a NUL and no batch line: the text bit goes.
    probe = TestMarkerProbe();
    probe.answers[66] = {1};
    // The NUL at index 2 falls in the examined head, so 0x100000 goes, while the marker bit is
    // kept: 0x7 + 0x20000.
    std::vector<u8> binary = {1, 2, 0, 3};
    EXPECT_EQ(MaskOf(binary), 0x20007u);
}

TEST_F(TypeIdentifyTest, FailingProbeClassGivesThePlainTextBit) {
    ServeHostClasses();
    // Here the class is found but creating the object fails. The Refuse() below fails one step
    // earlier, at the request for the class. Both must end in the ordinary text result with no
    // error recorded.
    factory18.FailWith(RESULT_NO_MEMORY);
    // Cleared once before both failing runs, so the IsSet() check at the end speaks for the two of
    // them together.
    identify->ComponentError()->Clear();
    EXPECT_EQ(MaskOf(Bytes("rem text\n")), 0x180007u);
    engine.services.Registry().Refuse(18, RESULT_NO_CLASS);
    EXPECT_EQ(MaskOf(Bytes("just text\n")), 0x100007u);
    EXPECT_FALSE(identify->ComponentError()->IsSet());
    EXPECT_TRUE(probe.slots.empty());
}

TEST_F(TypeIdentifyTest, DocumentObjectStorageAndKindFlags) {
    TestDocumentStorage storage;
    TestEntrySource source;
    source.storage = &storage;
    struct Case {
        DocumentKindFlags kind;
        // Kind flags map to mask bits: 0x08 gives 0x80, 0x02 gives 0x100, 0x04 with 0x10 gives
        // 0x600, and 0x20 gives 0x1000. So 0x3C becomes 0x80 + 0x600 + 0x1000 = 0x1680. The low
        // bits 0x7 are absent because the text probe has no part in these results.
        u32 mask;
    } cases[] = {{0x08, 0x80}, {0x08 | 0x02, 0x180}, {0x3C, 0x1680}, {0x3E, 0x1780}, {0x04 | 0x10, 0x600}, {0x02, 0x100}};
    for (const Case& c : cases) {
        source.kindFlags = c.kind;
        std::unique_ptr<InterfaceScanObject, ReleaseScanObject> object(new InterfaceScanObject(Bytes("\xD0\xCF\x11\xE0text")));
        object->interfaces[IID_ENTRY_SOURCE] = &source;
        EXPECT_EQ(MaskOf(object.get()), c.mask) << c.kind;
        EXPECT_EQ(identify->GetStorage(), &storage);
        void* out = nullptr;
        EXPECT_TRUE(identify->GetHandler(HANDLER_STORAGE, &out));
        EXPECT_EQ(out, &storage);
        // One reference is the test's and one the identifier's. The storage itself isn't counted,
        // so holding the source is what stands behind the pointer that GetStorage() hands out.
        EXPECT_EQ(source.references, 2) << "the document object is held";
        // Identifying a null object drops what the last run held. It is done inside the loop, so
        // each row starts with the source back at 1.
        identify->Identify(nullptr, IDENTIFY_BOOT, context);
        EXPECT_EQ(source.references, 1);
    }
    EXPECT_EQ(storage.references, 1) << "the source's storage is not counted";

    // No storage: kind flag 0x08 alone decides, and the text probe is skipped.
    ServeHostClasses();
    source.storage = nullptr;
    // With a storage these flags gave 0x180 above. Without one the 0x02 part is ignored and 0x80
    // remains.
    source.kindFlags = 0x08 | 0x02;
    std::unique_ptr<InterfaceScanObject, ReleaseScanObject> object(new InterfaceScanObject(Bytes("text")));
    object->interfaces[IID_ENTRY_SOURCE] = &source;
    EXPECT_EQ(MaskOf(object.get()), 0x80u);
    EXPECT_EQ(identify->GetStorage(), nullptr);
    EXPECT_TRUE(probe.slots.empty());
    // Without 0x08 the object goes on to the text probe.
    source.kindFlags = 0x02;
    EXPECT_EQ(MaskOf(object.get()), 0x100007u);
    identify->Identify(nullptr, IDENTIFY_BOOT, context);
    EXPECT_EQ(source.references, 1);
}

TEST_F(TypeIdentifyTest, DocumentReadersByMagic) {
    ServeHostClasses();
    std::vector<u8> word = {0xDB, 0xA5, 0x2D, 0x00, 0, 0, 0, 0};
    // The explicit length 23 is needed because the literal contains NULs. It counts 4 leading
    // bytes, 15 of "Standard Jet DB" and 4 zeros.
    std::vector<u8> jet = Bytes(std::string("\0\1\0\0Standard Jet DB\0\0\0\0", 23));
    // Kind flag 0x40 is what turns an opened reader into mask 0x2000.
    reader.kindFlags = 0x40;
    EXPECT_EQ(MaskOf(word), 0x2000u);
    EXPECT_EQ(factory12.Creations(), 1);
    EXPECT_EQ(factory12.LastInterface(), IID_DOCUMENT_READER);
    EXPECT_EQ(factory12.LastHost(), &engine.services);
    EXPECT_EQ(reader.openedContext, context);
    EXPECT_EQ(identify->GetStorage(), &readerStorage);
    // The fixture's reference plus the identifier's. Reader and storage are both held after the
    // call, each with a count of its own.
    EXPECT_EQ(reader.references, 2);
    EXPECT_EQ(readerStorage.references, 2);

    EXPECT_EQ(MaskOf(jet), 0x2000u);
    EXPECT_EQ(factory13.Creations(), 1);
    EXPECT_EQ(reader.references, 2) << "the first reader was given back";
    // 19 bytes of the magic are not enough: 20 are needed.
    EXPECT_EQ(MaskOf(std::vector<u8>(jet.begin(), jet.begin() + 19)), 0x7u);
    EXPECT_EQ(factory13.Creations(), 1);

    // A reader without kind flag 0x40 leaves the mask to the text probe.
    reader.kindFlags = 0;
    // Finding a storage and setting the mask are separate steps: the reader opens and its storage
    // is kept, but the mask is decided by the zeros in the head.
    EXPECT_EQ(MaskOf(word), 0x7u);
    EXPECT_EQ(identify->GetStorage(), &readerStorage) << "the storage stays found";

    // A reader that cannot open is released; no storage.
    reader.opens = false;
    reader.kindFlags = 0x40;
    EXPECT_EQ(MaskOf(word), 0x7u);
    EXPECT_EQ(identify->GetStorage(), nullptr);
    // Back to the fixture's own reference: neither the reader that failed to open nor the one from
    // the run before is still held.
    EXPECT_EQ(reader.references, 1);

    // Failing host classes: no storage and no error.
    reader.opens = true;
    // As with the probe, creation fails first and the class request is refused afterwards. Either
    // way the identification goes on as if there were no reader.
    factory12.FailWith(RESULT_NO_MEMORY);
    identify->ComponentError()->Clear();
    EXPECT_EQ(MaskOf(word), 0x7u);
    engine.services.Registry().Refuse(12, RESULT_NO_CLASS);
    EXPECT_EQ(MaskOf(word), 0x7u);
    EXPECT_FALSE(identify->ComponentError()->IsSet());
}

TEST_F(TypeIdentifyTest, ReaderStorageReplacesTheDocumentObject) {
    ServeHostClasses();
    TestEntrySource source;  // answers no storage
    // If the document object decided, this flag would give 0x80. The expected 0x2000 shows that
    // the reader chosen by the magic takes precedence when the source has no storage.
    source.kindFlags = 0x08;
    reader.kindFlags = 0x40;
    std::unique_ptr<InterfaceScanObject, ReleaseScanObject> object(
        new InterfaceScanObject({0xDB, 0xA5, 0x2D, 0x00, 0, 0}));
    object->interfaces[IID_ENTRY_SOURCE] = &source;
    EXPECT_EQ(MaskOf(object.get()), 0x2000u);
    // The source is asked for its storage before the reader is used, and it is asked just once.
    EXPECT_EQ(source.storageRequests, 1);
    EXPECT_EQ(source.references, 1) << "released once the reader gave the storage";
    EXPECT_EQ(identify->GetStorage(), &readerStorage);
}

TEST_F(TypeIdentifyTest, StructuredObjectsSkipTheTextAndMovieTests) {
    ServeHostClasses();
    // Needs no behaviour beyond counting: that the object answers for this interface is enough to
    // set 0x200000.
    Counted structured;
    TestDocumentStorage storage;
    TestEntrySource source;
    source.storage = &storage;
    source.kindFlags = 0x08 | 0x02;
    // The DOS header test still runs for structured objects, so the NE image gives 0x200000 +
    // 0x30. The movie gets no 0x4000, and the text gets neither 0x100000 nor 0x7.
    struct Case {
        std::vector<u8> bytes;
        bool document;
        u32 mask;
    } cases[] = {
        {Bytes("plain text"), false, 0x200000},
        {MinimalMovie(), false, 0x200000},
        {DosImage(256, 0x80, "NE"), false, 0x200030},
        {Bytes("plain text"), true, 0x80},  // a storage, but the structured bit wins: kind 0x08 only
    };
    for (const Case& c : cases) {
        std::unique_ptr<InterfaceScanObject, ReleaseScanObject> object(new InterfaceScanObject(c.bytes));
        object->interfaces[IID_STRUCTURED_OBJECT] = &structured;
        if (c.document) object->interfaces[IID_ENTRY_SOURCE] = &source;
        EXPECT_EQ(MaskOf(object.get()), c.mask);
        // The reference taken by the query is already given back when Identify() returns, unlike
        // that of an entry source, which is held until the next run.
        EXPECT_EQ(structured.references, 1);
        // Starts non-null so that the null below proves a write: a known handler kind without a
        // handler answers true and stores null.
        void* swf = &structured;
        EXPECT_TRUE(identify->GetHandler(HANDLER_SWF, &swf));
        EXPECT_EQ(swf, nullptr);
    }
    EXPECT_TRUE(probe.slots.empty());
    identify->Identify(nullptr, IDENTIFY_BOOT, context);
    EXPECT_EQ(source.references, 1);
}

TEST_F(TypeIdentifyTest, PropertyBitsOfObjectsWithoutDocuments) {
    ServeHostClasses();
    // With property 0x1 set, 0x100 gives 0x120000 and 0x200 gives 0x140000 without a text test,
    // hence no 0x7. When both are set, 0x100 wins. With 0x1 alone the content is examined as
    // usual.
    struct Case {
        u32 properties;
        u32 mask;
    } cases[] = {{0x1 | 0x100, 0x120000}, {0x1 | 0x200, 0x140000}, {0x1 | 0x300, 0x120000}, {0x1, 0x100007}};
    for (const Case& c : cases) {
        ObjectPtr object(new MemoryScanObject(Bytes("text")));
        object->SetProperties(c.properties);
        EXPECT_EQ(MaskOf(object.get()), c.mask) << c.properties;
    }
    // Five calls make up one run of the probe (slots 13, 21, 35, 35, 35 in the marker test), so
    // the three objects decided by their properties made none.
    EXPECT_EQ(probe.slots.size(), 5u) << "only the last object reached the probe";
}

TEST_F(TypeIdentifyTest, HandlersLiveUntilTheNextIdentification) {
    // Taken before any object exists, so that objects, caches and handlers made in the inner block
    // all have to be gone by the final comparison.
    long baseline = host.allocator.LiveBlocks();
    {
    ObjectPtr movie(new MemoryScanObject(MinimalMovie()));
    EXPECT_EQ(MaskOf(movie.get()), 0x4004u);
    ISWFHandler* swf = nullptr;
    ASSERT_TRUE(identify->GetHandler(HANDLER_SWF, reinterpret_cast<void**>(&swf)));
    ASSERT_NE(swf, nullptr);
    EXPECT_TRUE(swf->Rewind());
    // An unknown kind such as 5 answers false and leaves the out pointer alone. A known kind
    // without a handler, like PE below, answers true and writes null. Callers therefore have to
    // check both the answer and the pointer.
    void* untouched = &baseline;
    EXPECT_FALSE(identify->GetHandler(5, &untouched));
    EXPECT_EQ(untouched, &baseline);
    void* pe = &baseline;
    EXPECT_TRUE(identify->GetHandler(HANDLER_PE, &pe));
    EXPECT_EQ(pe, nullptr);
    EXPECT_EQ(identify->GetPEHandler(), nullptr);
    EXPECT_EQ(identify->GetELFHandler(), nullptr);
    // The text handler of a movie is kept: its text test found a NUL.
    TextHandler* text = identify->GetTextHandler();
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->TextFlag());

    // Identified while the movie is still alive, so the missing movie handler below is due to the
    // new identification and not to the end of the old object.
    ObjectPtr plain(new MemoryScanObject(Bytes("x")));
    EXPECT_EQ(MaskOf(plain.get()), 0x100007u);
    ASSERT_TRUE(identify->GetHandler(HANDLER_SWF, reinterpret_cast<void**>(&swf)));
    EXPECT_EQ(swf, nullptr);
    EXPECT_NE(identify->GetTextHandler(), nullptr);
    // Handlers are dropped while both objects still exist; the objects themselves go at the end of
    // the block, before the live blocks are counted.
    identify->Identify(nullptr, IDENTIFY_BOOT, context);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), baseline);
}

// The interface slots as a host calls them, through the library's factory.
TEST_F(TypeIdentifyTest, RawSlots) {
    using testhost::RawCall;
    // Here the identifier comes from the library's class table and is driven by slot number, so a
    // change in the order of the virtual methods shows up even if the C++ code still compiles.
    void* factory = nullptr;
    ASSERT_EQ(func_table.GetClassObject(68, IID_CLASS_FACTORY, &factory), RESULT_OK);
    void* itf = nullptr;
    ASSERT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 20u, static_cast<IHostServices*>(&engine.services), &itf),
              RESULT_OK);
    // The instance doesn't depend on the factory, which can be released as soon as the instance is
    // made.
    RawCall<u32>(factory, testhost::SLOT_RELEASE);
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(RawCall<u32>(itf, testhost::SLOT_GET_CLASS_ID), 68u);

    // Slot 9 before any identification.
    EXPECT_FALSE(RawCall<bool>(itf, 9));
    // Slot 10 returns the record by value, slot 9 being the repeat of the last identification.
    // With nothing identified yet, the code is ERR_NOT_INITIALISED.
    testhost::RawErrorRecord copy = RawCall<testhost::RawErrorRecord>(itf, 10);
    EXPECT_EQ(copy.set, 1);
    EXPECT_EQ(copy.code, static_cast<u32>(ERR_NOT_INITIALISED));

    ObjectPtr object(new MemoryScanObject(DosImage(256, 0x80, "LE")));
    EXPECT_TRUE(RawCall<bool>(itf, 8, object->Itf(), 6u, context));
    EXPECT_EQ(RawCall<u32>(itf, 11), 0x810u);
    EXPECT_TRUE(RawCall<bool>(itf, 9));
    EXPECT_EQ(RawCall<u32>(itf, 11), 0x810u);
    const u32* table = nullptr;
    u32 count = 0;
    // Slot 12 lends a table of masks with its length. With 69 entries the last valid index is 68,
    // checked below.
    RawCall<void>(itf, 12, &table, &count);
    ASSERT_EQ(count, 69u);
    EXPECT_EQ(table[0], 0x10u);
    EXPECT_EQ(table[9], 0x10004u);
    EXPECT_EQ(table[68], 0x4004u);
    EXPECT_EQ(RawCall<void*>(itf, 13), nullptr);
    EXPECT_EQ(RawCall<void*>(itf, 14), nullptr);
    EXPECT_EQ(RawCall<void*>(itf, 15), nullptr);
    TextHandler* text = RawCall<TextHandler*>(itf, 16);
    ASSERT_NE(text, nullptr);
    // The LE image is mostly zeros, so its text handler exists but its text flag is off.
    EXPECT_FALSE(text->TextFlag());

    // Slot 10 hands a copy: the record itself stays as it is.
    EXPECT_FALSE(RawCall<bool>(itf, 8, object->Itf(), 9u, context));
    copy = RawCall<testhost::RawErrorRecord>(itf, 10);
    EXPECT_EQ(copy.code, static_cast<u32>(ERR_PARAMETER));
    // This slot gives a pointer to the live record, while slot 10 gave a copy. Changing the copy
    // below must not show through the pointer.
    testhost::RawErrorRecord* record = RawCall<testhost::RawErrorRecord*>(itf, testhost::SLOT_GET_ERROR);
    EXPECT_EQ(record->code, static_cast<u32>(ERR_PARAMETER));
    copy.code = 0;
    EXPECT_EQ(record->code, static_cast<u32>(ERR_PARAMETER));

    void* second = nullptr;
    // Interface 37 has its own slot numbering: slot 8 there fetches a handler, while slot 8 of the
    // first interface identifies.
    ASSERT_EQ(RawCall<u32>(itf, testhost::SLOT_QUERY_INTERFACE, 37u, &second), RESULT_OK);
    // Fetched again because the rejected mode 9 was an identification too and replaced the earlier
    // handlers.
    text = RawCall<TextHandler*>(itf, 16);
    void* out = &count;
    EXPECT_TRUE(RawCall<bool>(second, 8, 3u, &out));
    EXPECT_EQ(out, text);
    out = &count;
    EXPECT_FALSE(RawCall<bool>(second, 8, 5u, &out));
    EXPECT_EQ(out, &count);
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_GET_CLASS_ID), 68u);
    void* none = &count;
    // An interface that isn't supported answers 3 and clears the out pointer, unlike the handler
    // request above, which leaves it untouched.
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_QUERY_INTERFACE, 21u, &none), 3u);
    EXPECT_EQ(none, nullptr);
    void* first = nullptr;
    // Asking the second interface for interface 0 leads back to the pointer that was created
    // first, so both belong to one object.
    ASSERT_EQ(RawCall<u32>(second, testhost::SLOT_QUERY_INTERFACE, 0u, &first), RESULT_OK);
    EXPECT_EQ(first, itf);
    // Creation and the two successful queries make three references. They share one count, so
    // releasing through different interfaces gives 2, 1 and 0.
    EXPECT_EQ(RawCall<u32>(first, testhost::SLOT_RELEASE), 2u);
    EXPECT_EQ(RawCall<u32>(second, testhost::SLOT_RELEASE), 1u);
    EXPECT_EQ(RawCall<u32>(itf, testhost::SLOT_RELEASE), 0u);
}

TEST_F(TypeIdentifyTest, PEHandlerOfAGeneratedImage) {
    // A PE32 header as the handler reads it: the mask follows Characteristics.
    for (u16 characteristics : {0x0102, 0x2102}) {
        // The file header starts at 0x84, after the 4 signature bytes, and takes 20 bytes, which
        // puts the optional header at 0x98. The 1024 bytes are just enough for 0x200 of headers
        // and 0x200 of section data.
        std::vector<u8> b = DosImage(1024, 0x80, "PE");
        b[0x84] = 0x4C;  // Machine i386
        b[0x85] = 0x01;
        b[0x86] = 1;     // one section
        b[0x94] = 0xE0;  // SizeOfOptionalHeader
        // Stored low byte first: 0x2102 becomes 02 21. Bit 0x2000 marks a DLL and is the one
        // difference between the two rounds, turning 0x50 into 0x400010.
        b[0x96] = static_cast<u8>(characteristics);
        b[0x97] = static_cast<u8>(characteristics >> 8);
        b[0x98] = 0x0B;  // PE32 magic
        b[0x99] = 0x01;
        Put32(b, 0x98 + 16, 0x1000);   // AddressOfEntryPoint
        Put32(b, 0x98 + 28, 0x400000); // ImageBase
        Put32(b, 0x98 + 32, 0x1000);   // SectionAlignment
        Put32(b, 0x98 + 36, 0x200);    // FileAlignment
        Put32(b, 0x98 + 56, 0x2000);   // SizeOfImage
        Put32(b, 0x98 + 60, 0x200);    // SizeOfHeaders
        Put32(b, 0x98 + 92, 16);       // NumberOfRvaAndSizes
        // The section table follows the optional header: 0x98 + 0xE0 = 0x178. Its single 40-byte
        // entry ends at 0x1A0, below the header size of 0x200.
        const size_t section = 0x98 + 0xE0;
        memcpy(&b[section], ".text", 5);
        // The four values are virtual size, virtual address, raw size and raw offset. They place
        // the section at address 0x1000 in memory and at 0x200 in the file.
        Put32(b, section + 8, 0x200);
        Put32(b, section + 12, 0x1000);
        Put32(b, section + 16, 0x200);
        Put32(b, section + 20, 0x200);
        EXPECT_EQ(MaskOf(b), characteristics & 0x2000 ? 0x400010u : 0x50u);
        IPEHandler* pe = identify->GetPEHandler();
        ASSERT_NE(pe, nullptr);
        EXPECT_EQ(pe->GetSectionCount(), 1u);
        // The entry point 0x1000 is translated to a file offset through the section: 0x1000 -
        // 0x1000 + 0x200 = 0x200.
        EXPECT_EQ(pe->GetEntryPointOffset(), 0x200u);
    }
}

}  // namespace

}  // namespace type_identify_test
