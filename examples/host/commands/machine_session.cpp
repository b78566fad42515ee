#include "commands/machine_session.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "formats/identify/type_identify.h"
#include "host/objects/memory_scan_object.h"
#include "machine/virtran_if.h"
#include "runtime/component/create_component.h"
#include "runtime/host/engine_context.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "commands/command_files.h"
#include "kit/file_scan_object.h"
#include "kit/host_classes.h"
#include "kit/host_kit.h"

namespace {

// Programs end with byte 0; the machine may read an instruction's operands
// up to 257 bytes past a malformed end, so the host pads them.
const size_t kProgramPadding = 512;

// The most a program file may hold: programs are a few bytes to a few
// kilobytes, and the file is held in memory.
const u64 kProgramBytes = 16 * 1024 * 1024;

std::string Offset(size_t at) {
    char text[32];
    snprintf(text, sizeof text, "0x%zX", at);
    return text;
}

// The type mask of a detection program's header as the machine reads it:
// the u16 at bytes 3-4 of a header instruction of 3 or more operand bytes;
// with bit 15 set, an instruction 0x80 right after the header gives its
// high half. Bytes past the end read as the padding's zeros.
u32 HeaderMask(const std::vector<u8>& program) {
    const auto at = [&](size_t i) -> u32 { return i < program.size() ? program[i] : 0; };
    if (at(0) < 0x80 || at(1) < 3) return 0;
    const u32 mask = at(3) | (at(4) << 8);
    if (!(mask & 0x8000)) return mask;
    const size_t following = 2 + static_cast<size_t>(at(1));
    if (at(following) != 0x80 || at(following + 1) < 2) return mask;
    return ((at(following + 2) | (at(following + 3) << 8)) << 16) | (mask & 0x7FFF);
}

}  // namespace

std::string ProgramFault(const std::vector<u8>& program, bool detection) {
    const size_t size = program.size();
    if (size == 0) return "empty file";
    const std::string kind = detection ? "not a detection program: " : "not a repair program: ";
    const std::string end = " runs past its end (" + example::Counted(size, "byte") + ")";
    size_t at = 0;
    if (detection) {
        // The loader skips the header instruction: a first byte 0 is a
        // program without one, and without code.
        if (program[0] == 0) return kind + "it ends at its first byte";
        at = program[0] < 0x80 ? 1 : size < 2 ? size + 1 : 2 + static_cast<size_t>(program[1]);
        if (at > size) return kind + "its header instruction" + end;
        // A header whose mask has bit 15 set continues in the 0x80
        // instruction after it: a part of the header, not code.
        const u32 low = size > 4 && program[0] >= 0x80 && program[1] >= 3 ? program[3] | program[4] << 8 : 0;
        if ((low & 0x8000) && at + 1 < size && program[at] == 0x80 && program[at + 1] >= 2) {
            at += 2 + static_cast<size_t>(program[at + 1]);
            if (at > size) return kind + "its header's continuation" + end;
        }
    }
    // Byte 0 (or the padding after the last byte) ends the code.
    if (at == size || program[at] == 0)
        return kind + (detection ? "no instruction after its header" : "no instruction");
    // Instructions as the interpreter steps through them: below 0x80 one
    // byte, else the opcode, a length byte and as many operand bytes; a
    // prefix 0xFF is its two bytes and applies to the instruction after it.
    bool prefixed = false;
    while (at < size && program[at] != 0) {
        const u8 opcode = program[at];
        if (opcode == 0xFF) {
            if (size - at < 2) return kind + "its instruction at offset " + Offset(at) + end;
            at += 2;
            prefixed = true;
            continue;
        }
        const size_t length = opcode < 0x80 ? 1 : size - at < 2 ? size - at + 1 : 2 + static_cast<size_t>(program[at + 1]);
        if (length > size - at) return kind + "its instruction at offset " + Offset(at) + end;
        at += length;
        prefixed = false;
    }
    if (prefixed && at == size) return kind + "its last instruction" + end;
    // The machine runs a detection program only on the types its header
    // names: a header that names none (or no header) runs on no file.
    if (detection && HeaderMask(program) == 0) return kind + "its header names no file type";
    return std::string();
}

