// The file-type mask the identifier computes for every scanned object, the
// masks it reports as known, and the four-character type codes of formats and
// containers. Signature programs, the buffered views and the containers all
// read these values, so they are fixed here once.
#pragma once

#include "runtime/types.h"

// A set of kind bits; a program runs on an object when their masks share a bit.
typedef u32 FileTypeMask;

enum FileTypeBits : u32 {
    FILE_TYPE_BOOT = 0x1,               // identify mode 0
    FILE_TYPE_DISK = 0x2,               // identify mode 1
    FILE_TYPE_COM = 0x4,                // plain binary, ELF, SWF, identify mode 7
    FILE_TYPE_DEVICE_DRIVER = 0x8,      // first double word all ones
    FILE_TYPE_MZ = 0x10,                // 'MZ' or 'ZM' at offset 0
    FILE_TYPE_NE = 0x20,
    FILE_TYPE_PE_PROGRAM = 0x40,
    FILE_TYPE_DOCUMENT = 0x80,          // document kind flag 0x08
    FILE_TYPE_DOCUMENT_KIND_02 = 0x100,
    FILE_TYPE_DOCUMENT_KIND_04 = 0x200,
    FILE_TYPE_DOCUMENT_KIND_10 = 0x400,
    FILE_TYPE_LE = 0x800,
    FILE_TYPE_DOCUMENT_KIND_20 = 0x1000,
    FILE_TYPE_READER_KIND_40 = 0x2000,
    FILE_TYPE_SWF = 0x4000,             // always with FILE_TYPE_COM
    FILE_TYPE_ELF = 0x10000,            // always with FILE_TYPE_COM
    FILE_TYPE_MARKER_66 = 0x20000,
    FILE_TYPE_MARKER_67 = 0x40000,
    FILE_TYPE_BATCH = 0x80000,
    FILE_TYPE_TEXT = 0x100000,
    FILE_TYPE_STRUCTURED = 0x200000,    // the object answers interface 23
    FILE_TYPE_PE_LIBRARY = 0x400000,
    FILE_TYPE_MODE_2 = 0x800000,
    FILE_TYPE_MODE_5 = 0x1000000,
    FILE_TYPE_MODE_4 = 0x2000000,
};

// An object of no recognised kind; texts carry it too.
const FileTypeMask FILE_TYPE_UNKNOWN = FILE_TYPE_BOOT | FILE_TYPE_DISK | FILE_TYPE_COM;

const u32 KNOWN_FILE_TYPE_COUNT = 69;

// The masks the identifier reports as known, in the order it reports them.
inline constexpr u32 kKnownFileTypes[KNOWN_FILE_TYPE_COUNT] = {
    0x10,     0x30,     0x50,     0x400010, 0x810,    0x100004, 0x4,      0xC,      0x7,      0x10004,
    0x80,     0x180,    0x280,    0x480,    0x1080,   0x1280,   0x1480,   0x1680,   0x100000, 0x120000,
    0x140000, 0x180000, 0x1C0000, 0x1A0000, 0x160000, 0x1E0000, 0x20000,  0x40000,  0x80000,  0xC0000,
    0xA0000,  0x60000,  0xE0000,  0x20004,  0x40004,  0x80004,  0x120004, 0x140004, 0x1A0004, 0x1C0004,
    0x160004, 0x1E0004, 0x180004, 0x100007, 0x120007, 0x140007, 0x180007, 0x1C0007, 0x1A0007, 0x160007,
    0x1E0007, 0x20007,  0x40007,  0x80007,  0xC0007,  0xA0007,  0x2000,   0x1,      0x2,      0x200010,
    0x200050, 0x600010, 0x200030, 0x200810, 0x200000, 0x800000, 0x2000000, 0x1000000, 0x4004,
};

// A format or container code of up to four characters, the first character
// in the highest used byte (stored little-endian, the characters appear
// reversed in memory).
typedef u32 TypeCode;

const TypeCode TYPE_CODE_NSIS = 0x4E534953;  // 'NSIS'
const TypeCode TYPE_CODE_GZIP = 0x475A4950;  // 'GZIP'
const TypeCode TYPE_CODE_RAR3 = 0x52415233;  // 'RAR3': limits RAR decoding when listed in the options
const TypeCode TYPE_CODE_RAR = 0x00524152;   // 'RAR'
const TypeCode TYPE_CODE_CWS = 0x00435753;   // 'CWS'
const TypeCode TYPE_CODE_ZIP = 0x005A4950;   // 'ZIP'
// Four question marks: a format or container that could not be told.
const TypeCode TYPE_CODE_UNKNOWN = 0x3F3F3F3F;
// The default of a format class that names no code.
const TypeCode TYPE_CODE_NONE = 0xFFFFFFFF;
