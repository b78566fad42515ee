// An assembler of the signature machine's byte code from a readable text
// form, for tests. One instruction a line; ';' starts a comment.
//
//   name:                 a label at the current address
//   N operand...          opcode N (decimal); N of 256 or more gets one
//                         prefix FF 00 per 256; an opcode byte of 0x80 or
//                         above gets its length byte L computed from the
//                         operands (L above 255 is refused); one below 0x80
//                         takes no operands
//   raw XX XX ...         bytes as they stand (hexadecimal)
//   end                   byte 0
//
// Operands: u8:V u16:V u32:V u64:V i16:V (V decimal, 0x.. hexadecimal or
// negative), imm:V (the fewest little-endian bytes that sign-extend back to
// V), text:"..." (bytes as written), masked:"..." (each byte XOR 0x3C; '?'
// stands for the wildcard), hex:AABB (bytes), maskedhex:AABB, and the jump
// forms jump:LABEL (i16), rel8:LABEL, rel32:LABEL. Every jump field holds
// target - address of the field's last byte.
//
// A condition opcode just before a prefixed instruction draws a warning:
// the condition skips only the prefix.
//
// Every assembled program without raw lines is kept and, once per test
// process, listed by the Python disassembler of tests/tools and compared with
// the assembler's own listing.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

namespace testhost {

struct AssembledProgram {
    std::vector<u8> bytes;  // without padding
    std::vector<std::string> warnings;
    std::string error;      // empty when the text assembled
    std::string listing;    // what the disassembler should print
};

AssembledProgram AssembleVm(const std::string& text);

// The bytes of the program followed by 512 zero bytes (the terminating byte
// 0 included); fails the calling test on an assembly error.
std::vector<u8> VmProgram(const std::string& text);

// Runs the disassembler over every program kept so far; answers the
// mismatches (empty when all agree, or when python3 is missing and
// *skipped is set).
std::vector<std::string> CheckKeptProgramsWithDisassembler(bool* skipped);
size_t KeptProgramCount();

}  // namespace testhost
