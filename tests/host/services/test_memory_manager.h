// A memory-manager double on the process heap: counts live blocks and can
// refuse after a number of allocations.
#pragma once

#include <map>

#include "runtime/memory/memory_manager_interface.h"

#include "host/services/refusal_plan.h"

namespace testhost {

class KeptBlocks;

class TestMemoryManager : public IMemoryManager {
public:
    TestMemoryManager() = default;
    ~TestMemoryManager() override;

    void* Allocate(u32 size) override;
    bool GetLimit(u32 kind, u32* out) override {
        if (kind != 0 || !out) return false;
        *out = m_limit;
        return true;
    }
    void SetLimit(u32 kind, u32 limit) override {
        if (kind == 0) m_limit = limit;
    }
    u32 GetUsage() override { return static_cast<u32>(m_usage); }
    void Free(void* block) override;
    void Trim() override { ++m_trims; }
    bool IsValid() override { return true; }

    // Refuse every allocation after `count` more have succeeded; -1 never refuses.
    void RefuseAfter(long count) { m_refusal.RefuseAfter(count); }
    // Takes blocks from `blocks` and gives them back there instead of the
    // heap (large ones are then kept for the next run); null: the heap.
    void KeepBlocksIn(KeptBlocks* blocks) { m_blocks = blocks; }
    long LiveBlocks() const { return static_cast<long>(m_live.size()); }
    long Allocations() const { return m_allocations; }
    long Refusals() const { return m_refusal.Refusals(); }
    bool Owns(const void* block) const { return m_live.count(block) != 0; }
    // The most bytes live at once since construction or the last ResetPeak.
    unsigned long long PeakUsage() const { return m_peak; }
    void ResetPeak() { m_peak = m_usage; }

private:
    std::map<const void*, u32> m_live;
    unsigned long long m_usage = 0;
    unsigned long long m_peak = 0;
    long m_allocations = 0;
    RefusalPlan m_refusal;
    long m_trims = 0;
    u32 m_limit = 0;
    KeptBlocks* m_blocks = nullptr;
};

}  // namespace testhost
