/*
 * Edits a path held in an array inside the object. The name and extension methods find the last
 * '/' or '.', cut the text there with a zero and append the new part. When an argument points into
 * that same array, the method calls itself once more with a stack copy, so the cut cannot destroy
 * it. If the append then fails, the cut remains.
 */
#include "runtime/text/kfilename.h"

#include <cstring>

#include "runtime/text/multibyte.h"
#include "runtime/text/tstring.h"

namespace {
// A text that lies in the buffer itself is overwritten by the edits made
// before it is copied in: such a text is used from a copy on the stack, in a
// frame of its own so that other calls do not pay for it.
bool InBuffer(const char* buffer, const char* text) {
    return text && text >= buffer && text < buffer + TKString::CAPACITY;
}

template <class Edit>
__attribute__((noinline)) bool WithCopy(const char* buffer, const char* text, Edit edit) {
    char copy[TKString::CAPACITY];
    // The search for the terminator is bounded by what is left of the buffer after `text`.
    u32 length = static_cast<u32>(strnlen(text, static_cast<size_t>(buffer + TKString::CAPACITY - text)));
    CopyBounded(copy, sizeof(copy), text, length);
    return edit(copy);
}
}  // namespace

bool TKString::Assign(const char* text) {
    if (!text) return false;
    u32 length = static_cast<u32>(strlen(text));
    return CopyBounded(m_text, CAPACITY, text, 0) == length;
}

bool TKString::Append(const char* text) {
    if (!text) return false;
    u32 length = static_cast<u32>(strlen(text));
    // Appending an empty text succeeds even when the buffer is full.
    if (length == 0) return true;
    if (Length() >= CAPACITY - 1) return false;
    return AppendBoundedN(m_text, CAPACITY, text, length, 0, length) == length;
}

u32 TKString::Length() const { return static_cast<u32>(strnlen(m_text, CAPACITY - 1)); }

char* TKString::GetFileName() {
    char* slash = ::FindLastChar(m_text, '/');
    return slash ? slash + 1 : m_text;
}

void TKString::RemoveFileName() {
    char* name = GetFileName();
    if (name == m_text || name == m_text + 1) {
        // A name at the very start, or after a leading '/': keep the root.
        *name = 0;
        return;
    }
    // Overwrites the '/' itself: both "dir/name" and "dir/" become "dir".
    name[-1] = 0;
}

char* TKString::LastDotOfFileName() { return ::FindLastChar(GetFileName(), '.'); }

char* TKString::RemoveExtension() {
    char* dot = LastDotOfFileName();
    if (dot) *dot = 0;
    return dot;
}

// Answers the text after the dot, so "a." gives an empty string and "a" gives null.
char* TKString::GetExtension() {
    char* dot = LastDotOfFileName();
    return dot ? dot + 1 : nullptr;
}

// The extension is passed without its dot: "a.tar.gz" with "zip" becomes "a.tar.zip", and a name
// without a dot gains one.
bool TKString::ReplaceExtension(const char* extension) {
    if (!extension) return false;
    if (InBuffer(m_text, extension))
        return WithCopy(m_text, extension, [this](const char* copy) { return ReplaceExtension(copy); });
    RemoveExtension();
    return Append(".") && Append(extension);
}

char* TKString::FindLastChar(char c) { return ::FindLastChar(m_text, c); }

char* TKString::FindText(char c) { return FindFirstChar(m_text, c); }

char* TKString::FindText(const char* text) { return ::FindText(m_text, text); }

const char* TKString::LastCharPointer() const { return ::LastCharPointer(m_text); }

// Changes what AppendComponent inserts and looks for at the end; GetFileName still splits at '/'.
void TKFileName::SetSeparator(const char* separator) {
    CopyBounded(m_separator, sizeof(m_separator), separator ? separator : "/", 0);
}

bool TKFileName::AppendComponent(const char* text) {
    if (!text) return false;
    if (InBuffer(m_text, text))
        return WithCopy(m_text, text, [this](const char* copy) { return AppendComponent(copy); });
    u32 length = Length();
    u32 separatorLength = static_cast<u32>(strlen(m_separator));
    // An empty separator compares zero bytes and so counts as present, which joins components
    // directly.
    bool endsWithSeparator =
        length >= separatorLength && memcmp(m_text + length - separatorLength, m_separator, separatorLength) == 0;
    if (length && !endsWithSeparator && !Append(m_separator)) return false;
    return Append(text);
}

// A null text still removes the current name before the answer is false.
bool TKFileName::SetFileName(const char* text) {
    if (InBuffer(m_text, text))
        return WithCopy(m_text, text, [this](const char* copy) { return SetFileName(copy); });
    RemoveFileName();
    return AppendComponent(text);
}

void TKFileName::MakeUpper() { MakeUpperMB(m_text); }
