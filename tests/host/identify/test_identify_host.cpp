/*
 * Doubles that record what they are called with and answer from fields the test sets. The marker
 * probe logs the slot number of each expected call in one list, so a test can check the order of
 * Request (13), Finish (21) and GetMarker (35). Its other slots fail the test when called.
 */
#include "host/identify/test_identify_host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scanaccess/objects/file_buffer_plus.h"

namespace testhost {

bool TestDocumentReader::Open(IScanObject* object, EngineContext* context) {
    ++openCalls;
    openedObject = object;
    openedContext = context;
    return opens;
}

#define UNUSED_PROBE_SLOT(n) \
    void TestMarkerProbe::Unused##n() { ADD_FAILURE() << "IMarkerProbe slot " #n " called"; }
UNUSED_PROBE_SLOT(8)
UNUSED_PROBE_SLOT(9)
UNUSED_PROBE_SLOT(10)
UNUSED_PROBE_SLOT(11)
UNUSED_PROBE_SLOT(12)
UNUSED_PROBE_SLOT(14)
UNUSED_PROBE_SLOT(15)
UNUSED_PROBE_SLOT(16)
UNUSED_PROBE_SLOT(17)
UNUSED_PROBE_SLOT(18)
UNUSED_PROBE_SLOT(19)
UNUSED_PROBE_SLOT(20)
UNUSED_PROBE_SLOT(22)
UNUSED_PROBE_SLOT(23)
UNUSED_PROBE_SLOT(24)
UNUSED_PROBE_SLOT(25)
UNUSED_PROBE_SLOT(26)
UNUSED_PROBE_SLOT(27)
UNUSED_PROBE_SLOT(28)
UNUSED_PROBE_SLOT(29)
UNUSED_PROBE_SLOT(30)
UNUSED_PROBE_SLOT(31)
UNUSED_PROBE_SLOT(32)
UNUSED_PROBE_SLOT(33)
UNUSED_PROBE_SLOT(34)
#undef UNUSED_PROBE_SLOT

u32 TestMarkerProbe::Request(MarkerProbeRecord* seen, EngineContext* requestContext) {
    slots.push_back(13);
    record = *seen;
    context = requestContext;
    const CVMMarkers* markers = seen->markers;
    // Fresh means the mask, found length and found index are zero, all groups are marked dirty
    // and, by the loop below, every marker is zero. A null marker set counts as not fresh.
    freshMarkers = markers && markers->programMask == 0 && markers->foundLength == 0 && markers->foundIndex == 0 &&
                   markers->dirtyGroups == VM_GROUP_ALL;
    for (u32 i = 0; markers && i < VM_MARKER_COUNT; ++i)
        if (markers->markers[i] != 0) freshMarkers = false;
    FileBufferPlus* view = seen->view;
    // Without a view the answer is 0, though the slot, record and marker check are already
    // recorded.
    if (!view) return 0;
    regionLoaded = view->IsRegionLoaded();
    const u8* bytes = view->region.View();
    // Copied, so the test can compare the bytes after the call has ended.
    if (bytes && regionLoaded) lent.assign(bytes, bytes + view->regionLength);
    if (farLength) {
        far.assign(farLength, 0);
        farRead = view->ReadBytes(farOffset, far.data(), farLength);
    }
    return 1;
}

u32 TestMarkerProbe::GetMarker(u32 marker) {
    slots.push_back(35);
    // Counts earlier requests for this marker, so it must run before the push below. With answers
    // {5, 7} the calls give 5, 7, 7, and other markers asked in between do not advance the turn.
    const size_t turn = static_cast<size_t>(std::count(markersAsked.begin(), markersAsked.end(), marker));
    markersAsked.push_back(marker);
    auto found = answers.find(marker);
    if (found == answers.end() || found->second.empty()) return 0;
    return turn < found->second.size() ? found->second[turn] : found->second.back();
}

void ServeObject(FakeClassFactory& factory, IUnknownCIM* object) {
    factory.SetCreator([object](u32, IHostServices*, void** out) {
        object->AddRef();
        *out = object;
        return static_cast<u32>(RESULT_OK);
    });
}

}  // namespace testhost
