// The byte-code interpreter of the signature machine. It runs a detection or
// repair program instruction by instruction against the scanned object,
// through the common dispatcher and then the detection or repair one, keeps
// the position register and the code pointers, a value stack for loop marks
// and a call stack for subroutines, and can be re-entered by opcodes that run
// the rest of the program once per found item.
//
// Encoding: an opcode byte below 0x80 is a one-byte instruction; one of 0x80
// or above is followed by a length byte L and L operand bytes. The prefix
// 0xFF with its length byte adds 256 to the opcode that follows. Byte 0 ends
// the code, opcode 7 ends a run.
//
// Programs come from the signature database and end with byte 0 at an
// instruction boundary. Every operand is read through one reader bounded by
// the instruction's L; every jump, loop mark, return offset and seek target
// must lie between the code start and the code's terminating byte 0.
#pragma once

#include <cstdio>

#include "machine/interpreter/forth_stack.h"
#include "runtime/memory/memory_base.h"
#include "runtime/text/sfilename.h"
#include "runtime/types.h"

class CVirtranFileAnalyser;
class CVirtranState;
class CVirtranInterpreter;
class BPRepair;
struct EngineContext;

// Handler answers.
enum OpResult : u32 {
    OP_NOT_HANDLED = 0,
    OP_CONTINUE = 1,
    OP_STOP = 2,
    OP_FAIL = 3,
    // Only from the run loop's dispatch: the detection or repair handler
    // stopped or failed and the run has been finished; the loop ends.
    OP_RUN_FINISHED = 4,
};

enum VMOpcodes : u32 {
    VM_OP_END_RUN = 7,
    VM_OP_RETURN = 21,
    VM_OP_END_NESTED = 29,
    VM_OP_PREFIX = 0xFF,
    VM_OP_BARRIER = 0x81,
    VM_OP_MASK_HIGH = 0x80,
};

// Opcodes run below this; a prefix chain that goes higher names none.
const u32 VM_OPCODE_LIMIT = 512;
// Instructions one top-level run may execute, nested runs and subroutines
// included. The fuzzing build gives a run less, so that a set of programs
// that each run to their budget stays inside the fuzzing engine's time-out.
#ifdef SCANCORE_FUZZ_STEP_BUDGET
const u32 VM_STEP_BUDGET = SCANCORE_FUZZ_STEP_BUDGET;
#else
const u32 VM_STEP_BUDGET = 16777216;
#endif
// Whole passes over the scanned object that the searches of one top-level
// run may at least make, however large the object (see ChargeExamined).
const u32 VM_SEARCH_PASSES = 64;
// Runs nest at most this deep.
const i32 VM_NESTING_LIMIT = 32;
const u32 VM_STACK_CELLS = 32;
const u32 VM_HIT_SLOTS = 22;
const u32 VM_OPERAND_SLOTS = 15;
// Searches over a computed length take patterns of at most 64 bytes and look
// at no more than 8192 bytes.
const u32 VM_SIZED_PATTERN_LIMIT = 64;
const u32 VM_SIZED_RANGE_LIMIT = 8192;
// Parameters the interpreter asks.
const u32 VM_PARAM_NO_MEMOS = 603;

// One run's working values, on the run's own stack.
struct RunFrame {
    explicit RunFrame(u16 seedResult);

    u16 seed;
    u32 editWord;
    u32 engineValue12;
    u32 serviceResult;
    u32 engineValue11;
    u16 runResult;
    u32 skip;
    u32 hitSlots[VM_HIT_SLOTS];
    const u8* operandTable[VM_OPERAND_SLOTS];
    u32 operandCount;
};

// Handlers take their first three arguments in registers: dispatch is the
// interpreter's hottest path.
#if defined(__i386__)
#define VM_HANDLER_CALL __attribute__((regparm(3)))
#else
#define VM_HANDLER_CALL
#endif
typedef u32(VM_HANDLER_CALL* OpHandler)(CVirtranInterpreter& vm, u32 opcode, CVirtranFileAnalyser* analyser,
                                        CVirtranState* state, RunFrame& frame);

// A dispatcher: one handler (or none) per opcode.
struct OpTable {
    OpHandler handlers[VM_OPCODE_LIMIT];
};

extern const OpTable g_commonOps;
extern const OpTable g_detectionOps;
extern const OpTable g_repairOps;

