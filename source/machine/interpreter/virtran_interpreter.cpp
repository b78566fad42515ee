/*
 * Runs signature byte code against an object. Run fetches instructions in a loop, handles frequent
 * opcodes in place and sends the others through Dispatch to handler tables, while a step budget
 * bounds the work. Calls switch codeStart and next to a subroutine's code and keep a three-cell
 * frame on callStack, which the return instruction unwinds. The object's loaded region is put
 * aside during the outermost call and brought back when that call returns. Jumps and returns are
 * expressed as offsets from codeStart, so codeStart must be switched before an offset is applied.
 */
#include "machine/interpreter/virtran_interpreter.h"

#include <cstring>

#include "machine/interpreter/function_cache.h"
#include "machine/interpreter/rpn_calculator.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_hot.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Length of the instruction at p as the steppers see it: a prefix is an
// instruction with its length byte.
inline u32 StepperLength(const u8* p) { return *p < 0x80 ? 1 : 2u + p[1]; }
// The run loop continues right after a prefix's two bytes.
inline u32 RunLength(const u8* p) { return *p == VM_OP_PREFIX ? 2 : StepperLength(p); }

// Blocks from here must go back through FreeWork with the same context, because the context
// decides which allocator is used.
void* AllocateWork(EngineContext* context, u32 size) {
    if (context && context->memoryManager) return context->memoryManager->Allocate(size);
    return EngineAlloc(size);
}

void FreeWork(EngineContext* context, void* block) {
    if (!block) return;
    if (context && context->memoryManager)
        context->memoryManager->Free(block);
    else
        EngineFree(block);
}

}  // namespace

// The result starts as the seed, so a run whose instructions never touch it returns the seed
// unchanged.
RunFrame::RunFrame(u16 seedResult)
    : seed(seedResult),
      editWord(0),
      engineValue12(0x7FFFFFFF),
      serviceResult(0xFFFFFFFF),
      engineValue11(0xFFFFFFFF),
      runResult(seedResult),
      skip(0),
      operandCount(0) {
    for (u32& slot : hitSlots) slot = 0xFFFFFFFF;
    for (const u8*& operand : operandTable) operand = nullptr;
}

// Reads a little-endian signed operand of count bytes, using at most maximum of them. An operand
// of no bytes yields the fallback.
i32 DecodeOperand(u32 count, const u8* bytes, i32 fallback, u32 maximum) {
    if (count > maximum) count = maximum;
    if (count == 0) return fallback;
    u32 value = 0;
    for (u32 i = count; i-- > 0;) value = (value << 8) | bytes[i];
    // Fills the bits above a short operand with its sign. The bytes FE FF give 0xFFFE, which
    // becomes 0xFFFFFFFE, or -2. Four bytes already fill the value, and a shift by 32 would be
    // undefined.
    if (count < 4 && (bytes[count - 1] & 0x80)) value |= ~0u << (8 * count);
    return static_cast<i32>(value);
}

// Leaves next on the found instruction, not behind it, so the run loop executes it next. On
// failure next rests on the zero byte or barrier that ended the search. The opcode is compared
// first, so a barrier can itself be searched for.
bool CVirtranCore::SeekOpcode(u8 opcode) {
    for (;;) {
        u8 byte = *next;
        if (byte == opcode) return true;
        if (byte == 0 || byte == VM_OP_BARRIER) return false;
        current = next;
        next += StepperLength(next);
    }
}

CVirtranInterpreter::CVirtranInterpreter(EngineContext* engineContext, u8 option)
    : context(engineContext),
      position(0),
      checksumOutput(nullptr),
      dumpFile(nullptr),
      bootRepair(nullptr),
      repairFlag(0),
      detectionFlag(0),
      objectName(option != 0),
      secondName(option != 0),
      nesting(0),
      callDepth(0),
      valueStack(VM_STACK_CELLS),
      savedRegion{nullptr, 0, 0, 0, 0, 0},
      callStack(VM_STACK_CELLS),
      hostMajor(0),
      hostMinor(0),
      idList{nullptr, 0},
      reportPermitted(1),
      optionByte(option),
      m_objectSize(nullptr),
      m_steps(0),
      m_budget(VM_STEP_BUDGET),
      m_examined(0),
      m_timedOut(false),
      m_endFor(nullptr),
      m_codeEnd(nullptr) {
    IHostServices* host = context ? context->host : nullptr;
    if (host) {
        hostMajor = host->GetVersionMajor();
        hostMinor = host->GetVersionMinor();
        reportPermitted = host->GetModeFlag() == 0 ? 1 : 0;
    }
}

