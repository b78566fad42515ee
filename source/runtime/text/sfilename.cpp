/*
 * Keeps a path in a TString and edits it by finding a byte offset, then truncating, erasing or
 * appending there. StepAt supplies character lengths for the mode in m_utf8, and the forward scans
 * here rely on it; two-byte mode has shorter backward routes in FindAnyOf and LastChar. Component
 * methods split at '/', so a path with backslashes goes through NormalizeSeparators first. Edits
 * that take a text guard it with StableText before they change the path.
 */
#include "runtime/text/sfilename.h"

#include <cstring>

#include "runtime/memory/host_allocator.h"
#include "runtime/text/multibyte.h"

namespace {
const u32 PATH_MAXIMUM = 65536;

// A text that lies in the path's own buffer is overwritten by the path's
// edits and left behind when the path moves to a larger buffer: such a text
// is used from a copy. `Text()` is null when the copy could not be made.
class StableText {
public:
    StableText(const TString& path, const char* text) : m_text(text), m_copy(nullptr) {
        const char* data = path.Data();
        // Tests against the capacity, not the length, so a pointer into the unused end of the
        // buffer also counts as inside. A text elsewhere is used where it lies, without a copy.
        if (!text || !data || text < data || text >= data + path.Capacity()) return;
        size_t length = strlen(text);
        m_copy = static_cast<char*>(EngineAlloc(static_cast<u32>(length + 1)));
        if (m_copy) memcpy(m_copy, text, length + 1);
        m_text = m_copy;
    }
    // The copy lives as long as this object, so Text() must not be kept beyond its scope.
    ~StableText() { EngineFree(m_copy); }
    // Copying is disabled because two objects would free the same block.
    StableText(const StableText&) = delete;
    StableText& operator=(const StableText&) = delete;

    const char* Text() const { return m_text; }

private:
    const char* m_text;
    char* m_copy;
};
}  // namespace

// Being noexcept, a null answer makes the new expression yield null without running the
// constructor. Blocks from here must go back through the matching delete, not EngineFree.
void* TSFilename::operator new(size_t size) noexcept { return SystemAlloc(static_cast<u32>(size)); }

void TSFilename::operator delete(void* block) noexcept { SystemFree(block); }

// Fills the set that NormalizeSeparators reads. Each constructor calls it, the copying one too,
// since that one takes over just the path and the mode.
void TSFilename::Init() {
    m_separators.AppendChar('\\');
    m_separators.AppendChar('/');
}

TSFilename::TSFilename(bool utf8) : m_path(true, PATH_MAXIMUM), m_utf8(utf8 ? 1 : 0) { Init(); }

TSFilename::TSFilename(const char* text, bool utf8) : m_path(true, PATH_MAXIMUM), m_utf8(utf8 ? 1 : 0) {
    Init();
    SetPath(text);
}

TSFilename::TSFilename(const TString& text, bool utf8) : m_path(true, PATH_MAXIMUM), m_utf8(utf8 ? 1 : 0) {
    Init();
    SetPath(text.CStr());
}

TSFilename::TSFilename(const TSFilename& other) : m_path(true, PATH_MAXIMUM), m_utf8(other.m_utf8) {
    Init();
    m_path.AssignString(other.m_path);
}

bool TSFilename::SetPath(const char* text) { return m_path.Assign(text); }

bool TSFilename::Assign(const TSFilename& other) {
    if (&other == this) return true;
    m_utf8 = other.m_utf8;
    return m_path.AssignString(other.m_path);
}

// `index` must be below the path's length and at a character start.
u32 TSFilename::StepAt(u32 index) const {
    const char* data = m_path.CStr();
    u32 length = m_path.Length();
    u32 step;
    if (m_utf8) {
        step = CharLength(static_cast<u8>(data[index]), true);
    } else {
        step = ((static_cast<u8>(data[index]) & 0x80) && data[index + 1]) ? 2 : 1;
    }
    // Cuts a character that is incomplete at the end: byte 0xE3 at index 4 of a 5-byte path asks
    // for 3 bytes but gets 1, so scans stop exactly at the length.
    return index + step > length ? length - index : step;
}

namespace {
// Whether every character of `set` is a byte with bit 7 clear.
bool SingleByteSet(const char* set) {
    for (; *set; ++set)
        if (static_cast<u8>(*set) & 0x80) return false;
    return true;
}
}  // namespace

// `position` gives the starting offset, which must be a character start, and receives the offset
// of the hit. It keeps its value when nothing is found.
const char* TSFilename::FindAnyOf(const char* set, u32* position, bool last) const {
    u32 length = m_path.Length();
    if (!set || !position || *position >= length) return nullptr;
    const char* data = m_path.CStr();
    // The backward search pairs high bytes two by two, which does not hold for UTF-8, and it needs
    // a set without high bytes. Other cases take the forward walk.
    if (last && !m_utf8 && SingleByteSet(set)) {
        const char* found = FindLastOfSingleBytes(data + *position, data + length, set);
        if (found) *position = static_cast<u32>(found - data);
        return found;
    }
    const char* found = nullptr;
    for (u32 i = *position; i < length;) {
        u32 step = StepAt(i);
        if (step == 1 && data[i] && strchr(set, data[i])) {
            found = data + i;
            *position = i;
            // For the last occurrence the walk goes on, and later hits replace earlier ones.
            if (!last) break;
        }
        i += step;
    }
    return found;
}

