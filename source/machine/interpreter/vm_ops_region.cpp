// Region opcodes: loading object bytes into the region overlay, patching
// and upper-casing it, reserving its buffer, and the object's read filter.
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "machine/interpreter/vm_ops_workbuffer.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

FileBufferPlus* ObjectOf(CVirtranFileAnalyser* analyser) { return analyser ? analyser->Object() : nullptr; }

// A reserve beyond this serves nothing: a region holds at most 0xFF00 bytes.
const u32 kRegionReserveLimit = 0xFFFF;

}  // namespace

// The instruction is the request: the u16 at bytes 2-3 is the number of
// bytes wanted.
VM_HANDLER(OpLoadRegion) {
    FileBufferPlus* object = ObjectOf(analyser);
    RegionRequest request = {0, 0};
    if (!object || !vm.Word(2, &request.wanted)) return OP_FAIL;
    if (!vm.PositionInObject(analyser) || vm.position >= vm.ObjectSize(analyser)) return OP_FAIL;
    RegionState loaded = {0};
    if (!object->LoadRegion(&loaded, &request, vm.position)) return OP_FAIL;
    state->foundLength = loaded.regionLength;
    return OP_CONTINUE;
}

// The instruction is the patch: L bytes, stored XOR the pattern mask.
VM_HANDLER(OpPatchRegion) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (!object || !object->PatchRegion(vm.current, vm.position, VM_PATTERN_MASK)) return OP_FAIL;
    return OP_CONTINUE;
}

VM_HANDLER(OpUpperCaseRegion) {
    FileBufferPlus* object = ObjectOf(analyser);
    return object && object->UpperCaseRegion() ? OP_CONTINUE : OP_FAIL;
}

VM_HANDLER(OpClearFilterFlags) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (object) object->ClearFilterFlags();
    return OP_CONTINUE;
}

VM_HANDLER(OpSetFilterFlags) {
    FileBufferPlus* object = ObjectOf(analyser);
    if (object) object->SetFilterFlags(static_cast<u16>(vm.Immediate(0)));
    return OP_CONTINUE;
}

VM_HANDLER(OpReserveRegion) {
    FileBufferPlus* object = ObjectOf(analyser);
    u32 bytes = static_cast<u32>(vm.Immediate(0xFFFF));
    if (!object || bytes > kRegionReserveLimit || !object->ReserveRegionBuffer(bytes)) return OP_FAIL;
    return OP_CONTINUE;
}
