// Host objects the file-type identifier creates or finds: a document reader
// (host classes 12 and 13) whose interface 11 is a storage, a marker probe
// (host class 18) that records the calls, the record and what the lent view
// shows, and factories that hand out a test-owned object. Every object counts
// its references; the test checks that each one taken came back.
#pragma once

#include <map>
#include <vector>

#include "host/services/test_class_registry.h"
#include "host/machine/test_documents.h"
#include "machine/interpreter/vm_markers.h"
#include "scanaccess/objects/document_storage.h"

namespace testhost {

class TestDocumentReader : public CountedDouble<IDocumentReader> {
public:
    bool Open(IScanObject* object, EngineContext* context) override;
    DocumentKindFlags GetKindFlags() override { return kindFlags; }

    bool opens = true;
    DocumentKindFlags kindFlags = 0;
    int openCalls = 0;
    IScanObject* openedObject = nullptr;
    EngineContext* openedContext = nullptr;
};

class TestMarkerProbe : public CountedDouble<IMarkerProbe> {
public:
    void Unused8() override;
    void Unused9() override;
    void Unused10() override;
    void Unused11() override;
    void Unused12() override;
    // Records the record and the context, checks the marker set is fresh,
    // copies the lent region and reads `farLength` bytes at `farOffset`
    // through the view.
    u32 Request(MarkerProbeRecord* record, EngineContext* context) override;
    void Unused14() override;
    void Unused15() override;
    void Unused16() override;
    void Unused17() override;
    void Unused18() override;
    void Unused19() override;
    void Unused20() override;
    void Finish() override { slots.push_back(21); }
    void Unused22() override;
    void Unused23() override;
    void Unused24() override;
    void Unused25() override;
    void Unused26() override;
    void Unused27() override;
    void Unused28() override;
    void Unused29() override;
    void Unused30() override;
    void Unused31() override;
    void Unused32() override;
    void Unused33() override;
    void Unused34() override;
    // Answers from `answers`, one list per marker taken in turn (the last
    // answer repeats); 0 for a marker without answers.
    u32 GetMarker(u32 marker) override;

    // Settings.
    std::map<u32, std::vector<u32>> answers;
    u64 farOffset = 0;
    u32 farLength = 0;

    // What was seen.
    std::vector<u32> slots;
    std::vector<u32> markersAsked;
    MarkerProbeRecord record = {nullptr, 0, 0, 0, 0, nullptr};
    EngineContext* context = nullptr;
    bool freshMarkers = false;
    bool regionLoaded = false;
    std::vector<u8> lent;
    std::vector<u8> far;
    u32 farRead = 0;
};

// Hands out `object` (owned by the test) with a reference added for every
// CreateInstance, whatever interface number is asked for.
void ServeObject(FakeClassFactory& factory, IUnknownCIM* object);

}  // namespace testhost
