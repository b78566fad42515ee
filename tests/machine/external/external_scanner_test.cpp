// The analyser's requests to the host's external scanner: the emulation
// block and the region it fills, the requests and what they answer, the
// item list, counts above the region buffer, and the trace text with its
// buffer file; then the opcodes that make them, through the raw slots.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/machine/test_external_engine.h"
#include "host/machine/test_external_scanner.h"
#include "host/objects/temp_file_host.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "machine/external/external_scanner.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/callback.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace external_scanner_test {

using namespace testhost;

namespace {

// Make() writes this value to the marker registers; an instruction that names a register still
// holding it is refused.
const u64 kUnset = ~0ull;

// Since 7 is odd, 256 consecutive bytes are all different, so data taken from a wrong offset shows
// up in a comparison.
std::vector<u8> Content(size_t size) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7);
    return bytes;
}


// An emulation instruction: [2..3] length, [4..5] start, [6] byte,
// [7..10] word, [11..12] flags, [13..16] step limit when given.
std::vector<u8> Emulation(u16 length, u16 start, u8 byte, u32 word, u16 flags, const u32* stepLimit = nullptr) {
    // 0xC6 is 198, the opcode that the program tests below write in text form. Byte 1 stays 0
    // until the final size is known.
    std::vector<u8> out = {0xC6, 0, static_cast<u8>(length), static_cast<u8>(length >> 8), static_cast<u8>(start),
                           static_cast<u8>(start >> 8), byte};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(word >> (8 * i)));
    out.push_back(static_cast<u8>(flags));
    out.push_back(static_cast<u8>(flags >> 8));
    if (stepLimit)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(*stepLimit >> (8 * i)));
    // The length byte leaves out the opcode and itself: 11 for the 13-byte form, 15 for the 17
    // bytes with a step limit.
    out[1] = static_cast<u8>(out.size() - 2);
    return out;
}

// Lets unique_ptr give the object back through Release() instead of deleting it.
struct ObjectRelease {
    void operator()(MemoryScanObject* object) const { object->Release(); }
};

// Runs the analyser's request methods directly, without a program. A test calls Make() first,
// since the analyser, record and state do not exist before it, then changes slots, state or
// scanner and looks at what the scanner recorded. Members are destroyed in reverse order, so
// scoped goes before the allocator it points to.
class ExternalScannerTest : public ::testing::Test {
protected:
    ExternalScannerTest() {
        allocator.SetMemoryManager(&memory);
        engine.SetMemoryManager(&memory);
        // Event 13 carries the notice about the written buffer file; the trace test reads its text
        // back from the recorded events.
        engine.callback.CaptureText(13);
    }
    // Members would only be destroyed after this body, too late for the block count, so they are
    // reset by hand. The analyser goes first because it was built on the record and the state, and
    // the record goes before the object whose interface it was given.
    ~ExternalScannerTest() override {
        analyser.reset();
        record.reset();
        state.reset();
        object.reset();
        EXPECT_EQ(0, allocator.LiveBlocks());
    }

    // Builds the chain object, record, state, analyser, each from the ones before it. A failed
    // ASSERT in here leaves only this helper, not the test that called it.
    void Make(size_t size, u32 typeMask = 0x4) {
        object.reset(new MemoryScanObject(Content(size), "object"));
        record.reset(new FileBufferPlus(object->Itf(), nullptr, nullptr, engine.Build(), &engine.services, nullptr,
                                        false));
        record->typeCode = typeMask;
        state.reset(new CVirtranState());
        for (u64& r : state->markers) r = kUnset;
        state->externalScanner = &scanner;
        analyser.reset(new CVirtranFileAnalyser(record.get(), engine.Build(), 0, state.get()));
        ASSERT_FALSE(analyser->Error().IsSet());
        analyser->ResetForProgram();
        // 0xFFFFFFFF means that a slot holds no value; a test fills in just the slots it wants
        // passed.
        for (u32& s : slots) s = 0xFFFFFFFF;
    }

    // Hands the instruction over with its real size, so a test can shorten the vector to get a
    // truncated instruction. The slots go in as a mutable array and come back cleared after a
    // successful run.
    bool Emulate(const std::vector<u8>& instruction, u64 position, bool stepLimited = false) {
        return analyser->EmulateIntoRegion(instruction.data(), static_cast<u32>(instruction.size()), position,
                                           state.get(), slots, &scanner, stepLimited);
    }

    // Takes regionLength bytes and not the buffer's capacity, so a wrong length makes the
    // comparison fail as well.
    std::string RegionBytes() const {
        u32 length = record->regionLength;
        return std::string(reinterpret_cast<const char*>(record->region.View()), length);
    }

