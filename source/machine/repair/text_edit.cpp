/*
 * Edits an in-memory text through one current line. GotoLine loads a line and records its start
 * offset; the search methods move from line to line with it and run the compiled pattern on the
 * loaded copy. SetMark turns a matched group's place in that copy into a text offset, and
 * DeleteMarked closes the gap between two such offsets and reloads the line. A usual order is
 * OpenText, CompilePattern, a search, SetMark twice, then DeleteMarked.
 */
#include "machine/repair/text_edit.h"

#include <cstring>

#include "machine/analyser/regular_expression.h"
#include "runtime/text/char_array.h"
#include "scanaccess/objects/tmp_memory.h"

namespace {

const char kAttributePrefix[] = "Attribute ";
const u32 kAttributeLength = 10;
// DeleteMarked moves the tail in chunks of this size.
const u32 kMoveChunk = 256;

bool IsLineBreak(i32 c) { return c == '\r' || c == '\n'; }

bool IsBlank(u8 c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

TextEdit::TextEdit()
    : m_read(0),
      m_base(0),
      m_lineStart(0),
      m_lineLength(0),
      m_expression(nullptr),
      m_text(nullptr),
      m_ready(0),
      m_lastMatch(0),
      m_caseFold(1) {
    memset(m_line, 0, sizeof m_line);
    ClearMarks();
    m_expression = new RegularExpression();
    if (m_expression && m_expression->IsUsable()) m_ready = 1;
}

TextEdit::~TextEdit() {
    delete m_expression;
    if (m_text) m_text->Release();
}

bool TextEdit::OpenText(IScanObject* source) {
    if (!m_ready || m_text || !source) return false;
    m_text = new CTmpMemory(source);
    // A copy that reports an error stays in m_text until the destructor releases it, so a later
    // OpenText on this editor is refused.
    if (!m_text || m_text->GetError()->set) return false;
    m_ready = 1;
    return true;
}

IScanObject* TextEdit::Text() const { return m_text; }

bool TextEdit::TextSize(u32* out) {
    u64 size = 0;
    if (!m_text || !m_text->GetSize(&size) || size > 0xFFFFFFFFull) return false;
    *out = static_cast<u32>(size);
    return true;
}

// A failed read and the end of the text both give 0, which callers take as the end.
u32 TextEdit::ReadText(u32 offset, void* destination, u32 capacity) {
    u64 done = 0;
    if (!m_text || !m_text->Read(offset, destination, capacity, &done) || done > capacity) return 0;
    return static_cast<u32>(done);
}

i32 TextEdit::ReadChar() {
    u8 c = 0;
    if (ReadText(m_read, &c, 1) != 1) return -1;
    ++m_read;
    return c;
}

void TextEdit::UnreadChar() {
    if (m_read) --m_read;
}

// Consumes the line break along with the line: for "ab\r\n\r\ncd" the first call returns 2 and
// leaves the read position on 'c'. Characters beyond the capacity are read but not stored, so the
// next call still starts at the next line.
i32 TextEdit::ReadLine(char* buffer, u32 capacity) {
    u32 length = 0;
    bool any = false;
    for (;;) {
        i32 c = ReadChar();
        if (c < 0) break;
        any = true;
        if (IsLineBreak(c)) {
            do {
                c = ReadChar();
            } while (IsLineBreak(c));
            // The loop has read one character past the run of breaks; it belongs to the next line.
            if (c >= 0) UnreadChar();
            break;
        }
        if (length + 1 < capacity) buffer[length++] = static_cast<char>(c);
    }
    if (capacity) buffer[length] = 0;
    return any ? static_cast<i32>(length) : -1;
}

bool TextEdit::GotoLine(u32 offset) {
    m_read = offset;
    do {
        m_lineStart = m_read;
        m_lineLength = ReadLine(m_line, kLineCapacity);
    } while (m_lineLength == 0);
    if (m_lineLength < 0) {
        m_line[0] = 0;
        return false;
    }
    // Only lines loaded from now on are folded: switching the case setting does not change the
    // line already held.
    if (m_caseFold) MakeUpperAscii(m_line);
    return true;
}

bool TextEdit::SetBase(u32 offset) {
    u32 size = 0;
    if (!TextSize(&size) || offset > size) return false;
    m_base = offset;
    Rewind();
    return true;
}

// Sets only the offsets and loads no line. The equality of m_read and m_base tells MatchCurrent
// that the first line has still to be read.
void TextEdit::Rewind() { m_lineStart = m_read = m_base; }

bool TextEdit::SkipAttributeLines() {
    u32 size = 0;
    if (!TextSize(&size)) return false;
    // If every line is an attribute line, the base ends up at the size of the text, leaving
    // nothing to search.
    u32 start = size;
    while (NextLine()) {
        if (CompareNoCaseN(m_line, kAttributePrefix, kAttributeLength) != 0) {
            start = m_lineStart;
            break;
        }
    }
    return SetBase(start);
}

bool TextEdit::IsBlankFromBase() {
    u8 chunk[kMoveChunk];
    for (u32 at = m_base;;) {
        u32 count = ReadText(at, chunk, sizeof chunk);
        if (!count) return true;
        for (u32 i = 0; i < count; ++i)
            if (!IsBlank(chunk[i])) return false;
        at += count;
    }
}

bool TextEdit::CompilePattern(const char* pattern) {
    if (!pattern || !m_expression) return false;
    // Looking one character past the limit tells a pattern of exactly 255 characters from a longer
    // one.
    size_t length = strnlen(pattern, kPatternLimit + 1);
    if (length > kPatternLimit) return false;
    char copy[kPatternLimit + 1];
    memcpy(copy, pattern, length);
    copy[length] = 0;
    // The pattern is folded like the lines, so the case setting must be chosen before compiling.
    if (m_caseFold) MakeUpperAscii(copy);
    return m_expression->Compile(copy) && m_expression->IsUsable();
}

bool TextEdit::MatchCurrent() {
    if (m_read == m_base && !NextLine()) return false;
    if (m_lineLength < 0 || !m_expression || !m_expression->IsUsable()) return false;
    bool matched = m_expression->Match(m_line);
    m_lastMatch = matched ? 1 : 0;
    return matched;
}

bool TextEdit::MatchNext(bool restore) {
    u32 remembered = m_lineStart;
    // Reaching the end is a miss like any other: with restore the editor
    // goes back to the line it started from.
    bool matched = NextLine() && MatchCurrent();
    if (!matched && restore) GotoLine(remembered);
    return matched;
}

bool TextEdit::FindForward(bool restore) {
    u32 remembered = m_lineStart;
    while (NextLine()) {
        if (MatchCurrent()) return true;
    }
    if (restore) GotoLine(remembered);
    return false;
}

bool TextEdit::FindFrom(bool restore) { return MatchCurrent() || FindForward(restore); }

// The last search that fails leaves the editor at the end of the text, so the last hit is loaded
// again. Matching it once more renews the groups that SetMark needs. With no later hit, the
// starting line itself is tested.
bool TextEdit::FindLast() {
    u32 last = m_lineStart;
    while (FindForward(false)) last = m_lineStart;
    GotoLine(last);
    return MatchCurrent();
}

bool TextEdit::FindRunEnd() {
    u32 last = m_lineStart;
    while (MatchNext(false)) last = m_lineStart;
    GotoLine(last);
    return MatchCurrent();
}

bool TextEdit::SetMark(u32 mark, u32 group, bool end) {
    if (!m_lastMatch || group > 9 || mark > 1 || !m_expression) return false;
    const char* at = end ? m_expression->GroupEnd(group) : m_expression->GroupStart(group);
    if (!at || at < m_line || at > m_line + kLineCapacity) return false;
    // Folding keeps every character in place, so the distance within m_line is also the distance
    // in the text: a group 4 characters into a line starting at 40 gives 44.
    m_marks[mark] = m_lineStart + static_cast<u32>(at - m_line);
    m_markLines[mark] = m_lineStart;
    return true;
}

void TextEdit::ClearMarks() {
    m_marks[0] = m_marks[1] = kUnset;
    m_markLines[0] = m_markLines[1] = kUnset;
}

bool TextEdit::DeleteMarked() {
    u32 a = m_marks[0];
    u32 b = m_marks[1];
    u32 size = 0;
    // Mark 0's line start is checked before anything moves: a mark whose
    // line start lies after it (or is unset) deletes nothing.
    if (!TextSize(&size) || !(a < b && b <= size) || m_markLines[0] > a) {
        ClearMarks();
        return false;
    }
    u8 chunk[kMoveChunk];
    // Moves the tail down from front to back, so no byte is overwritten before it is read. With
    // marks 20 and 30 in a text of 100 bytes, bytes 30 to 99 go to 20 to 89 and the size becomes
    // 90.
    for (u32 k = 0; b + k < size;) {
        u32 count = ReadText(b + k, chunk, sizeof chunk);
        if (!count) break;
        u64 written = 0;
        if (!m_text->Write(a + k, chunk, count, &written) || written != count) {
            ClearMarks();
            return false;
        }
        k += count;
    }
    // Offsets after the cut have shifted, but the line start of mark 0 lies at or before it and
    // remains valid for the reload.
    if (m_markLines[0] < m_lineStart) m_lineStart = m_markLines[0];
    ClearMarks();
    bool resized = m_text->SetSize(size - (b - a));
    GotoLine(m_lineStart);
    return resized;
}
