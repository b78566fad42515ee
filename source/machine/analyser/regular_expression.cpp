#include "machine/analyser/regular_expression.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"

namespace {

// Parse flags of an atom, piece, branch or alternation.
const u32 kHasWidth = 1;           // never matches the empty string
const u32 kSimple = 2;             // exactly one character: STAR and PLUS count it
const u32 kStartsWithRepeat = 4;   // may begin with a * or ? piece

// Node references: positions in the program, or one of these.
const i32 kNoNode = -1;      // no node / a parse error
const i32 kOutside = -2;     // a next offset that leaves the program
const i32 kSizingNode = -3;  // what the sizing pass hands around

const char kMetacharacters[] = "^$.[()|?+*\\";

bool IsRepeatOperator(u8 c) { return c == '*' || c == '+' || c == '?'; }

}  // namespace

RegularExpression::RegularExpression() {
    m_buffer = static_cast<u8*>(EngineAlloc(kInitialCapacity));
    if (m_buffer != nullptr) {
        m_capacity = kInitialCapacity;
        std::memset(m_buffer, 0, m_capacity);
        m_usable = 1;
    }
}

RegularExpression::~RegularExpression() {
    if (m_buffer != nullptr) EngineFree(m_buffer);
}

const u8* RegularExpression::Program() const {
    return m_buffer != nullptr && m_programSize != 0 ? ProgramArea() : nullptr;
}

const RegexMatchRecord* RegularExpression::Record() const {
    return m_buffer != nullptr ? RecordMutable() : nullptr;
}

const char* RegularExpression::GroupStart(u32 i) const {
    if (i > 9 || m_buffer == nullptr || !m_usable) return nullptr;
    return RecordMutable()->groupStart[i];
}

const char* RegularExpression::GroupEnd(u32 i) const {
    if (i > 9 || m_buffer == nullptr || !m_usable) return nullptr;
    return RecordMutable()->groupEnd[i];
}

// ---------------------------------------------------------------------------
// Compiler

bool RegularExpression::Fail() {
    m_usable = 0;
    return false;
}

bool RegularExpression::Compile(const char* pattern) {
    if (pattern == nullptr || !m_usable) return false;
    u32 flags = 0;

    // First pass: only count the program's bytes.
    m_writing = false;
    m_tooLarge = false;
    m_parse = reinterpret_cast<const u8*>(pattern);
    m_nextGroup = 1;
    m_size = 0;
    EmitByte(RegexProgramMagic);
    if (ParseAlternation(false, &flags) == kNoNode || m_tooLarge) return Fail();
    if (m_size >= kProgramLimit) return Fail();

    // The buffer: reused when record and program fit, else replaced.
    const u32 needed = static_cast<u32>(sizeof(RegexMatchRecord)) + m_size;
    if (m_buffer == nullptr || m_capacity < needed) {
        if (m_buffer != nullptr) EngineFree(m_buffer);
        m_capacity = 0;
        m_programSize = 0;
        m_buffer = static_cast<u8*>(EngineAlloc(needed));
        if (m_buffer == nullptr) return Fail();
        m_capacity = needed;
    }
    std::memset(m_buffer, 0, m_capacity);
    m_programSize = 0;

    // Second pass: the same parse, writing.
    const u32 counted = m_size;
    m_writing = true;
    m_parse = reinterpret_cast<const u8*>(pattern);
    m_nextGroup = 1;
    m_emit = 0;
    EmitByte(RegexProgramMagic);
    if (ParseAlternation(false, &flags) == kNoNode || m_tooLarge || m_emit != counted) {
        std::memset(m_buffer, 0, m_capacity);
        m_writing = false;
        return Fail();
    }
    m_programSize = counted;
    SetOptimisation(flags);
    m_writing = false;
    return m_buffer != nullptr && m_usable;
}

