// The machine's own small regular-expression engine: a two-pass compiler that
// turns a pattern into a program of nodes, and a backtracking matcher that
// searches a NUL-terminated line and records where up to nine groups matched.
// The macro text editor compiles one pattern per sub-command and matches it
// line by line.
//
// Syntax: ^ $ . [set] [^set] ( ) | ? + * and \ (next character literal);
// every other character stands for itself.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

// Node kinds of a compiled program. A node is the kind byte, a 16-bit offset
// to the next node (high byte first, 0 = none; counted backward for
// REGEX_BACK), then its operand: a NUL-terminated string or a node.
enum RegexNodeKind : u8 {
    REGEX_END = 0,         // success of the whole expression
    REGEX_LINE_START = 1,  // the empty string at the start of the text
    REGEX_LINE_END = 2,    // the empty string at the end of the text
    REGEX_ANY = 3,         // any one character
    REGEX_ANY_OF = 4,      // one character of the operand string
    REGEX_ANY_BUT = 5,     // one character not in the operand string
    REGEX_BRANCH = 6,      // the operand node, or the next branch of the chain
    REGEX_BACK = 7,        // the empty string; loops backward
    REGEX_EXACTLY = 8,     // the operand string itself
    REGEX_NOTHING = 9,     // the empty string
    REGEX_STAR = 10,       // the one-character operand node, 0 or more times
    REGEX_PLUS = 11,       // the one-character operand node, 1 or more times
    REGEX_OPEN = 20,       // 21 to 29: start of group 1 to 9
    REGEX_CLOSE = 30,      // 31 to 39: end of group 1 to 9
};

// First byte of every compiled program.
const u8 RegexProgramMagic = 0x7B;

// The head of the compiled-expression buffer; the node program follows it.
struct RegexMatchRecord {
    const char* groupStart[10];  // 0: the whole match; null when unset
    const char* groupEnd[10];
    u8 firstCharacter;           // 0, or the character every match begins with
    u8 anchored;                 // non-zero: the expression begins with ^
    u8 reserved[2];
    const char* requiredLiteral; // null, or a literal (in the program) every match contains
    u32 requiredLength;
};
HOST_LAYOUT_ASSERT(sizeof(RegexMatchRecord) == 92, "the match record as laid out in the buffer");

class RegularExpression : public MemoryBase {
public:
    static const u32 kInitialCapacity = 4096;
    // Programs this large or larger cannot be linked with 16-bit offsets.
    static const u32 kProgramLimit = 32767;
    // Match gives up with an error after this many node steps ...
    static const u32 kMatchStepLimit = 1000000;
    // ... after this many characters scanned by literal, set and repeat
    // tests (a bound on the work behind the steps) ...
    static const u32 kMatchScanLimit = 32u << 20;
    // ... and when the matcher's recursion gets this deep.
    static const u32 kMatchDepthLimit = 4000;

    // Takes the 4096-byte buffer from the host allocator; without it the
    // object is unusable.
    RegularExpression();
    ~RegularExpression() override;
    RegularExpression(const RegularExpression&) = delete;
    RegularExpression& operator=(const RegularExpression&) = delete;

    // Compiles the pattern, replacing the previous program. False for a null
    // pattern, an unusable object, a syntax error, a program of 32767 bytes
    // or more, or no memory; every error leaves the object unusable.
    bool Compile(const char* pattern);
    // Searches the text for the first match; true when found. False for a
    // null text, an unusable object, no match, or an error (no program, a
    // malformed node chain, a step, scan or depth limit reached), which
    // leaves the object unusable.
    bool Match(const char* text);
    bool IsUsable() const { return m_usable != 0; }
    // Where group i (0 = the whole match, 1 to 9) began and ended in the text
    // of the last Match; null for an unset group, for i above 9 and on an
    // unusable object.
    const char* GroupStart(u32 i) const;
    const char* GroupEnd(u32 i) const;

    // The compiled program (magic byte first) and its length; the match
    // record. Null or 0 before the first successful compile.
    const u8* Program() const;
    u32 ProgramSize() const { return m_programSize; }
    const RegexMatchRecord* Record() const;

private:
    typedef i32 NodeRef;

    // Compiler.
    bool Fail();
    NodeRef ParseAlternation(bool group, u32* flags);
    NodeRef ParseBranch(u32* flags);
    NodeRef ParsePiece(u32* flags);
    NodeRef ParseAtom(u32* flags);
    NodeRef ParseSet(u32* flags);
    NodeRef EmitNode(u8 kind);
    void EmitByte(u8 value);
    void InsertNode(u8 kind, NodeRef operand);
    void LinkTail(NodeRef from, NodeRef to);
    void LinkOperandTail(NodeRef from, NodeRef to);
    void SetOptimisation(u32 flags);

    // Shared by both: the next node of the one at `node`, -1 for none, -2
    // when the offset leaves the program.
    NodeRef NextNode(NodeRef node) const;
    // Length of the string operand of the node at `node`, -1 when it is not
    // terminated inside the program.
    i32 OperandLength(NodeRef node) const;

    // Matcher.
    bool MatchError();
    bool Charge(u32 characters);
    bool Attempt(const u8* at);
    bool MatchFrom(NodeRef node);
    bool MatchChain(NodeRef node);
    bool MatchRepeat(NodeRef node, NodeRef next, u32 minimum);
    bool InSet(NodeRef node, u8 c);
    u32 CountRepeats(NodeRef node);
    void ClearGroups();

    RegexMatchRecord* RecordMutable() const { return reinterpret_cast<RegexMatchRecord*>(m_buffer); }
    u8* ProgramArea() const { return m_buffer + sizeof(RegexMatchRecord); }

    u8* m_buffer = nullptr;
    u32 m_capacity = 0;
    u32 m_usable = 0;
    u32 m_programSize = 0;

    // Compile state: parse position, whether the second pass writes, the
    // emit position and the program size counted by the first pass.
    const u8* m_parse = nullptr;
    bool m_writing = false;
    u32 m_emit = 0;
    u32 m_size = 0;
    u32 m_nextGroup = 1;
    bool m_tooLarge = false;

    // Match state.
    const u8* m_input = nullptr;
    const u8* m_textStart = nullptr;
    const u8* m_textEnd = nullptr;
    u32 m_steps = 0;
    u32 m_scanned = 0;
    u32 m_depth = 0;
    bool m_matchFailed = false;
};
