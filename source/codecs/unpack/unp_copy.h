// Moving the bytes of one codec byte stream into another stream or into a
// scanned object.
#pragma once

#include "runtime/types.h"

class BaseUnp;
class IScanObject;

// length bytes from the source's position to the target's, in pieces of at
// most 64 KB; true when every byte arrived.
bool CopyUnpStream(BaseUnp* target, BaseUnp* source, u32 length);
// The source's [start, limit) to the target from offset 0, in 4 KB pieces;
// the source's position is restored afterwards.
bool CopyUnpToScanObject(BaseUnp* source, IScanObject* target);