// Reads a run of operand bytes little-endian, sign-extended from the top bit
// of the last byte used; count 0 gives the default.
i32 DecodeOperand(u32 count, const u8* bytes, i32 fallback, u32 maximum = 4);

class CVirtranCore : public MemoryBase {
public:
    CVirtranCore() : codeStart(nullptr), current(nullptr), next(nullptr) {}
    // Walks forward from the next instruction to one of this opcode (its low
    // byte); false at byte 0 or at a barrier byte 0x81.
    virtual bool SeekOpcode(u8 opcode);

    const u8* codeStart;
    const u8* current;
    const u8* next;
};

class CVirtranSignature : public CVirtranCore {};

class CVirtranInterpreter : public CVirtranSignature {
public:
    // The two stacks come from the host allocator; without memory they hold
    // nothing and every push fails.
    CVirtranInterpreter(EngineContext* context, u8 optionByte);
    ~CVirtranInterpreter() override;
    CVirtranInterpreter(const CVirtranInterpreter&) = delete;
    CVirtranInterpreter& operator=(const CVirtranInterpreter&) = delete;

    u16 Run(CVirtranFileAnalyser* analyser, CVirtranState* state, u16 seed);
    // Runs the rest of the program from the next instruction as a nested
    // run and puts back the instruction pointers, both stacks and the call
    // depth; false, with nothing run, at the nesting limit.
    bool RunNested(CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame, u16* result);
    void FinishRun(u32 stop, CVirtranFileAnalyser* analyser, RunFrame& frame);

    // The operand reader of the current instruction: a field must lie
    // inside the instruction's L operand bytes (byte offsets from the
    // opcode byte).
    u32 InstructionSize() const { return *current < 0x80 ? 1 : 2u + current[1]; }
    u32 OperandLength() const { return *current < 0x80 ? 0 : current[1]; }
    bool HasField(u32 at, u32 width) const { return at + width <= InstructionSize(); }
    bool Byte(u32 at, u8* out) const {
        if (!HasField(at, 1)) return false;
        *out = current[at];
        return true;
    }
    bool Word(u32 at, u16* out) const {
        if (!HasField(at, 2)) return false;
        *out = static_cast<u16>(current[at] | (current[at + 1] << 8));
        return true;
    }
    bool Dword(u32 at, u32* out) const {
        if (!HasField(at, 4)) return false;
        *out = static_cast<u32>(current[at]) | (static_cast<u32>(current[at + 1]) << 8) |
               (static_cast<u32>(current[at + 2]) << 16) | (static_cast<u32>(current[at + 3]) << 24);
        return true;
    }
    bool Qword(u32 at, u64* out) const;
    // DecodeOperand over the whole operand.
    i32 Immediate(i32 fallback) const { return DecodeOperand(OperandLength(), current + 2, fallback); }

    // Moves execution to `target`; false (the opcode fails) when it lies
    // outside the code.
    bool JumpTo(const u8* target);
    // Jumps `delta` bytes from `base` (inside the code).
    bool JumpRelative(const u8* base, i64 delta);
    // Jumps to this offset from the code start.
    bool JumpToOffset(u64 offset) {
        if (!codeStart) return false;
        return JumpToOffsetBefore(CodeEndKnown() ? m_codeEnd : CodeEnd(), offset);
    }
    // The same with the code's end at hand (KnownCodeEnd or CodeEnd).
    bool JumpToOffsetBefore(const u8* end, u64 offset) {
        if (!codeStart || offset > static_cast<u64>(end - codeStart)) return false;
        next = codeStart + offset;
        return true;
    }
    bool InCode(const u8* target) {
        if (!codeStart || target < codeStart) return false;
        return target <= (m_endFor == codeStart && m_codeEnd ? m_codeEnd : CodeEnd());
    }
    // The code's terminating byte 0, found by walking the instructions from
    // the code start once per code start.
    const u8* CodeEnd();
    // CodeEnd when it is known for the current code start already (a jump
    // then needs no walk), else null.
    bool CodeEndKnown() const { return m_endFor == codeStart && m_codeEnd; }
    const u8* KnownCodeEnd() const { return CodeEndKnown() ? m_codeEnd : nullptr; }
    // A new program may lie where an old one was.
    void ForgetCodeEnd() { m_endFor = nullptr; }

    // Subroutines.
    bool CallFunction(u32 id, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame, u32* stop);
    bool ReturnFromFunction(CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame, u32* stop);