CVirtranInterpreter::~CVirtranInterpreter() { FreeSavedRegion(); }

// ---- operands and code bounds ----

bool CVirtranInterpreter::Qword(u32 at, u64* out) const {
    // The bound is checked before any byte is read. The loop runs from the highest byte down,
    // which makes the field little-endian.
    if (!HasField(at, 8)) return false;
    u64 v = 0;
    for (u32 i = 8; i-- > 0;) v = (v << 8) | current[at + i];
    *out = v;
    return true;
}

const u8* CVirtranInterpreter::CodeEnd() {
    // The end is found by walking the instructions, so it is kept for the code it was computed
    // for. Entering or leaving a subroutine changes codeStart and thereby forces a new walk.
    if (m_endFor != codeStart || !m_codeEnd) {
        const u8* p = codeStart;
        while (p && *p != 0) p += StepperLength(p);
        m_endFor = codeStart;
        m_codeEnd = p;
    }
    return m_codeEnd;
}

bool CVirtranInterpreter::JumpTo(const u8* target) {
    // A refused target leaves next alone, so the caller can still go on with the following
    // instruction.
    if (!InCode(target)) return false;
    next = target;
    return true;
}

bool CVirtranInterpreter::JumpRelative(const u8* base, i64 delta) {
    if (!codeStart || base < codeStart) return false;
    // The target is worked out as an offset, so a jump before the start shows as a negative number
    // and no pointer outside the code is formed. From offset 10, a delta of -12 gives -2 and is
    // refused.
    i64 target = static_cast<i64>(base - codeStart) + delta;
    return target >= 0 && JumpToOffset(static_cast<u64>(target));
}

u16 CVirtranInterpreter::ComputeLength(i16 operand, const CVirtranState* state) const {
    // Operands -1 and -2 mean the distance from the position to marker 1 or 2, and they need a
    // state. With the marker at 0x120 and the position at 0x100 the length is 0x20. The
    // subtraction wraps at 16 bits, and an unset marker gives 0.
    if (operand == -1 || operand == -2) {
        const u64 value = state->markers[operand == -1 ? 1 : 2];
        if (value == VM_REGISTER_UNSET) return 0;
        return static_cast<u16>(static_cast<u16>(value) - static_cast<u16>(position));
    }
    return static_cast<u16>(operand);
}

bool CVirtranInterpreter::HasParameter(u32 id) const {
    return context && context->parameters && context->parameters->GetParameter(id, nullptr, nullptr);
}

// ---- the run loop ----

inline bool CVirtranInterpreter::Step(const u8* at, const u8*& after) {
    current = at;
    // A zero byte ends the code. It has no length, so after is left as it was.
    if (*at == 0) return false;
    after = at + RunLength(at);
    return *at != VM_OP_END_RUN;
}

void CVirtranInterpreter::FinishRun(u32 stop, CVirtranFileAnalyser* analyser, RunFrame& frame) {
    // Repair runs keep their result. In a detection run, results 2 and 4 fall back to 0 when the
    // run failed or its position lies outside the object; other results stay.
    if (repairFlag) return;
    if (stop == OP_FAIL || !PositionInObject(analyser)) {
        if (frame.runResult == 2 || frame.runResult == 4) frame.runResult = 0;
    }
}

