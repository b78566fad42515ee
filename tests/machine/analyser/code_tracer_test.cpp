// The 16-bit code tracer and the code-trace signatures: jumps followed and
// not, the modes, counted and uncounted bytes, the allowed list with its
// listing, short code at the end of the file; the detection opcodes 188,
// 195 and 479 and the host's trace check through Exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "machine/search/multi_vfind.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_records.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/search/masked_pattern.h"
#include "analyser_fixture.h"

namespace code_tracer_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

class CodeTracerTest : public analyserfixture::AnalyserFixture {
protected:
    CodeTracerTest() { engine.callback.CaptureText(13); }
    void Make(const Bytes& content) { MakeAnalyser(content, "code.com", false); }
    struct Trace {
        u16 histogram[256];
        u16 end;
        u16 count;
        i32 untraced;
    };
    // Traces the whole object from offset 0.
    Trace Run(const Bytes& code, u16 mode, u16 limit = 0, const Bytes& stops = {}) {
        Make(code);
        EXPECT_TRUE(record->EnsureRegionBuffer());
        EXPECT_EQ(code.size(), record->ReadIntoRegion(0, &record->region, static_cast<u32>(code.size())));
        ByteSet stop;
        ClearByteSet(&stop);
        for (u8 b : stops) AddToByteSet(&stop, b);
        Trace t;
        t.count = limit;
        analyser->TraceCode16(t.histogram, &t.end, &t.count, &t.untraced, mode, static_cast<u16>(code.size()), &stop);
        return t;
    }
    // A 195 instruction: T, mode, limit, minimum, stop list, allowed list.
    static Bytes Signature(u8 length, u8 mode, u8 limit, u8 minimum, const Bytes& stops, const Bytes& allowed) {
        Bytes out = {195, 0, length, mode, limit, minimum, static_cast<u8>(stops.size())};
        out.insert(out.end(), stops.begin(), stops.end());
        out.push_back(static_cast<u8>(allowed.size()));
        out.insert(out.end(), allowed.begin(), allowed.end());
        out[1] = static_cast<u8>(out.size() - 2);
        return out;
    }
    bool Check(const Bytes& instruction, u64 position) {
        return analyser->CheckTraceSignature(instruction.data(), static_cast<u32>(instruction.size()), position);
    }
};

TEST_F(CodeTracerTest, JumpsModesAndCounts) {
    // A zero near jump goes on with the byte after it; NOP is not counted.
    Trace t = Run({0xE9, 0x00, 0x00, 0x90, 0x40, 0xC3}, 1);
    EXPECT_EQ(1, t.histogram[0xE9]);
    EXPECT_EQ(1, t.histogram[0x90]);
    EXPECT_EQ(1, t.histogram[0x40]);
    EXPECT_EQ(3, t.count);
    // A short jump over junk: the junk is never seen.
    t = Run({0xEB, 0x05, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0xB8, 0x01, 0x00, 0xC3}, 1);
    EXPECT_EQ(0, t.histogram[0x0F]);
    EXPECT_EQ(1, t.histogram[0xB8]);
    EXPECT_EQ(0, t.untraced);
    // Loops: back by 2 goes on in mode 2; further back stops there.
    t = Run({0xE2, 0xFE, 0x40, 0x40}, 2);
    EXPECT_EQ(2, t.histogram[0x40]);
    t = Run({0xE2, 0xF0, 0x40, 0x40}, 2);
    EXPECT_EQ(0, t.histogram[0x40]);
    EXPECT_EQ(0, t.end);
    t = Run({0xEB, 0xF0, 0x40, 0x40}, 1);  // a backward jump goes on linearly in mode 1
    EXPECT_EQ(2, t.histogram[0x40]);
    // Mode 3 stops at the tenth counted instruction; prefixes and NOPs do
    // not count.
    Bytes straight;
    for (int i = 0; i < 20; ++i) {
        straight.push_back(0x26);
        straight.push_back(0x90);
        straight.push_back(0x40);
    }
    t = Run(straight, 3, 10);
    EXPECT_EQ(10, t.count);
    EXPECT_EQ(10, t.histogram[0x40]);
    EXPECT_EQ(29, t.end);
    // A stop byte ends the trace after counting it.
    t = Run({0x40, 0xCD, 0x21, 0x40}, 1, 0, {0xCD});
    EXPECT_EQ(1, t.histogram[0xCD]);
    EXPECT_EQ(1, t.histogram[0x40]);
    // Untraced bytes advance by one and raise the flag.
    t = Run({0x0F, 0x40, 0x40}, 1);
    EXPECT_EQ(1, t.untraced);
    EXPECT_EQ(2, t.histogram[0x40]);
    // ModRM and group opcodes: 8B 46 02 (mov ax,[bp+2]), F6 06 34 12 05
    // (test byte [1234],5), F7 D0 (not ax).
    t = Run({0x8B, 0x46, 0x02, 0xF6, 0x06, 0x34, 0x12, 0x05, 0xF7, 0xD0, 0x40}, 1);
    EXPECT_EQ(4, t.count);
    EXPECT_EQ(1, t.histogram[0x40]);
    EXPECT_EQ(0, t.histogram[0x05]);
}

