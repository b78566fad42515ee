// The example host's `run FILE PROGRAM` command.
#pragma once

#include "runtime/types.h"

class IHostAllocator;
class IMemoryManager;
class IHostServices;

// Makes the file a scanned object, identifies its type through class 68,
// builds the scanned-object record, runs the signature program (a file of
// byte code) through class 6 in detection mode and prints the run result and
// each detection record (id, kind, name). Answers the process exit code.
int ScanFile(IHostAllocator* allocator, IMemoryManager* memory, IHostServices* services, const char* path,
             const char* programPath);
