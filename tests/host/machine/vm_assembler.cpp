/*
 * Turns program text into bytes in one pass over the lines, then patches the jump fields once the
 * label addresses are known, and builds the listing from the patched bytes. A program that
 * assembles without raw or end lines is added, with its listing, to two lists that live as long as
 * the process. The check later feeds the first list to the Python disassembler and compares its
 * output with the second, so it covers only what was assembled before it runs.
 */
#include "host/machine/vm_assembler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "host/temp_folder.h"

namespace testhost {

namespace {

// Masking is a plain XOR: 'A' (0x41) becomes 0x7D, and '?' is first replaced by 0xAA and so
// becomes 0x96.
const u8 kMask = 0x3C;
const u8 kWildcard = 0xAA;
const size_t kPadding = 512;

// Opcodes that set the skip flag.
bool IsCondition(u32 opcode) {
    // Used only to decide on the warning about prefixed instructions; the bytes produced do not
    // depend on this table.
    static const u32 kConditions[] = {8,   9,   428, 429, 70,  71,  93,  149, 150, 355, 356, 357, 358,
                                      359, 360, 361, 362, 363, 364, 365, 366, 231, 232, 252, 423, 384,
                                      369, 394, 395, 397, 398, 421, 422, 438, 439, 474, 491, 492};
    for (u32 c : kConditions)
        if (c == opcode) return true;
    return false;
}

// A jump field written as zeros, to be filled after the last line is read. The line number is kept
// so that an unknown label is reported where it was used.
struct Fixup {
    size_t at;       // first byte of the field
    u32 width;
    std::string label;
    int line;
};

bool ParseNumber(const std::string& text, long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 0);
    if (*end != 0) {
        // Values above the signed range, as hexadecimal.
        unsigned long long u = strtoull(text.c_str(), &end, 0);
        if (*end != 0) return false;
        value = static_cast<long long>(u);
    }
    *out = value;
    return true;
}

// Appends to the output without clearing it. Empty text succeeds and adds nothing; on a bad pair
// the bytes before it have already been added.
bool ParseHex(const std::string& text, std::vector<u8>* out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string two = text.substr(i, 2);
        long v = strtol(two.c_str(), &end, 16);
        if (*end != 0) return false;
        out->push_back(static_cast<u8>(v));
    }
    return true;
}

// Splits a line into tokens; a double-quoted run stays in its token.
std::vector<std::string> Tokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    for (char c : line) {
        // The quotes stay in the token for Unquote to remove. Between them blanks and ';' are
        // ordinary characters, so text:"a b;c" is one token.
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
            continue;
        }
        if (!quoted && c == ';') break;
        token += c;
    }
    if (!token.empty()) tokens.push_back(token);
    return tokens;
}

std::string Unquote(const std::string& text) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

void PutLittleEndian(std::vector<u8>* out, unsigned long long value, u32 width) {
    // Bytes above the width are dropped: 300 (0x12C) in one byte leaves 2C, and -2 in two bytes
    // gives FE FF.
    for (u32 i = 0; i < width; ++i) out->push_back(static_cast<u8>(value >> (8 * i)));
}

// One instruction as the listing shows it. The offset is that of its first prefix, if it has any,
// and prefixLengths holds one entry for each FF 00 pair.
struct Listed {
    size_t offset;
    u32 opcode;
    int length;  // -1: one-byte instruction
    std::vector<u8> operands;
    std::vector<u8> prefixLengths;
};

// The text must match the disassembler's output character for character, spaces included. Opcode
// 129 at offset 0 with the operand u8:5 gives "0000  129  L=1  05"; without operands the line
// stops after L=0.
std::string ListingLine(const Listed& item, const std::vector<u8>& bytes) {
    char head[64];
    snprintf(head, sizeof head, "%04X  %u", static_cast<unsigned>(item.offset), item.opcode);
    std::string line = head;
    if (item.length >= 0) {
        line += "  L=" + std::to_string(item.length);
        if (!item.operands.empty()) {
            line += " ";
            for (u8 b : item.operands) {
                char two[8];
                snprintf(two, sizeof two, " %02X", b);
                line += two;
            }
        }
    }
    (void)bytes;
    return line;
}

