// Masked byte tests that stop or skip, the hex-dump line of the bytes at
// the position, and the editing of the interpreter's object names.
#include "machine/interpreter/vm_ops_service.h"

#include <cstdio>
#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kDumpBytes = 16;
const u32 kNameReadLimit = 4096;

enum NameEditFlags : u8 {
    NAME_EDIT_SECOND = 0x01,     // edit the second name, else the object name
    NAME_EDIT_EXTENSION = 0x02,  // the target takes the new name's extension
    NAME_EDIT_FILE_NAME = 0x04,  // the target takes the new name's file name with its own extension
    NAME_EDIT_REPLACE = 0x08,    // the target becomes the new name with the target's file name
    NAME_EDIT_FROM_FILE = 0x10,  // the new name is read at the position
};

}  // namespace

VM_HANDLER(OpCompareMaskedStop) {
    if (frame.runResult != 0) return OP_CONTINUE;
    if (analyser && analyser->CompareMaskedBytes(vm.current, vm.position)) {
        frame.runResult = 2;
        return OP_STOP;
    }
    return OP_CONTINUE;
}

VM_HANDLER(OpSkipOnMasked) {
    bool holds = analyser && analyser->CompareMaskedBytes(vm.current, vm.position);
    frame.skip = (opcode == 491) != holds ? 1 : 0;
    return OP_CONTINUE;
}

VM_HANDLER(OpHexDump) {
    CCallBack* callback = vm.context ? vm.context->callback : nullptr;
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    if (!callback) return OP_CONTINUE;
    // Near the end of the object only the bytes it has are shown.
    u8 bytes[kDumpBytes];
    u32 count = object ? object->ReadBytes(vm.position, bytes, kDumpBytes) : 0;
    if (count > kDumpBytes) count = kDumpBytes;
    for (u32 i = 0; i < count; ++i) {
        char text[8];
        snprintf(text, sizeof text, "%02x ", bytes[i]);
        callback->NotifyText(EVENT_MESSAGE, 0, text);
    }
    callback->NotifyText(EVENT_MESSAGE, 0, "\r\n");
    return OP_CONTINUE;
}

VM_HANDLER(OpEditName) {
    u8 flags = 0;
    if (!vm.Byte(2, &flags)) return OP_FAIL;
    // The new name, as a terminated copy.
    char text[kNameReadLimit + 1];
    if (flags & NAME_EDIT_FROM_FILE) {
        FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
        u32 read = object ? object->ReadBytes(vm.position, text, kNameReadLimit) : 0;
        if (read == 0 || read > kNameReadLimit) return OP_CONTINUE;
        text[read] = 0;
    } else {
        u32 length = vm.OperandLength() - 1;
        memcpy(text, vm.current + 3, length);
        text[length] = 0;
    }
    TSFilename name(text, vm.optionByte != 0);
    TSFilename& target = (flags & NAME_EDIT_SECOND) ? vm.secondName : vm.objectName;
    if (flags & NAME_EDIT_EXTENSION) target.SetExtension(name.GetExtension());
    if (flags & NAME_EDIT_FILE_NAME) {
        name.SetExtension(target.GetExtension());
        target.SetFileName(name.GetFileName());
    }
    if (flags & NAME_EDIT_REPLACE) {
        name.SetFileName(target.GetFileName());
        target.Assign(name);
    }
    return OP_CONTINUE;
}
