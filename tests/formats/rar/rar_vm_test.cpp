// The RAR 2.9 filter executor: recognition of the standard filters' code
// (code taken from the records of the shared RAR fixtures by
// tests/tools/rar_filters_model.py codes; codes no sample carries made with
// its forge mode from the published length and CRC), each filter against the
// tool's independent model on many blocks, and the limits and hostile
// registers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/rar/rar_vm.h"
#include "host/fixtures.h"
#include "host/shell_tools.h"
#include "host/services/test_allocator.h"

#include "../format_test_support.h"

namespace rar_vm_test {

using namespace testhost;

namespace {

typedef std::vector<u8> Bytes;

// Rar.rar, member 1.
const char kCodeE8[] =
    "971b012807069808000000d13a101592ec50cb9920b925f0291915530312ae511035592b6004156d4066ab0234490436"
    "02523e9700";
// test_read_format_rar_filter.rar, member 0.
const char kCodeE8E9[] =
    "841b0128111069808000000d13a101c689d280ac9762855cc905c92f8148c8aa981895728881aac95b0020ab6a033558"
    "11a24821b01291f4b8";
// test_read_format_rar_filter.rar and Rar.Audio_program.rar, member 0.
const char kCodeDelta[] = "2f019a4180ec27482f09766dd3ea415b5944e8175ce16c914c4e3f7700";
// Rar.Audio_program.rar, member 0.
const char kCodeAudio[] =
    "47019a4195e5720dc26482749324b14006d8384400a8013411dca1ba01990cc4033119a4066622604d9a400d668e60d0"
    "30401826c1c8f6e62613789208e850bc5a07c6e9f520a9a0ed3733473966907019a39bcf258380c1bd30166e23349381"
    "1609b050183b4dc84c059b88c528e0769390980b37118a59c480424843a947ee43346047d44a0dbbd359a486ee050940"
    "26c9342476a0306a20ea022004a041509e503fe6e128944601bd8b40f0681136c9a1923811419ca89510ee50662b0020"
    "9511040262ac668c6aca2640b2671b4b26cc648a6271a2b8";
// junrar_audio-filter-noncanonical.rar, member 0: the audio code with two
// bytes changed, its check byte still right.
const char kCodeAudioChanged[] =
    "47019a4195e5720dc26482749324b14006d8384400a8013411dca1ba01990cc4033119a4066622604d9a400d668e60d0"
    "30401826c1c8f6e7d813789208e850bc5a07c6e9f520a9a1133733473966907019a39bcf258380c1bd30166e23349381"
    "1609b050183b4dc84c059b88c528e0769390980b37118a59c480424843a947ee43346047d44a0dbbd359a486ee050940"
    "26c9342476a0306a20ea022004a041509e503fe6e128944601bd8b40f0681136c9a1923811419ca89510ee50662b0020"
    "9511040262ac668c6aca2640b2671b4b26cc648a6271a2b8";
// Made with the forge mode: length 120, 149 and 40 with the published CRCs.
const char kForgedItanium[] =
    "596e3b34ecb2876301154398b62c97ab5d5cb04ffd4cbbb367722b6443684390cde33908f82bd1da188568a33535a069"
    "217f580758a46d9cb02aa867eca8a663f88fcfc5bab4d40e7bb46aad83a90955b5a3ef9aee9615196c32c43e4921df81"
    "8cb6243f6fe3e30ff77d55fae2a4c79ae730144f0be864a8";
const char kForgedRgb[] =
    "da238601b9cb2078d05937b3de1970254e18f22b89c2cbdf947dd3a1f38460c21457869d9e9176aa4478f05025a6b45c"
    "4faff5d5df1815b042d30822505795c49478663479608feba6f1a47b9adb15f11d372016fc8ad65b6153faea810dc737"
    "34462a2aa23c30e894dd049be74edeb3715551a572a5573b0921a46d73cf40707b602ba813bb3d4615d09dd020070cac"
    "c809d95d10";
const char kForgedUpcase[] = "bb24b27e5567ff647e8259026ee8e547ff8e93f59a31aac5113a0ec518d7724451618d04dce6dfef";

// Reads two digits at a time, so "971b" gives 0x97, 0x1B. A single digit left at the end is
// dropped, and a pair that does not start with a hex digit makes std::stoul throw.
Bytes Hex(const char* text) {
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        out.push_back(static_cast<u8>(std::stoul(std::string(text + i, 2), nullptr, 16)));
    }
    return out;
}

// The quotes keep a source path with spaces as one shell argument. Callers append the mode and its
// arguments after a space.
std::string ModelTool() { return testhost::PythonCommand() + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/rar_filters_model.py'"; }

// Type starts at 99 so that a call which leaves it unwritten shows up: false together with 99
// breaks the expectation that the result is true exactly when the type is not VMSF_NONE.
u32 Recognised(const Bytes& code) {
    u32 type = 99;
    bool known = RARVM::RecogniseFilter(code.data(), static_cast<u32>(code.size()), &type);
    EXPECT_EQ(known, type != VMSF_NONE);
    return type;
}

// The members are built in this order and destroyed in reverse, so the allocator outlives the
// scope that points to it. Each RARVM is a local of a test body and is gone before either of them.
class RarVm : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scope{&allocator};
};

// One filter run over a block; the registers other than R0, R1, R4 and R6
// hold values no filter may look at.
struct FilterRun {
    // Output is filled only when the run succeeds. blockAfter is filled either way and shows what
    // the start of the memory holds after the run.
    bool ok = false;
    Bytes output;
    Bytes blockAfter;
};

// Places the block at address 0, calls the filter through registers and copies the results out.
// The memory is not cleared first, so with a vm used for several runs the bytes behind the block
// are left over from earlier ones, and a filter that relied on them would give varying output.
FilterRun Execute(RARVM& vm, u32 type, const Bytes& block, u32 r0, u32 r1 = 0, u32 r6 = 0) {
    vm.CopyIntoMemory(0, block.data(), static_cast<u32>(block.size()));
    RARVMCall call;
    call.type = type;
    // Each register first gets its own odd value, 0xDEAD0000 to 0xDEAD0007. The ones set below
    // replace theirs, so a filter that reads one of the others works with a huge number and its
    // output goes wrong visibly.
    for (u32 i = 0; i < 8; ++i) call.registers[i] = 0xDEAD0000 + i;
    call.registers[0] = r0;
    call.registers[1] = r1;
    call.registers[3] = 0x3C000;
    call.registers[4] = static_cast<u32>(block.size());
    call.registers[6] = r6;
    call.filteredData = nullptr;
    call.filteredLength = 0;
    FilterRun run;
    run.ok = vm.Execute(&call);
    u8* memory = vm.Memory();
    if (run.ok) {
        EXPECT_GE(call.filteredData, memory);
        EXPECT_LE(call.filteredData + call.filteredLength, memory + RARVM::kMemorySize);
        // The result lies inside the vm's own memory, which the next run overwrites, so it has to
        // be copied here.
        run.output.assign(call.filteredData, call.filteredData + call.filteredLength);
    } else {
        // A refused filter is written out as the block it was given.
        EXPECT_EQ(call.filteredData, memory);
        EXPECT_EQ(call.filteredLength, block.size());
    }
    run.blockAfter.assign(memory, memory + block.size());
    return run;
}

TEST_F(RarVm, RecognisesTheStandardCodeAndNothingElse) {
    struct Case {
        const char* name;
        const char* hex;
        u32 type;
    } cases[] = {
        {"E8", kCodeE8, VMSF_E8},           {"E8E9", kCodeE8E9, VMSF_E8E9},     {"Itanium", kForgedItanium, VMSF_ITANIUM},
        {"Delta", kCodeDelta, VMSF_DELTA},  {"RGB", kForgedRgb, VMSF_RGB},      {"Audio", kCodeAudio, VMSF_AUDIO},
        {"Upcase", kForgedUpcase, VMSF_UPCASE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes code = Hex(c.hex);
        EXPECT_EQ(Recognised(code), c.type);
        // Any one byte changed: the check byte fails, or with the check byte
        // changed to match, the CRC.
        for (size_t i = 0; i < code.size(); ++i) {
            // Byte 0 is the XOR of all the bytes after it. Flipping one bit of a later byte
            // therefore breaks the check, and flipping the same bit in byte 0 repairs it, which
            // leaves only the CRC to refuse the code.
            Bytes one = code;
            one[i] ^= 0x20;
            EXPECT_EQ(Recognised(one), 0u) << "byte " << i;
            // With i at 0 the second flip would undo the first and give back the genuine code,
            // which is recognised.
            if (i == 0) continue;
            one[0] ^= 0x20;
            EXPECT_EQ(Recognised(one), 0u) << "byte " << i << " with the check byte";
        }
        // The same code one byte longer or shorter (check byte kept right).
        Bytes longer = code;
        // XOR with 0 changes nothing, so byte 0 still matches and the refusal has to come from the
        // length or the CRC.
        longer.push_back(0);
        EXPECT_EQ(Recognised(longer), 0u);
        Bytes shorter(code.begin(), code.end() - 1);
        // Removing the last byte takes its value out of the XOR, so the same value is taken out of
        // byte 0.
        shorter[0] ^= code.back();
        EXPECT_EQ(Recognised(shorter), 0u);
    }
}

TEST_F(RarVm, ChangedAudioCodeOfARealArchiveIsNotStandard) {
    Bytes code = Hex(kCodeAudioChanged);
    u8 check = 0;
    // The same XOR that recognition checks, taken over everything but byte 0. If the fixture
    // string were damaged, the assertion below would stop the test before it passed for the wrong
    // reason.
    for (size_t i = 1; i < code.size(); ++i) check ^= code[i];
    ASSERT_EQ(check, code[0]);  // only the CRC tells it apart
    EXPECT_EQ(Recognised(code), 0u);
}

TEST_F(RarVm, RecognitionReadsOnlyTheKeptCode) {
    // Declared lengths past what a decoder keeps are refused unread (ASan
    // would see a read past the buffer).
    Bytes code = Hex(kCodeE8);
    // The buffer is exactly kMaxCode bytes, the genuine code followed by zeros, so a read at
    // kMaxCode or beyond leaves the allocation.
    Bytes kept(RARVM::kMaxCode, 0);
    memcpy(kept.data(), code.data(), code.size());
    u32 type = 99;
    EXPECT_FALSE(RARVM::RecogniseFilter(kept.data(), RARVM::kMaxCode + 1, &type));
    // A refusal also has to write the type: the 99 set above must have become 0.
    EXPECT_EQ(type, 0u);
    EXPECT_FALSE(RARVM::RecogniseFilter(kept.data(), 0xFFFF, &type));
    EXPECT_FALSE(RARVM::RecogniseFilter(kept.data(), 0, &type));
    EXPECT_FALSE(RARVM::RecogniseFilter(nullptr, 53, &type));
    EXPECT_EQ(type, 0u);
    // The control case: the same buffer with its true length of 53 is accepted, so the refusals
    // above come from the length or the null pointer and not from the contents.
    EXPECT_TRUE(RARVM::RecogniseFilter(kept.data(), 53, &type));
    EXPECT_EQ(type, static_cast<u32>(VMSF_E8));
}

// Every filter code the tool finds in the fixtures' records is recognised as
// the tool's independent reading of the standard table has it.
TEST_F(RarVm, FilterCodeOfTheFixtures) {
    SKIP_WITHOUT_FIXTURES();
    const char* archives[] = {"Rar.rar", "Rar.solid.rar", "test_read_format_rar_filter.rar", "Rar.Audio_program.rar",
                              "rar3-solid.rar", "junrar_audio-filter-noncanonical.rar"};
    std::string command = ModelTool() + " codes";
    for (const char* name : archives) command += " '" + FixturePath(std::string("rar/") + name) + "'";
    std::string listing;
    if (!formattest::RunCommand(command, &listing) || listing.empty()) GTEST_SKIP() << "python3 missing";
    const std::pair<const char*, u32> names[] = {{"E8", VMSF_E8},         {"E8E9", VMSF_E8E9}, {"ITANIUM", VMSF_ITANIUM},
                                                 {"DELTA", VMSF_DELTA},   {"RGB", VMSF_RGB},   {"AUDIO", VMSF_AUDIO},
                                                 {"UPCASE", VMSF_UPCASE}, {"none", VMSF_NONE}};
    std::istringstream lines(listing);
    std::string archive, index, number, length, crc, kind, hex;
    std::vector<u32> seen;
    // A record is seven fields split by white space. Index, number, length and crc are not used,
    // but they must be read to reach kind and hex, and an empty field would shift all that follow.
    while (lines >> archive >> index >> number >> length >> crc >> kind >> hex) {
        SCOPED_TRACE(archive + " " + kind);
        // 99 stands for a kind missing from the names table. The assertion after the loop then
        // ends the test instead of comparing against a wrong type.
        u32 expected = 99;
        for (const auto& n : names) {
            if (kind == n.first) expected = n.second;
        }
        ASSERT_NE(expected, 99u);
        EXPECT_EQ(Recognised(Hex(hex.c_str())), expected);
        seen.push_back(expected);
    }
    // E8, E8E9, Delta and Audio, and the changed audio code.
    for (u32 type : {VMSF_E8, VMSF_E8E9, VMSF_DELTA, VMSF_AUDIO, VMSF_NONE}) {
        // Without this a listing that lacked some kinds would still pass, since the loop checks
        // only the records it is given.
        EXPECT_NE(std::find(seen.begin(), seen.end(), type), seen.end()) << type;
    }
}

// ---- each filter against the independent model

struct ModelCase {
    // The hostile cases below are brace-initialised, so the order type, r0, r1, r6, block matters:
    // swapping two of the numbers would still compile.
    u32 type, r0, r1, r6;
    Bytes block;
};

// Fills the whole block with random bytes, then reshapes part of it to suit the filter. The bytes
// may differ between standard libraries, because the standard does not fix how
// uniform_int_distribution maps its input. That does no harm, as the model is handed the very same
// block.
Bytes RandomBlock(std::mt19937& rng, size_t n, u32 type) {
    Bytes b(n);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(byte(rng));
    switch (type) {
        case VMSF_E8:
        case VMSF_E8E9:
            // Dense opcodes with addresses near the sign and 16 MB borders.
            for (size_t i = 0; i + 5 <= n; i += 3 + rng() % 9) {
                // The step is 3 to 11 bytes while an opcode with its operand takes 5, so some
                // opcodes land inside the operand of the one before. That tests whether the filter
                // skips operands as the model does.
                b[i] = (rng() & 1) ? 0xE8 : 0xE9;
                u32 a = rng();
                switch (rng() % 4) {
                    case 0: a &= 0xFFFFFF; break;
                    // Gives small negative addresses, -1 down to -65536. Near the start of the
                    // data some of these point before position 0, and others point into it.
                    case 1: a = 0xFFFFFFFF - (a & 0xFFFF); break;
                    // Ranges from 0x00FFFF80 to 0x0100007F, both sides of the 16 MB border.
                    case 2: a = 0x1000000 + (a & 0xFF) - 0x80; break;
                    default: break;
                }
                for (int k = 0; k < 4; ++k) b[i + 1 + k] = static_cast<u8>(a >> (8 * k));
            }
            break;
        case VMSF_ITANIUM:
            // Branch templates with opcode 5 in their slots more often than by chance.
            for (size_t i = 0; i + 16 <= n; i += 16) {
                // Keeps the upper three bits and sets the lower five to a value from 0x10 to 0x1F.
                b[i] = static_cast<u8>((b[i] & 0xE0) | 0x10 | (rng() % 16));
                if (rng() & 1) b[i + 15] = static_cast<u8>((b[i + 15] & 0x0F) | 0x50);
                if (rng() & 1) b[i + 10] = static_cast<u8>((b[i + 10] & 0xC3) | (5 << 2));
                if (rng() & 1) b[i + 5] = static_cast<u8>((b[i + 5] & 0xF8) | 5), b[i + 6] &= 0xFE;
            }
            break;
        case VMSF_AUDIO:
        case VMSF_RGB:
            // Smooth signals, so that the predictors have something to adapt to.
            for (size_t i = 0; i < n; ++i) {
                // Three bytes in four become the byte four places back plus -3 to 3, so 100 is
                // followed by 97 to 103. That earlier byte has already been reshaped, so the
                // signal carries on along the block. Up to index 4 the base is 0, and the bytes
                // left random act as sudden jumps.
                if (rng() % 4) b[i] = static_cast<u8>((i > 4 ? b[i - 4] : 0) + (rng() % 7) - 3);
            }
            break;
        case VMSF_UPCASE:
            for (size_t i = 0; i < n; ++i) {
                // With about a third of the bytes set to the escape value 2, doubled escapes, runs
                // of them and a lone one at the end all come up.
                if (rng() % 3 == 0) b[i] = 2;
            }
            break;
        default:
            break;
    }
    return b;
}

std::vector<ModelCase> ModelCases() {
    // The seed is fixed, so a failing case number means the same case on the next run. All cases
    // draw from this one generator, so adding a size or a type changes every case after it.
    std::mt19937 rng(29);
    std::vector<ModelCase> cases;
    // The small sizes sit around the filters' thresholds: 4 and 5 for the shortest block E8
    // changes, 21 and 22 for Itanium, 2 and 3 for the shortest RGB block.
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 9, 21, 22, 23, 37, 38, 64, 100, 257, 1000, 4099, 20000};
    for (u32 type = VMSF_E8; type <= VMSF_UPCASE; ++type) {
        for (size_t n : sizes) {
            for (int variant = 0; variant < 3; ++variant) {
                ModelCase c;
                c.type = type;
                c.block = RandomBlock(rng, n, type);
                // The third variant gives 0xFFFFFFB1 to 0xFFFFFFF0, so the file position passes
                // 2^32 within any block longer than 79 bytes.
                c.r6 = variant == 0 ? 0 : variant == 1 ? static_cast<u32>(rng()) : 0xFFFFFFF0u - (rng() % 64);
                c.r0 = 0;
                c.r1 = 0;
                if (type == VMSF_DELTA || type == VMSF_AUDIO) {
                    // 1024 is the highest count accepted. It is also paired with blocks of a few
                    // bytes, where most channels get no data at all.
                    const u32 channels[] = {1, 2, 3, 4, 7, 8, 16, 1024};
                    c.r0 = channels[rng() % 8];
                } else if (type == VMSF_RGB) {
                    // Row widths that are multiples of 3 as images have, and others.
                    u32 width = n == 0 ? 0 : static_cast<u32>(rng() % (n + 1));
                    if (variant == 0 && n >= 3) width -= width % 3;
                    // R0 carries the row width plus 3. The width runs from 0 to n, so R0 stays
                    // between 3 and n + 3, the range that is accepted for a block of at least 3
                    // bytes.
                    c.r0 = width + 3;
                    c.r1 = rng() % 3;
                }
                cases.push_back(c);
            }
        }
    }
    // Hostile parameters, refused alike by the model.
    Bytes small(300, 0x41);
    cases.push_back({VMSF_DELTA, 0, 0, 0, small});
    cases.push_back({VMSF_DELTA, 1025, 0, 0, small});
    cases.push_back({VMSF_DELTA, 0xFFFFFFFF, 0, 0, small});
    cases.push_back({VMSF_AUDIO, 0, 0, 0, small});
    cases.push_back({VMSF_AUDIO, 1025, 0, 0, small});
    cases.push_back({VMSF_RGB, 300 + 4, 0, 0, small});
    // A row as wide as the block, 300 + 3, is the accepted neighbour of the refused 300 + 4 above.
    cases.push_back({VMSF_RGB, 300 + 3, 0, 0, small});
    cases.push_back({VMSF_RGB, 2, 0, 0, small});
    cases.push_back({VMSF_RGB, 9, 3, 0, small});
    cases.push_back({VMSF_RGB, 3, 0, 0, Bytes(2, 7)});
    cases.push_back({VMSF_RGB, 3, 2, 0, Bytes(3, 7)});
    // Single-channel audio long enough to drive every weight to both of its
    // limits (found with the model), and a random walk.
    Bytes squares(20000), congruential(20000), walk(20000);
    u8 level = 0;
    for (size_t i = 0; i < squares.size(); ++i) {
        squares[i] = static_cast<u8>(i * i * 5);
        // The u64 cast makes the product 64 bits wide on every platform, so the bits taken from
        // position 16 upward do not depend on the size of size_t.
        congruential[i] = static_cast<u8>((static_cast<u64>(i) * 1103515245u + 12345u * 7) >> 16);
        // The step is -20 to 20. The cast to int keeps the subtraction signed, and the level wraps
        // at 256.
        level = static_cast<u8>(level + static_cast<int>(rng() % 41) - 20);
        walk[i] = level;
    }
    for (const Bytes* b : {&squares, &congruential, &walk}) cases.push_back({VMSF_AUDIO, 1, 0, 0, *b});
    // The largest blocks the filters that write behind take, and one more.
    for (u32 type : {VMSF_DELTA, VMSF_UPCASE, VMSF_RGB}) {
        for (u32 n : {0x1DFFFu, 0x1E000u}) {
            // For RGB this is a width of 1920, 640 pixels of 3 bytes, plus the 3 that R0 carries.
            cases.push_back({type, type == VMSF_RGB ? 3u * 640 + 3 : 3u, 1, 0, RandomBlock(rng, n, type)});
        }
    }
    return cases;
}

// Writes every case into one file, runs the tool once over it and compares its answers in the same
// order. Neither file has an index, so cases and results are matched purely by position.
TEST_F(RarVm, FiltersAgreeWithTheModel) {
    std::vector<ModelCase> cases = ModelCases();
    formattest::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    Bytes input;
    for (const ModelCase& c : cases) {
        // Each case is six little-endian words, the type, R0, R1, R6, the block length and a 0,
        // followed by the block itself.
        u32 head[6] = {c.type, c.r0, c.r1, c.r6, static_cast<u32>(c.block.size()), 0};
        for (u32 v : head) {
            for (int k = 0; k < 4; ++k) input.push_back(static_cast<u8>(v >> (8 * k)));
        }
        input.insert(input.end(), c.block.begin(), c.block.end());
    }
    ASSERT_TRUE(formattest::WriteFile(folder.File("in"), input));
    if (!formattest::RunCommand(ModelTool() + " batch '" + folder.File("in") + "' '" + folder.File("out") + "'"))
        GTEST_SKIP() << "python3 missing";
    Bytes results;
    ASSERT_TRUE(formattest::ReadFile(folder.File("out"), &results));

    RARVM vm;
    ASSERT_TRUE(vm.HasMemory());
    size_t at = 0, filtered = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const ModelCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " type " + std::to_string(c.type) + " length " +
                     std::to_string(c.block.size()) + " R0 " + std::to_string(c.r0) + " R1 " +
                     std::to_string(c.r1) + " R6 " + std::to_string(c.r6));
        // A result is one byte for accepted or refused, a 4-byte length and that many bytes. Both
        // checks on the remaining size are fatal, because going on would read past the end of the
        // results.
        ASSERT_LE(at + 5, results.size());
        bool ok = results[at] != 0;
        size_t length = formattest::Get32(results, at + 1);
        at += 5;
        ASSERT_LE(at + length, results.size());
        Bytes expected(results.begin() + at, results.begin() + at + length);
        at += length;
        FilterRun run = Execute(vm, c.type, c.block, c.r0, c.r1, c.r6);
        ASSERT_EQ(run.ok, ok);
        if (ok) {
            ++filtered;
            EXPECT_EQ(run.output, expected);
        } else {
            // A refused filter has to leave the block as it was, since those bytes are what gets
            // written out.
            EXPECT_EQ(run.blockAfter, c.block);
        }
    }
    // Bytes left over would mean that the tool answered more than it was asked, or that the two
    // sides had lost step.
    EXPECT_EQ(at, results.size());
    // If both sides refused nearly everything they would agree without testing any filter, so more
    // than three quarters must have run.
    EXPECT_GT(filtered, cases.size() * 3 / 4);
}

