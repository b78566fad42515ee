// The decoder tests allocate and free blocks of several megabytes many times.
// Under AddressSanitizer the freed blocks wait in the quarantine and their
// address space is not reused; a 32-bit process run through an emulator (as on
// the build machines) then runs out of usable addresses and the sanitizer
// aborts. Freed blocks are released at once in this program: overflows are
// still caught, use-after-free only while the block is not reused.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
