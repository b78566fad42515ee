/* Runs a 32-bit x86 program under user-mode emulation, for machines whose
 * kernel cannot run 32-bit programs itself; scripts/setup registers it as the
 * interpreter of such programs. LeakSanitizer's stop-the-world tracer cannot
 * work under the emulator, so leak checking is turned off there (the tests'
 * counting allocators still check that every block comes back). The guest's
 * address space is held to the 3 GiB a 32-bit process has under the sanitizer
 * runtime's own layout, or its allocator would map memory outside its shadow. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* old = getenv("ASAN_OPTIONS");
    static char options[8192];
    snprintf(options, sizeof options, "%s%sdetect_leaks=0", old ? old : "", (old && *old) ? ":" : "");
    setenv("ASAN_OPTIONS", options, 1);
    char** args = calloc((size_t)argc + 3, sizeof *args);
    if (!args || argc < 2) return 127;
    args[0] = "qemu-i386-static";
    args[1] = "-R";
    args[2] = "0xc0000000";
    for (int i = 1; i < argc; ++i) args[i + 2] = argv[i];
    execv("/usr/bin/qemu-i386-static", args);
    perror("qemu-i386-static");
    return 127;
}
