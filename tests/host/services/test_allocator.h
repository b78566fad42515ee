// A host allocator double: counts live blocks, can refuse after a number of
// allocations, counts trims and can hand out a memory manager.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/memory/host_allocator.h"

#include "host/services/refusal_plan.h"

namespace testhost {

class KeptBlocks;

class TestAllocator : public IHostAllocator {
public:
    TestAllocator() = default;
    ~TestAllocator() override;

    IMemoryManager* AcquireManager(u32) override { return nullptr; }
    void ReleaseManager(IMemoryManager*) override {}
    bool RegisterThreadManager(IMemoryManager*) override { return false; }
    IMemoryManager* UnregisterThreadManager() override { return nullptr; }
    void* Allocate(u32 size) override;
    void Free(void* block) override;
    IMemoryManager* GetMemoryManager() override { return m_manager; }
    void Trim() override { ++m_trims; }

    // Refuse every allocation after `count` more have succeeded; -1 never refuses.
    void RefuseAfter(long count) { m_refusal.RefuseAfter(count); }
    // Refuse single requests above `bytes`; 0 takes every size.
    void RefuseAbove(u32 bytes) { m_sizeLimit = bytes; }
    // Refuse requests of exactly `bytes`; 0 refuses none.
    void RefuseSize(u32 bytes) { m_refusedSize = bytes; }
    // The largest size asked for so far, refused or not.
    u32 LargestRequest() const { return m_largest; }
    void SetMemoryManager(IMemoryManager* manager) { m_manager = manager; }
    // Takes blocks from `blocks` and gives them back there instead of the
    // heap (large ones are then kept for the next run); null: the heap.
    void KeepBlocksIn(KeptBlocks* blocks) { m_blocks = blocks; }

    long LiveBlocks() const { return static_cast<long>(m_live.size()); }
    long Allocations() const { return m_allocations; }
    long Frees() const { return m_frees; }
    long Refusals() const { return m_refusal.Refusals(); }
    long Trims() const { return m_trims; }
    bool Owns(const void* block) const { return m_live.count(block) != 0; }
    // Bytes live now, and the most live at once since construction or the
    // last ResetPeak.
    unsigned long long LiveBytes() const { return m_liveBytes; }
    unsigned long long PeakBytes() const { return m_peakBytes; }
    void ResetPeak() { m_peakBytes = m_liveBytes; }

private:
    std::map<const void*, u32> m_live;
    unsigned long long m_liveBytes = 0;
    unsigned long long m_peakBytes = 0;
    long m_allocations = 0;
    long m_frees = 0;
    RefusalPlan m_refusal;
    long m_trims = 0;
    u32 m_sizeLimit = 0;
    u32 m_refusedSize = 0;
    u32 m_largest = 0;
    IMemoryManager* m_manager = nullptr;
    KeptBlocks* m_blocks = nullptr;
};

// In the sanitized 32-bit build under emulation the sanitizer runtime fails
// its own checks when large blocks are unmapped, again and again in one
// process (seen with the 4 MB windows and the PPM models of RAR 2.9 members
// read through the container), and runs short of address space with the
// larger PPM models; tests that let the library make such blocks refuse them
// or leave those members out there. The 2.0 method's 1 MB windows still pass.
// The native sanitized build has no such limit.
#if defined(__SANITIZE_ADDRESS__) && defined(__i386__)
const bool kEmulatedSanitizer = true;
const u32 kSanitizedBlockLimit = (2u << 20) + 0x10000;
#else
const bool kEmulatedSanitizer = false;
const u32 kSanitizedBlockLimit = 0;
#endif

// Installs an allocator in the library linked into the test for one scope and
// uninstalls it at the end.
class ScopedAllocator {
public:
    explicit ScopedAllocator(IHostAllocator* allocator) { SetHostAllocator(allocator); }
    ~ScopedAllocator() { SetHostAllocator(nullptr); }
};

}  // namespace testhost
