// When a test double refuses allocations: after a number of successes, or
// never. Shared by the allocator and memory-manager doubles.
#pragma once

namespace testhost {

class RefusalPlan {
public:
    // Refuse every request after `count` more have succeeded; -1 never refuses.
    void RefuseAfter(long count) { m_refuseAfter = count; }
    long Refusals() const { return m_refusals; }

    // True when this request is to be refused; counts it.
    bool Refuse() {
        if (m_refuseAfter == 0) {
            ++m_refusals;
            return true;
        }
        if (m_refuseAfter > 0) --m_refuseAfter;
        return false;
    }

private:
    long m_refusals = 0;
    long m_refuseAfter = -1;
};

}  // namespace testhost
