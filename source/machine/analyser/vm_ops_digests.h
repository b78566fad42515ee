// Opcodes over digests and the host's object information: area digests
// compared with the program's, the whole file's digest in the MD5 database,
// document entries, the object list and the normalised text in the region.
#pragma once

#include "machine/interpreter/vm_ops.h"

VM_HANDLER(OpCompareAreaDigest);
VM_HANDLER(OpLookupFileDigest);
VM_HANDLER(OpWriteObjectInfo);
VM_HANDLER(OpNormaliseRegionText);
VM_HANDLER(OpLoadFirstEntry);
VM_HANDLER(OpLoadDirectoryEntry);

// Detection set.
constexpr void FillDigestOps(OpTable& t) {
    t.handlers[396] = OpCompareAreaDigest;
    t.handlers[399] = OpCompareAreaDigest;
    t.handlers[162] = OpLookupFileDigest;
    t.handlers[353] = OpLoadFirstEntry;
    t.handlers[415] = OpLoadFirstEntry;
    t.handlers[472] = OpLoadDirectoryEntry;
}

// Common set: the object information and the region's text.
constexpr void FillObjectRegionOps(OpTable& t) {
    t.handlers[446] = OpWriteObjectInfo;
    t.handlers[61] = OpNormaliseRegionText;
}
