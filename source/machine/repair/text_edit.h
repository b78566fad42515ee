// A line editor over an in-memory copy of a text: it reads the text line by
// line (CR, LF and runs of them are one line break; blank lines never show),
// matches the current line against a regular expression, sets two marks at
// group boundaries of a match and deletes the text between them. The macro
// text editor builds on it.
//
// Offsets are 32-bit: texts of 4 GiB or more are not opened.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CTmpMemory;
class IScanObject;
class RegularExpression;

class TextEdit : public MemoryBase {
public:
    static const u32 kLineBufferSize = 512;
    // Lines keep at most this many characters; the rest is dropped.
    static const u32 kLineCapacity = kLineBufferSize - 1;
    static const u32 kPatternLimit = 255;
    static const u32 kUnset = 0xFFFFFFFF;

    // Never fails: without memory for its expression the editor is not
    // ready (IsReady) and opens no text.
    TextEdit();
    ~TextEdit() override;
    TextEdit(const TextEdit&) = delete;
    TextEdit& operator=(const TextEdit&) = delete;

    bool IsReady() const { return m_ready != 0; }
    // Copies the source into memory; only once, and only while ready.
    bool OpenText(IScanObject* source);

    // The byte at the read position (advancing it), or -1.
    i32 ReadChar();
    void UnreadChar();
    // The next line into buffer (capacity bytes, terminated): its length,
    // 0 at a line break, -1 at the end of the text.
    i32 ReadLine(char* buffer, u32 capacity);
    // The first nonempty line from offset becomes the current line.
    bool GotoLine(u32 offset);
    bool NextLine() { return GotoLine(m_read); }
    bool SetBase(u32 offset);
    void Rewind();
    // The base moves past the leading "Attribute " lines.
    bool SkipAttributeLines();
    bool IsBlankFromBase();

    // A NUL-terminated pattern of at most 255 characters.
    bool CompilePattern(const char* pattern);
    bool MatchCurrent();
    bool MatchNext(bool restore);
    bool FindForward(bool restore);
    bool FindFrom(bool restore);
    bool FindLast();
    bool FindRunEnd();
    bool SetMark(u32 mark, u32 group, bool end);
    void ClearMarks();
    bool DeleteMarked();
    void CaseFoldOn() { m_caseFold = 1; }
    void CaseFoldOff() { m_caseFold = 0; }

    // What the editor holds.
    const char* Line() const { return m_line; }
    i32 LineLength() const { return m_lineLength; }
    u32 LineStart() const { return m_lineStart; }
    u32 Base() const { return m_base; }
    u32 Mark(u32 i) const { return i < 2 ? m_marks[i] : kUnset; }
    u32 MarkLineStart(u32 i) const { return i < 2 ? m_markLines[i] : kUnset; }
    // The text's size; false without a text.
    bool TextSize(u32* out);
    // Copies up to capacity bytes of the text from offset; the count.
    u32 ReadText(u32 offset, void* destination, u32 capacity);
    IScanObject* Text() const;

protected:
    char m_line[kLineBufferSize];
    u32 m_read;
    u32 m_base;
    u32 m_lineStart;
    i32 m_lineLength;
    RegularExpression* m_expression;
    CTmpMemory* m_text;
    u32 m_ready;
    u32 m_lastMatch;
    u32 m_marks[2];
    u32 m_markLines[2];
    u32 m_caseFold;
};
