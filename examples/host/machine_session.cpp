/*
 * Builds up what a program run needs, one object on top of the other, calls the caller's work
 * function and takes everything down again. Both files are read first, so a failed read returns
 * with nothing to undo. The object is identified before the record is built on it, and the record
 * is handed to the machine before the work starts. The status stays 2 unless the work function
 * runs and answers another.
 */
#include "machine_session.h"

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

#include "host_classes.h"
#include "host_kit.h"

namespace {

// Programs end with byte 0; the machine may read an instruction's operands
// up to 257 bytes past a malformed end, so the host pads them.
const size_t kProgramPadding = 512;

}  // namespace

int WithMachine(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                const char* programPath, bool writable, MachineWork work, void* data) {
    std::vector<u8> content, program;
    std::string reason;
    // The buffer is chosen by comparing pointers, not text: equal names passed as two separate
    // strings still fill both buffers.
    for (const char* file : {path, programPath}) {
        if (!example::ReadRegularFile(file, file == path ? &content : &program, &reason)) {
            fprintf(stderr, "cannot read %s: %s\n", file, reason.c_str());
            return 2;
        }
    }
    // The size passed on to the work counts this padding: a program of 100 bytes arrives as 612.
    program.resize(program.size() + kProgramPadding, 0);
    // The record and the object's page cache are built by this program's
    // own copy of the library's classes, which allocates through the same
    // host allocator as the loaded library.
    func_table.SetHostAllocator(allocator);
    EngineContext context = {0, nullptr, nullptr, nullptr, memory, services, nullptr};
    testhost::MemoryScanObject* object = new testhost::MemoryScanObject(std::move(content), path);

    int status = 2;
    void* created = nullptr;
    ITypeIdentify* identify = nullptr;
    if (CreateComponent(&created, example::kIdentifyClass, IID_TYPE_IDENTIFY, services, nullptr) == RESULT_OK &&
        created)
        identify = static_cast<ITypeIdentify*>(created);
    if (identify && identify->Identify(object->Itf(), IDENTIFY_CONTENT, &context) &&
        (!writable || object->OpenWrite())) {
        FileBufferPlus* record =
            new FileBufferPlus(object->Itf(), identify, nullptr, &context, services, nullptr, false);
        // Cleared so that the identifier's pointer cannot pass for a machine below.
        created = nullptr;
        if (record && CreateComponent(&created, example::kMachineClass, IID_VIRTRAN, services, nullptr) == RESULT_OK &&
            created) {
            IVirtranIF* machine = static_cast<IVirtranIF*>(created);
            if (machine->Attach(&context)) {
                machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
                status = work(machine, record, object, program, data);
            } else {
                printf("class 6 could not attach\n");
            }
            machine->Release();
        } else {
            printf("class 6 could not be created\n");
        }
        // The machine was given the record's address, so it is released before the record goes,
        // and the object under both goes last.
        delete record;
        if (writable) object->CloseWrite();
    } else {
        printf("the file could not be identified\n");
    }
    if (identify) identify->Release();
    object->Release();
    // Comes after the releases, because what was allocated through this allocator has to be freed
    // through it.
    func_table.SetHostAllocator(nullptr);
    return status;
}