    // The bytes expected from the test scanner: they count up from the start value, and every copy
    // it makes begins again at 0x40.
    static std::string Pattern(u8 start, u32 length) {
        std::string out;
        for (u32 i = 0; i < length; ++i) out.push_back(static_cast<char>(start + i));
        return out;
    }

    TestMemoryManager memory;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    TestEngineContext engine;
    TempHost tempHost{engine.services};
    TestExternalScanner scanner;
    std::unique_ptr<MemoryScanObject, ObjectRelease> object;
    std::unique_ptr<FileBufferPlus> record;
    std::unique_ptr<CVirtranState> state;
    std::unique_ptr<CVirtranFileAnalyser> analyser;
    u32 slots[VM_HIT_SLOTS];
};

TEST_F(ExternalScannerTest, EmulationBlockAndTheRegionItFills) {
    Make(0x100);
    slots[0] = 0x12345;  // low 16 bits passed
    slots[9] = 0x0007;
    slots[14] = 0x0400;
    scanner.emulationEnd = 0x88;
    // Length 0x40 at 0xF0 is cut to the 0x10 bytes left in the file.
    ASSERT_TRUE(Emulate(Emulation(0x40, 0x10, 0xAB, 0xDEADBEEF, 0), 0xF0));
    // The order of the calls is part of the contract: slot 37 does the copy, between 21 and 23.
    EXPECT_EQ((std::vector<u32>{9, 48, 21, 37, 23}), scanner.Slots());
    ASSERT_EQ(1u, scanner.blocks.size());
    const EmulationBlock& b = scanner.blocks[0];
    EXPECT_EQ(record.get(), b.object);
    EXPECT_EQ(state.get(), b.state);
    EXPECT_EQ(0xABu, b.operandByte);
    EXPECT_EQ(0xDEADBEEFu, b.operandWord);
    // The instruction carries no limit of its own, so the default of 500 applies.
    EXPECT_EQ(500u, b.stepLimit);
    EXPECT_EQ(1u, b.fromPosition);
    EXPECT_EQ(0u, b.mode);
    EXPECT_EQ(0xF0u, b.position);
    EXPECT_EQ(0x10u, b.length);
    // The start operand is an offset from the position: 0xF0 + 0x10 = 0x100.
    EXPECT_EQ(0x100u, b.start);
    EXPECT_EQ(0x2345u, b.registers[0]);
    // An unset slot goes out as the low half of 0xFFFFFFFF; registers are 16 bits wide, as 0x12345
    // arriving as 0x2345 shows.
    EXPECT_EQ(0xFFFFu, b.registers[1]);
    // Slots from 8 on land in extraRegisters, so slot 9 is index 1.
    EXPECT_EQ(0x7u, b.extraRegisters[1]);
    EXPECT_EQ(1u, b.registersSet);
    // Slots 14 and 15 come with flags of their own, which tell a passed value from a slot that was
    // never filled.
    EXPECT_EQ(0x400u, b.slot14);
    EXPECT_EQ(1u, b.slot14Set);
    EXPECT_EQ(0u, b.slot15Set);
    // Slot 48 gets the position, the flags and the cut length; slot 37 the
    // position's low word.
    EXPECT_EQ(0xF0u, scanner.calls[1].a);
    EXPECT_EQ(0x10u, scanner.calls[1].c);
    EXPECT_EQ(0xF0u, scanner.calls[3].a);
    EXPECT_EQ(0x10u, scanner.calls[3].b);
    // The region holds the emulated bytes at the position.
    EXPECT_TRUE(record->IsRegionLoaded());
    EXPECT_EQ(0xF0u, record->regionBase);
    EXPECT_EQ(Pattern(0x40, 0x10), RegionBytes());
    EXPECT_EQ(0x10u, state->foundLength);
    // The scanner reports where emulation ended and the record keeps it; opcode 75 later moves to
    // that place.
    EXPECT_EQ(0x88u, record->emulationEnd);
    // A successful run uses the slots up. A caller that wants the same registers again must set
    // them before each run.
    for (u32 s : slots) EXPECT_EQ(0xFFFFFFFFu, s);
}

