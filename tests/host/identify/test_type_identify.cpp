/*
 * Section lookups of the PE double, done by scanning its list of offset and size pairs.
 */
#include "host/identify/test_type_identify.h"

namespace testhost {

u32 TestPEHandler::GetLastRawSection() {
    u32 best = 0;
    // Strictly greater, so the earlier section wins a tie.
    for (u32 i = 1; i < sections.size(); ++i)
        if (sections[i].first > sections[best].first) best = i;
    return best;
}

i32 TestPEHandler::FindSectionByOffset(u32 offset) {
    // Subtracting avoids overflow near the top of the range.
    for (u32 i = 0; i < sections.size(); ++i)
        if (offset >= sections[i].first && offset - sections[i].first < sections[i].second) return static_cast<i32>(i);
    return -1;
}

}  // namespace testhost
