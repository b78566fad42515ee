// The condition, jump, gate and result opcodes of the common set, run as
// assembled programs through the component's raw slots, and the run frame
// slots checked on the handlers themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_condition.h"

namespace vm_ops_condition_test {

using namespace testhost;

namespace {

const char kHeader[] = "129 u8:1 u16:0x7FFF u32:0\n";
const u32 kBaseType = 0x1;
const u16 kProduct = 0x1234;

std::vector<u8> Content(size_t size = 100) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i);
    memcpy(bytes.data(), "MARK", 4);
    return bytes;
}

// What a condition case changes before the run, by whether its condition
// C holds; answers the operand text of both opcodes.
struct Setting {
    u32 type = kBaseType;
    std::vector<u16> parameters;
    std::string prefix;  // instructions before the condition
    std::string operand;
    std::vector<u32> ids;
};

struct ConditionPair {
    const char* name;
    u32 unless;  // skip unless C (0: none)
    u32 when;    // skip when C (0: none)
    std::function<Setting(bool)> set;
};

Setting Param(u16 id, bool c) {
    Setting s;
    if (c) s.parameters.push_back(id);
    return s;
}

Setting Operand(const std::string& operand) {
    Setting s;
    s.operand = operand;
    return s;
}

// Runs prefix, the condition and then 219 63: answers whether 219 ran
// (register 63 reaches the host as option 4).
bool NextRanBody(const std::string& body, const Setting& s) {
    VmMachineHost host;
    for (u16 id : s.parameters) host.engine.parameters.Add(id, 1);
    host.engine.services.SetVersion(7, 3).SetProductId(kProduct);
    host.SetObject(Content(), s.type);
    EXPECT_TRUE(host.AttachAll());
    CVirtranInterpreter::IdList list{const_cast<u32*>(s.ids.data()), static_cast<u32>(s.ids.size())};
    host.SetParameter(12, &list);
    EXPECT_EQ(0, host.Detect(VmProgram(kHeader + body))) << body;
    return host.engine.options.Has(4);
}

bool NextRan(u32 opcode, const Setting& s) {
    return NextRanBody(s.prefix + std::to_string(opcode) + " " + s.operand + "\n219 u8:63\n", s);
}

}  // namespace

TEST(VmConditions, SkipUnlessAgainstSkipWhen) {
    std::vector<ConditionPair> pairs = {
        {"mask 0x10", 8, 0, [](bool c) { Setting s; s.type = c ? 0x11 : 0x1; return s; }},
        {"mask 0x4", 9, 0, [](bool c) { Setting s; s.type = c ? 0x5 : 0x1; return s; }},
        {"mask shares m", 428, 429, [](bool c) { return Operand(c ? "u32:0x3" : "u32:0x6"); }},
        {"parameter 403", 93, 0, [](bool c) { return Param(403, c); }},
        {"parameter by id", 149, 150, [](bool c) { Setting s = Param(777, c); s.operand = "u16:777"; return s; }},
        {"parameter 504", 355, 356, [](bool c) { return Param(504, c); }},
        {"parameter 400", 357, 358, [](bool c) { return Param(400, c); }},
        {"parameter 401", 359, 360, [](bool c) { return Param(401, c); }},
        {"parameter 560", 361, 362, [](bool c) { return Param(560, c); }},
        {"parameter 524", 364, 363, [](bool c) { return Param(524, c); }},
        {"parameter 561", 365, 366, [](bool c) { return Param(561, c); }},
        {"name pattern", 231, 232, [](bool c) { return Operand(c ? "text:\"*.BIN\"" : "text:\"*.exe\""); }},
        {"name pattern exact", 231, 232, [](bool c) { return Operand(c ? "text:\"OBJECT.?IN\"" : "text:\"object\""); }},
        // 252 skips when major >= v, 423 when major < v (major is 7).
        {"host major", 423, 252, [](bool c) { return Operand(c ? "imm:7" : "imm:8"); }},
        {"host major, long immediate", 423, 252, [](bool c) { return Operand(c ? "u32:6" : "u32:0x100"); }},
        {"at the start", 369, 0, [](bool c) { Setting s; s.prefix = c ? "" : "4\n"; return s; }},
        {"product", 394, 395, [](bool c) { return Operand(c ? "u16:0x1234" : "u16:0x1235"); }},
        {"machine level", 397, 398, [](bool c) { return Operand(c ? "u8:8" : "u8:9"); }},
        // The service result starts as 0xFFFFFFFF.
        {"service result", 421, 422, [](bool c) { return Operand(c ? "u32:0xFFFFFFFF" : "u32:5"); }},
        {"id list", 438, 439, [](bool c) {
             Setting s;
             s.ids = {9, 0x10005, 40};
             s.operand = c ? "u16:3 u16:40" : "u16:3 u16:5";  // ids compare as 32-bit values
             return s;
         }},
        // 491 skips unless the bytes hold, 492 when they hold.
        {"masked bytes", 491, 492, [](bool c) { return Operand(c ? "masked:\"M?R\"" : "masked:\"MAX\""); }},
    };
    for (const ConditionPair& p : pairs) {
        if (!p.set) continue;
        for (bool c : {true, false}) {
            if (p.unless) {
                EXPECT_EQ(c, NextRan(p.unless, p.set(c))) << p.name << " unless, C " << c;
            }
            if (p.when) {
                EXPECT_EQ(!c, NextRan(p.when, p.set(c))) << p.name << " when, C " << c;
            }
        }
    }
    // 384 alone: skip when minor >= v.
    EXPECT_FALSE(NextRan(384, Operand("imm:3")));
    EXPECT_TRUE(NextRan(384, Operand("imm:4")));
    // The id list: empty, or an operand shorter than one id, never holds.
    Setting none = Operand("u16:40");
    EXPECT_FALSE(NextRan(438, none));
    Setting shortOperand = Operand("u8:40");
    shortOperand.ids = {40};
    EXPECT_FALSE(NextRan(438, shortOperand));
    EXPECT_TRUE(NextRan(439, shortOperand));
}