TEST_F(CodeTracerTest, CodeCutShortEndsTheTrace) {
    // An instruction whose ModRM, displacement or jump operand lies past
    // the code ends the trace there.
    const Bytes cases[] = {{0x40, 0x8B}, {0x40, 0xEB}, {0x40, 0xE8, 0x10}, {0x40, 0xE2}, {0x40, 0xF7}};
    for (const Bytes& code : cases) {
        Trace t = Run(code, 1);
        EXPECT_EQ(1, t.histogram[0x40]);
        EXPECT_EQ(1, t.histogram[code[1]]);
    }
}

TEST_F(CodeTracerTest, SignatureChecks) {
    Bytes code = {0x90, 0x40, 0x40, 0xC3};
    Make(code);
    EXPECT_TRUE(Check(Signature(4, 1, 0, 3, {}, {0x90, 0x40, 0xC3}), 0));
    // Without 0x90 in the allowed list the NOP rejects the code, though it
    // is not counted.
    EXPECT_FALSE(Check(Signature(4, 1, 0, 0, {}, {0x40, 0xC3}), 0));
    EXPECT_FALSE(Check(Signature(4, 1, 0, 4, {}, {0x90, 0x40, 0xC3}), 0)) << "three counted, four wanted";
    // The traced bytes stay in the region buffer, the region not loaded.
    EXPECT_FALSE(record->IsRegionLoaded());
    // 188: mode 1, no minimum.
    Bytes old = {188, 0, 4, 0, 3, 0x90, 0x40, 0xC3};
    old[1] = static_cast<u8>(old.size() - 2);
    EXPECT_TRUE(Check(old, 0));
    // Position and length: 10 bytes before the end with T = 40 traces 10.
    Bytes tail(30, 0xC3);
    for (int i = 20; i < 30; ++i) tail[i] = 0x40;
    Make(tail);
    EXPECT_TRUE(Check(Signature(40, 3, 100, 10, {}, {0x40}), 20));
    EXPECT_FALSE(Check(Signature(40, 3, 100, 11, {}, {0x40}), 20));
    EXPECT_FALSE(Check(Signature(4, 1, 0, 0, {}, {0x40}), 30)) << "position at the end";
    // Fields past the instruction fail.
    Bytes cut = Signature(4, 1, 0, 0, {}, {0x40, 0xC3});
    cut.pop_back();
    EXPECT_FALSE(Check(cut, 20));
}

TEST_F(CodeTracerTest, ListingRefusedOpcodes) {
    engine.parameters.Add(508, 1);
    Make({0x0F, 0x40, 0xCD, 0x21});
    EXPECT_FALSE(Check(Signature(4, 1, 0, 0, {}, {0x40, 0x21}), 0));
    std::vector<std::string> texts;
    for (const RecordedEvent& e : engine.callback.Events())
        if (e.event == 13) texts.push_back(e.text);
    EXPECT_EQ((std::vector<std::string>{"f ", "cd ", "\r\n"}), texts);
}