// The first character, the anchor and the required literal, from the top
// alternation when it has a single alternative.
void RegularExpression::SetOptimisation(u32 flags) {
    RegexMatchRecord* record = RecordMutable();
    record->firstCharacter = 0;
    record->anchored = 0;
    record->requiredLiteral = nullptr;
    record->requiredLength = 0;
    const u8* program = ProgramArea();
    NodeRef scan = 1;  // the top branch
    NodeRef next = NextNode(scan);
    if (next < 0 || program[next] != REGEX_END) return;
    scan += 3;
    if (program[scan] == REGEX_EXACTLY)
        record->firstCharacter = program[scan + 3];
    else if (program[scan] == REGEX_LINE_START)
        record->anchored = 1;
    if (!(flags & kStartsWithRepeat)) return;
    const u8* longest = nullptr;
    u32 length = 0;
    // The main chain only runs forward; the bound keeps a walk finite anyway.
    for (u32 guard = 0; scan >= 0 && guard < m_programSize; scan = NextNode(scan), ++guard) {
        if (program[scan] != REGEX_EXACTLY) continue;
        i32 n = OperandLength(scan);
        if (n >= 0 && static_cast<u32>(n) >= length) {
            longest = program + scan + 3;
            length = static_cast<u32>(n);
        }
    }
    record->requiredLiteral = reinterpret_cast<const char*>(longest);
    record->requiredLength = length;
}

void RegularExpression::EmitByte(u8 value) {
    if (!m_writing) {
        if (++m_size >= kProgramLimit) m_tooLarge = true;
        return;
    }
    if (m_emit >= m_size) {
        m_tooLarge = true;
        return;
    }
    ProgramArea()[m_emit++] = value;
}

RegularExpression::NodeRef RegularExpression::EmitNode(u8 kind) {
    if (!m_writing) {
        m_size += 3;
        if (m_size >= kProgramLimit) m_tooLarge = true;
        return kSizingNode;
    }
    if (m_emit + 3 > m_size) {
        m_tooLarge = true;
        return kNoNode;
    }
    u8* at = ProgramArea() + m_emit;
    at[0] = kind;
    at[1] = 0;
    at[2] = 0;
    NodeRef node = static_cast<NodeRef>(m_emit);
    m_emit += 3;
    return node;
}

// Puts a node in front of an operand already emitted, moving it up.
void RegularExpression::InsertNode(u8 kind, NodeRef operand) {
    if (!m_writing) {
        m_size += 3;
        if (m_size >= kProgramLimit) m_tooLarge = true;
        return;
    }
    if (operand < 0 || static_cast<u32>(operand) > m_emit || m_emit + 3 > m_size) {
        m_tooLarge = true;
        return;
    }
    u8* at = ProgramArea() + operand;
    std::memmove(at + 3, at, m_emit - static_cast<u32>(operand));
    m_emit += 3;
    at[0] = kind;
    at[1] = 0;
    at[2] = 0;
}

// Sets the next offset of the last node of `from`'s chain to `to`.
void RegularExpression::LinkTail(NodeRef from, NodeRef to) {
    if (!m_writing || from < 0 || to < 0) return;
    NodeRef scan = from;
    for (;;) {
        NodeRef next = NextNode(scan);
        if (next < 0) break;
        scan = next;
    }
    u8* program = ProgramArea();
    i32 offset = program[scan] == REGEX_BACK ? scan - to : to - scan;
    program[scan + 1] = static_cast<u8>((offset >> 8) & 0xFF);
    program[scan + 2] = static_cast<u8>(offset & 0xFF);
}

// LinkTail on the operand chain of a branch node; nothing for other nodes.
void RegularExpression::LinkOperandTail(NodeRef from, NodeRef to) {
    if (!m_writing || from < 0 || ProgramArea()[from] != REGEX_BRANCH) return;
    LinkTail(from + 3, to);
}

