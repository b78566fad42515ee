// Turns the absolute targets of x86 CALL and JMP instructions of a region of
// a stream back into relative ones.
#pragma once

#include "runtime/types.h"

class BaseUnp;

// Filters [start, start + length) of the stream in place in pieces of at most
// 64 bytes; false when start or length is 0 or a seek, read or write fails.
bool X86CallFilter(BaseUnp* stream, u32 start, u32 length);