// ---- limits and edge cases, without the model

u32 Word(const Bytes& b, size_t at) { return formattest::Get32(b, at); }

TEST_F(RarVm, E8AddressesAtTheirBorders) {
    RARVM vm;
    ASSERT_TRUE(vm.HasMemory());
    // The filter works with R6 plus the index of the operand's first byte, here 1. So 0x1000 - 1
    // gives 0xFFF. At 0x20 the address -16 reaches 0x21 - 16, which is not negative, and 0x1000000
    // is added. At 0 it reaches 1 - 16, which is negative, and the operand is kept.
    struct Case {
        u32 position, address, expected;
    } cases[] = {
        {0, 0x00001000, 0x00000FFF},            // forward call: made relative
        {0x20, 0xFFFFFFF0, 0x00FFFFF0},         // backward call into the file: made absolute
        {0x00, 0xFFFFFFF0, 0xFFFFFFF0},         // backward call before the file: kept
        {0, 0x01000000, 0x01000000},            // beyond 16 MB: kept
        {0x01000000, 0x00000100, 0xFF0000FF},   // positions past 16 MB do not wrap
        {0xFFFFFFFF, 0x00000005, 0x00000005},   // the position itself wraps at 2^32
    };
    for (u32 type : {VMSF_E8, VMSF_E8E9}) {
        for (const Case& c : cases) {
            Bytes block = {0xE8, 0, 0, 0, 0, 0x90};
            formattest::Put32(block, 1, c.address);
            FilterRun run = Execute(vm, type, block, 0, 0, c.position);
            ASSERT_TRUE(run.ok);
            EXPECT_EQ(Word(run.output, 1), c.expected) << std::hex << c.position << " " << c.address;
        }
    }
    // E9 only for E8E9; operand bytes are never opcodes; 4 bytes or fewer unchanged.
    Bytes jumps = {0xE9, 0x10, 0, 0, 0, 0xE8, 0xE8, 0, 0, 0, 0, 0};
    FilterRun e8 = Execute(vm, VMSF_E8, jumps, 0);
    FilterRun e8e9 = Execute(vm, VMSF_E8E9, jumps, 0);
    EXPECT_EQ(Word(e8.output, 1), 0x10u);
    EXPECT_EQ(Word(e8.output, 6), 0xE8u - 6);
    EXPECT_EQ(Word(e8e9.output, 1), 0x10u - 1);
    EXPECT_EQ(Word(e8e9.output, 6), 0xE8u - 6);
    // Had the 0xE8 at index 6 been taken for an opcode, its operand 0 would have become 0 - 7 =
    // 0xFFFFFFF9, and this byte would be 0xFF.
    EXPECT_EQ(e8e9.output[10], 0);
    for (size_t n = 1; n <= 4; ++n) {
        Bytes shortBlock(n, 0xE8);
        EXPECT_EQ(Execute(vm, VMSF_E8E9, shortBlock, 0).output, shortBlock);
    }
}