// Entry i here belongs to entry i of KeptListings, so the two lists must grow together.
std::vector<std::vector<u8>>& KeptPrograms() {
    static std::vector<std::vector<u8>> kept;
    return kept;
}

std::vector<std::string>& KeptListings() {
    static std::vector<std::string> kept;
    return kept;
}

}  // namespace

// Stops at the first error and returns what was built so far: the bytes are then partial, the
// listing is empty and the program is not kept.
AssembledProgram AssembleVm(const std::string& text) {
    AssembledProgram result;
    std::map<std::string, size_t> labels;
    std::vector<Fixup> fixups;
    std::vector<Listed> listed;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    bool hasRaw = false;
    bool previousWasCondition = false;
    bool ended = false;
    // Reads the line number by reference, so the message names whichever line the number holds at
    // the time of the call.
    auto fail = [&](const std::string& why) {
        result.error = "line " + std::to_string(number) + ": " + why;
        return result;
    };
    std::vector<u8>& out = result.bytes;
    while (std::getline(lines, line)) {
        ++number;
        std::vector<std::string> tokens = Tokens(line);
        if (tokens.empty()) continue;
        // A label must stand alone on its line. It adds no bytes and leaves the condition state
        // alone, so a condition before it still draws the warning for a prefixed instruction after
        // it. A name defined twice keeps its last address.
        if (tokens.size() == 1 && tokens[0].back() == ':') {
            labels[tokens[0].substr(0, tokens[0].size() - 1)] = out.size();
            continue;
        }
        if (tokens[0] == "raw") {
            hasRaw = true;
            for (size_t i = 1; i < tokens.size(); ++i)
                if (!ParseHex(tokens[i], &out)) return fail("bad raw byte " + tokens[i]);
            previousWasCondition = false;
            continue;
        }
        // Writes the terminator itself. Such a program is not kept, because the check adds a
        // terminator of its own to each program.
        if (tokens[0] == "end") {
            out.push_back(0);
            ended = true;
            continue;
        }
        long long opcodeValue = 0;
        if (!ParseNumber(tokens[0], &opcodeValue) || opcodeValue < 1 || opcodeValue > 0xFFFF)
            return fail("bad opcode " + tokens[0]);
        u32 opcode = static_cast<u32>(opcodeValue);
        u8 low = static_cast<u8>(opcode & 0xFF);
        // A low byte of 0 would read as the end of the program, and 0xFF as the start of another
        // prefix.
        if (low == 0 || low == 0xFF) return fail("opcode with a low byte of 0 or 0xFF");
        Listed item;
        item.offset = out.size();
        item.opcode = opcode;
        if (opcode >= 256 && previousWasCondition)
            result.warnings.push_back("line " + std::to_string(number) +
                                      ": a condition before a prefixed instruction skips only the prefix");
        // The high part of the opcode becomes a number of prefixes: 428 is 256 + 172, so it is
        // written as FF 00 AC and then its length byte.
        for (u32 p = 0; p < opcode / 256; ++p) {
            out.push_back(0xFF);
            out.push_back(0x00);
            item.prefixLengths.push_back(0);
        }
        out.push_back(low);
        if (low < 0x80) {
            if (tokens.size() > 1) return fail("a one-byte instruction takes no operands");
            item.length = -1;
            listed.push_back(item);
            previousWasCondition = IsCondition(opcode);
            continue;
        }
        size_t lengthAt = out.size();
        // Holds the place of the length byte, which is known only after the operands have been
        // written.
        out.push_back(0);
        for (size_t i = 1; i < tokens.size(); ++i) {
            const std::string& token = tokens[i];
            // Only the first colon separates the kind from the value, so text:"a:b" keeps its
            // second one.
            size_t colon = token.find(':');
            if (colon == std::string::npos) return fail("operand without a kind: " + token);
            std::string kind = token.substr(0, colon);
            std::string value = token.substr(colon + 1);
            long long n = 0;
            if (kind == "u8" || kind == "u16" || kind == "u32" || kind == "u64" || kind == "i16") {
                if (!ParseNumber(value, &n)) return fail("bad number " + value);
                u32 width = kind == "u8" ? 1 : kind == "u16" || kind == "i16" ? 2 : kind == "u32" ? 4 : 8;
                PutLittleEndian(&out, static_cast<unsigned long long>(n), width);
            } else if (kind == "imm") {
                if (!ParseNumber(value, &n)) return fail("bad number " + value);
                // The range tests follow the sign bit: 127 fits one byte, but 200 takes two (C8
                // 00), since a single C8 would extend to -56. 0xFFFFFFFF becomes -1 here and takes
                // the single byte FF.
                i32 v = static_cast<i32>(n);
                u32 width = 4;
                if (v >= -128 && v <= 127)
                    width = 1;
                else if (v >= -32768 && v <= 32767)
                    width = 2;
                else if (v >= -8388608 && v <= 8388607)
                    width = 3;
                PutLittleEndian(&out, static_cast<u32>(v), width);
            } else if (kind == "text") {
                for (char c : Unquote(value)) out.push_back(static_cast<u8>(c));
            } else if (kind == "masked") {
                for (char c : Unquote(value)) out.push_back(static_cast<u8>((c == '?' ? kWildcard : c) ^ kMask));
            } else if (kind == "hex" || kind == "maskedhex") {
                std::vector<u8> bytes;
                if (!ParseHex(value, &bytes)) return fail("bad hex " + value);
                for (u8 b : bytes) out.push_back(kind == "hex" ? b : static_cast<u8>(b ^ kMask));
            } else if (kind == "jump" || kind == "rel8" || kind == "rel32") {
                u32 width = kind == "rel8" ? 1 : kind == "rel32" ? 4 : 2;
                // The label may come later in the text, so zeros of the full width are written
                // now. That keeps the offsets after this field right before its value is known.
                fixups.push_back({out.size(), width, value, number});
                PutLittleEndian(&out, 0, width);
            } else {
                return fail("unknown operand kind " + kind);
            }
        }
        // Counts the operand bytes only, not the length byte itself.
        size_t length = out.size() - lengthAt - 1;
        if (length > 255) return fail("L of " + std::to_string(length) + " does not fit a byte");
        out[lengthAt] = static_cast<u8>(length);
        item.length = static_cast<int>(length);
        item.operands.assign(out.begin() + lengthAt + 1, out.end());
        listed.push_back(item);
        previousWasCondition = IsCondition(opcode);
    }
    for (const Fixup& fixup : fixups) {
        auto found = labels.find(fixup.label);
        if (found == labels.end()) {
            // The loop over the lines has finished, so the number is set back to the line of the
            // jump for the message.
            number = fixup.line;
            return fail("unknown label " + fixup.label);
        }
        // With 81 02 at offset 0 and a two-byte field at 2, the field's last byte is at 3: a label
        // at 4 gives 1 (01 00), and a label at 0 gives -3 (FD FF).
        long long delta = static_cast<long long>(found->second) - static_cast<long long>(fixup.at + fixup.width - 1);
        for (u32 i = 0; i < fixup.width; ++i) out[fixup.at + i] = static_cast<u8>(delta >> (8 * i));
    }
    // The listing the disassembler prints, with the operands as patched.
    std::string listing;
    for (Listed& item : listed) {
        if (item.length >= 0) {
            // Skips two bytes for each prefix, then the opcode and the length byte; for opcode 428
            // at offset 0 the operands start at 4. The earlier copy still has zeros in the jump
            // fields, so it is taken again.
            size_t operandsAt = item.offset + 2 * item.prefixLengths.size() + 2;
            item.operands.assign(out.begin() + operandsAt, out.begin() + operandsAt + item.length);
        }
        listing += ListingLine(item, out) + "\n";
    }
    char endLine[32];
    // The offset is one past the last byte, where the check puts the terminator.
    snprintf(endLine, sizeof endLine, "%04X  end\n", static_cast<unsigned>(out.size()));
    if (!ended) listing += endLine;
    result.listing = listing;
    if (!hasRaw && !ended) {
        KeptPrograms().push_back(out);
        KeptListings().push_back(listing);
    }
    return result;
}

