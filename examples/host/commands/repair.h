// The example host's `repair FILE PROGRAM OUT` command.
#pragma once

#include "runtime/types.h"

class IHostAllocator;
class IMemoryManager;
class IHostServices;

// Copies the file into a memory object (the file itself is never written),
// identifies its type through class 68, runs the repair program (a file of
// byte code without a header) through class 6 in repair mode over the copy,
// writes the copy as it is afterwards to OUT (whole or not at all) and prints
// the RunResult, the RepairOutcome, the RunStatus, each repair note and the
// new size. Answers the process exit code (2 when OUT is not written).
int RepairFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
               const char* programPath, const char* outPath);
