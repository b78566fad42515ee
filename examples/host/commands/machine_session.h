// What the example host's scan and repair commands share: the file made a
// scanned object in memory, its type identified, its record built and the
// signature machine (class 6) attached to it.
#pragma once

#include <string>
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

// One command's work once the machine is attached: `object` is FILE's memory
// copy when the object is `writable`, else null (the object reads the file);
// `program` is the program file's bytes, padded for the machine's reads.
// Answers the process exit code.
typedef int (*MachineWork)(IVirtranIF* machine, FileBufferPlus* record, testhost::MemoryScanObject* object,
                           const std::vector<u8>& program, void* data);

// Opens FILE and reads PROGRAM, runs `work` as above and releases
// everything. Answers 2, with the file and the reason on standard error,
// when FILE or PROGRAM cannot be read, PROGRAM cannot be a detection
// program (a repair program when `writable`) as the machine's loader and
// interpreter step through it, FILE is not identified, a read of FILE fails
// on the way, or a step cannot be taken. A writable object is a memory copy
// of FILE, opened for writing, and a FILE larger than kWholeFileLimit is
// refused; otherwise FILE is read where the machine asks. An empty FILE is
// not run on: a detection answers as the scan does (`FILE: OK (empty)`,
// status 0), a repair has nothing to repair (`FILE: empty file`, status 2).
int WithMachine(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                const char* programPath, bool writable, MachineWork work, void* data);

// Why `program` cannot be a signature program of the kind asked for, as the
// machine's loader and interpreter step through its instructions: empty,
// a detection program without an instruction or whose header runs past its
// end, an instruction that runs past its end, a detection program whose
// header names no file type (it runs on none). Empty when it can be one.
std::string ProgramFault(const std::vector<u8>& program, bool detection);
