// The host's external scanner as the signature machine calls it: emulation
// of the scanned program into the region, scans of the object by the host,
// its list of found items, counts, repairs and region fills, and the
// fingerprint requests. The object belongs to the host; only the slots, the
// records passed and the answers read are fixed here.
#pragma once

#include <cstddef>

#include "runtime/types.h"

struct EngineContext;

// Handed to slot 9 by value: what an emulation starts from.
struct EmulationBlock {
    u32 reserved0;
    void* object;          // the FileBufferPlus
    void* state;           // the CVirtranState
    u32 operandByte;       // instruction byte 6
    u32 operandWord;       // instruction bytes 7..10
    u32 stepLimit;         // 500, or bytes 13..16 for the step-limited forms
    u32 fromPosition;      // 1 for the forms that emulate at the position
    u32 mode;              // 5 PE, 6 ELF, else 0
    u64 position;
    u32 length;            // u16 length
    u64 start;
    u32 reserved52;
    u32 registers[8];      // hit slots 0-7 (low 16 bits), 0xFFFF unset
    u32 extraRegisters[6]; // hit slots 8-13
    u32 reserved112[9];
    u32 registersSet;      // 1 when any of the 14 was set
    u32 reserved152[4];
    u32 slot15;
    u32 slot15Set;
    u32 reserved176[7];
    u32 slot14;
    u32 slot14Set;
    u32 reserved212[11];
};

HOST_LAYOUT_ASSERT(sizeof(EmulationBlock) == 256, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, object) == 4, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, stepLimit) == 20, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, position) == 32, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, length) == 40, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, start) == 44, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, registers) == 56, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, extraRegisters) == 88, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, registersSet) == 148, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, slot15) == 168, "EmulationBlock layout");
HOST_LAYOUT_ASSERT(offsetof(EmulationBlock, slot14) == 204, "EmulationBlock layout");

// Requests by value: 12 words with the run state first (slot 13), 14 words
// with the scanned object first (slot 14), the 11-word item cursor (slots 24
// and 25, copied from words 3 to 13 of the slot-14 request) and the 7-word
// item request (slot 26). The requests carry addresses, so their words are
// address words.
struct ScannerStateRequest {
    addr_word words[12];
};
struct ScannerObjectRequest {
    addr_word words[14];
};
struct ScannerItemCursor {
    addr_word words[11];
};
struct ScannerItemRequest {
    u32 words[7];
};
HOST_LAYOUT_ASSERT(sizeof(ScannerStateRequest) == 48, "request layout");
HOST_LAYOUT_ASSERT(sizeof(ScannerObjectRequest) == 56, "request layout");
HOST_LAYOUT_ASSERT(sizeof(ScannerItemCursor) == 44, "cursor layout");
static_assert(sizeof(ScannerItemRequest) == 28, "request layout");

// What slot 27 fills: word 1 is the count of bytes the scanner placed at the
// start of the region buffer.
struct ScannerResult {
    u32 words[4];
};
static_assert(sizeof(ScannerResult) == 16, "result layout");

// What slot 23 fills after an emulation: the u32 at offset 104 is where the
// emulation ended in the file.
struct EmulationResult {
    u32 words[32];
};
static_assert(sizeof(EmulationResult) == 128, "emulation result layout");
const u32 EMULATION_RESULT_END_WORD = 104 / 4;

// The fingerprint request of slot 19: the object, a value, a buffer.
struct ScannerFingerprintRequest {
    void* object;
    u32 value;
    u8* data;
    u32 capacity;
};
HOST_LAYOUT_ASSERT(sizeof(ScannerFingerprintRequest) == 16, "fingerprint request layout");

class IExternalScanner {
public:
    virtual void Unused0() = 0;                                                     // slot 0
    virtual void Unused1() = 0;                                                     // slot 1
    virtual void Unused2() = 0;                                                     // slot 2
    virtual void Unused3() = 0;                                                     // slot 3
    virtual void Unused4() = 0;                                                     // slot 4
    virtual void Unused5() = 0;                                                     // slot 5
    virtual void Unused6() = 0;                                                     // slot 6
    virtual void Unused7() = 0;                                                     // slot 7
    virtual void Unused8() = 0;                                                     // slot 8
    virtual void SetupEmulation(EngineContext* context, EmulationBlock block) = 0;  // slot 9
    virtual void Unused10() = 0;                                                    // slot 10
    virtual void Unused11() = 0;                                                    // slot 11
    virtual void Unused12() = 0;                                                    // slot 12
    virtual void RequestWithState(EngineContext* context, ScannerStateRequest request) = 0;    // slot 13
    virtual void RequestWithObject(EngineContext* context, ScannerObjectRequest request) = 0;  // slot 14
    virtual void Unused15() = 0;                                                    // slot 15
    virtual void Unused16() = 0;                                                    // slot 16
    virtual void Unused17() = 0;                                                    // slot 17
    virtual void Unused18() = 0;                                                    // slot 18
    virtual void FingerprintRequest(EngineContext* context, ScannerFingerprintRequest* request) = 0;  // slot 19
    virtual void EndFingerprintRequest() = 0;                                       // slot 20
    virtual void EndRequest() = 0;                                                  // slot 21
    virtual void Unused22() = 0;                                                    // slot 22
    virtual void GetEmulationResult(EmulationResult* result) = 0;                   // slot 23
    virtual void SetItemCursor(ScannerItemCursor cursor) = 0;                       // slot 24
    virtual void GetItemCursor(ScannerItemCursor* cursor) = 0;                      // slot 25
    virtual void RequestItem(ScannerItemRequest request) = 0;                       // slot 26
    virtual void GetResult(ScannerResult* result) = 0;                              // slot 27
    virtual void Unused28() = 0;                                                    // slot 28
    virtual void Unused29() = 0;                                                    // slot 29
    virtual void Unused30() = 0;                                                    // slot 30
    virtual void Unused31() = 0;                                                    // slot 31
    virtual bool GetFingerprintLength(u32* length) = 0;                             // slot 32
    virtual u32 GetAnswer() = 0;                                                    // slot 33
    virtual u16 GetWord(u32 index) = 0;                                             // slot 34
    virtual void Unused35() = 0;                                                    // slot 35
    virtual void CopyByCount(u8* destination, u32 count, u32 length) = 0;           // slot 36
    virtual void CopyAtAddress(u8* destination, u32 address, u32 length) = 0;       // slot 37
    virtual void Unused38() = 0;                                                    // slot 38
    virtual void Unused39() = 0;                                                    // slot 39
    virtual void Unused40() = 0;                                                    // slot 40
    virtual void Unused41() = 0;                                                    // slot 41
    virtual void Unused42() = 0;                                                    // slot 42
    virtual void Unused43() = 0;                                                    // slot 43
    virtual void Unused44() = 0;                                                    // slot 44
    virtual void Unused45() = 0;                                                    // slot 45
    virtual void Unused46() = 0;                                                    // slot 46
    virtual void Unused47() = 0;                                                    // slot 47
    virtual u32 RunEmulation(u32 position, u32 flags, u32 length) = 0;             // slot 48

protected:
    // The host owns the object.
    ~IExternalScanner() {}
};
