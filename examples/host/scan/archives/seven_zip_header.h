// What a 7z archive's header asks of its decoders, read before libarchive
// decodes anything: a coder whose dictionary or model needs more memory than
// allowed, or headers that are encrypted, are told, and the archive not
// decoded.
#pragma once

#include <string>

#include "runtime/types.h"

namespace example::scan {

struct ScanTarget;

const u8 kSevenZipSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// The most memory one coder of a 7z block may ask for (as for an xz
// stream's decoder): the presets ask for at most 64 MiB.
const u64 kSevenZipCoderMemory = 1024ull * 1024 * 1024;

// Why the archive is not to be decoded: its headers are encrypted, or a
// coder of its blocks (those of a compressed header as well) needs more than
// `allowed` bytes; empty when neither, or when the header cannot be read
// (libarchive tells that).
std::string SevenZipHeaderNote(ScanTarget& target, u64 allowed);

}  // namespace example::scan
