// Code-trace signatures and the database's multi-pattern tries at the
// position.
#include "machine/detection/vm_ops_code_match.h"

#include "database/query/query_interfaces.h"
#include "machine/search/multi_vfind.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Matches signatures at the current position, with result 2 for a hit. The two handlers steer the
// program in opposite ways: a trace signature must hit for the run to continue, while a trie hit
// stops the run and a miss jumps on by the operand's skip.
const u32 kTrieTable = 13;
const u32 kTrieKey = 26;
const u32 kTrieData = 27;
const u32 kTrieSize = 28;
const u32 kTrieWindow = 20;
// The masked form of the byte code: key and replaced byte 0x3C, the
// wildcard stored as 0x00.
const u8 kTrieKeyByte = 0x3C;
const u8 kTrieReplacement = 0xAA;
const u8 kTrieWildcard = 0x00;

}  // namespace

VM_HANDLER(OpTraceSignature) {
    // The object's end counts as a position inside it, so it is excluded separately: there is no
    // byte to trace there.
    if (!vm.PositionInObject(analyser) || vm.position >= vm.ObjectSize(analyser)) return OP_FAIL;
    if (!analyser->CheckTraceSignature(vm.current, vm.InstructionSize(), vm.position)) return OP_STOP;
    frame.runResult = 2;
    return OP_CONTINUE;
}

VM_HANDLER(OpMatchPatternTrie) {
    // An earlier result is kept, and the program goes on with the next instruction without taking
    // the jump.
    if (frame.runResult != 0) return OP_CONTINUE;
    u16 key = 0, row = 0, skip = 0;
    if (!vm.Word(2, &key) || !vm.Word(4, &row) || !vm.Word(6, &skip)) return OP_FAIL;
    bool matched = false;
    IResultSet* rows = nullptr;
    addr_word keyValue = key;
    if (state->database && state->database->Query(kTrieTable, kTrieKey, &keyValue, &rows) && rows) {
        addr_word data = 0, size = 0, first = 0;
        // The key selects the row set and the operand's row picks the data and size within it. A
        // zero address or size counts as a miss.
        if (rows->First(kTrieKey, &first) && rows->GetExtraValue(kTrieData, row, &data) && rows->GetExtraValue(kTrieSize, row, &size) && data &&
            size) {
            u8 window[kTrieWindow];
            FileBufferPlus* object = analyser->Object();
            u32 got = object && vm.PositionInObject(analyser) ? object->ReadBytes(vm.position, window, kTrieWindow) : 0;
            MultiVFIND trie(kTrieKeyByte, kTrieKeyByte, kTrieReplacement, kTrieWildcard);
            // Near the object's end fewer than 20 bytes may be read, so only the bytes obtained
            // are matched.
            if (got && trie.SetPatternData(WordAddress<const u8>(data), static_cast<u32>(size)))
                matched = trie.Match(window, got, 0, 0);
        }
        // Reached whether or not the columns could be read, and only after the match has finished.
        rows->Release();
    }
    if (matched) {
        frame.runResult = 2;
        return OP_STOP;
    }
    // A missing database, row or object also ends up here, so it acts like a miss and not like an
    // error.
    return vm.JumpRelative(vm.current, skip) ? OP_CONTINUE : OP_FAIL;
}