// Goes through the variants of one instruction: own step limit, copy by count, the three kinds of
// start operand, and the mode chosen from type and flags.
TEST_F(ExternalScannerTest, EmulationForms) {
    // The analyser of a PE object needs its PE handler: the type is PE
    // only for the mode the block passes.
    Make(0x1000);
    record->typeCode = 0x40;
    // The step-limited form passes its own limit.
    u32 limit = 10000;
    ASSERT_TRUE(Emulate(Emulation(0x20, 0, 0, 0, 0x40, &limit), 0x100, true));
    EXPECT_EQ(10000u, scanner.blocks.back().stepLimit);
    EXPECT_EQ((std::vector<u32>{9, 48, 21, 36, 23}), scanner.Slots());  // 0x40: copy by count
    EXPECT_EQ(0x1000u, scanner.calls[3].a);
    // A start operand with its top 12 bits set names a marker register.
    state->markers[3] = 0x777;
    // The low four bits pick the register: 0xFFF3 is marker 3. Its value is the start as it
    // stands; the position 0x100 is not added.
    ASSERT_TRUE(Emulate(Emulation(0x20, 0xFFF3, 0, 0, 0), 0x100));
    EXPECT_EQ(0x777u, scanner.blocks.back().start);
    scanner.calls.clear();
    // Marker 4 still holds kUnset. The check comes before the first request, so the scanner sees
    // no call at all.
    EXPECT_FALSE(Emulate(Emulation(0x20, 0xFFF4, 0, 0, 0), 0x100)) << "unset register";
    EXPECT_TRUE(scanner.calls.empty());
    // A negative start offset.
    ASSERT_TRUE(Emulate(Emulation(0x20, 0xFFF0 - 0x20, 0, 0, 0), 0x100));
    EXPECT_EQ(0x100u - 0x30u, scanner.blocks.back().start);
    // Mode: PE with 0x8, not without; 0x100 hides registers 8-13.
    slots[8] = 5;
    ASSERT_TRUE(Emulate(Emulation(0x20, 0, 0, 0, 0x8), 0x100));
    EXPECT_EQ(5u, scanner.blocks.back().mode);
    EXPECT_EQ(5u, scanner.blocks.back().extraRegisters[0]);
    // The run before cleared the slots, so 8 has to be filled again; otherwise the hidden register
    // could not be told from an unset one.
    slots[8] = 5;
    ASSERT_TRUE(Emulate(Emulation(0x20, 0, 0, 0, 0x100), 0x100));
    // Flag 0x100 gives the PE mode 5 too, even without 0x8; with neither flag the mode is 0.
    EXPECT_EQ(5u, scanner.blocks.back().mode);
    EXPECT_EQ(0xFFFFu, scanner.blocks.back().extraRegisters[0]);
    // Slot 8 was the only one filled. Once hidden it no longer counts as set.
    EXPECT_EQ(0u, scanner.blocks.back().registersSet);
    ASSERT_TRUE(Emulate(Emulation(0x20, 0, 0, 0, 0), 0x100));
    EXPECT_EQ(0u, scanner.blocks.back().mode);
    // Under the same flag 0x8 the type decides the mode: 5 for 0x40, 6 for 0x10000.
    record->typeCode = 0x10000;
    ASSERT_TRUE(Emulate(Emulation(0x20, 0, 0, 0, 0x8), 0x100));
    EXPECT_EQ(6u, scanner.blocks.back().mode);
    // Instructions too short for their fields send nothing.
    scanner.calls.clear();
    std::vector<u8> shortOne = Emulation(0x20, 0, 0, 0, 0);
    // Drops the high byte of the flags: 12 bytes are left where the fields need 13.
    shortOne.pop_back();
    EXPECT_FALSE(Emulate(shortOne, 0x100));
    // The step-limited form needs 17 bytes, so an instruction that is complete for the plain form
    // is too short here.
    EXPECT_FALSE(Emulate(Emulation(0x20, 0, 0, 0, 0), 0x100, true)) << "no step limit field";
    EXPECT_TRUE(scanner.calls.empty());
}

// Flag 0x4000 asks for the 8 bytes in front of the emulated ones as well. That takes a second
// copy, and the region's base and length must both account for it.
TEST_F(ExternalScannerTest, EightBytesInFront) {
    Make(0x400);
    // At position 4 the flag is dropped: no prefix.
    ASSERT_TRUE(Emulate(Emulation(0x10, 0, 0, 0, 0x4000), 4));
    EXPECT_EQ((std::vector<u32>{9, 48, 21, 37, 23}), scanner.Slots());
    EXPECT_EQ(4u, record->regionBase);
    EXPECT_EQ(0x10u, record->regionLength);
    // At 0x20 the region starts 8 bytes earlier and holds both parts.
    scanner.calls.clear();
    scanner.emulationCount = 0x500;
    ASSERT_TRUE(Emulate(Emulation(0x10, 0, 0, 0, 0x4000), 0x20));
    EXPECT_EQ((std::vector<u32>{9, 48, 21, 36, 37, 23}), scanner.Slots());
    // The prefix is fetched by count through slot 36, from 8 below the scanner's count, before
    // slot 37 copies the main part.
    EXPECT_EQ(0x500u - 8, scanner.calls[3].a);
    EXPECT_EQ(8u, scanner.calls[3].b);
    // The two equal values have different sources: the base is 0x20 - 8, the length 8 + 0x10.
    EXPECT_EQ(0x18u, record->regionBase);
    EXPECT_EQ(0x18u, record->regionLength);
    EXPECT_EQ(0x18u, state->foundLength);
    // Two copies were made, so the pattern starts over after the eighth byte.
    EXPECT_EQ(Pattern(0x40, 8) + Pattern(0x40, 0x10), RegionBytes());
}

