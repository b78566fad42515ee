// Naming of archive members and the bases of member files.
#include "scanaccess/containers/archive_file.h"

#include <cstring>

#include "runtime/host/engine_context.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/text/multibyte.h"
#include "runtime/text/tstring.h"
#include "scanaccess/cache/file_buffer.h"

namespace {

const char kShortMark[] = "...";
const u32 kShortMarkLength = 3;

bool IsNameSeparator(char c) { return c == '/' || c == ':' || c == '\\'; }

// Start of the last component of `text` (after its last '/', ':' or '\\'),
// stepping over two-byte characters; with `two`, the last two components.
const char* LastComponents(const char* text, bool two) {
    const char* last = nullptr;
    const char* previous = nullptr;
    // In some double-byte code pages a trail byte can equal a backslash, so a scan byte by byte
    // could cut inside a character.
    for (const char* p = text; *p; p = NextChar(p)) {
        if (IsNameSeparator(*p)) {
            previous = last;
            last = p;
        }
    }
    if (!last) return text;
    // For a/b/c this answers b/c. With a single separator, as in b/c, the whole text already is
    // the last two components.
    if (two) return previous ? previous + 1 : text;
    return last + 1;
}

// Bytes to allocate for a text of `length` characters and its terminator.
u64 StorageFor(u64 length) { return (length & ~static_cast<u64>(3)) + 8; }

}  // namespace

ArchiveFile::ArchiveFile(FileBuffer* sourceBuffer)
    : source(sourceBuffer), name(nullptr), path(nullptr), shortened(0), tailStart(0) {}

ArchiveFile::~ArchiveFile() {
    EngineFree(path);
    path = nullptr;
    name = nullptr;
}

bool ArchiveFile::SetName(const char* text, bool twoComponents) {
    // The old path goes first, so a failure leaves the member unnamed and `text` must not point
    // into this object's own path.
    EngineFree(path);
    path = nullptr;
    name = nullptr;
    shortened = 0;
    tailStart = 0;
    if (!text) text = "";
    if (!SetDisplayPath(LastComponents(text, false))) return false;
    // For archive a/b.zip and member d/x.txt the path is a/b.zip/x.txt; the name is x.txt, or
    // b.zip/x.txt with two components.
    name = const_cast<char*>(LastComponents(path, twoComponents));
    return true;
}

bool ArchiveFile::SetDisplayPath(const char* component) {
    EngineFree(path);
    path = nullptr;
    name = nullptr;
    shortened = 0;
    tailStart = 0;
    if (!component) component = "";

    char* container = static_cast<char*>(EngineAlloc(PATH_LIMIT));
    if (!container) return false;
    container[0] = 0;
    if (source && source->fullName) {
        const char* full = source->fullName;
        u32 copied = CopyBounded(container, PATH_LIMIT, full, 0);
        // A name cut at the bound drops the lead byte of a character it split.
        if (copied == PATH_LIMIT - 1 && full[copied] && !StartsCharacter(full, full + copied))
            container[copied - 1] = 0;
    }

    u64 containerLength = strlen(container);
    u64 componentLength = strlen(component);
    u64 joinedLength = containerLength + 1 + componentLength;
    u64 joinedBytes = StorageFor(containerLength + componentLength + 2);
    // The lengths are summed in 64 bits and checked before the cast to the allocator's 32-bit
    // size, so a huge component cannot wrap round to a small block.
    if (joinedBytes > 0x7FFFFFFF) {
        EngineFree(container);
        return false;
    }
    char* joined = static_cast<char*>(EngineAlloc(static_cast<u32>(joinedBytes)));
    if (!joined) {
        EngineFree(container);
        return false;
    }
    memcpy(joined, container, containerLength);
    // Without an archive name the path starts with this slash, as in /x.txt.
    joined[containerLength] = '/';
    memcpy(joined + containerLength + 1, component, componentLength + 1);
    EngineFree(container);

    u64 finalLength = joinedLength;
    u32 keptFrom = 0;
    if (joinedLength >= PATH_LIMIT) {
        // Head, mark, and as much of the tail as fits in 4095 characters,
        // each cut on a character boundary: the head gives up the lead byte
        // of a character it would split, the tail its trail byte.
        u32 head = SHORTENED_HEAD;
        if (!StartsCharacter(joined, joined + head)) --head;
        keptFrom = head + kShortMarkLength;
        // For 5000 joined characters and a head of 20, keptFrom is 23 and the tail starts at 5000
        // - (4095 - 23) = 928; its 4072 characters bring the result to 4095. Both cuts are tested
        // before the mark is written, while the text is still whole.
        u64 tailFrom = joinedLength - (PATH_LIMIT - 1 - keptFrom);
        if (!StartsCharacter(joined, joined + tailFrom)) ++tailFrom;
        const u64 keptTail = joinedLength - tailFrom;
        memcpy(joined + head, kShortMark, kShortMarkLength);
        // At the shortest length that gets here, 4096, the tail starts at 24, just past the mark
        // in bytes 20 to 22, so writing the mark first spoils nothing that is kept. The two ranges
        // overlap, hence memmove.
        memmove(joined + keptFrom, joined + tailFrom, keptTail);
        finalLength = keptFrom + keptTail;
        joined[finalLength] = 0;
    }

    // The joined text can be far longer than what is kept, so the result gets a block of its own
    // size.
    char* stored = static_cast<char*>(EngineAlloc(static_cast<u32>(StorageFor(finalLength))));
    if (!stored) {
        EngineFree(joined);
        return false;
    }
    memcpy(stored, joined, finalLength + 1);
    EngineFree(joined);
    path = stored;
    // A shortened path has keptFrom at 22 or 23, so 0 can stand for a path stored whole.
    shortened = keptFrom ? 1 : 0;
    tailStart = keptFrom;
    name = const_cast<char*>(LastComponents(path, false));
    return true;
}