TEST_F(RarVm, ItaniumBlocksBelow22BytesStayUnchanged) {
    RARVM vm;
    ASSERT_TRUE(vm.HasMemory());
    // Template 0x10 tests slot 2; its opcode (bits 124-127) is 5 and its
    // 20-bit field (bits 100-119) is 0: bundle 1 makes it 0xFFFFF.
    Bytes block(22, 0);
    block[0] = 0x10;
    block[15] = 0x50;
    // R6 is 0x10, one bundle of 16 bytes, so 1 is subtracted from the field: 0 - 1 in 20 bits is
    // 0xFFFFF.
    FilterRun run = Execute(vm, VMSF_ITANIUM, block, 0, 0, 0x10);
    ASSERT_TRUE(run.ok);
    // Bit 100 is bit 4 of byte 12, so the field fills the upper half of that byte and all of bytes
    // 13 and 14. Byte 15, with the opcode, must stay 0x50.
    EXPECT_EQ(run.output[12], 0xF0);
    EXPECT_EQ(run.output[13], 0xFF);
    EXPECT_EQ(run.output[14], 0xFF);
    EXPECT_EQ(run.output[15], 0x50);
    // The 16-byte bundle is still complete here, so only the total length of 21 can be what keeps
    // it unchanged.
    Bytes shorter(block.begin(), block.begin() + 21);
    run = Execute(vm, VMSF_ITANIUM, shorter, 0, 0, 0x10);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output, shorter);
}

