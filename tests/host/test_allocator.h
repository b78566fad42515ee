// A host allocator double: counts live blocks, can refuse after a number of
// allocations, counts trims and can hand out a memory manager.
#pragma once

#include <cstdint>
#include <set>

#include "runtime/host_allocator.h"

#include "host/refusal_plan.h"

namespace testhost {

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
    void SetMemoryManager(IMemoryManager* manager) { m_manager = manager; }

    long LiveBlocks() const { return static_cast<long>(m_live.size()); }
    long Allocations() const { return m_allocations; }
    long Frees() const { return m_frees; }
    long Refusals() const { return m_refusal.Refusals(); }
    long Trims() const { return m_trims; }
    bool Owns(const void* block) const { return m_live.count(block) != 0; }

private:
    std::set<const void*> m_live;
    long m_allocations = 0;
    long m_frees = 0;
    RefusalPlan m_refusal;
    long m_trims = 0;
    IMemoryManager* m_manager = nullptr;
};

// Installs an allocator in the library linked into the test for one scope and
// uninstalls it at the end.
class ScopedAllocator {
public:
    explicit ScopedAllocator(IHostAllocator* allocator) { SetHostAllocator(allocator); }
    ~ScopedAllocator() { SetHostAllocator(nullptr); }
};

}  // namespace testhost