// Out of line: the run loop's in-place path keeps its registers.
__attribute__((noinline)) u32 CVirtranInterpreter::Dispatch(u32 opcode, CVirtranFileAnalyser* analyser,
                                                            CVirtranState* state, RunFrame& frame) {
    u32 result = OP_CONTINUE;
    // The common table is asked first, and the table of the current mode only when the common one
    // has no handler or its handler declines.
    OpHandler common = opcode < VM_OPCODE_LIMIT ? g_commonOps.handlers[opcode] : nullptr;
    const u32 commonResult = common ? common(*this, opcode, analyser, state, frame) : OP_NOT_HANDLED;
    if (commonResult != OP_NOT_HANDLED) {
        // A stop or failure from a common handler goes back to the run loop, which may unwind a
        // subroutine with it. Other answers count as continue.
        if (commonResult == OP_STOP || commonResult == OP_FAIL) result = commonResult;
    } else {
        const OpTable& mode = repairFlag ? g_repairOps : g_detectionOps;
        OpHandler own = opcode < VM_OPCODE_LIMIT ? mode.handlers[opcode] : nullptr;
        const u32 modeResult = own ? own(*this, opcode, analyser, state, frame) : OP_NOT_HANDLED;
        if (modeResult == OP_STOP || modeResult == OP_FAIL) {
            // A stop from a mode handler ends the whole run, even inside a subroutine. The result
            // is settled here, and OP_RUN_FINISHED keeps the loop from settling it a second time.
            FinishRun(modeResult, analyser, frame);
            result = OP_RUN_FINISHED;
        }
    }
    // Search work is collected after the handler whatever it answered, so a long search counts
    // against the run even though it was a single instruction.
    if (analyser) {
        u64 examined = 0;
        const u64 work = analyser->TakeSearchWork(&examined);
        if (work) ChargeWork(work);
        if (examined) ChargeExamined(examined, ObjectSize(analyser));
    }
    return result;
}

void CVirtranInterpreter::ChargeExamined(u64 units, u64 objectSize) {
    const u64 most = ~0ull;
    // The sum stays at the largest value instead of wrapping, since a wrapped counter would fall
    // below the limit again.
    m_examined = units > most - m_examined ? most : m_examined + units;
    // One pass more than promised, for the bytes searches read twice where
    // their windows overlap.
    const u64 pass = CSearchStrategy::ExaminedWork(objectSize);
    // The division tests for overflow before the multiplication is made.
    const u64 passes = pass > most / (VM_SEARCH_PASSES + 1) ? most : pass * (VM_SEARCH_PASSES + 1);
    // The larger of the two limits applies, so a small object still gets at least the step budget.
    // Beyond it the largest possible amount of work is charged.
    if (m_examined > (passes > m_budget ? passes : m_budget)) ChargeWork(most);
}