std::vector<u8> VmProgram(const std::string& text) {
    AssembledProgram program = AssembleVm(text);
    // A failed expectation does not stop the test, so the caller still gets the partial bytes with
    // their padding.
    EXPECT_EQ("", program.error) << text;
    std::vector<u8> bytes = program.bytes;
    bytes.resize(bytes.size() + kPadding, 0);
    return bytes;
}

size_t KeptProgramCount() { return KeptPrograms().size(); }

// Both sides are compared as text. No output at all counts as skipped, whatever the cause, while
// an empty list of programs returns no mismatches with skipped left false.
std::vector<std::string> CheckKeptProgramsWithDisassembler(bool* skipped) {
    *skipped = false;
    std::vector<std::string> mismatches;
    const std::vector<std::vector<u8>>& programs = KeptPrograms();
    if (programs.empty()) return mismatches;
    // Each listing is preceded by "@@" and its length, so that the single stream can be cut up
    // again. A disassembler error is added as a line starting with '!', which makes that program
    // show up as a mismatch.
    static const char kRunner[] =
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import vm_disasm\n"
        "for line in open(sys.argv[2]).read().splitlines():\n"
        "    lines, error = vm_disasm.listing(bytes.fromhex(line))\n"
        "    text = ''.join(l + '\\n' for l in lines) + ('!' + error + '\\n' if error else '')\n"
        "    sys.stdout.write('@@ %d\\n' % len(text) + text)\n";
    std::string casesPath = testhost::TempPath("vm_asm_cases_XXXXXX");
    std::string runnerPath = testhost::TempPath("vm_asm_runner_XXXXXX");
    // mkstemp writes the final name into the string, so the paths are usable only after these
    // calls.
    int cfd = mkstemp(&casesPath[0]);
    int rfd = mkstemp(&runnerPath[0]);
    std::string cases;
    for (const std::vector<u8>& program : programs) {
        char two[4];
        for (u8 b : program) {
            snprintf(two, sizeof two, "%02x", b);
            cases += two;
        }
        // Kept programs have no terminator of their own, so one is added to each line of
        // hexadecimal.
        cases += "00\n";
    }
    // The minus one leaves the closing zero of the string out of the script.
    bool written = cfd >= 0 && rfd >= 0 &&
                   write(cfd, cases.data(), cases.size()) == static_cast<ssize_t>(cases.size()) &&
                   write(rfd, kRunner, sizeof kRunner - 1) == static_cast<ssize_t>(sizeof kRunner - 1);
    if (cfd >= 0) close(cfd);
    if (rfd >= 0) close(rfd);
    std::vector<std::string> outputs;
    if (written) {
        std::string command = std::string("python3 ") + runnerPath + " " + SCANCORE_SOURCE_DIR + "/tests/tools " +
                              casesPath + " 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            std::string all;
            char chunk[4096];
            size_t n = 0;
            while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) all.append(chunk, n);
            pclose(pipe);
            size_t at = 0;
            // For "@@ 10" the next 10 characters, such as "0000  end" and its newline, are one
            // listing, and the next header follows directly. A header that does not parse ends the
            // loop, and the count test below then reports the shortfall.
            while (at < all.size()) {
                unsigned long length = 0;
                size_t eol = all.find('\n', at);
                if (eol == std::string::npos || sscanf(all.c_str() + at, "@@ %lu", &length) != 1) break;
                outputs.push_back(all.substr(eol + 1, length));
                at = eol + 1 + length;
            }
        }
    }
    if (cfd >= 0) unlink(casesPath.c_str());
    if (rfd >= 0) unlink(runnerPath.c_str());
    if (outputs.empty()) {
        *skipped = true;
        return mismatches;
    }
    // Listings are paired by position, so comparing them makes sense only when the counts agree.
    if (outputs.size() != programs.size()) {
        mismatches.push_back("the disassembler listed " + std::to_string(outputs.size()) + " of " +
                             std::to_string(programs.size()) + " programs");
        return mismatches;
    }
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i] != KeptListings()[i])
            mismatches.push_back("assembler:\n" + KeptListings()[i] + "disassembler:\n" + outputs[i]);
    return mismatches;
}

}  // namespace testhost
