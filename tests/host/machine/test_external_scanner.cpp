/*
 * Stands in for the scanner by noting calls and handing back prepared values. The methods push a
 * slot number with up to three scalars onto one shared list, so the order across different methods
 * survives, while structs passed by value are copied to a list of their own kind. Answers come
 * from fields that a test fills before the call; two of them are queues that shrink as they are
 * read.
 */
#include "host/machine/test_external_scanner.h"

#include <cstring>

namespace testhost {

void TestExternalScanner::SetupEmulation(EngineContext*, EmulationBlock block) {
    calls.push_back({9, 0, 0, 0});
    blocks.push_back(block);
}

void TestExternalScanner::RequestWithState(EngineContext*, ScannerStateRequest request) {
    calls.push_back({13, 0, 0, 0});
    stateRequests.push_back(request);
}

void TestExternalScanner::RequestWithObject(EngineContext*, ScannerObjectRequest request) {
    calls.push_back({14, 0, 0, 0});
    objectRequests.push_back(request);
}

void TestExternalScanner::FingerprintRequest(EngineContext*, ScannerFingerprintRequest* request) {
    // A null request is recorded as two zeros, the same as a request whose value and capacity are
    // both 0.
    calls.push_back({19, request ? request->value : 0, request ? request->capacity : 0, 0});
}

void TestExternalScanner::GetEmulationResult(EmulationResult* result) {
    calls.push_back({23, 0, 0, 0});
    result->words[EMULATION_RESULT_END_WORD] = emulationEnd;
}

void TestExternalScanner::SetItemCursor(ScannerItemCursor cursor) {
    calls.push_back({24, 0, 0, 0});
    cursors.push_back(cursor);
}

void TestExternalScanner::GetItemCursor(ScannerItemCursor* cursor) {
    calls.push_back({25, 0, 0, 0});
    // With the queue empty the caller's cursor is left as it was.
    if (cursorAnswers.empty()) return;
    *cursor = cursorAnswers.front();
    cursorAnswers.erase(cursorAnswers.begin());
}

void TestExternalScanner::RequestItem(ScannerItemRequest request) {
    calls.push_back({26, 0, 0, 0});
    itemRequests.push_back(request);
}

void TestExternalScanner::GetResult(ScannerResult* result) {
    calls.push_back({27, 0, 0, 0});
    result->words[1] = resultCount;
}

bool TestExternalScanner::GetFingerprintLength(u32* length) {
    calls.push_back({32, 0, 0, 0});
    if (hasFingerprintLength) *length = fingerprintLength;
    return hasFingerprintLength;
}

u32 TestExternalScanner::GetAnswer() {
    calls.push_back({33, 0, 0, 0});
    // Queued values go first, then the fixed one repeats: answers {5, 6} with answer 9 gives 5, 6,
    // 9, 9.
    if (answers.empty()) return answer;
    u32 value = answers.front();
    answers.erase(answers.begin());
    return value;
}

u16 TestExternalScanner::GetWord(u32 index) {
    calls.push_back({34, index, 0, 0});
    return index < words.size() ? words[index] : 0;
}

void TestExternalScanner::CopyByCount(u8* destination, u32 count, u32 length) {
    calls.push_back({36, count, length, 0});
    // The count is only recorded and does not shape the bytes, which wrap at 256: from 0x40, byte
    // 0xC0 of the copy is 0x00.
    for (u32 i = 0; i < length; ++i) destination[i] = static_cast<u8>(patternStart + i);
}

void TestExternalScanner::CopyAtAddress(u8* destination, u32 address, u32 length) {
    calls.push_back({37, address, length, 0});
    for (u32 i = 0; i < length; ++i) destination[i] = static_cast<u8>(patternStart + i);
}

u32 TestExternalScanner::RunEmulation(u32 position, u32 flags, u32 length) {
    calls.push_back({48, position, flags, length});
    return emulationCount;
}

std::vector<u32> TestExternalScanner::Slots() const {
    std::vector<u32> out;
    for (const Call& c : calls) out.push_back(c.slot);
    return out;
}

}  // namespace testhost