TEST(VmConditions, HostileOperandsFail) {
    // Too short for their fields: the run stops by failure before 219.
    for (const char* row : {"428 u16:1", "429", "149 u8:1", "150", "394 u8:1", "397", "421 u16:0", "422 u8:0"}) {
        EXPECT_FALSE(NextRanBody(std::string(row) + "\n219 u8:63\n", Setting())) << row;
    }
    // A name pattern as long as an operand can be is matched as a
    // terminated copy.
    EXPECT_TRUE(NextRan(232, Operand("text:\"" + std::string(255, 'x') + "\"")));
}

namespace {

class VmJumps : public ::testing::Test {
protected:
    // Runs prefix, the jump, "5" and label x: with 219 63 on an object of
    // `size` bytes: "jumped" when the jump passed over 5, "fell through"
    // when 5 ran, "failed" when the run stopped before x:.
    std::string Run(const std::string& jump, size_t size = 100, u32 type = kBaseType,
                    const std::string& prefix = "") {
        VmMachineHost host;
        host.engine.services.SetVersion(7, 3);
        host.SetObject(Content(size), type);
        EXPECT_TRUE(host.AttachAll());
        std::string body = prefix + jump + "\n219 u8:62\n5\nx:\n219 u8:63\n";
        host.Detect(VmProgram(kHeader + body));
        if (!host.engine.options.Has(4)) return "failed";
        // The position at x: is the object's size when the jump passed over
        // 5 (position 0).
        return host.engine.options.Value(4) == 0 ? "fell through" : "jumped";
    }
};

}  // namespace

