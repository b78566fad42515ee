// Keeps the last 64 KiB below 3 GiB reserved in a 32-bit test or fuzz
// program.
//
// Under user-mode emulation the emulator's guest address space ends at
// 3 GiB, just where the sanitizer runtime takes the kernel's area to begin,
// and the emulator hands out blocks that end exactly there. Freeing such a
// block makes the runtime ask for the shadow of the address one past it,
// which it does not count as program memory, and it stops with a failed
// CHECK (asan_mapping.h, AddrIsInMem) that no input reproduces. With the top
// taken no block can end there. Where the area is already in use the
// reservation lands elsewhere and is given back.
#if defined(__i386__) && defined(__linux__)
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace {

struct TopReservation {
    TopReservation() {
        const uintptr_t top = 0xC0000000u;
        const size_t size = 1u << 16;
        void* want = reinterpret_cast<void*>(top - size);
        void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (got != MAP_FAILED && got != want) munmap(got, size);
    }
};

const TopReservation reservation;

}  // namespace
#endif