const char kHeader[] = "129 u8:1 u16:0x0001 u32:0\n";

TEST(CodeMatchOpcodes, TraceSignaturesTriesAndTheHostsCheck) {
    VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    Bytes code(64, 0x40);
    code[40] = 0xCD;
    host.SetObject(code, 0x1);
    ASSERT_TRUE(host.AttachAll());
    auto run = [&](const std::string& body) { return host.Detect(VmProgram(std::string(kHeader) + body)); };
    EXPECT_EQ(2, run("195 u8:16 u8:1 u8:0 u8:5 u8:0 u8:1 hex:40\n"));
    EXPECT_EQ(0, run("195 u8:64 u8:1 u8:0 u8:5 u8:0 u8:1 hex:40\n441 u32:1\n"));  // CD is not allowed: stop
    EXPECT_NE(1u, host.InfoU32(7));
    EXPECT_EQ(0, run("4\n195 u8:16 u8:1 u8:0 u8:5 u8:0 u8:1 hex:40\n"));  // at the end: failure

    // The host's check: lists longer than the 8-bit length byte allows.
    TraceCheckRequest request;
    memset(&request, 0, sizeof request);
    request.modes[0] = 30;  // T
    request.modes[1] = 1;
    request.modes[3] = 2;   // minimum
    request.firstCount = 200;
    memset(request.first, 0x99, 200);
    request.secondCount = 200;
    for (int i = 0; i < 200; ++i) request.second[i] = static_cast<u8>(i < 199 ? 0xF0 : 0x40);
    request.position = 2;
    EXPECT_EQ(1u, host.Exchange(0, &request));
    request.second[199] = 0x41;
    EXPECT_EQ(0u, host.Exchange(0, &request));

    // 479: the trie of table 13 row by key; a match stops with a hit, else
    // the skip (counted from the opcode byte behind the prefix: 8 bytes of
    // instruction and the 7 after it) jumps.
    MultiVFIND builder(0x3C, 0x3C, 0xAA, 0x00);
    Bytes pattern = {0x40 ^ 0x3C, 0x40 ^ 0x3C, 0x40 ^ 0x3C};
    ASSERT_TRUE(builder.AddPattern(pattern.data(), 3));
    Bytes trie(64);
    u32 written = 0;
    ASSERT_TRUE(builder.Serialize(trie.data(), 64, &written));
    trie.resize(written);
    u32 row = host.database.AddRow(13);
    host.database.Set(13, row, 26, 7);
    host.database.SetBytes(13, row, 99, trie);  // keeps the bytes; their address goes in the extras
    // The extras hold the address and the size of the trie for row 3.
    const u8* kept = nullptr;
    {
        IResultSet* rows = nullptr;
        addr_word key = 7;
        ASSERT_TRUE(host.database.Query(13, 26, &key, &rows));
        addr_word address = 0;
        ASSERT_TRUE(rows->First(99, &address));
        kept = WordAddress<const u8>(address);
        rows->Release();
    }
    host.database.SetExtra(13, row, 27, 3, AddressWord(kept));
    host.database.SetExtra(13, row, 28, 3, written);
    EXPECT_EQ(2, run("479 u16:7 u16:3 u16:10\n7\n"));
    EXPECT_EQ(0, run("479 u16:7 u16:4 u16:9\n7\n\n441 u32:10\n"));  // no such row
    EXPECT_EQ(10u, host.InfoU32(7));
    EXPECT_EQ(2, run("165 masked:\"\"\n479 u16:7 u16:3 u16:15\n441 u32:11\n7\n"));  // a hit already: nothing
    EXPECT_EQ(11u, host.InfoU32(7));
    host.SetObject(Bytes(64, 0x41), 0x1);
    host.SetParameter(0, host.Record());
    EXPECT_EQ(0, run("479 u16:7 u16:3 u16:9\n7\n\n441 u32:9\n"));
    EXPECT_EQ(9u, host.InfoU32(7));
}

}  // namespace

}  // namespace code_tracer_test