// Answers 0 for an empty path or when the last character has several bytes, so AppendComponent
// cannot take a trail byte for a '/'.
char TSFilename::LastChar() const {
    u32 length = m_path.Length();
    const char* data = m_path.CStr();
    if (!m_utf8 && length) {
        // Two-byte rule: the last byte is a character of its own when it
        // starts one.
        const char* last = data + length - 1;
        return *last && StartsCharacter(data, last) ? *last : 0;
    }
    // UTF-8 lengths are known from the lead byte, so the last character is found by walking from
    // the start.
    u32 lastStart = length, lastStep = 0;
    for (u32 i = 0; i < length;) {
        lastStart = i;
        lastStep = StepAt(i);
        i += lastStep;
    }
    return (length && lastStep == 1) ? data[lastStart] : 0;
}

const char* TSFilename::GetFileName() const {
    const char* data = m_path.CStr();
    const char* slash = ::FindLastChar(data, '/');
    if (slash) return slash + 1;
    if (data[0] && data[1] == ':') return data + 2;
    return data;
}

// The answer points at the dot itself, unlike TKString::GetExtension, and at the start of the path
// when the name has no dot.
const char* TSFilename::GetExtension() const {
    const char* data = m_path.CStr();
    u32 position = static_cast<u32>(GetFileName() - data);
    const char* dot = FindLastOf(".", &position);
    return dot ? dot : data;
}

// The new extension brings its own dot: "a.txt" with ".bin" becomes "a.bin".
bool TSFilename::SetExtension(const char* extension) {
    if (!extension) return false;
    // Must come before Truncate, as the caller may pass a pointer that GetExtension gave for this
    // same path.
    StableText stable(m_path, extension);
    if (!stable.Text()) return false;
    const char* data = m_path.CStr();
    const char* dot = GetExtension();
    if (*dot == '.') m_path.Truncate(static_cast<u32>(dot - data));
    return m_path.AppendText(stable.Text());
}

void TSFilename::RemoveFileName() {
    const char* data = m_path.CStr();
    const char* name = GetFileName();
    // A path that ends in '/' has an empty name and stays unchanged, so "dir/" keeps its slash.
    if (!*name) return;
    u32 cut = static_cast<u32>(name - data);
    m_path.Truncate(cut);
    // Drops the '/' as well unless it is the root: "dir/a" is cut to 4 and then 3 bytes, while
    // "/a" stops at "/". The ':' of "C:a" stays.
    if (cut > 1 && data[cut - 1] == '/') m_path.Truncate(cut - 1);
}

bool TSFilename::AppendComponent(const char* text) {
    if (!text) return false;
    StableText stable(m_path, text);
    if (!stable.Text()) return false;
    // An empty path gets no '/', so a first component does not turn into an absolute path.
    if (m_path.Length() && LastChar() != '/' && !m_path.AppendChar('/')) return false;
    return m_path.AppendText(stable.Text());
}

bool TSFilename::SetFileName(const char* text) {
    if (!text) {
        RemoveFileName();
        return false;
    }
    StableText stable(m_path, text);
    if (!stable.Text()) return false;
    // The name is removed only once the text is secured. AppendComponent makes no second copy,
    // because the stable text lies outside the path's buffer.
    RemoveFileName();
    return AppendComponent(stable.Text());
}

// Starts after the first character so that a leading '/' is not taken as the end: "/usr/lib" gives
// 4 and "a/b" gives 1. The path's length means there is no separator.
u32 TSFilename::FirstSeparatorAfterFirstChar() const {
    u32 length = m_path.Length();
    if (length == 0) return 0;
    u32 position = StepAt(0);
    if (FindFirstOf("/", &position)) return position;
    return length;
}

void TSFilename::GetFirstComponent(TString* out) const {
    if (!out) return;
    u32 separator = FirstSeparatorAfterFirstChar();
    // A path of a single component yields an empty text, not the component.
    if (separator >= m_path.Length()) {
        out->Assign("");
        return;
    }
    out->AssignN(m_path.CStr(), separator, true);
}

void TSFilename::DropFirstComponent() {
    u32 separator = FirstSeparatorAfterFirstChar();
    if (separator >= m_path.Length()) return;
    u32 count = separator;
    if (m_path.CStr()[0] == '\\') ++count;
    m_path.Erase(0, count);
}

void TSFilename::NormalizeSeparators() {
    char* data = m_path.Data();
    u32 length = m_path.Length();
    const char* set = m_separators.CStr();
    for (u32 i = 0; data && i < length;) {
        u32 step = StepAt(i);
        // One byte replaces one byte, so the length and the offsets of later characters stay valid
        // during the walk. The zero test is needed because strchr would match the set's
        // terminator.
        if (step == 1 && data[i] && strchr(set, data[i])) data[i] = '/';
        i += step;
    }
}

// Equality looks at the path text alone; the UTF-8 mode plays no part.
bool operator==(const TSFilename& a, const TSFilename& b) { return a.GetPathString() == b.GetPathString(); }
bool operator==(const TSFilename& a, const TString& b) { return a.GetPathString() == b; }
bool operator==(const TString& a, const TSFilename& b) { return a == b.GetPathString(); }
// A null text equals no path, not even an empty one.
bool operator==(const TSFilename& a, const char* b) { return b && a.GetPathString().Equals(b); }
bool operator==(const char* a, const TSFilename& b) { return a && b.GetPathString().Equals(a); }
