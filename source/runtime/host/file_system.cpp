/*
 * Answers questions about paths and builds new ones in buffers of fixed size. Path building goes
 * through Put, which refuses text that does not fit and keeps the buffer terminated. LocateProgram
 * ties the parts together: it searches PATH for a bare name, makes the result absolute with
 * ResolvePath, then reads and resolves one link after another until the path is no longer a link.
 */
#include "runtime/host/file_system.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/text/tstring.h"

namespace {

const u32 PATH_BUFFER = 4096;
const u32 MAX_LINKS = 40;

// Uses stat, so a symbolic link to a regular file counts as one.
bool IsRegularFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Appends `count` bytes of `text` at `*length`; false when they do not fit.
bool Put(char* out, u32 outSize, u32* length, const char* text, u32 count) {
    // The >= keeps a byte for the terminator: a buffer of 8 takes at most 7 characters. The sum is
    // made in 64 bits so that it cannot wrap.
    if (static_cast<u64>(*length) + count >= outSize) return false;
    memcpy(out + *length, text, count);
    *length += count;
    out[*length] = 0;
    return true;
}

}  // namespace

bool FileExists(const char* path) { return path && access(path, F_OK) == 0; }

bool SearchPathList(const char* name, const char* list, char* out, u32 outSize) {
    if (!name || !list || !out || outSize == 0) return false;
    u32 nameLength = static_cast<u32>(strlen(name));
    const char* entry = list;
    for (;;) {
        const char* end = strchr(entry, ':');
        u32 entryLength = static_cast<u32>(end ? end - entry : strlen(entry));
        u32 length = 0;
        out[0] = 0;
        if (Put(out, outSize, &length, entry, entryLength) && Put(out, outSize, &length, "/", 1) &&
            Put(out, outSize, &length, name, nameLength) && IsRegularFile(out))
            return true;
        if (!end) break;
        entry = end + 1;
    }
    out[0] = 0;
    return false;
}

bool ResolvePath(const char* path, const char* base, char* out, u32 outSize) {
    if (!out || outSize == 0) return false;
    out[0] = 0;
    if (!path) return false;
    u32 length = 0;
    // A base of "/" is left out because each component brings its own slash; keeping it would turn
    // "bin" into "//bin".
    if (base && path[0] != '/' && strcmp(base, "/") != 0) {
        u32 baseLength = static_cast<u32>(strlen(base));
        while (baseLength > 1 && base[baseLength - 1] == '/') --baseLength;
        if (!Put(out, outSize, &length, base, baseLength)) {
            out[0] = 0;
            return false;
        }
    }
    const char* component = path;
    while (*component) {
        const char* end = strchr(component, '/');
        u32 count = static_cast<u32>(end ? end - component : strlen(component));
        if (count == 0 || (count == 1 && component[0] == '.')) {
            // nothing to add
        } else if (count == 2 && component[0] == '.' && component[1] == '.') {
            // Works on the text alone, without looking at links on disk. "/a/b" is cut at index 2
            // to "/a", and then to empty; a further ".." finds no slash and leaves it empty, so
            // the path cannot climb above the root.
            char* slash = strrchr(out, '/');
            length = slash ? static_cast<u32>(slash - out) : 0;
            out[length] = 0;
        } else if (!Put(out, outSize, &length, "/", 1) ||
                   !Put(out, outSize, &length, component, count)) {
            out[0] = 0;
            return false;
        }
        if (!end) break;
        component = end + 1;
    }
    if (length == 0) return Put(out, outSize, &length, "/", 1);
    return true;
}

bool ResolveLink(const char* path, const char* base, char* out, u32 outSize) {
    if (!path || !out || outSize == 0) return false;
    char link[PATH_BUFFER];
    ssize_t count = readlink(path, link, sizeof(link) - 1);
    // readlink also fails for a missing path, so that too is copied unchanged, without being
    // resolved against the base.
    if (count < 0) return CopyBounded(out, outSize, path, 0) == strlen(path);
    // readlink writes no terminator; the read size of one less than the buffer leaves room for it.
    link[count] = 0;
    return ResolvePath(link, base, out, outSize);
}

bool LocateProgram(const void* token, char** name, char* out, u32 outSize) {
    if (!token || !name || !*name || !out || outSize == 0) return false;
    char found[PATH_BUFFER];
    const char* program = *name;
    if (!strchr(program, '/')) {
        const char* list = getenv("PATH");
        if (!list || !SearchPathList(program, list, found, sizeof(found))) return false;
        program = found;
    }
    char directory[PATH_BUFFER];
    if (!getcwd(directory, sizeof(directory))) return false;
    char current[PATH_BUFFER];
    if (!ResolvePath(program, directory, current, sizeof(current))) return false;
    for (u32 links = 0;; ++links) {
        char link[PATH_BUFFER];
        ssize_t count = readlink(current, link, sizeof(link) - 1);
        // Leaves the loop once the last component is no link. Links among the directories before
        // it are not replaced.
        if (count < 0) break;
        // Tested after a successful readlink, so 40 links are followed and the 41st is refused.
        if (links == MAX_LINKS) return false;
        link[count] = 0;
        // The link text is relative to the directory holding the link.
        strcpy(directory, current);
        char* slash = strrchr(directory, '/');
        // A link directly under the root keeps its slash, so "/sh" gives "/". Otherwise
        // "/usr/bin/vi" gives "/usr/bin", and a link text of "../lib/vi" then resolves to
        // "/usr/lib/vi".
        if (slash == directory) slash[1] = 0;
        else if (slash) *slash = 0;
        if (!ResolvePath(link, directory, current, sizeof(current))) return false;
    }
    u32 length = static_cast<u32>(strlen(current));
    if (length >= outSize) return false;
    memcpy(out, current, length + 1);
    return true;
}

bool MakeDirectories(const char* path) {
    if (!path) return false;
    char buffer[PATH_BUFFER];
    size_t length = strlen(path);
    if (length >= sizeof(buffer)) return false;
    memcpy(buffer, path, length + 1);
    char* last = strrchr(buffer, '/');
    if (!last) return true;
    // Cuts the copy at each slash in turn: "/a/b/c" makes "/a" and "/a/b" but not "c". Starting at
    // the second character skips the root.
    for (char* p = buffer + 1; p <= last; ++p) {
        if (*p != '/') continue;
        *p = 0;
        // Doubled slashes are passed over. EEXIST is accepted for a directory, which also covers
        // one that another process has just made. Directories made before a failure stay.
        if (p[-1] != '/' && mkdir(buffer, 0700) != 0 && !(errno == EEXIST && IsDirectory(buffer))) {
            *p = '/';
            return false;
        }
        *p = '/';
    }
    return true;
}