// The top level (group false) or the inside of a group: branches separated
// by bars, closed by the end node or the group's close node.
RegularExpression::NodeRef RegularExpression::ParseAlternation(bool group, u32* flags) {
    *flags = kHasWidth;
    NodeRef result = kNoNode;
    u32 number = 0;
    if (group) {
        if (m_nextGroup > 9) return kNoNode;
        number = m_nextGroup++;
        result = EmitNode(static_cast<u8>(REGEX_OPEN + number));
        if (result == kNoNode) return kNoNode;
    }
    u32 branchFlags = 0;
    NodeRef branch = ParseBranch(&branchFlags);
    if (branch == kNoNode) return kNoNode;
    if (result != kNoNode)
        LinkTail(result, branch);
    else
        result = branch;
    if (!(branchFlags & kHasWidth)) *flags &= ~kHasWidth;
    *flags |= branchFlags & kStartsWithRepeat;
    while (*m_parse == '|') {
        ++m_parse;
        branch = ParseBranch(&branchFlags);
        if (branch == kNoNode) return kNoNode;
        LinkTail(result, branch);
        if (!(branchFlags & kHasWidth)) *flags &= ~kHasWidth;
        *flags |= branchFlags & kStartsWithRepeat;
    }
    NodeRef ender = EmitNode(group ? static_cast<u8>(REGEX_CLOSE + number) : static_cast<u8>(REGEX_END));
    if (ender == kNoNode) return kNoNode;
    LinkTail(result, ender);
    for (NodeRef scan = result; scan >= 0; scan = NextNode(scan)) LinkOperandTail(scan, ender);
    if (group) {
        if (*m_parse != ')') return kNoNode;  // unclosed group
        ++m_parse;
    } else if (*m_parse != '\0') {
        return kNoNode;  // a stray closing parenthesis
    }
    return result;
}

// A branch node followed by its pieces; an empty branch holds a nothing node.
RegularExpression::NodeRef RegularExpression::ParseBranch(u32* flags) {
    *flags = 0;
    NodeRef result = EmitNode(REGEX_BRANCH);
    if (result == kNoNode) return kNoNode;
    NodeRef chain = kNoNode;
    bool first = true;
    while (*m_parse != '\0' && *m_parse != '|' && *m_parse != ')') {
        if (m_tooLarge) return kNoNode;
        u32 pieceFlags = 0;
        NodeRef latest = ParsePiece(&pieceFlags);
        if (latest == kNoNode) return kNoNode;
        *flags |= pieceFlags & kHasWidth;
        if (first)
            *flags |= pieceFlags & kStartsWithRepeat;
        else
            LinkTail(chain, latest);
        chain = latest;
        first = false;
    }
    if (first && EmitNode(REGEX_NOTHING) == kNoNode) return kNoNode;
    return result;
}

// An atom with an optional *, + or ?.
RegularExpression::NodeRef RegularExpression::ParsePiece(u32* flags) {
    u32 atomFlags = 0;
    NodeRef result = ParseAtom(&atomFlags);
    if (result == kNoNode) return kNoNode;
    u8 op = *m_parse;
    if (!IsRepeatOperator(op)) {
        *flags = atomFlags;
        return result;
    }
    // A loop over something that can match nothing would never end.
    if (!(atomFlags & kHasWidth) && op != '?') return kNoNode;
    *flags = op != '+' ? kStartsWithRepeat : kHasWidth;

    if (op == '*' && (atomFlags & kSimple)) {
        InsertNode(REGEX_STAR, result);
    } else if (op == '*') {
        // x* as (x, back to the branch | nothing).
        InsertNode(REGEX_BRANCH, result);
        LinkOperandTail(result, EmitNode(REGEX_BACK));
        LinkOperandTail(result, result);
        LinkTail(result, EmitNode(REGEX_BRANCH));
        LinkTail(result, EmitNode(REGEX_NOTHING));
    } else if (op == '+' && (atomFlags & kSimple)) {
        InsertNode(REGEX_PLUS, result);
    } else if (op == '+') {
        // x+ as x, then (back to x | nothing).
        NodeRef next = EmitNode(REGEX_BRANCH);
        LinkTail(result, next);
        LinkTail(EmitNode(REGEX_BACK), result);
        LinkTail(next, EmitNode(REGEX_BRANCH));
        LinkTail(result, EmitNode(REGEX_NOTHING));
    } else {
        // x? as (x | nothing), both meeting after x.
        InsertNode(REGEX_BRANCH, result);
        LinkTail(result, EmitNode(REGEX_BRANCH));
        NodeRef next = EmitNode(REGEX_NOTHING);
        LinkTail(result, next);
        LinkOperandTail(result, next);
    }
    ++m_parse;
    if (IsRepeatOperator(*m_parse)) return kNoNode;  // an operator after an operator
    if (m_tooLarge) return kNoNode;
    return result;
}

