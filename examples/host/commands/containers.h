// The example host's `list FILE` and `extract FILE MEMBER` commands.
#pragma once

#include "runtime/types.h"

class IHostAllocator;
class IMemoryManager;
class IHostServices;

// Makes the file a scanned object, identifies it through class 68 and opens
// it with the first container class that accepts it, or else as a ZIP
// archive through class 92. Prints the class, then one line an entry: index
// (from 1), name, size and property bits, separated by tabs. A ZIP entry
// shows the name and uncompressed size its record holds and the bits of its
// member object. Answers the process exit code.
// The allocator is the one installed in the loaded library; the memory
// manager goes into the engine context.
int ListContainer(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path);

// Opens the file as `list` does and writes one entry's bytes to standard
// output, nothing else: `member` is an index as `list` prints it when it is
// all digits, otherwise an entry name (matched byte for byte). An encrypted
// ZIP member writes nothing, and a member that reads short writes what it
// holds: both are errors (status 2). Messages go to standard error.
int ExtractMember(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
                  const char* member);