    bool HasParameter(u32 id) const;
    // A length operand: -1 and -2 are marker register 1 or 2 minus the
    // position, both taken as 16-bit words (0 when the register is unset);
    // any other value is the length itself.
    u16 ComputeLength(i16 operand, const CVirtranState* state) const;
    // Opcodes 416, 420 and 436: hands the run's values, switches and an
    // optional data block to the host's external engine and runs it.
    u32 CallExternalEngine(u32 opcode, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame);
    u64 ObjectSize(CVirtranFileAnalyser*) const { return m_objectSize ? *m_objectSize : 0; }
    // Positions are signed in their high word.
    bool PositionInObject(CVirtranFileAnalyser* analyser) const {
        return static_cast<i64>(position) >= 0 && position <= ObjectSize(analyser);
    }
    bool TimedOut() const { return m_timedOut; }
    // Instructions a top-level run may execute (VM_STEP_BUDGET unless a
    // test or fuzz host lowers it).
    void SetStepBudget(u32 budget) { m_budget = budget; }
    // Charges an instruction's bulk work (bytes transformed or summed, and
    // the analyser's searches: a step a pattern byte and a few for setting
    // up each search) to the budget at one step a byte, about what a simple
    // instruction costs, so that the budget bounds a run's work and not only
    // its instruction count; the next instruction past the budget ends the
    // run.
    void ChargeWork(u64 bytes) {
        const u32 left = m_steps < m_budget ? m_budget - m_steps : 0;
        m_steps = bytes >= left ? (m_steps > m_budget ? m_steps : m_budget) : m_steps + static_cast<u32>(bytes);
    }
    // Charges the bytes the searches examined, in units of
    // CSearchStrategy::kBytesPerWork, against their own allowance: as many
    // units as the step budget or VM_SEARCH_PASSES + 1 whole passes over an
    // object of `objectSize` bytes, whichever is more. A program may search
    // a large object many times, and a loop of searches still ends; past
    // the allowance the next instruction ends the run as the budget does.
    void ChargeExamined(u64 units, u64 objectSize);

    EngineContext* context;
    u64 position;
    u32* checksumOutput;
    FILE* dumpFile;
    BPRepair* bootRepair;  // the disk repair of a repair run (the component owns it)
    u8 repairFlag;
    u8 detectionFlag;
    TSFilename objectName;
    TSFilename secondName;
    i32 nesting;
    i32 callDepth;
    ForthStack valueStack;
    struct SavedRegion {
        u8* data;
        u32 length;
        u32 active;
        u64 start;
        u64 second;
        u32 regionLength;
    } savedRegion;
    ForthStack callStack;
    u32 hostMajor;
    u32 hostMinor;
    struct IdList {
        u32* ids;
        u32 count;
    } idList;
    u8 reportPermitted;
    u8 optionByte;

    // (33c) True when one of the current instruction's u16 operands is in
    // the host's id list.
    bool IdListContains() const;
    // (33c) The checksum output's extended value over the current
    // instruction, read in the extended 16-bit checksum layout: a 32-bit
    // shift register fed with 7 bits of each count byte and 8 bits of each
    // range byte; 0 when the instruction has no room for its fields.
    u32 ExtendedChecksum(CVirtranFileAnalyser* analyser);

private:
    bool EnterFunction(u32 id, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame);
    bool SaveRegion(CVirtranFileAnalyser* analyser);
    void RestoreRegion(CVirtranFileAnalyser* analyser);
    void FreeSavedRegion();
    // The common dispatcher's handler of the opcode, then the run's own (a
    // detection or repair run) when the common one has none or declines:
    // OP_STOP or OP_FAIL from the common handler, OP_RUN_FINISHED when the
    // run's own stopped or failed and the run was finished, else
    // OP_CONTINUE. The searches the handlers made are charged to the budget.
    u32 Dispatch(u32 opcode, CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame);
    // Makes the instruction at `at` current and sets `after` past it (the run
    // loop's rule: a prefix is two bytes); false at byte 0, where `after` is
    // left as it was, and at the end of a run.
    bool Step(const u8* at, const u8*& after);

    const u64* m_objectSize;  // the scanned object's size during a run
    u32 m_steps;
    u32 m_budget;
    u64 m_examined;  // units charged by ChargeExamined in the top-level run
    bool m_timedOut;
    const u8* m_endFor;  // the code start m_codeEnd was found for
    const u8* m_codeEnd;
};