RegularExpression::NodeRef RegularExpression::ParseAtom(u32* flags) {
    *flags = 0;
    NodeRef result = kNoNode;
    u8 c = *m_parse++;
    switch (c) {
    case '^':
        result = EmitNode(REGEX_LINE_START);
        break;
    case '$':
        result = EmitNode(REGEX_LINE_END);
        break;
    case '.':
        result = EmitNode(REGEX_ANY);
        *flags |= kHasWidth | kSimple;
        break;
    case '[':
        result = ParseSet(flags);
        break;
    case '(': {
        u32 groupFlags = 0;
        result = ParseAlternation(true, &groupFlags);
        if (result == kNoNode) return kNoNode;
        *flags |= groupFlags & (kHasWidth | kStartsWithRepeat);
        break;
    }
    case '\0':
    case '|':
    case ')':
        --m_parse;  // never at the end: the branch stops before these
        return kNoNode;
    case '?':
    case '+':
    case '*':
        return kNoNode;  // an operator with nothing before it
    case '\\':
        if (*m_parse == '\0') return kNoNode;  // a trailing backslash
        result = EmitNode(REGEX_EXACTLY);
        EmitByte(*m_parse++);
        EmitByte(0);
        *flags |= kHasWidth | kSimple;
        break;
    default: {
        // A run of ordinary characters; before an operator its last
        // character stands alone so that the operator applies to it only.
        --m_parse;
        size_t length = std::strcspn(reinterpret_cast<const char*>(m_parse), kMetacharacters);
        if (length > 1 && IsRepeatOperator(m_parse[length])) --length;
        *flags |= kHasWidth;
        if (length == 1) *flags |= kSimple;
        result = EmitNode(REGEX_EXACTLY);
        for (; length > 0 && !m_tooLarge; --length) EmitByte(*m_parse++);
        EmitByte(0);
        break;
    }
    }
    if (m_tooLarge) return kNoNode;
    return result;
}

// After the opening bracket: [set] or [^set]. A closing bracket first in the
// set is a member; each item is a character, or two joined by a hyphen for
// the range between them; a hyphen before the closing bracket is a member.
RegularExpression::NodeRef RegularExpression::ParseSet(u32* flags) {
    NodeRef result;
    if (*m_parse == '^') {
        ++m_parse;
        result = EmitNode(REGEX_ANY_BUT);
    } else {
        result = EmitNode(REGEX_ANY_OF);
    }
    bool first = true;
    for (;;) {
        if (m_tooLarge) return kNoNode;
        u8 low = *m_parse;
        if (low == '\0') return kNoNode;  // no closing bracket
        if (low == ']' && !first) {
            ++m_parse;
            break;
        }
        first = false;
        ++m_parse;
        if (m_parse[0] == '-' && m_parse[1] != ']' && m_parse[1] != '\0') {
            u8 high = m_parse[1];
            m_parse += 2;
            if (low > high) return kNoNode;  // a downward range
            for (u32 v = low; v <= high && !m_tooLarge; ++v) EmitByte(static_cast<u8>(v));
        } else {
            EmitByte(low);
        }
    }
    EmitByte(0);
    *flags |= kHasWidth | kSimple;
    return m_tooLarge ? kNoNode : result;
}

RegularExpression::NodeRef RegularExpression::NextNode(NodeRef node) const {
    if (node < 0) return kNoNode;
    const u32 end = m_writing ? m_emit : m_programSize;
    if (static_cast<u32>(node) + 3 > end) return kOutside;
    const u8* at = ProgramArea() + node;
    i32 offset = (static_cast<i32>(at[1]) << 8) | at[2];
    if (offset == 0) return kNoNode;
    i32 next = at[0] == REGEX_BACK ? node - offset : node + offset;
    if (next < 1 || static_cast<u32>(next) + 3 > end) return kOutside;
    return next;
}

i32 RegularExpression::OperandLength(NodeRef node) const {
    if (node < 0 || static_cast<u32>(node) + 3 > m_programSize) return -1;
    const u8* operand = ProgramArea() + node + 3;
    const u32 room = m_programSize - static_cast<u32>(node) - 3;
    const void* nul = std::memchr(operand, 0, room);
    if (nul == nullptr) return -1;
    return static_cast<i32>(static_cast<const u8*>(nul) - operand);
}

// ---------------------------------------------------------------------------
// Matcher

bool RegularExpression::MatchError() {
    m_matchFailed = true;
    return false;
}