u16 CVirtranInterpreter::Run(CVirtranFileAnalyser* analyser, CVirtranState* state, u16 seed) {
    // Only the outermost run resets the counters. A nested run goes on counting from its caller's
    // steps, so nesting does not buy extra budget.
    if (nesting == 0) {
        m_steps = 0;
        m_examined = 0;
        m_timedOut = false;
        // Searches count toward the run that makes them: any made before it
        // are dropped.
        u64 examined = 0;
        if (analyser) analyser->TakeSearchWork(&examined);
    }
    RunFrame frame(seed);
    // Both stacks are emptied for a nested run too, which is why RunNested copies the caller's
    // cells first.
    valueStack.Reset();
    callStack.Reset();
    callDepth = 0;
    ++nesting;
    // The first instruction is fetched before the object is touched. Code that begins with its end
    // returns the seed and leaves the object's filter flags as they were.
    if (!next || !Step(next, next)) {
        --nesting;
        return frame.runResult;
    }
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    m_objectSize = object ? &object->size : nullptr;
    if (object) object->ClearFilterFlags();
    // The object's own context comes before the interpreter's.
    EngineContext* objectContext = object && object->context ? object->context : context;
    if (objectContext && objectContext->optionStore) objectContext->optionStore->ClearOption(0);

    // The next instruction and the step count stay in locals while the loop
    // runs, and go back to the object when it ends; `current` is written
    // through. A dispatched handler may read or move both, the expression
    // body only `next` (vm_ops_hot.h): they are stored before the call and
    // read back after it.
    const u8* at = current;
    const u8* after = next;
    u32 steps = m_steps;
    // Brings the members up to date for a call and reads them back afterwards. Without the
    // read-back, a jump made by a handler would be lost when the loop continues from after.
    auto handOver = [&](bool withSteps, auto call) -> u32 {
        next = after;
        if (withSteps) m_steps = steps;
        const u32 answer = call();
        after = next;
        if (withSteps) steps = m_steps;
        return answer;
    };
    auto dispatch = [&](u32 op) { return handOver(true, [&] { return Dispatch(op, analyser, state, frame); }); };
    for (;;) {
        u32 opcode = *at;
        u32 result = OP_CONTINUE;
        // The flag is tested before the opcode, so the instruction passed over costs no step and
        // may even be an end marker.
        if (frame.skip) {
            frame.skip = 0;
        } else if (opcode == VM_OP_PREFIX) {
            opcode = 0;
            do {
                // Each prefix adds 256 to the opcode and takes two bytes. One prefix before the
                // byte 0x05 gives 261, two give 517.
                opcode += 256;
                at += 2;
            } while (*at == VM_OP_PREFIX);
            current = at;
            if (*at == 0) break;
            opcode += *at;
            // The earlier value of after was right behind the first prefix, so it is worked out
            // again from the instruction that was finally reached.
            after = at + StepperLength(at);
            // Exactly m_budget steps may run; the next one marks the run as timed out. This exit
            // does not go through FinishRun, so the result stays as it stood.
            if (++steps > m_budget) {
                m_timedOut = true;
                break;
            }
            // Of the prefixed opcodes only the expression opcode runs in
            // place.
            result = opcode == vmhot::VM_OP_EXPRESSION
                         ? handOver(false, [&] { return vmhot::HotExpression(*this, opcode, analyser, state, frame); })
                         : dispatch(opcode);
        } else if (opcode == VM_OP_END_NESTED) {
            // Ends a nested run. In the outermost run the marker has no effect and costs no step.
            if (nesting > 1) break;
        } else {
            if (++steps > m_budget) {
                m_timedOut = true;
                break;
            }
            using namespace vmhot;
            switch (opcode) {
                case VM_OP_POSITION_TO_END: result = HotPositionToEnd(*this, opcode, analyser, state, frame); break;
                case VM_OP_POSITION_TO_START: result = HotPositionToStart(*this, opcode, analyser, state, frame); break;
                case VM_OP_SAVE_POSITION: result = HotSavePosition(*this, opcode, analyser, state, frame); break;
                case VM_OP_RESTORE_POSITION: result = HotRestorePosition(*this, opcode, analyser, state, frame); break;
                case VM_OP_SKIP_WHEN_NOTHING: result = HotSkipWhenNothing(*this, opcode, analyser, state, frame); break;
                case VM_OP_SKIP_WHEN_DETECTED:
                    result = HotSkipWhenDetected(*this, opcode, analyser, state, frame);
                    break;
                case VM_OP_CLEAR_RESULT: result = HotClearResult(*this, opcode, analyser, state, frame); break;
                case VM_OP_POSITION_FROM_REGISTER:
                    result = HotPositionFromRegister(*this, opcode, analyser, state, frame);
                    break;
                case VM_OP_REGISTER_FROM_POSITION:
                    result = HotRegisterFromPosition(*this, opcode, analyser, state, frame);
                    break;
                default: result = dispatch(opcode); break;
            }
        }
        if (result != OP_CONTINUE) {
            // Dispatch has already called FinishRun in this case.
            if (result == OP_RUN_FINISHED) break;
            if (result == OP_STOP || result == OP_FAIL) {
                // Outside a subroutine there is nothing to unwind, so the stop ends the run.
                if (callDepth == 0) {
                    FinishRun(result, analyser, frame);
                    break;
                }
                // A stop inside a subroutine: the subroutine is marked
                // stopped and unwinds through its return instruction.
                next = after;
                // The subroutine's number is the top cell, because EnterFunction pushes it last.
                u64 id = 0;
                CVirtranFunctionCacheEntry* entry =
                    callStack.Peek(0, &id) && state && state->functions
                        ? state->functions->Get(CFunctionID(static_cast<u32>(id)))
                        : nullptr;
                // ReturnFromFunction reads this flag and hands it on as its stop answer.
                if (entry) entry->stopFlag = 1;
                // The return instruction is executed by the loop rather than skipped, so
                // registers, region and stacks are restored as in an ordinary return. A return
                // found beyond the code's end fails the run. If none is found, the loop goes on at
                // the byte where the search ended, and a zero there ends the run.
                const bool out = SeekOpcode(VM_OP_RETURN) && !InCode(next);
                after = next;
                if (out) {
                    FinishRun(OP_FAIL, analyser, frame);
                    break;
                }
            }
        }
        at = after;
        if (!Step(at, after)) break;
    }
    // The locals go back to the members on every way out of the loop, so a calling run continues
    // with the right step count.
    next = after;
    m_steps = steps;
    --nesting;
    return frame.runResult;
}

