/*
 * Pulls a decoder's output through successive windows and gathers it along with flags on how the
 * run went. The DriveDecoder that fills a caller's result holds the only loop; the other overload
 * and both DrainDecoder forms end up in it, the latter by packing their arguments into a plan.
 * Each window starts where the previous one stopped filling, and a short window ends the run
 * unless a Reset is due.
 */
#include "host/decoders/decoder_driver.h"

#include <algorithm>
#include <limits>
#include <random>

#include "scanaccess/cache/decoder_buffers.h"

namespace testhost {

DriveResult DriveDecoder(IDecoder* decoder, const WindowPlan& plan) {
    DriveResult result;
    // The room a caller hands in is the output's (emptied by the run).
    if (plan.room) result.output.swap(*plan.room);
    DriveDecoder(decoder, plan, &result);
    return result;
}

void DriveDecoder(IDecoder* decoder, const WindowPlan& plan, DriveResult* into) {
    DriveResult& result = *into;
    result.output.clear();
    result.windows = 0;
    result.allTrue = result.resetTrue = true;
    result.lastPartial = false;
    if (plan.reserve) result.output.reserve(plan.reserve);
    // Seeded from the plan, so a run with random sizes can be repeated exactly.
    std::mt19937 random(plan.seed);
    // The caller's window, kept for the thread's later runs.
    static thread_local std::vector<uint8_t> window(65535);
    uint64_t position = 0;
    size_t windows = 0;
    bool reset = plan.resetAfter == 0;
    for (;;) {
        uint32_t size;
        // The window number keeps counting across a Reset, although position returns to 0.
        if (plan.sizes)
            size = std::max<uint32_t>(plan.sizes(static_cast<uint32_t>(result.windows)), 1);
        else
            size = plan.size ? plan.size : static_cast<uint32_t>(random() % plan.maxRandom + 1);
        if (size > 65535) size = 65535;
        OutputBuffer out(window.data(), position, position, static_cast<u16>(size), plan.limit);
        // A false answer is only recorded; how far the window was filled decides whether the run
        // goes on.
        if (!decoder->Decode(&out)) result.allTrue = false;
        ++result.windows;
        ++windows;
        // A count above the offered size must not reach the append, which would copy bytes beyond
        // the window.
        if (out.filled > size) {
            result.allTrue = false;
            break;
        }
        AppendBytes(&result.output, window.data(), out.filled);
        position += out.filled;
        // Tested before the short-window check, so a stream ending exactly in this window is still
        // reset and decoded again. One that ends earlier is never reset, and resetTrue stays true.
        if (!reset && windows == plan.resetAfter) {
            reset = true;
            result.resetTrue = decoder->Reset();
            result.output.clear();
            position = 0;
            continue;
        }
        if (out.filled < size) {
            result.lastPartial = true;
            break;
        }
        // Checked after whole windows, so output can pass the cap: a cap of 10 with windows of 8
        // gives 16 bytes.
        if (result.output.size() >= plan.maxOutput) break;
    }
}

std::vector<WindowPlan> StandardPlans(size_t outputSize, size_t oneByteLimit) {
    std::vector<WindowPlan> plans;
    WindowPlan plan;
    if (outputSize <= oneByteLimit) {
        plan.size = 1;
        plans.push_back(plan);
    }
    plan.size = 32768;
    plans.push_back(plan);
    // Size 0 selects random sizes, seeded by the output size so that equal outputs get equal
    // windows.
    plan.size = 0;
    plan.seed = static_cast<uint32_t>(outputSize) + 5;
    plans.push_back(plan);
    plan.size = 32768;
    plan.resetAfter = 3;
    plans.push_back(plan);
    return plans;
}

std::vector<uint8_t> DrainDecoder(IDecoder* decoder, uint64_t limit,
                                  const std::function<uint32_t(uint32_t)>& windowLength, uint64_t cap,
                                  uint32_t* calls) {
    WindowPlan plan;
    plan.sizes = windowLength;
    plan.limit = limit;
    // Clamped so that a 64-bit cap is not cut to a small number where size_t is narrower.
    plan.maxOutput = static_cast<size_t>(std::min<uint64_t>(cap, std::numeric_limits<size_t>::max()));
    // Up to 4 MB of room up front: a drain to a modest cap is not copied as it grows.
    if (cap <= (4u << 20)) plan.reserve = static_cast<size_t>(cap) + 65535;
    DriveResult result = DriveDecoder(decoder, plan);
    if (calls) *calls = static_cast<uint32_t>(result.windows);
    // A member of a local is not moved on return by itself; without the move the output would be
    // copied.
    return std::move(result.output);
}

std::vector<uint8_t> DrainDecoder(IDecoder* decoder, uint64_t limit, uint32_t windowLength, uint64_t cap) {
    return DrainDecoder(
        decoder, limit, [windowLength](uint32_t) { return windowLength; }, cap);
}

}  // namespace testhost