// EmulateOnRegion works on bytes that an earlier emulation left in the region. Without a loaded
// region it fails before it sends anything.
TEST_F(ExternalScannerTest, EmulationOnTheRegionNeedsOne) {
    Make(0x200);
    std::vector<u8> instruction = Emulation(0x30, 0x10, 1, 2, 0);
    EXPECT_FALSE(analyser->EmulateOnRegion(instruction.data(), static_cast<u32>(instruction.size()), 0x10,
                                           state.get(), slots, &scanner, false));
    EXPECT_TRUE(scanner.calls.empty());
    // Loads the region with 0x30 bytes; the recorded calls and blocks are then cleared so that
    // index 0 below belongs to the second run.
    ASSERT_TRUE(Emulate(instruction, 0x10));
    scanner.calls.clear();
    scanner.blocks.clear();
    ASSERT_TRUE(analyser->EmulateOnRegion(instruction.data(), static_cast<u32>(instruction.size()), 0x10,
                                          state.get(), slots, &scanner, false));
    const EmulationBlock& b = scanner.blocks[0];
    // Position, length and start are sent as 0 although the instruction names 0x30 and 0x10; the
    // operand byte still comes from the instruction.
    EXPECT_EQ(0u, b.fromPosition);
    EXPECT_EQ(0u, b.position);
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(0u, b.start);
    EXPECT_EQ(1u, b.operandByte);
    EXPECT_EQ(0u, scanner.calls[1].c) << "slot 48 gets length 0";
    // The region is still 0x30 bytes long, although the request itself carried length 0.
    EXPECT_EQ(0x30u, record->regionLength);
}