// Starts a run at next within the current one and afterwards restores the code pointers and both
// stacks. Since next returns to where the nested run began, moving past that code is left to the
// caller. The position is not restored, so a move made by the nested run remains.
bool CVirtranInterpreter::RunNested(CVirtranFileAnalyser* analyser, CVirtranState* state, RunFrame& frame,
                                    u16* result) {
    if (nesting >= VM_NESTING_LIMIT) return false;
    const u8* keepStart = codeStart;
    const u8* keepCurrent = current;
    u32 nextOffset = static_cast<u32>(next - codeStart);
    i32 keepDepth = callDepth;
    // The nested run starts with empty stacks; the caller's come back.
    u64 values[VM_STACK_CELLS];
    u64 calls[VM_STACK_CELLS];
    u32 valueDepth = valueStack.Depth();
    u32 callDepthCells = callStack.Depth();
    // Peek counts from the top, so the copy is made from the bottom up and pushing it in the same
    // order rebuilds the stack. With three cells, i = 0 peeks at 2, the lowest.
    for (u32 i = 0; i < valueDepth; ++i) valueStack.Peek(valueDepth - 1 - i, &values[i]);
    for (u32 i = 0; i < callDepthCells; ++i) callStack.Peek(callDepthCells - 1 - i, &calls[i]);
    *result = Run(analyser, state, frame.seed);
    codeStart = keepStart;
    current = keepCurrent;
    next = keepStart + nextOffset;
    callDepth = keepDepth;
    valueStack.Reset();
    callStack.Reset();
    for (u32 i = 0; i < valueDepth; ++i) valueStack.Push(&values[i]);
    for (u32 i = 0; i < callDepthCells; ++i) callStack.Push(&calls[i]);
    return true;
}

// ---- subroutines ----

bool CVirtranInterpreter::CallFunction(u32 id, CVirtranFileAnalyser* analyser, CVirtranState* state,
                                       RunFrame& frame, u32* stop) {
    *stop = 0;
    // The cache hangs on the state, so without a state no subroutine can be called.
    if (!state) return false;
    // The table is read at the first call and kept in the state. A failed load leaves null there,
    // so the next call tries again.
    if (!state->functions) state->functions = CVirtranFunctionCache::Load(state->database);
    if (!state->functions) return false;
    CVirtranFunctionCacheEntry* entry = state->functions->Get(CFunctionID(id));
    if (!entry) return false;
    // A replay changes position, result and registers but not next or the call stack, so the
    // caller simply continues behind the call.
    if (entry->CanReplay(HasParameter(VM_PARAM_NO_MEMOS))) {
        *stop = entry->ReplayMemo(state, &position, &frame.runResult);
        return true;
    }
    return EnterFunction(id, analyser, state, frame);
}

bool CVirtranInterpreter::EnterFunction(u32 id, CVirtranFileAnalyser* analyser, CVirtranState* state,
                                        RunFrame& frame) {
    CVirtranFunctionCacheEntry* entry = state->functions->Get(CFunctionID(id));
    if (!entry || !entry->code) return false;
    // A frame takes three cells. Room for the whole frame is checked before the first push,
    // because the return pops them as a unit.
    if (callStack.Capacity() - callStack.Depth() < 3) return false;
    RPNcalculator* calculator = analyser ? analyser->Calculator() : nullptr;
    // The return address is stored as an offset into the caller's code, followed by the calculator
    // depth and the subroutine's number. These are taken before codeStart changes.
    u64 cells[3] = {static_cast<u64>(next - codeStart), calculator ? calculator->Depth() : 0u, id};
    // Only the outermost call puts the region and the main code's start aside. Deeper callers are
    // subroutines, whose code is found again through their entries.
    if (callDepth == 0) {
        if (!SaveRegion(analyser)) return false;
        state->functions->SetMainCodeStart(codeStart);
    }
    for (const u64& cell : cells) callStack.Push(&cell);
    // The subroutine starts from result 0 and position 0 with its registers unset, whatever the
    // caller had. This is what lets a remembered effect answer a later call.
    frame.runResult = 0;
    position = 0;
    entry->SaveCallerRegisters(state);
    ++callDepth;
    codeStart = current = next = entry->code;
    return true;
}