bool ArchiveFile::SetWholeName(const char* member) {
    if (!member) member = "";
    if (!SetDisplayPath(member)) return false;
    const u64 pathLength = strlen(path);
    const u64 memberLength = strlen(member);
    const u64 kept = pathLength - tailStart;
    // The member ends the path, so its start is counted back from the end: a.zip/d/x.txt has 13
    // characters and d/x.txt has 7, which puts the name at 6. In a shortened path of 4095
    // characters a member of 5000 is limited to the 4072 after the mark, and the name starts at
    // tailStart.
    name = path + (pathLength - (memberLength < kept ? memberLength : kept));
    return true;
}

void ArchiveFile::GetName(char* out, u32 outSize) {
    if (!out || outSize == 0) return;
    out[0] = 0;
    if (path && name) CopyBounded(out, outSize, name, 0);
}

void ArchiveFile::GetPath(char* out, u32 outSize) {
    if (!out || outSize == 0) return;
    out[0] = 0;
    if (path) CopyBounded(out, outSize, path, 0);
}

void ArchiveFile::GetExtension(char* out) {
    if (!out) return;
    out[0] = 0;
    if (!path || !name) return;
    const char* dot = FindLastCharMB(path, '.');
    // The last dot may belong to the archive: in a.zip/readme it lies before the name, so the
    // member has no extension.
    if (!dot || dot < name) return;
    // The last dot of a shortening mark is no extension.
    if (shortened && dot == path + tailStart - 1) return;
    // At most three characters are copied, so `out` needs room for four bytes; .html gives htm.
    u32 i = 0;
    for (; i < 3 && dot[1 + i]; ++i) out[i] = dot[1 + i];
    out[i] = 0;
}

FileBuffer* ArchiveFile::GetSourceBuffer() { return source; }
const char* ArchiveFile::GetNameText() { return (path && name) ? name : ""; }
const char* ArchiveFile::GetPathText() { return path ? path : ""; }

u32 ArchiveFile::GetMemoryLimit(EngineContext* context) {
    u32 limit = DEFAULT_MEMORY_LIMIT;
    if (context && context->optionStore) {
        u32 value = 0;
        // Only a successful GetOption replaces the default, and a value of 0 it delivers is then
        // the limit.
        if (context->optionStore->GetOption(1, &value)) limit = value;
    }
    return limit;
}

CompressedFile::CompressedFile(FileBuffer* sourceBuffer) : ArchiveFile(sourceBuffer) { switchable = this; }

CompressedFile::~CompressedFile() { word = 0; }

// Without a source the commit counts as failed.
bool CompressedFile::Commit() { return source ? source->Commit() : false; }

void CompressedFile::SetTypeCode(u32 code) { word = code; }
