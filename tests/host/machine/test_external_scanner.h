// An external-scanner double: records every slot the machine calls with
// what it passed, and answers as a test sets it up. Copies of "emulated
// memory" fill the destination with a counting pattern from a start byte.
#pragma once

#include <vector>

#include "machine/external/external_scanner.h"

namespace testhost {

class TestExternalScanner : public IExternalScanner {
public:
    struct Call {
        u32 slot;
        u32 a, b, c;  // scalar arguments where the slot has them
    };

    void Unused0() override {}
    void Unused1() override {}
    void Unused2() override {}
    void Unused3() override {}
    void Unused4() override {}
    void Unused5() override {}
    void Unused6() override {}
    void Unused7() override {}
    void Unused8() override {}
    void SetupEmulation(EngineContext* context, EmulationBlock block) override;
    void Unused10() override {}
    void Unused11() override {}
    void Unused12() override {}
    void RequestWithState(EngineContext* context, ScannerStateRequest request) override;
    void RequestWithObject(EngineContext* context, ScannerObjectRequest request) override;
    void Unused15() override {}
    void Unused16() override {}
    void Unused17() override {}
    void Unused18() override {}
    void FingerprintRequest(EngineContext* context, ScannerFingerprintRequest* request) override;
    void EndFingerprintRequest() override { calls.push_back({20, 0, 0, 0}); }
    void EndRequest() override { calls.push_back({21, 0, 0, 0}); }
    void Unused22() override {}
    void GetEmulationResult(EmulationResult* result) override;
    void SetItemCursor(ScannerItemCursor cursor) override;
    void GetItemCursor(ScannerItemCursor* cursor) override;
    void RequestItem(ScannerItemRequest request) override;
    void GetResult(ScannerResult* result) override;
    void Unused28() override {}
    void Unused29() override {}
    void Unused30() override {}
    void Unused31() override {}
    bool GetFingerprintLength(u32* length) override;
    u32 GetAnswer() override;
    u16 GetWord(u32 index) override;
    void Unused35() override {}
    void CopyByCount(u8* destination, u32 count, u32 length) override;
    void CopyAtAddress(u8* destination, u32 address, u32 length) override;
    void Unused38() override {}
    void Unused39() override {}
    void Unused40() override {}
    void Unused41() override {}
    void Unused42() override {}
    void Unused43() override {}
    void Unused44() override {}
    void Unused45() override {}
    void Unused46() override {}
    void Unused47() override {}
    u32 RunEmulation(u32 position, u32 flags, u32 length) override;

    std::vector<u32> Slots() const;

    // What the machine passed.
    std::vector<Call> calls;
    std::vector<EmulationBlock> blocks;
    std::vector<ScannerStateRequest> stateRequests;
    std::vector<ScannerObjectRequest> objectRequests;
    std::vector<ScannerItemCursor> cursors;
    std::vector<ScannerItemRequest> itemRequests;

    // Answers.
    u32 answer = 0;              // slot 33 (a list pops one per call when set)
    std::vector<u32> answers;
    u32 resultCount = 0;         // word 1 of slot 27
    u32 emulationCount = 0x1000; // slot 48
    u32 emulationEnd = 0;        // offset 104 of slot 23
    u8 patternStart = 0x40;      // first byte the copies write
    std::vector<ScannerItemCursor> cursorAnswers;  // slot 25, one per call
    std::vector<u16> words;      // slot 34 by index
    u32 fingerprintLength = 0;
    bool hasFingerprintLength = false;
};

}  // namespace testhost