bool CVirtranInterpreter::ReturnFromFunction(CVirtranFileAnalyser* analyser, CVirtranState* state,
                                             RunFrame& frame, u32* stop) {
    *stop = 0;
    u64 id = 0, depth = 0, offset = 0;
    if (callDepth <= 0 || callStack.Depth() < 3 || !state || !state->functions) return false;
    // The cells come off in the reverse of the order in which EnterFunction pushed them: number,
    // depth, offset.
    callStack.Pop(&id);
    --callDepth;
    CVirtranFunctionCacheEntry* entry = state->functions->Get(CFunctionID(static_cast<u32>(id)));
    if (!entry) return false;
    *stop = entry->stopFlag;
    // The position and result still belong to the subroutine here. They are not reset to the
    // caller's values, so a real return and a replay leave the same state.
    entry->StoreMemo(state, position, frame.runResult, HasParameter(VM_PARAM_NO_MEMOS));
    callStack.Pop(&depth);
    RPNcalculator* calculator = analyser ? analyser->Calculator() : nullptr;
    if (calculator) {
        // Cuts the calculator back to its depth at the call, which drops cells the subroutine left
        // behind.
        if (!calculator->TrimTo(static_cast<u32>(depth))) return false;
    } else if (depth != 0) {
        return false;
    }
    if (callDepth > 0) {
        u64 callerId = 0;
        // This frame's offset is still on top, so the caller's number lies one cell below it.
        // Popping the offset earlier would make Peek(1) read the wrong cell.
        CVirtranFunctionCacheEntry* caller =
            callStack.Peek(1, &callerId) ? state->functions->Get(CFunctionID(static_cast<u32>(callerId))) : nullptr;
        if (!caller || !caller->code) return false;
        codeStart = next = caller->code;
    } else {
        RestoreRegion(analyser);
        codeStart = next = state->functions->MainCodeStart();
    }
    callStack.Pop(&offset);
    // The offset counts from the caller's code, so codeStart had to be switched back first.
    return JumpToOffset(offset);
}

bool CVirtranInterpreter::SaveRegion(CVirtranFileAnalyser* analyser) {
    FreeSavedRegion();
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    // Having no loaded region is a success. The save stays inactive, which tells RestoreRegion to
    // remove a region the subroutine loads.
    if (!object || !object->IsRegionLoaded()) return true;
    u32 length = object->region.Length();
    u8* copy = length ? static_cast<u8*>(AllocateWork(context, length)) : nullptr;
    if (length && !copy) return false;
    if (length) memcpy(copy, object->region.View(), length);
    savedRegion.data = copy;
    savedRegion.length = length;
    // The active flag, not the data pointer, marks a save, because a loaded region of length 0 has
    // no copy.
    savedRegion.active = 1;
    savedRegion.start = object->regionBase;
    savedRegion.second = object->emulationEnd;
    savedRegion.regionLength = object->regionLength;
    // Cleared after the copy is made, so a failed allocation leaves the object's region in place.
    object->ClearRegion();
    return true;
}

void CVirtranInterpreter::RestoreRegion(CVirtranFileAnalyser* analyser) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    if (object && savedRegion.active) {
        // The subroutine may have changed or released the buffer, so it is reserved and filled
        // again rather than assumed to be there.
        bool refilled = object->ReserveRegionBuffer(savedRegion.length) && object->EnsureRegionBuffer();
        u8* own = refilled ? object->region.PrepareFill(savedRegion.length) : nullptr;
        if (own && object->region.Length() >= savedRegion.length) {
            if (savedRegion.length) memcpy(own, savedRegion.data, savedRegion.length);
            object->regionLoaded = 1;
            object->regionBase = savedRegion.start;
            object->emulationEnd = savedRegion.second;
            // The length is capped at the number of bytes copied back, so it cannot reach past the
            // restored data.
            object->regionLength = savedRegion.regionLength <= savedRegion.length ? savedRegion.regionLength
                                                                                   : savedRegion.length;
        } else {
            // If the buffer cannot be refilled, the object is left without a region instead of
            // with the subroutine's bytes.
            object->ClearRegion();
        }
    } else if (object && object->IsRegionLoaded()) {
        object->ClearRegion();
        object->ReserveRegionBuffer(VM_REGION_RESERVE);
    }
    FreeSavedRegion();
}

void CVirtranInterpreter::FreeSavedRegion() {
    FreeWork(context, savedRegion.data);
    // Clearing the record also drops the pointer, so a repeated call, such as the one in the
    // destructor, frees nothing twice.
    savedRegion = SavedRegion{nullptr, 0, 0, 0, 0, 0};
}