// Counts characters scanned; false (an error) past the limit.
bool RegularExpression::Charge(u32 characters) {
    if (characters > kMatchScanLimit - m_scanned) {
        m_scanned = kMatchScanLimit;
        return MatchError();
    }
    m_scanned += characters;
    return true;
}

void RegularExpression::ClearGroups() {
    RegexMatchRecord* record = RecordMutable();
    for (u32 i = 0; i < 10; ++i) {
        record->groupStart[i] = nullptr;
        record->groupEnd[i] = nullptr;
    }
}

bool RegularExpression::Match(const char* text) {
    if (text == nullptr || m_buffer == nullptr || !m_usable) return false;
    ClearGroups();
    const u8* program = ProgramArea();
    if (m_programSize == 0 || program[0] != RegexProgramMagic) return Fail();
    m_steps = 0;
    m_scanned = 0;
    m_depth = 0;
    m_matchFailed = false;
    const RegexMatchRecord* record = RecordMutable();
    const u8* subject = reinterpret_cast<const u8*>(text);

    if (record->requiredLiteral != nullptr && record->requiredLength != 0) {
        const u8* literal = reinterpret_cast<const u8*>(record->requiredLiteral);
        const u32 length = record->requiredLength;
        const u8* s = subject;
        bool found = false;
        for (; *s != '\0'; ++s) {
            if (!Charge(1)) return Fail();
            if (*s != literal[0]) continue;
            u32 i = 1;
            while (i < length && s[i] == literal[i]) ++i;
            if (!Charge(i)) return Fail();
            if (i == length) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }

    m_textStart = subject;
    m_textEnd = subject + std::strlen(text);
    bool matched = false;
    if (record->anchored) {
        matched = Attempt(subject);
    } else if (record->firstCharacter != 0) {
        const u8 first = record->firstCharacter;
        for (const u8* s = subject; *s != '\0' && !m_matchFailed; ++s) {
            if (!Charge(1)) break;
            if (*s != first) continue;
            if (Attempt(s)) {
                matched = true;
                break;
            }
        }
    } else {
        const u8* s = subject;
        for (;;) {
            if (Attempt(s)) {
                matched = true;
                break;
            }
            if (m_matchFailed || *s == '\0') break;
            ++s;
        }
    }
    if (m_matchFailed) {
        ClearGroups();
        return Fail();
    }
    return matched;
}

// One try at `at`: the whole program from the first node after the magic.
bool RegularExpression::Attempt(const u8* at) {
    ClearGroups();
    m_input = at;
    if (!MatchFrom(1)) return false;
    RegexMatchRecord* record = RecordMutable();
    record->groupStart[0] = reinterpret_cast<const char*>(at);
    record->groupEnd[0] = reinterpret_cast<const char*>(m_input);
    return true;
}

bool RegularExpression::MatchFrom(NodeRef node) {
    if (m_depth >= kMatchDepthLimit) return MatchError();
    ++m_depth;
    bool result = MatchChain(node);
    --m_depth;
    return result;
}

bool RegularExpression::InSet(NodeRef node, u8 c) {
    i32 length = OperandLength(node);
    if (length < 0) return MatchError();
    if (!Charge(static_cast<u32>(length))) return false;
    return c != '\0' && std::memchr(ProgramArea() + node + 3, c, static_cast<u32>(length)) != nullptr;
}

// How many times in a row the one-character node at `node` matches from the
// input position; 0 with the error flag for a node that is not one.
u32 RegularExpression::CountRepeats(NodeRef node) {
    const u8* program = ProgramArea();
    if (node < 0 || static_cast<u32>(node) + 3 > m_programSize) {
        MatchError();
        return 0;
    }
    const u8* s = m_input;
    u32 count = 0;
    switch (program[node]) {
    case REGEX_ANY:
        count = static_cast<u32>(m_textEnd - s);  // the rest of the text
        break;
    case REGEX_EXACTLY: {
        const u8 c = program[node + 3];
        if (c == '\0') break;
        while (s[count] == c) ++count;
        Charge(count);
        break;
    }
    case REGEX_ANY_OF:
    case REGEX_ANY_BUT: {
        const bool wanted = program[node] == REGEX_ANY_OF;
        while (s[count] != '\0' && !m_matchFailed && InSet(node, s[count]) == wanted) ++count;
        break;
    }
    default:
        MatchError();
        return 0;
    }
    return m_matchFailed ? 0 : count;
}

// STAR and PLUS: count the operand's matches, then try the rest of the
// program from the longest run down to the minimum.
bool RegularExpression::MatchRepeat(NodeRef node, NodeRef next, u32 minimum) {
    const u8* program = ProgramArea();
    u8 needed = 0;
    if (next >= 0 && program[next] == REGEX_EXACTLY && static_cast<u32>(next) + 3 < m_programSize)
        needed = program[next + 3];
    const u8* start = m_input;
    u32 count = CountRepeats(node + 3);
    if (m_matchFailed) return false;
    for (;;) {
        if (count < minimum) return false;
        m_input = start + count;
        if (needed == 0 || *m_input == needed) {
            if (MatchFrom(next)) return true;
            if (m_matchFailed) return false;
        } else if (!Charge(1)) {
            return false;
        }
        if (count == 0) return false;
        --count;
    }
}

bool RegularExpression::MatchChain(NodeRef scan) {
    const u8* program = ProgramArea();
    RegexMatchRecord* record = RecordMutable();
    while (scan >= 0) {
        if (++m_steps > kMatchStepLimit) return MatchError();
        if (static_cast<u32>(scan) + 3 > m_programSize) return MatchError();
        const u8 kind = program[scan];
        NodeRef next = NextNode(scan);
        if (next == kOutside) return MatchError();
        switch (kind) {
        case REGEX_LINE_START:
            if (m_input != m_textStart) return false;
            break;
        case REGEX_LINE_END:
            if (*m_input != '\0') return false;
            break;
        case REGEX_ANY:
            if (*m_input == '\0') return false;
            ++m_input;
            break;
        case REGEX_EXACTLY: {
            i32 length = OperandLength(scan);
            if (length <= 0) return MatchError();
            const u8* literal = program + scan + 3;
            if (*literal != *m_input) return false;
            if (length > 1) {
                if (!Charge(static_cast<u32>(length))) return false;
                if (std::strncmp(reinterpret_cast<const char*>(literal),
                                 reinterpret_cast<const char*>(m_input), static_cast<u32>(length)) != 0)
                    return false;
            }
            m_input += length;
            break;
        }
        case REGEX_ANY_OF:
        case REGEX_ANY_BUT: {
            if (*m_input == '\0') return false;
            bool member = InSet(scan, *m_input);
            if (m_matchFailed) return false;
            if (member != (kind == REGEX_ANY_OF)) return false;
            ++m_input;
            break;
        }
        case REGEX_NOTHING:
        case REGEX_BACK:
            break;
        case REGEX_BRANCH: {
            if (next < 0 || program[next] != REGEX_BRANCH) {
                next = scan + 3;  // no choice: go on with the operand
                break;
            }
            do {
                const u8* save = m_input;
                if (MatchFrom(scan + 3)) return true;
                if (m_matchFailed) return false;
                m_input = save;
                scan = NextNode(scan);
                if (scan == kOutside) return MatchError();
            } while (scan >= 0 && program[scan] == REGEX_BRANCH);
            return false;
        }
        case REGEX_STAR:
        case REGEX_PLUS:
            return MatchRepeat(scan, next, kind == REGEX_STAR ? 0 : 1);
        case REGEX_END:
            return true;
        default:
            if (kind > REGEX_OPEN && kind <= REGEX_OPEN + 9) {
                const u8* save = m_input;
                if (!MatchFrom(next)) return false;
                u32 n = kind - REGEX_OPEN;
                if (record->groupStart[n] == nullptr) record->groupStart[n] = reinterpret_cast<const char*>(save);
                return true;
            }
            if (kind > REGEX_CLOSE && kind <= REGEX_CLOSE + 9) {
                const u8* save = m_input;
                if (!MatchFrom(next)) return false;
                u32 n = kind - REGEX_CLOSE;
                if (record->groupEnd[n] == nullptr) record->groupEnd[n] = reinterpret_cast<const char*>(save);
                return true;
            }
            return MatchError();
        }
        scan = next;
    }
    // The chain ran out without reaching the end node.
    return MatchError();
}