int WithMachine(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                const char* programPath, bool writable, MachineWork work, void* data) {
    std::string reason;
    u64 size = 0;
    int fd = example::OpenRegularFile(path, &reason, &size);
    if (fd < 0) {
        example::TellUnreadable(path, reason);
        return 2;
    }
    std::vector<u8> program;
    std::string fault;
    if (!example::ReadRegularFile(programPath, &program, &reason, kProgramBytes)) {
        if (reason == example::LargerThan(kProgramBytes))
            fault = reason + ": not a signature program";
        else
            example::TellUnreadable(programPath, reason);
    } else {
        fault = ProgramFault(program, !writable);
    }
    if (!fault.empty()) example::TellFile(programPath, fault);
    if (!fault.empty() || !reason.empty()) {
        close(fd);
        return 2;
    }
    if (size == 0) {
        close(fd);
        if (writable) {
            example::TellFile(path, "empty file");
            return 2;
        }
        // As the scan answers: nothing to identify or run programs on.
        printf("%s: OK (empty)\n", example::EscapeName(path).c_str());
        return 0;
    }
    // A repair changes a memory copy of the file, which must fit.
    std::vector<u8> content;
    if (writable) {
        const bool read = size <= example::kWholeFileLimit &&
                          example::ReadDescriptor(fd, example::kWholeFileLimit, &content, &reason);
        close(fd);
        fd = -1;
        if (!read) {
            if (size > example::kWholeFileLimit || reason == example::LargerThan(example::kWholeFileLimit))
                example::TellFile(path, example::LargerThan(example::kWholeFileLimit) +
                                            ": a repair works on a copy in memory");
            else
                example::TellUnreadable(path, reason);
            return 2;
        }
    }
    program.resize(program.size() + kProgramPadding, 0);
    // The record and the object's page cache are built by this program's
    // own copy of the library's classes, which allocates through the same
    // host allocator as the loaded library.
    func_table.SetHostAllocator(allocator);
    EngineContext context = {0, nullptr, nullptr, nullptr, memory, services, nullptr};
    testhost::MemoryScanObject* copy = nullptr;
    example::FileScanObject* file = nullptr;
    IScanObject* object = nullptr;
    if (writable) {
        copy = new testhost::MemoryScanObject(std::move(content), path);
        object = copy->Itf();
    } else {
        file = new example::FileScanObject(fd, size, path);
        object = file->Itf();
    }

    int status = 2;
    void* created = nullptr;
    ITypeIdentify* identify = nullptr;
    if (CreateComponent(&created, example::kIdentifyClass, IID_TYPE_IDENTIFY, services, nullptr) == RESULT_OK &&
        created)
        identify = static_cast<ITypeIdentify*>(created);
    if (!identify) {
        fprintf(stderr, "class 68 could not be created\n");
    } else if (!identify->Identify(object, IDENTIFY_CONTENT, &context)) {
        if (!example::TellReadFailure(path, file))
            example::TellFile(path, "type not identified: " + example::ErrorText(identify->GetError()));
    } else if (writable && !copy->OpenWrite()) {
        fprintf(stderr, "the copy of %s cannot be opened for writing\n", example::EscapeName(path).c_str());
    } else {
        FileBufferPlus* record = new FileBufferPlus(object, identify, nullptr, &context, services, nullptr, false);
        created = nullptr;
        if (CreateComponent(&created, example::kMachineClass, IID_VIRTRAN, services, nullptr) == RESULT_OK && created) {
            IVirtranIF* machine = static_cast<IVirtranIF*>(created);
            if (machine->Attach(&context)) {
                machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
                status = work(machine, record, copy, program, data);
            } else {
                fprintf(stderr, "class 6 could not attach: %s\n", example::ErrorText(machine->GetError()).c_str());
            }
            machine->Release();
        } else {
            fprintf(stderr, "class 6 could not be created\n");
        }
        delete record;
        if (writable) copy->CloseWrite();
        // What the program answered came from a file that failed to be read
        // (what it found stands, as in the scan).
        if (example::TellReadFailure(path, file) && status != 1) status = 2;
    }
    if (identify) identify->Release();
    if (copy) copy->Release();
    if (file) file->Release();
    func_table.SetHostAllocator(nullptr);
    return status;
}