TEST_F(VmJumps, TakenAndNotTaken) {
    // The body starts with 4 (position = size) so a jump skips "5".
    struct Case {
        const char* jump;
        size_t size;
        u32 type;
        const char* outcome;
    } cases[] = {
        {"214 jump:x", 100, 0x11, "jumped"},
        {"214 jump:x", 100, 0x01, "fell through"},
        {"215 jump:x", 100, 0x05, "jumped"},
        {"215 jump:x", 100, 0x01, "fell through"},
        // 216 jumps when size > v (16 bits of v), 217 when size <= v.
        {"216 u16:0x1234 jump:x", 0x1234, kBaseType, "fell through"},
        {"217 u16:0x1234 jump:x", 0x1234, kBaseType, "jumped"},
        {"216 u16:0x1233 jump:x", 0x1234, kBaseType, "jumped"},
        {"217 u16:0x1233 jump:x", 0x1234, kBaseType, "fell through"},
        {"216 u32:0x10000063 jump:x", 100, kBaseType, "jumped"},  // only 16 bits of v: 0x63
        {"216 u8:100 jump:x", 100, kBaseType, "fell through"},
        {"250 u32:99 jump:x", 100, kBaseType, "jumped"},
        {"250 u32:100 jump:x", 100, kBaseType, "fell through"},
        {"251 u32:100 jump:x", 100, kBaseType, "jumped"},
        {"251 u32:99 jump:x", 100, kBaseType, "fell through"},
        {"250 u32:0x10000000 jump:x", 100, kBaseType, "fell through"},  // all 32 bits count
        {"253 u8:7 jump:x", 100, kBaseType, "jumped"},
        {"253 u8:8 jump:x", 100, kBaseType, "fell through"},
        {"253 jump:x", 100, kBaseType, "jumped"},  // no value: 0
        // The service result starts as 0xFFFFFFFF.
        {"417 u32:0xFFFFFFFF jump:x", 100, kBaseType, "jumped"},
        {"417 u32:1 jump:x", 100, kBaseType, "fell through"},
        {"418 u32:1 jump:x", 100, kBaseType, "jumped"},
        {"418 u32:0xFFFFFFFF jump:x", 100, kBaseType, "fell through"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.outcome, Run(c.jump, c.size, c.type, "4\n")) << c.jump;
}

TEST_F(VmJumps, HostileJumpsFail) {
    // Too short for their fields, or a target past the code's end.
    for (const char* jump : {"216 u8:1", "250", "251 u8:0", "253 u8:0", "217 u16:1 u8:0", "417 u32:0xFFFFFFFF u8:0",
                             "418 u16:1", "216 u8:0 u16:0x4000", "217 u16:0xFFFF u16:0x4000",
                             "417 u32:0xFFFFFFFF u16:0x4000", "214 i16:-200"}) {
        EXPECT_EQ("failed", Run(jump, 100, 0x11, "4\n")) << jump;
    }
}

TEST(VmFlow, GatesAndResultTests) {
    struct Case {
        const char* body;
        u16 parameter;  // 0: none
        u16 result;
        bool reached;   // the final 219 63 ran
    } cases[] = {
        {"30\n", 400, 0, true},
        {"30\n", 0, 0, false},
        {"31\n", 401, 0, true},
        {"31\n", 0, 0, false},
        {"165 masked:\"MARK\"\n33\n", 504, 2, true},
        {"165 masked:\"MARK\"\n33\n", 0, 0, false},  // stops with result 0
        {"165 masked:\"MARK\"\n37\n", 560, 2, true},
        {"165 masked:\"MARK\"\n37\n", 0, 0, false},
        {"165 masked:\"MARK\"\n115\n", 0, 0, false},  // 2: cleared and stop
        {"115\n", 0, 0, true},
        {"116\n", 0, 0, false},                       // 0: stop
        {"165 masked:\"MARK\"\n116\n", 0, 0, true},   // 2: cleared, go on
        {"161 masked:\"MA?K\"\n", 0, 0, true},
        {"161 masked:\"MAXK\"\n", 0, 0, false},
        {"165 masked:\"MARK\"\n161 masked:\"MAXK\"\n", 0, 2, false},  // a plain stop keeps the result
        {"434\n", 0, 0, false},
        {"434 u8:1 u8:2\n", 0, 0, false},
        {"450\n", 0, 0, true},
        {"229 masked:\"MARK\"\n", 0, 2, false},       // found: result 2 and stop
        {"229 masked:\"MARX\"\n", 0, 0, true},
        {"165 masked:\"MARK\"\n85\n229 masked:\"MAR\"\n", 0, 2, false},
        {"165 masked:\"MARK\"\n229 masked:\"MARK\"\n", 0, 2, true},  // a result set: nothing
    };
    for (const Case& c : cases) {
        VmMachineHost host;
        if (c.parameter) host.engine.parameters.Add(c.parameter, 1);
        host.SetObject(Content(), kBaseType);
        ASSERT_TRUE(host.AttachAll());
        EXPECT_EQ(c.result, host.Detect(VmProgram(kHeader + std::string(c.body) + "219 u8:63\n"))) << c.body;
        EXPECT_EQ(c.reached, host.engine.options.Has(4)) << c.body;
    }
}

namespace {

// Runs one handler over one assembled instruction on a bare interpreter.
struct HandlerBench {
    HandlerBench() : vm(nullptr, 0), frame(0) {}
    VmMachineHost host;  // the library's allocator
    u32 Run(OpHandler handler, u32 opcode, const std::string& text, u64 position = 0) {
        code = VmProgram(text);
        vm.codeStart = vm.current = code.data();
        while (*vm.current == 0xFF) vm.current += 2;  // the prefixes of opcodes above 255
        vm.next = vm.current + vm.InstructionSize();
        vm.position = position;
        return handler(vm, opcode, nullptr, &state, frame);
    }
    CVirtranInterpreter vm;
    CVirtranState state;
    RunFrame frame;
    std::vector<u8> code;
};

}  // namespace

TEST(VmFrameSlots, HitSlotsEngineValueAndOperands) {
    HandlerBench b;
    std::string words = "202";
    for (u32 i = 1; i <= 14; ++i) words += " u16:" + std::to_string(0x100 * i + i);
    ASSERT_EQ(OP_CONTINUE, b.Run(OpSetHitSlots, 202, words));
    for (u32 i = 0; i < 12; ++i) EXPECT_EQ(0x100 * (i + 1) + i + 1, b.frame.hitSlots[i]) << i;
    EXPECT_EQ(0xFFFFFFFFu, b.frame.hitSlots[12]);
    EXPECT_EQ(0xFFFFFFFFu, b.frame.hitSlots[13]);
    EXPECT_EQ(0xD0Du, b.frame.hitSlots[14]);
    EXPECT_EQ(0xE0Eu, b.frame.hitSlots[15]);
    EXPECT_EQ(OP_FAIL, b.Run(OpSetHitSlots, 202, "202 u16:1 u16:2"));

    // 203: a plain value, and the register form.
    EXPECT_EQ(OP_CONTINUE, b.Run(OpSetHitDistance, 203, "203 u16:0xFFEF"));
    EXPECT_EQ(0xFFEFu, b.frame.hitSlots[14]);
    b.state.SetRegister(3, 0x500);
    EXPECT_EQ(OP_CONTINUE, b.Run(OpSetHitDistance, 203, "203 u16:0xFFF3", 0x100));
    EXPECT_EQ(0x400u, b.frame.hitSlots[14]);
    b.state.SetRegister(15, 0x1'0000'0010ull);
    EXPECT_EQ(OP_CONTINUE, b.Run(OpSetHitDistance, 203, "203 u16:0xFFFF", 0x20));
    EXPECT_EQ(0xFFFFFFF0u, b.frame.hitSlots[14]) << "low words, 32-bit difference";
    b.state.markers[4] = VM_REGISTER_UNSET;
    EXPECT_EQ(OP_FAIL, b.Run(OpSetHitDistance, 203, "203 u16:0xFFF4"));
    EXPECT_EQ(OP_FAIL, b.Run(OpSetHitDistance, 203, "203 u8:1"));

    EXPECT_EQ(OP_CONTINUE, b.Run(OpSetHitSlot, 414, "414 u8:0x17 u32:0xCAFE"));
    EXPECT_EQ(0xCAFEu, b.frame.hitSlots[7]);
    EXPECT_EQ(OP_FAIL, b.Run(OpSetHitSlot, 414, "414 u8:1 u16:2"));

    EXPECT_EQ(OP_CONTINUE, b.Run(OpSetEngineValue, 419, "419 u32:0x12345678"));
    EXPECT_EQ(0x12345678u, b.frame.engineValue12);
    EXPECT_EQ(OP_FAIL, b.Run(OpSetEngineValue, 419, "419 u16:1"));

    for (u32 i = 0; i < 20; ++i) {
        u32 slot = i % 15;
        ASSERT_EQ(OP_CONTINUE, b.Run(OpAddOperand, 437, "437 u8:" + std::to_string(slot)));
        EXPECT_EQ(b.vm.current, b.frame.operandTable[slot]);
    }
    EXPECT_EQ(15u, b.frame.operandCount) << "the count is capped";
    EXPECT_EQ(OP_FAIL, b.Run(OpAddOperand, 437, "437 u8:15"));
    EXPECT_EQ(OP_FAIL, b.Run(OpAddOperand, 437, "437"));
}

}  // namespace vm_ops_condition_test
