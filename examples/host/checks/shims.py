"""Shims the scan checks preload into the example host: failing, shrinking
and growing reads, repair folders without links, zlib without memory, a small
temporary room, read costs, failing or stalled writes and steered calls;
build_read_failure_shim builds one for the host's word size."""
import os
import shutil
import subprocess
import sys


# Preloaded into the scan, it fails read, pread and pread64 with EIO on the
# files whose path (as /proc/self/fd tells it) starts with $SCAN_FAIL_READS,
# as a failing disk would: every read, or with $SCAN_FAIL_FROM and
# $SCAN_FAIL_TO those that touch the bytes from the one to the other. With
# $SCAN_SHRINK_TO no read fails: the first that reaches past that offset
# cuts the file there before it reads, as a writer cutting the file would;
# with $SCAN_GROW_TO the first read makes the file that long (with zeros)
# before it reads, as a writer appending would.
READ_FAILURE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long long offset_from(const char* name, long long otherwise) {
    const char* text = getenv(name);
    return text && *text ? strtoll(text, NULL, 10) : otherwise;
}

static int failing(int fd, long long offset, size_t count) {
    const char* prefix = getenv("SCAN_FAIL_READS");
    char link[64], target[4096];
    if (!prefix || !*prefix) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    if (strncmp(target, prefix, strlen(prefix)) != 0) return 0;
    const long long end = offset + (long long)count;
    const long long grow = offset_from("SCAN_GROW_TO", -1);
    struct stat info;
    if (grow >= 0) {
        if (fstat(fd, &info) == 0 && info.st_size < grow && truncate(target, grow) != 0) perror("truncate");
        return 0;
    }
    const long long cut = offset_from("SCAN_SHRINK_TO", -1);
    if (cut >= 0) {
        if (end > cut && truncate(target, cut) != 0) perror("truncate");
        return 0;
    }
    const long long from = offset_from("SCAN_FAIL_FROM", -1);
    return from < 0 || (offset < offset_from("SCAN_FAIL_TO", LLONG_MAX) && end > from);
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (failing(fd, lseek64(fd, 0, SEEK_CUR), count)) { errno = EIO; return -1; }
    if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (failing(fd, offset, count)) { errno = EIO; return -1; }
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (failing(fd, offset, count)) { errno = EIO; return -1; }
    if (!real) real = (ssize_t (*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    return real(fd, buffer, count, offset);
}
"""


# Preloaded into a scan with --repair, it gives the repair folder the ways of
# a file system without RENAME_NOREPLACE and without hard links
# ($SCAN_LINKS=none: renameat2 fails with EINVAL, link with EPERM), or of one
# where the repair's temporary files cannot be removed ($SCAN_LINKS=stuck:
# renameat2 fails with EINVAL, unlink of such a file with EPERM). On the
# first, the rename of a temporary file can fail with EIO as well
# ($SCAN_LINKS=refused), after another process has put a file of its own
# in place of the reserved name ($SCAN_LINKS=replaced).
LINK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int mode(const char* name) {
    const char* set = getenv("SCAN_LINKS");
    return set && strcmp(set, name) == 0;
}

static int linkless(void) { return mode("none") || mode("refused") || mode("replaced"); }

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (linkless() || mode("stuck")) { errno = EINVAL; return -1; }
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (linkless()) { errno = EPERM; return -1; }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if ((mode("refused") || mode("replaced")) && strstr(from, "/.scancore-repair-")) {
        if (mode("replaced")) {
            FILE* other;
            unlink(to);
            other = fopen(to, "wx");
            if (other) { fputs("another process's file\n", other); fclose(other); }
        }
        errno = EIO;
        return -1;
    }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int unlink(const char* name) {
    static int (*real)(const char*);
    if (mode("stuck") && strstr(name, "/.scancore-repair-")) { errno = EPERM; return -1; }
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    return real(name);
}
"""


# Preloaded into a scan, it makes zlib's inflateInit2_ fail as it does
# without memory.
NO_INFLATE_SHIM = r"""
int inflateInit2_(void* stream, int windowBits, const char* version, int size) {
    (void)stream; (void)windowBits; (void)version; (void)size;
    return -4; /* Z_MEM_ERROR */
}
"""


# Preloaded into a scan, it gives the unlinked temporary files that members
# are written into $SCAN_TEMPORARY_ROOM bytes between them, as a small disk
# would: a write past that fails with ENOSPC.
TEMPORARY_ROOM_SHIM = r"""
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define FILES 4096
static long long held[FILES];

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    const char* room = getenv("SCAN_TEMPORARY_ROOM");
    struct stat info;
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (room && *room && fd >= 0 && fd < FILES && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_nlink == 0) {
        const long long end = (long long)lseek(fd, 0, SEEK_CUR) + (long long)count;
        long long total = end > held[fd] ? end - held[fd] : 0;
        for (int i = 0; i < FILES; ++i) total += held[i];
        if (total > strtoll(room, NULL, 10)) { errno = ENOSPC; return -1; }
        if (end > held[fd]) held[fd] = end;
    }
    return real(fd, buffer, count);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < FILES) held[fd] = 0;
    return real(fd);
}
"""


# Preloaded into a scan, it counts the bytes that read, pread and pread64
# give from the file $SCAN_COUNT_READS names, and at the scan's exit writes
# them and the process's peak memory (VmHWM, in kB) into $SCAN_COST_FILE.
READ_COST_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long long counted;

static ssize_t count(int fd, ssize_t got) {
    const char* path = getenv("SCAN_COUNT_READS");
    char link[64], target[4096];
    if (got <= 0 || !path) return got;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        if (strcmp(target, path) == 0) counted += got;
    }
    return got;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static ssize_t (*real)(int, void*, size_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    return count(fd, real(fd, buffer, size));
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    return count(fd, real(fd, buffer, size, offset));
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    static ssize_t (*real)(int, void*, size_t, off64_t);
    if (!real) real = (ssize_t (*)(int, void*, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    return count(fd, real(fd, buffer, size, offset));
}

__attribute__((destructor)) static void report(void) {
    const char* name = getenv("SCAN_COST_FILE");
    char line[256];
    long peak = -1;
    FILE* status = fopen("/proc/self/status", "r");
    if (status) {
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "VmHWM: %ld", &peak) == 1) break;
        fclose(status);
    }
    FILE* out = name ? fopen(name, "w") : NULL;
    if (out) {
        fprintf(out, "%lld %ld\n", counted, peak);
        fclose(out);
    }
}
"""


# Preloaded into a command, it acts on writes to a file whose path holds
# SCAN_WRITE_PATH (SCAN_WRITE_MODE "fail" or "stall"): the first one writes
# half its bytes, then "fail" fails the rest with ENOSPC and "stall" waits
# for a signal.
WRITE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

ssize_t write(int fd, const void* buffer, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    static int seen;
    const char* want = getenv("SCAN_WRITE_PATH");
    const char* mode = getenv("SCAN_WRITE_MODE");
    char link[64], path[4096];
    ssize_t n;
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = want && mode ? readlink(link, path, sizeof path - 1) : -1;
    if (n <= 0) return real(fd, buffer, count);
    path[n] = 0;
    if (!strstr(path, want)) return real(fd, buffer, count);
    if (!seen++) {
        n = real(fd, buffer, count > 1 ? count / 2 : count);
        if (strcmp(mode, "stall") != 0) return n;
    }
    if (strcmp(mode, "fail") == 0) { errno = ENOSPC; return -1; }
    for (;;) pause();
}
"""


# Preloaded into a command, it steers the calls around the files it makes,
# as SCAN_CALLS says: "signal-temporary" sends the signal $SCAN_SIGNAL right
# after mkostemp makes a .scancore-repair- file; "signal-reserved" refuses
# renameat2 and link, as a file system that has neither, and sends it right
# after an O_EXCL open of another name reserves that name;
# "fail-folder-sync" fails the fsync of a folder with EIO.
CALLS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int wanted(const char* mode) {
    const char* calls = getenv("SCAN_CALLS");
    return calls && strcmp(calls, mode) == 0;
}

static void send_signal(void) { kill(getpid(), atoi(getenv("SCAN_SIGNAL"))); }

#define MKOSTEMP(name)                                                                  \
    int name(char* path, int flags) {                                                   \
        static int (*real)(char*, int);                                                 \
        int fd;                                                                         \
        if (!real) real = (int (*)(char*, int))dlsym(RTLD_NEXT, #name);                 \
        fd = real(path, flags);                                                         \
        if (fd >= 0 && strstr(path, "/.scancore-repair-") && wanted("signal-temporary")) \
            send_signal();                                                              \
        return fd;                                                                      \
    }
MKOSTEMP(mkostemp)
MKOSTEMP(mkostemp64)

#define OPEN(name)                                                                                    \
    int name(const char* path, int flags, ...) {                                                      \
        static int (*real)(const char*, int, ...);                                                    \
        va_list list;                                                                                 \
        mode_t mode = 0;                                                                              \
        int fd;                                                                                       \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);                    \
        va_start(list, flags);                                                                        \
        if (flags & O_CREAT) mode = va_arg(list, mode_t);                                             \
        va_end(list);                                                                                 \
        fd = real(path, flags, mode);                                                                 \
        if (fd >= 0 && (flags & O_EXCL) && !strstr(path, "/.scancore-repair-") && wanted("signal-reserved")) \
            send_signal();                                                                            \
        return fd;                                                                                    \
    }
OPEN(open)
OPEN(open64)

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static int (*real)(int, const char*, int, const char*, unsigned int);
    if (wanted("signal-reserved")) { errno = EINVAL; return -1; }
    if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (wanted("signal-reserved")) { errno = EPERM; return -1; }
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    return real(from, to);
}

int fsync(int fd) {
    static int (*real)(int);
    struct stat64 info;
    if (wanted("fail-folder-sync") && fstat64(fd, &info) == 0 && S_ISDIR(info.st_mode)) { errno = EIO; return -1; }
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
"""


def build_read_failure_shim(host, work, name="read_failure", text=READ_FAILURE_SHIM):
    """The shim (by default the read failures') built for the host's word
    size (a 32-bit host runs under user-mode emulation, and the emulated
    program's loader preloads it); None when no C compiler builds it."""
    with open(host, "rb") as f:
        bits32 = f.read(5)[4:5] == b"\x01"
    source = os.path.join(work, name + ".c")
    shim = os.path.join(work, name + ".so")
    with open(source, "w") as f:
        f.write(text)
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    built = subprocess.run([compiler] + (["-m32"] if bits32 else []) +
                           ["-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if built.returncode != 0:
        sys.stderr.write(built.stderr.decode("utf-8", "replace"))
        return None
    os.chmod(work, 0o755)
    os.chmod(shim, 0o755)
    return shim