TEST_F(RarVm, UpcaseEscapes) {
    RARVM vm;
    ASSERT_TRUE(vm.HasMemory());
    // A 2 followed by another byte gives that byte minus 0x20, so 0x42 becomes 0x22 and 0x00 wraps
    // to 0xE0. A doubled 2 gives a single 2, which is why the output can be shorter than the
    // input.
    struct Case {
        Bytes in, out;
    } cases[] = {
        {{0x61, 0x02, 0x42, 0x02, 0x02}, {0x61, 0x22, 0x02}},
        {{0x41, 0x02}, {0x41, 0x02}},  // a lone 2 at the end is copied
        {{0x02, 0x02, 0x02}, {0x02, 0x02}},
        {{0x02, 0x00}, {0xE0}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        FilterRun run = Execute(vm, VMSF_UPCASE, c.in, 0);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.output, c.out);
    }
}

TEST_F(RarVm, LimitsAndRefusals) {
    RARVM vm;
    ASSERT_TRUE(vm.HasMemory());
    // Most limits come as pairs, the last accepted value beside the first refused one, so moving a
    // limit by one in either direction makes a case fail.
    struct Case {
        const char* what;
        u32 type, length, r0, r1;
        bool ok;
    } cases[] = {
        {"delta at its limit", VMSF_DELTA, 0x1DFFF, 4, 0, true},
        {"delta past it", VMSF_DELTA, 0x1E000, 4, 0, false},
        {"audio past its limit", VMSF_AUDIO, 0x1E000, 1, 0, false},
        {"rgb past its limit", VMSF_RGB, 0x1E000, 6, 0, false},
        {"upcase past its limit", VMSF_UPCASE, 0x1E000, 0, 0, false},
        {"delta without channels", VMSF_DELTA, 100, 0, 0, false},
        {"delta 1024 channels", VMSF_DELTA, 100, 1024, 0, true},
        {"delta 1025 channels", VMSF_DELTA, 100, 1025, 0, false},
        {"audio 2^32-1 channels", VMSF_AUDIO, 100, 0xFFFFFFFF, 0, false},
        {"audio 1024 channels", VMSF_AUDIO, 100, 1024, 0, true},
        {"rgb row above the block", VMSF_RGB, 99, 99 + 4, 0, false},
        {"rgb row of the block", VMSF_RGB, 99, 99 + 3, 0, true},
        {"rgb parameter below 3", VMSF_RGB, 99, 2, 0, false},
        {"rgb red position 3", VMSF_RGB, 99, 9, 3, false},
        {"rgb of 2 bytes", VMSF_RGB, 2, 3, 0, false},
        {"e8 at the block limit", VMSF_E8, 0x3BFFF, 0, 0, true},
        {"e8 past it", VMSF_E8, 0x3C000, 0, 0, false},
        {"itanium past it", VMSF_ITANIUM, 0x3C000, 0, 0, false},
        {"no filter", VMSF_NONE, 100, 0, 0, false},
        {"unknown type", 8, 100, 0, 0, false},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block(c.length);
        for (u8& b : block) b = static_cast<u8>(rng() | 0x80);  // no E8 escapes of Upcase
        // Scatters call opcodes through the block so that the E8 run at its limit has operands to
        // convert.
        for (size_t i = 0; i < block.size(); i += 97) block[i] = 0xE8;
        FilterRun run = Execute(vm, c.type, block, c.r0, c.r1, 0x100);
        EXPECT_EQ(run.ok, c.ok);
        if (!run.ok) {
            EXPECT_EQ(run.blockAfter, block);
        }
    }
    // A block length past the memory is refused before anything is read.
    RARVMCall call = {VMSF_DELTA, {1, 0, 0, 0x3C000, 0xFFFFFFFF, 0, 0, 0}, nullptr, 0};
    EXPECT_FALSE(vm.Execute(&call));
    // E8 works in place and takes longer blocks than Delta, so it is tried separately with a
    // length equal to the whole memory.
    call.registers[4] = RARVM::kMemorySize;
    call.type = VMSF_E8;
    EXPECT_FALSE(vm.Execute(&call));
}

