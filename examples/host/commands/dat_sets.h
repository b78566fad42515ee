// The example host's `sets FIND NAMES REPAIR EXTRA HIT MISS` command.
#pragma once

class IHostAllocator;
class IClassRegistry;
struct EntryTable;

// Registers the three DAT files as a signature set of type 2 and the extra
// file as its extra set, loads them through class 7 and prints the set and
// file codes, the information rows, the container codes, the name of driver
// 0, default 7 and the MD5 lookups of the digests HIT and MISS (32 hex
// digits each). Answers the process exit code.
int LoadDatSets(const EntryTable* table, IHostAllocator* allocator, IClassRegistry* registry, char** args);
