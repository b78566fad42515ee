// The example host's `update FIND NAMES REPAIR PACKAGE OUTDIR` command.
#pragma once

class IHostAllocator;
class IClassRegistry;
struct EntryTable;

// Applies the increment package to the DAT set through class 79, handing
// every file to the updater by name through a temporary-storage component
// of its own (class 72), writes the three new DAT files into OUTDIR, loads
// them through class 7 and prints the update's events, its result and the
// new set's id. Answers the process exit code.
int UpdateDatSet(const EntryTable* table, IHostAllocator* allocator, IClassRegistry* registry, char** args);