TEST_F(RarVm, CopyStopsAtTheMemoryEnd) {
    RARVM vm;
    ASSERT_TRUE(vm.HasMemory());
    const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only 3 of the 8 bytes fit, and the copy must be cut short rather than refused.
    vm.CopyIntoMemory(RARVM::kMemorySize - 3, bytes, sizeof(bytes));
    EXPECT_EQ(vm.Memory()[RARVM::kMemorySize - 3], 1);
    EXPECT_EQ(vm.Memory()[RARVM::kMemorySize - 1], 3);
    vm.CopyIntoMemory(RARVM::kMemorySize, bytes, sizeof(bytes));
    // 0xFFFFFFFF + 8 wraps to 7 in 32 bits, so a bounds check that simply added the two would let
    // this copy through.
    vm.CopyIntoMemory(0xFFFFFFFF, bytes, sizeof(bytes));
    EXPECT_EQ(vm.Memory()[RARVM::kMemorySize - 1], 3);
}

TEST_F(RarVm, WithoutMemoryEveryFilterFails) {
    // This has to come before the RARVM is constructed, because the constructor is where the
    // memory is requested.
    allocator.RefuseAfter(0);
    RARVM vm;
    EXPECT_FALSE(vm.HasMemory());
    EXPECT_EQ(vm.Memory(), nullptr);
    const u8 bytes[4] = {0xE8, 0, 0, 0};
    // The copy has to do nothing when there is no memory. Writing through the null pointer would
    // crash the test here.
    vm.CopyIntoMemory(0, bytes, sizeof(bytes));
    RARVMCall call = {VMSF_E8, {0, 0, 0, 0x3C000, 16, 0, 0, 0}, nullptr, 0};
    EXPECT_FALSE(vm.Execute(&call));
    EXPECT_EQ(call.filteredData, nullptr);
    // Checked while the vm is still alive, so a failed construction may not hold on to any block.
    EXPECT_EQ(allocator.LiveBlocks(), 0);
}

}  // namespace

}  // namespace rar_vm_test
