// The example host's `identify FILE` command.
#pragma once

#include "runtime/types.h"

class IHostAllocator;
class IMemoryManager;
class IHostServices;

// Makes the file a scanned object, identifies it through class 68 and prints
// the mask with its bit names, then what the handlers handed out tell: the PE
// entry offset and sections, the ELF entry offset, the SWF tags or the text's
// line end. Answers the process exit code.
// The allocator is the one installed in the loaded library; the memory
// manager goes into the engine context.
int IdentifyFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path);
