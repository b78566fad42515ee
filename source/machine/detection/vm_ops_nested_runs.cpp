// Nested runs over document streams and directory entries, and the
// external scanner's verdict.
#include "machine/detection/vm_ops_nested_runs.h"

#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Item names are cut at this many characters.
const u32 kNameLimit = 32;

const u32 kScannerVerdictTypes = TYPE_BIT_PE | TYPE_BIT_PE_LIBRARY;

// What an instruction asks of the items: a name pattern, size bounds (no
// upper bound with maximum 0) and the read argument of the streams.
struct ItemQuery {
    char name[kNameLimit + 1];
    u32 minimum;
    u32 maximum;
    u32 argument;
};

enum QueryForm {
    QUERY_WHOLE_OPERAND,  // the operand is the name
    QUERY_SIZE_BOUNDS,    // byte 2 n, n name bytes, u32 minimum, u32 maximum
    QUERY_ARGUMENT,       // byte 2 n, n name bytes, u32 argument
};

QueryForm FormOf(u32 opcode) {
    switch (opcode) {
        case 221:
        case 223:
        case 254:
            return QUERY_WHOLE_OPERAND;
        case 464:
            return QUERY_ARGUMENT;
        default:
            return QUERY_SIZE_BOUNDS;
    }
}

// False when the instruction is too short for its fields.
bool ReadQuery(const CVirtranInterpreter& vm, u32 opcode, ItemQuery* query) {
    memset(query, 0, sizeof *query);
    QueryForm form = FormOf(opcode);
    u32 nameAt = 2;
    u32 nameLength = vm.OperandLength();
    if (form != QUERY_WHOLE_OPERAND) {
        u8 n = 0;
        if (!vm.Byte(2, &n) || !vm.HasField(3, n)) return false;
        nameAt = 3;
        nameLength = n;
        u32 after = nameAt + nameLength;
        if (form == QUERY_SIZE_BOUNDS) {
            if (!vm.Dword(after, &query->minimum) || !vm.Dword(after + 4, &query->maximum)) return false;
        } else if (!vm.Dword(after, &query->argument)) {
            return false;
        }
    }
    // The name ends at its first byte 0 or at the limit.
    u32 kept = nameLength < kNameLimit ? nameLength : kNameLimit;
    memcpy(query->name, vm.current + nameAt, kept);
    query->name[kept] = 0;
    return true;
}

}  // namespace

VM_HANDLER(OpRunPerNamedItem) {
    ItemQuery query;
    if (!ReadQuery(vm, opcode, &query)) return OP_FAIL;
    const bool entries = opcode == 254 || opcode == 410;
    FileBufferPlus* object = analyser->Object();
    u16 index = 0;
    return RunPerItem(vm, analyser, state, frame, [&]() {
        if (!object || !state || !query.name[0]) return false;
        RegionState loaded = {0};
        u64 offset = 0;
        u32 length = 0, found = 0;
        bool next = entries ? object->LoadNextMatchingEntry(&loaded, query.name, &offset, &index, query.minimum,
                                                            query.maximum, &found, &length)
                            : object->LoadNextMatchingStream(&loaded, query.name, &offset, &index, query.minimum,
                                                             query.maximum, query.argument, &length, &found);
        if (!next) return false;
        vm.position = offset;
        state->foundLength = length;
        state->foundIndex = found;
        return true;
    });
}

VM_HANDLER(OpScannerVerdict) {
    u32 first = 0, second = 0, third = 0;
    if (!vm.Dword(2, &first) || !vm.Dword(6, &second) || !vm.Dword(10, &third)) return OP_FAIL;
    FileBufferPlus* object = analyser->Object();
    if (!object || !(object->typeCode & kScannerVerdictTypes)) return OP_FAIL;
    frame.runResult = analyser->ExternalVerdict(vm.position, first, second, third) ? 2 : 0;
    return OP_CONTINUE;
}