// Compares whole request records word by word, so a value that moves to another word fails, and so
// does a stray one in a word that must be 0.
TEST_F(ExternalScannerTest, RequestsAndTheirRecords) {
    Make(0x100);
    // Without a scanner nothing is sent.
    state->externalScanner = nullptr;
    EXPECT_EQ(0u, analyser->ExternalLoadRegion());
    EXPECT_FALSE(analyser->ExternalCountAbove(1));
    EXPECT_EQ(0u, analyser->ScanFoundItem(1));
    state->externalScanner = &scanner;
    EXPECT_TRUE(scanner.calls.empty());

    addr_word fbp = AddressWord(record.get()), st = AddressWord(state.get());
    scanner.answer = 1;
    EXPECT_EQ(1u, analyser->ScanFoundItem(0x1234));
    EXPECT_EQ((std::vector<u32>{14, 21, 33}), scanner.Slots());
    // Word 4 marks a request for a found item and word 5 is the item; the repair request below
    // sets word 3 instead.
    EXPECT_EQ((std::vector<addr_word>{fbp, st, 0, 0, 1, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<addr_word>(scanner.objectRequests[0].words, scanner.objectRequests[0].words + 14));
    EXPECT_EQ(1u, analyser->ExternalRepair());
    EXPECT_EQ((std::vector<addr_word>{fbp, st, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              std::vector<addr_word>(scanner.objectRequests[1].words, scanner.objectRequests[1].words + 14));

    // Counts compare signed.
    struct Count {
        // The answer must be greater than the value. 0xFFFFFFFF is -1 and not above 100, while 3
        // is above 0xFFFFFFFB, which is -5; an unsigned comparison would turn both results round.
        u32 value, answer;
        bool above;
    } counts[] = {{100, 101, true}, {100, 100, false}, {100, 0xFFFFFFFF, false}, {0xFFFFFFFB, 3, true}};
    for (const Count& c : counts) {
        scanner.answer = c.answer;
        EXPECT_EQ(c.above, analyser->ExternalCountAbove(c.value)) << c.value << " " << c.answer;
    }
    // Word 4 tells the state requests apart: 4 for a count, 3 for a load, 1 for a fill and 0 for
    // the notification.
    EXPECT_EQ((std::vector<addr_word>{st, 100, 0, 0, 4, fbp, 0, 0, 0, 0, 0, 0}),
              std::vector<addr_word>(scanner.stateRequests[0].words, scanner.stateRequests[0].words + 12));

    // The notification needs the region buffer.
    size_t before = scanner.stateRequests.size();
    // With the buffer freed the call returns without a request; once EnsureRegionBuffer() has
    // succeeded, the same call sends one.
    record->FreeRegionBuffer();
    analyser->ExternalNotifyRegion();
    EXPECT_EQ(before, scanner.stateRequests.size());
    ASSERT_TRUE(record->EnsureRegionBuffer());
    analyser->ExternalNotifyRegion();
    EXPECT_EQ((std::vector<addr_word>{st, 0, 0, 0, 0, fbp, 0, 0, 0, 0, 0, 0}),
              std::vector<addr_word>(scanner.stateRequests.back().words, scanner.stateRequests.back().words + 12));
}

// Three requests let the scanner fill the region and report a count. The count is checked against
// the buffer's capacity before it becomes the region's length.
TEST_F(ExternalScannerTest, CountsBecomeTheRegion) {
    Make(0x100);
    ASSERT_TRUE(record->EnsureRegionBuffer());
    // Read from the buffer itself, so the limit cases stay at the edge if its size changes.
    u32 capacity = record->region.OwnCapacity();
    struct Case {
        const char* what;
        u32 count;
        u32 answer;
        bool loaded;
    } cases[] = {
        {"nothing", 0, 0, false},
        {"five bytes", 5, 5, true},
        {"the whole buffer", capacity, capacity, true},
        {"above the buffer", capacity + 1, 0, false},
        {"far above", 0xFFFFFFFF, 0, false},
    };
    addr_word fbp = AddressWord(record.get()), st = AddressWord(state.get());
    // The order of the rows matters: "above the buffer" follows a row that loaded the region, so a
    // refused count must also unload what was there.
    for (const Case& c : cases) {
        scanner.resultCount = c.count;
        for (int form = 0; form < 3; ++form) {
            u32 answer = form == 0 ? analyser->ExternalLoadRegion()
                         : form == 1 ? analyser->ExternalFillRegion(0x10, 0x99)
                                     : analyser->ExternalReadItem(0x4242);
            EXPECT_EQ(c.answer, answer) << c.what << " form " << form;
            EXPECT_EQ(c.loaded, record->IsRegionLoaded()) << c.what << " form " << form;
            if (c.loaded) {
                // A region filled this way has no place in the file, so its base is 0.
                EXPECT_EQ(0u, record->regionBase);
                EXPECT_EQ(c.count, record->regionLength);
                EXPECT_EQ(c.count, state->foundLength);
            }
        }
    }
    EXPECT_EQ((std::vector<addr_word>{st, 0, 0, 0, 3, fbp, 0, 0, 0, 0, 0, 0}),
              std::vector<addr_word>(scanner.stateRequests[0].words, scanner.stateRequests[0].words + 12));
    // Index 1 is the fill request of the first row: the load came before it, and reading an item
    // records its request in itemRequests instead.
    EXPECT_EQ((std::vector<addr_word>{st, 100, 0x10, 0x99, 1, fbp, 0, 0, 0, 0, 0, 0}),
              std::vector<addr_word>(scanner.stateRequests[1].words, scanner.stateRequests[1].words + 12));
    EXPECT_EQ((std::vector<u32>{0, 0, 1, 0x4242, 0, 0, 0}),
              std::vector<u32>(scanner.itemRequests[0].words, scanner.itemRequests[0].words + 7));
    scanner.calls.clear();
    analyser->ExternalReadItem(1);
    EXPECT_EQ((std::vector<u32>{26, 27}), scanner.Slots());
}

// The cursor travels both ways: it goes out with the current values, the scanner changes it, and
// the analyser copies the answer into the caller's variables and the state.
TEST_F(ExternalScannerTest, NextItemCursor) {
    Make(0x100);
    state->foundIndex = 4;
    ScannerItemCursor back;
    memset(&back, 0, sizeof back);
    back.words[2] = 9;       // found index
    // Wider than the caller's u16 on purpose: 0x1ABCD must arrive as 0xABCD.
    back.words[4] = 0x1ABCD; // word (16 bits)
    back.words[6] = 0x80;    // item
    back.words[7] = 0x20;    // found length
    scanner.cursorAnswers.push_back(back);
    scanner.answer = 1;
    u32 item = 0x44;
    u16 word = 0x55;
    EXPECT_EQ(1u, analyser->NextExternalItem(state.get(), &item, 100, &word));
    // Slots 24 and 25 are what this request adds to the sequence 14, 21, 33 of a found item.
    EXPECT_EQ((std::vector<u32>{14, 24, 21, 25, 33}), scanner.Slots());
    addr_word fbp = AddressWord(record.get()), st = AddressWord(state.get());
    std::vector<addr_word> sent = {fbp, st, 100, 0, 0, 4, 1, 0x55, 1, 0x44, 0, 0, 0, 0};
    EXPECT_EQ(sent, std::vector<addr_word>(scanner.objectRequests[0].words, scanner.objectRequests[0].words + 14));
    // The cursor is the tail of the object request, so cursor word n is request word n + 3: the
    // item 0x44 is word 6 here and word 9 there.
    EXPECT_EQ(std::vector<addr_word>(sent.begin() + 3, sent.end()),
              std::vector<addr_word>(scanner.cursors[0].words, scanner.cursors[0].words + 11));
    EXPECT_EQ(0x80u, item);
    EXPECT_EQ(0xABCDu, word);
    EXPECT_EQ(0x20u, state->foundLength);
    EXPECT_EQ(9u, state->foundIndex);
}

TEST_F(ExternalScannerTest, TraceTextAndTheBufferFile) {
    engine.services.Log().SetTraceMask(0x40000);
    Make(0x100);
    const char text[] = "a trace text longer than thirty-two characters";
    // The second byte counts the text without its terminating zero.
    std::vector<u8> counted = {0x81, static_cast<u8>(sizeof text - 1)};
    counted.insert(counted.end(), text, text + sizeof text - 1);
    analyser->TraceMessage(counted.data(), 0x1234567890ull);
    ASSERT_EQ(1u, engine.callback.Events().size());
    EXPECT_EQ(29, engine.callback.Events()[0].event);
    const CallbackTraceRecord* trace = static_cast<const CallbackTraceRecord*>(engine.callback.Events()[0].data);
    ASSERT_NE(nullptr, trace);
    ASSERT_EQ(1u, engine.services.Log().Writes().size());
    EXPECT_EQ(0x40000u, engine.services.Log().Writes()[0].first);
    std::string line = engine.services.Log().Writes()[0].second;
    // The log line has to begin with the first 32 characters of the text.
    EXPECT_EQ(0u, line.find(std::string(text, 32)));
    // The position is printed as a signed 32-bit number, so 0x1234567890 loses its upper part and
    // appears as 878082192.
    EXPECT_NE(std::string::npos, line.find(std::to_string(static_cast<int>(0x34567890u)))) << line;

    // "buffer" in any case, without a loaded region: no file.
    std::vector<u8> buffer = {0x81, 9};
    for (char c : std::string("buffer.x!")) buffer.push_back(static_cast<u8>(c));
    size_t events = engine.callback.Events().size();
    analyser->TraceMessage(buffer.data(), 0);
    // Only the trace event itself is added; a notice about a file would make it two.
    EXPECT_EQ(events + 1, engine.callback.Events().size());

    // With a loaded region the region's bytes go to a file that stays.
    ASSERT_TRUE(Emulate(Emulation(0x10, 0, 0, 0, 0), 0x20));
    analyser->TraceMessage(buffer.data(), 0);
    const RecordedEvent& notice = engine.callback.Events().back();
    EXPECT_EQ(13, notice.event);
    const std::string prefix = "Emu Buffer written to ";
    ASSERT_EQ(0u, notice.text.find(prefix)) << notice.text;
    std::string name = notice.text.substr(prefix.size());
    ASSERT_GE(name.size(), 2u);
    // The line end belongs to the notice and not to the file name, so it is cut off before the
    // file is opened.
    EXPECT_EQ("\r\n", name.substr(name.size() - 2));
    name.resize(name.size() - 2);
    FILE* file = fopen(name.c_str(), "rb");
    ASSERT_NE(nullptr, file) << name;
    // Larger than the 0x10 bytes expected, so that a file that is too long shows up in the
    // comparison.
    char bytes[64];
    size_t got = fread(bytes, 1, sizeof bytes, file);
    fclose(file);
    // The analyser leaves the file in place, so the test has to delete it.
    remove(name.c_str());
    EXPECT_EQ(Pattern(0x40, 0x10), std::string(bytes, got)) << "the region's length, not the buffer's";
}

// The opcodes, through the raw slots.
const char kHeader[] = "129 u8:1 u16:0x0001 u32:0\n";

// Runs whole programs, so each opcode is seen through its effect on the result, the saved position
// or the value register. An answer of 2 is a detection, 0 is none.
TEST(ExternalScannerOpcodes, ProgramsReachTheScanner) {
    VmMachineHost host;
    ASSERT_TRUE(host.Ready());
    host.SetObject(Content(0x200), 0x1);
    ASSERT_TRUE(host.AttachAll());
    TestExternalScanner scanner;
    // The cast selects the interface's address, which need not be the address of the test object.
    host.SetParameter(1, static_cast<IExternalScanner*>(&scanner));
    auto run = [&](const std::string& body) { return host.Detect(VmProgram(std::string(kHeader) + body)); };

    // 198 at the end of the object fails; inside it emulates and 75 moves to
    // where the emulation ended.
    scanner.emulationEnd = 0x150;
    EXPECT_EQ(0, run("4\n198 u16:0x10 u16:0 u8:0 u32:0 u16:0\n"));
    EXPECT_TRUE(scanner.calls.empty());
    EXPECT_EQ(0, run("5\n198 u16:0x10 u16:0 u8:0 u32:0 u16:0\n75\n"));
    EXPECT_EQ(0x150u, host.SavedPosition());
    EXPECT_EQ(500u, scanner.blocks.back().stepLimit);
    EXPECT_EQ(0, run("5\n208 u16:0x10 u16:0 u8:0 u32:0 u16:0 u32:10000\n"));
    EXPECT_EQ(10000u, scanner.blocks.back().stepLimit);
    // One past the object's 0x200 bytes. The failed move ends the program, so 441 never stores its
    // 1 in the value register.
    scanner.emulationEnd = 0x201;
    EXPECT_EQ(0, run("5\n198 u16:0x10 u16:0 u8:0 u32:0 u16:0\n75\n441 u32:1\n"));
    EXPECT_NE(1u, host.InfoU32(7)) << "a move past the end fails";

    // 455 and 456 on the count.
    scanner.answer = 200;
    EXPECT_EQ(2, run("455 u16:100\n"));
    scanner.answer = 50;
    EXPECT_EQ(0, run("455 u16:100\n"));
    // 50 is not above 100, so the program stops at 456 and the 7 is not stored.
    EXPECT_EQ(0, run("165 masked:\"\"\n456 u16:100\n441 u32:7\n"));
    EXPECT_NE(7u, host.InfoU32(7));

    // 121 hands the found index over and clears the result.
    scanner.calls.clear();
    EXPECT_EQ(0, run("165 masked:\"\"\n121\n"));
    EXPECT_EQ((std::vector<u32>{14, 21, 33}), scanner.Slots());

    // 451: a found item becomes the position; none left stops with 0.
    ScannerItemCursor back;
    memset(&back, 0, sizeof back);
    back.words[6] = 0x40;
    scanner.cursorAnswers = {back};
    scanner.answers = {1};
    EXPECT_EQ(0, run("451\n"));
    EXPECT_EQ(0x40u, host.SavedPosition());

    // 412 runs the rest once per item: the third item's run detects.
    ScannerItemCursor items[3];
    for (u32 i = 0; i < 3; ++i) {
        memset(&items[i], 0, sizeof items[i]);
        items[i].words[6] = 0x10 * (i + 1);
    }
    scanner.cursorAnswers = {items[0], items[1], items[2]};
    // One answer for each item and a final 0 that ends the loop.
    scanner.answers = {1, 1, 1, 0};
    std::vector<u8> marked = Content(0x200);
    // Puts the text at the third item only, so the detection proves that the first two runs failed
    // without ending the loop.
    memcpy(marked.data() + 0x30, "HIT!", 4);
    host.SetObject(marked, 0x1);
    // The object was replaced above, so slot 0 is given the host's current record again.
    host.SetParameter(0, host.Record());
    EXPECT_EQ(2, run("412\n165 masked:\"HIT!\"\n7\n"));
    // Every nested run answers the current result: 0 in the end.
    scanner.cursorAnswers = {items[0], items[1]};
    scanner.answers = {1, 1, 0};
    EXPECT_EQ(0, run("412\n7\n"));

    // 425 raises the engine flag; 458 and 489 ask for the region.
    scanner.resultCount = 4;
    EXPECT_EQ(0, run("458 u32:0 u32:5\n489 u16:3\n425\n"));
    EXPECT_TRUE(host.Record()->IsRegionLoaded());
}

}  // namespace

namespace {

// A host with an object and the external engine in parameter slot 3; the scanner above uses slot
// 1. Run() puts the common header in front of each body.
struct EngineRig {
    EngineRig() {
        host.SetObject(Content(0x200), 0x1);
        host.AttachAll();
        host.SetParameter(3, static_cast<IExternalEngine*>(&engine));
    }
    u16 Run(const std::string& body) { return host.Detect(VmProgram(std::string(kHeader) + body)); }
    VmMachineHost host;
    TestExternalEngine engine;
};

}  // namespace

TEST(ExternalEngineOpcodes, ValuesSwitchesAndTheAnsweredPosition) {
    EngineRig rig;
    rig.engine.hasPosition = true;
    rig.engine.position = 0x20;
    // The engine's result does not become the program's answer: the run still returns 0.
    rig.engine.result = 9;
    EXPECT_EQ(0, rig.Run("5\n420 u32:0x1234\n"));
    // 4660 is the operand 0x1234 in decimal. The log also fixes the order: values and switches
    // come before the execute call.
    EXPECT_EQ((std::vector<std::string>{"object 4", "value 11=4660", "value 12=2147483647", "switch 5", "switch 8",
                                        "switch 18", "value 15=0", "execute 0"}),
              rig.engine.log);
    EXPECT_EQ(0x20u, rig.host.SavedPosition());
    // The answer is sign-extended: a negative position fails nothing here
    // but stands where the engine put it.
    rig.engine.log.clear();
    rig.engine.hasPosition = false;
    EXPECT_EQ(0, rig.Run("425\n420 u32:1\n"));
    // Entry 5 was "switch 18" in the first run; the 425 ahead of the call turns it into 17.
    EXPECT_EQ("switch 17", rig.engine.log[5]);
}

// Opcode 416 announces a total size and brings the first piece; continuations add theirs. The
// engine gets the block only if the pieces add up to exactly that size and 127 closes it, as in 2
// + 3 + 2 = 7. In every other row the block is dropped and the program goes on.
TEST(ExternalEngineOpcodes, DataBlocksAndTheirContinuations) {
    EngineRig rig;
    struct Case {
        const char* what;
        const char* body;
        std::vector<std::string> executed;
        // Each row stores a different number, so a value left from the row before cannot pass.
        u32 value;  // value register after the run: the instruction after the block ran
    } cases[] = {
        {"one piece", "416 u16:3 text:\"abc\"\n127\n441 u32:5\n", {"abc"}, 5},
        {"with continuations",
         "416 u16:7 text:\"ab\"\nraw FF 00 A0 03 63 64 65\nraw FF 00 A0 02 66 67\n127\n441 u32:6\n",
         {"abcdefg"}, 6},
        {"no closing 127", "416 u16:5 text:\"ab\"\nraw FF 00 A0 03 63 64 65\n441 u32:7\n", {}, 7},
        {"short of the size", "416 u16:6 text:\"ab\"\nraw FF 00 A0 03 63 64 65\n127\n441 u32:8\n", {}, 8},
        {"a piece past the size", "416 u16:4 text:\"ab\"\nraw FF 00 A0 03 63 64 65\n127\n441 u32:9\n", {}, 9},
        {"first piece past the size", "416 u16:1 text:\"ab\"\n127\n441 u32:10\n", {}, 10},
    };
    for (const Case& c : cases) {
        rig.engine.executed.clear();
        EXPECT_EQ(0, rig.Run(c.body)) << c.what;
        EXPECT_EQ(c.executed, rig.engine.executed) << c.what;
        EXPECT_EQ(c.value, rig.host.InfoU32(7)) << c.what;
    }
}

// The engine is called only when the name, the byte count and the bytes all match a database row;
// the row's value is then passed on.
TEST(ExternalEngineOpcodes, VerbsFromTheDatabase) {
    EngineRig rig;
    rig.host.database.CountedTextKey(54);
    u32 row = rig.host.database.AddRow(20);
    // The name is stored with its length in front, which is why key 54 is declared as counted text
    // first.
    rig.host.database.SetBytes(20, row, 54, {4, 'v', 'e', 'r', 'b'});
    rig.host.database.Set(20, row, 55, 0xBEEF);
    rig.host.database.Set(20, row, 56, 2);
    rig.host.database.SetBytes(20, row, 57, {0x11, 0x22});
    struct Case {
        const char* body;
        bool called;
    } cases[] = {
        {"436 u8:4 text:\"verb\" u8:2 hex:1122\n", true},
        {"436 u8:4 text:\"verb\" u8:2 hex:1123\n", false},   // other bytes
        {"436 u8:4 text:\"verb\" u8:1 hex:11\n", false},     // other count
        {"436 u8:4 text:\"verx\" u8:2 hex:1122\n", false},   // no such verb
        {"436 u8:4 text:\"verb\" u8:2 hex:11\n", false},     // bytes past L
        {"436 u8:9 text:\"verb\"\n", false},                 // name past L
    };
    for (const Case& c : cases) {
        rig.engine.log.clear();
        EXPECT_EQ(0, rig.Run(c.body)) << c.body;
        // Both outcomes return 0 from the run, so the engine's log is what shows whether it was
        // called.
        EXPECT_EQ(c.called, !rig.engine.log.empty()) << c.body;
        if (c.called) {
            // 48879 is 0xBEEF, the value stored under key 55.
            EXPECT_EQ("value 11=48879", rig.engine.log[1]);
        }
    }
}

}  // namespace external_scanner_test
