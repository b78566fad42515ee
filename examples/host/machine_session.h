// What the example host's scan and repair commands share: the file made a
// scanned object in memory, its type identified, its record built and the
// signature machine (class 6) attached to it.
#pragma once

#include <vector>

#include "runtime/types.h"

class IHostAllocator;
class IMemoryManager;
class IHostServices;
class IVirtranIF;
class FileBufferPlus;
namespace testhost {
class MemoryScanObject;
}

// One command's work once the machine is attached: `program` is the
// program file's bytes, padded for the machine's reads. Answers the
// process exit code.
typedef int (*MachineWork)(IVirtranIF* machine, FileBufferPlus* record, testhost::MemoryScanObject* object,
                           const std::vector<u8>& program, void* data);

// Reads FILE and PROGRAM, runs `work` as above (the object opened for writing
// first when `writable`) and releases everything; a file that cannot be read
// (told with the reason) or a step that cannot be taken answers 2.
int WithMachine(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                const char* programPath, bool writable, MachineWork work, void* data);
