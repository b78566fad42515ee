// The call of the host's external engine by opcodes 416, 420 and 436.
#include <cstring>

#include "database/query/query_interfaces.h"
#include "machine/external/external_engine.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/engine_context.h"
#include "runtime/memory/memory_manager_interface.h"

namespace {

// Prepares and runs one call of the host's external engine for a program. Depending on the opcode,
// the argument is a number from the instruction, a number looked up in the verb table, or a data
// block gathered from the instruction and its continuations. The engine is then given the run's
// values and switches, executed, and asked for a new position. The frame carries values in and the
// result out, and its one-time inputs are reset after the call.
const u32 kOpData = 416;
const u32 kOpValue = 420;
const u32 kOpVerb = 436;
const u8 kContinuation = 0xA0;  // the low byte of 416 behind its prefix
const u8 kDataEnd = 127;
const u32 kVerbTable = 20;
const u32 kVerbName = 54;
const u32 kVerbValue = 55;
const u32 kVerbByte = 56;
const u32 kVerbBytes = 57;

// Engine value 11 from the verb table: [2] n, n name bytes, then a byte k
// and k bytes the verb's row must hold. False when anything differs.
bool LookUpVerb(CVirtranInterpreter& vm, CVirtranState* state, addr_word* value) {
    u8 n = 0, k = 0;
    if (!vm.Byte(2, &n) || !vm.Byte(3u + n, &k) || !vm.HasField(4u + n, k) || !state->database) return false;
    // The key is the address of the counted name, length byte first. With n = 4 the name fills
    // bytes 3 to 6, k is at 7 and the expected bytes start at 8.
    const u8* name = vm.current + 2;
    const u8* expected = vm.current + 4 + n;
    addr_word key = AddressWord(name);
    IResultSet* rows = nullptr;
    if (!state->database->Query(kVerbTable, kVerbName, &key, &rows) || !rows) return false;
    addr_word verbByte = 0, verbBytes = 0;
    // The row's stored count has to equal k before its bytes are compared, which keeps memcmp
    // within the length the row states.
    bool same = rows->First(kVerbByte, &verbByte) && verbByte == k && rows->GetValue(kVerbBytes, &verbBytes);
    if (same && k) {
        const u8* held = WordAddress<const u8>(verbBytes);
        same = held && memcmp(held, expected, k) == 0;
    }
    same = same && rows->GetValue(kVerbValue, value);
    // Released after the last read from the row, on matching and differing rows alike.
    rows->Release();
    return same;
}

}  // namespace

u32 CVirtranInterpreter::CallExternalEngine(u32 opcode, CVirtranFileAnalyser* analyser, CVirtranState* state,
                                            RunFrame& frame) {
    IExternalEngine* engine = state->externalEngine;
    if (!engine) return OP_CONTINUE;
    // An open call-out is ended before the engine runs; the outcome of the close is not looked at.
    if (analyser) analyser->Callout().Close();

    IMemoryManager* memory = context ? context->memoryManager : nullptr;
    u8* block = nullptr;
    u32 blockSize = 0;
    if (opcode == kOpValue) {
        if (!Dword(2, &frame.engineValue11)) return OP_FAIL;
    } else if (opcode == kOpVerb) {
        addr_word value = 0;
        // A verb that does not match skips the engine, and the program continues.
        if (!LookUpVerb(*this, state, &value)) return OP_CONTINUE;
        frame.engineValue11 = static_cast<u32>(value);  // the verb's value is a number
    } else if (opcode == kOpData) {
        u16 size = 0;
        if (!Word(2, &size)) return OP_FAIL;
        // The operands begin with the two-byte size, so 202 operand bytes carry 200 bytes of data.
        u32 first = OperandLength() >= 2 ? OperandLength() - 2 : 0;
        bool whole = first <= size;
        // The continuations follow: FF xx A0 n and n more bytes each; they
        // and the closing 127 belong to this instruction whatever comes.
        const u8* at = next;
        u32 filled = first;
        while (InCode(at + 4) && at[0] == VM_OP_PREFIX && at[2] == kContinuation && InCode(at + 4 + at[3])) {
            // The room left is taken as 0 once filled reaches size, because the unsigned
            // difference would wrap. With size 300 and 200 filled, a piece of 101 bytes clears
            // whole.
            if (static_cast<u32>(at[3]) > size - (filled < size ? filled : size)) whole = false;
            filled += at[3];
            at += 4 + at[3];
        }
        bool closed = InCode(at + 1) && *at == kDataEnd;
        // Moved before the checks below, so that a malformed block is stepped over and its pieces
        // are not run as instructions.
        next = closed ? at + 1 : at;
        if (!whole || filled != size || !closed) return OP_CONTINUE;
        block = size && memory ? static_cast<u8*>(memory->Allocate(size)) : nullptr;
        if (size && !block) return OP_CONTINUE;
        if (first) memcpy(block, current + 4, first);
        u32 put = first;
        // Second walk over the same pieces. The total was found equal to size, so the copies fill
        // the block exactly.
        for (const u8* piece = current + 2 + current[1]; piece < at; piece += 4 + piece[3]) {
            memcpy(block + put, piece + 4, piece[3]);
            put += piece[3];
        }
        blockSize = size;
    }

    engine->SetObject(ENGINE_OBJECT_STATE, state);
    engine->SetValue(ENGINE_VALUE_11, frame.engineValue11);
    engine->SetValue(ENGINE_VALUE_12, frame.engineValue12);
    // One switch of each pair is sent on every call, so the engine is told both states of a flag.
    engine->SetSwitch(detectionFlag ? ENGINE_SWITCH_DETECTION : ENGINE_SWITCH_REPAIR);
    engine->SetSwitch(state->extendedChecksum ? ENGINE_SWITCH_EXTENDED_CHECKSUM : ENGINE_SWITCH_PLAIN_CHECKSUM);
    engine->SetSwitch(state->engineFlag ? ENGINE_SWITCH_FLAG_RAISED : ENGINE_SWITCH_FLAG_CLEAR);
    engine->SetValue(ENGINE_VALUE_POSITION, static_cast<u32>(position));
    if (frame.operandCount) engine->SetArray(ENGINE_ARRAY_OPERANDS, frame.operandTable, frame.operandCount);
    frame.serviceResult = engine->Execute(block, blockSize);
    // Value 11 and the operands serve one call; without the reset the next call would inherit
    // them.
    frame.engineValue11 = 0xFFFFFFFF;
    frame.operandCount = 0;
    u32 answer = 0;
    // The answer is signed and gets extended: 0xFFFFFFFF becomes a position with all 64 bits set.
    // Without an answer the position stays.
    if (engine->GetValue(ENGINE_ANSWER_POSITION, &answer)) position = static_cast<u64>(static_cast<i64>(static_cast<i32>(answer)));
    if (block) memory->Free(block);
    return OP_CONTINUE;
}
