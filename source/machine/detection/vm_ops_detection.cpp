// The detection set: host-visible flags, the value and detection id
// registers and the report opcodes that queue detection records.
#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/host/engine_context.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "runtime/little_endian.h"

namespace {

// Sets flags and registers in the program state and turns report instructions into detection
// records on the state's queue. A record copies the detection id register when it is built, so the
// opcode that sets the id must run before the report it belongs to. Reporting that is switched off
// passes silently, while a record that can't be built or queued ends the run with result 5 and a
// status for the active mode.
const u32 kParamReportPermission = 614;
const u32 kParamNoReports = 561;
const u32 kParamNoReportsEither = 519;
const u32 kOptionFlagOption = 10;
const u32 kExtendedReport = 445;

// Status word of the mode that runs.
void SetRunStatus(CVirtranInterpreter& vm, CVirtranState* state, u16 status) {
    if (vm.repairFlag)
        state->repairStatus = status;
    else
        state->detectionStatus = status;
}

u32 RecordFailed(CVirtranInterpreter& vm, CVirtranState* state, RunFrame& frame) {
    frame.runResult = 5;
    SetRunStatus(vm, state, RUN_STATUS_RECORD_FAILED);
    return OP_FAIL;
}

u16 KindOfType(u16 type) {
    // Only these four types can be reported; 0 tells the caller to refuse the instruction. Type
    // 13, for example, gives kind 8.
    switch (type) {
        case 5: return 4;
        case 10: return 6;
        case 13: return 8;
        case 14: return 7;
        default: return 0;
    }
}

bool IsBufferName(const u8* name, u32 n) {
    static const char kBuffer[] = "buffer";
    // The operand carries no terminator, so the length must be exactly 6. Letter case is ignored:
    // "BUFFER" matches too.
    if (n != 6) return false;
    for (u32 i = 0; i < 6; ++i) {
        u8 c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c - 'A' + 'a');
        if (c != static_cast<u8>(kBuffer[i])) return false;
    }
    return true;
}

// The name held by the region: a u16 length, then the name.
bool RegionName(CVirtranFileAnalyser* analyser, const u8** name, u32* n) {
    FileBufferPlus* object = analyser->Object();
    if (!object || !object->IsRegionLoaded()) return false;
    u32 length = object->regionLength;
    // The smaller of the two recorded lengths bounds the reads below.
    if (object->region.Length() < length) length = object->region.Length();
    const u8* bytes = object->region.View();
    if (!bytes || length < 2) return false;
    u32 nameLength = LoadLE16(bytes);
    // At least two bytes are known to be present, so length - 2 can't wrap. With bytes 03 00 61 62
    // 63 the length is 5 and the name length 3, which just fits.
    if (nameLength == 0 || nameLength > length - 2) return false;
    *name = bytes + 2;
    *n = nameLength;
    return true;
}

u32 QueueDetection(CVirtranInterpreter& vm, u32 opcode, CVirtranFileAnalyser* analyser, CVirtranState* state,
                   RunFrame& frame) {
    u8 mode = 0, n = 0;
    u16 type = 0;
    // The operand holds the mode at offset 2, the type at 3, the name length at 5 and the name
    // from 6 on.
    if (!vm.Byte(2, &mode) || !vm.Word(3, &type) || !vm.Byte(5, &n) || !vm.HasField(6, n)) return OP_FAIL;
    // Tested before the type, so an empty name is passed over even when the type is unknown.
    if (n == 0) return OP_CONTINUE;
    u16 kind = KindOfType(type);
    if (kind == 0) return OP_FAIL;
    const u8* name = vm.current + 6;
    u32 nameLength = n;
    // The name "buffer" is a placeholder for the one in the region. The pointer then leads into
    // the region's bytes, which must stay unchanged until the copy below.
    if (IsBufferName(name, n) && !RegionName(analyser, &name, &nameLength)) return OP_FAIL;
    // The host reads the name as text: it ends at its first NUL, and a name
    // with no text before it is no name.
    nameLength = static_cast<u32>(strnlen(reinterpret_cast<const char*>(name), nameLength));
    if (nameLength == 0) return OP_CONTINUE;

    DetectionRecord* record = static_cast<DetectionRecord*>(EngineAlloc(sizeof(DetectionRecord)));
    if (!record) return RecordFailed(vm, state, frame);
    // Clears the fields that are not set below.
    memset(record, 0, sizeof *record);
    record->size = DETECTION_RECORD_SIZE;
    record->marker = mode == 2 ? 0xFFFE : 0xFFFF;
    record->detectionId = state->detectionIdRegister;
    record->kind = kind;
    // The extra byte is for the terminator, as neither the operand nor the region has to supply
    // one.
    record->name = static_cast<char*>(EngineAlloc(nameLength + 1));
    if (!record->name) {
        EngineFree(record);
        return RecordFailed(vm, state, frame);
    }
    memcpy(record->name, name, nameLength);
    record->name[nameLength] = 0;
    record->extended = opcode == kExtendedReport ? 1 : 0;

    IQueue* queue = state->GetDetectionQueue(true);
    // Starting from failure lets a missing queue take the same cleanup path as a refused push.
    u32 status = QUEUE_FAILED;
    if (queue) queue->PushBack(AddressWord(record), &status);
    // Until the push succeeds the record and its name belong to this function. Afterwards the
    // queue holds the record's address, so neither may be freed here.
    if (status != QUEUE_DONE) {
        EngineFree(record->name);
        EngineFree(record);
        return RecordFailed(vm, state, frame);
    }
    return OP_CONTINUE;
}

}  // namespace

VM_HANDLER(OpReportPermission) {
    if (!vm.HasParameter(kParamReportPermission)) return OP_FAIL;
    state->reportFlag = 1;
    return OP_CONTINUE;
}

VM_HANDLER(OpOptionFlag) {
    u8 value = 0;
    EngineContext* context = vm.context;
    // The flag is only ever raised here: a missing store, an unread option or a value of 0 leaves
    // it as it was.
    if (context && context->optionStore && context->optionStore->GetOption(kOptionFlagOption, &value) && value)
        state->optionFlag = 1;
    return OP_CONTINUE;
}

VM_HANDLER(OpRaiseFlag) {
    state->raisedFlag = 1;
    return OP_CONTINUE;
}

VM_HANDLER(OpSetValueRegister) {
    u32 value = 0;
    if (!vm.Dword(2, &value)) return OP_FAIL;
    state->valueRegister = value;
    return OP_CONTINUE;
}

VM_HANDLER(OpSetDetectionId) {
    u32 value = 0;
    if (!vm.Dword(2, &value)) return OP_FAIL;
    state->detectionIdRegister = value;
    return OP_CONTINUE;
}

VM_HANDLER(OpQueueDetection) {
    // Checked before the operands are read, so with reports off even a malformed instruction lets
    // the program continue.
    if (!vm.reportPermitted || vm.HasParameter(kParamNoReports) || vm.HasParameter(kParamNoReportsEither))
        return OP_CONTINUE;
    return QueueDetection(vm, opcode, analyser, state, frame);
}
