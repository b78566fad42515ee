// The analyser's request for the external scanner's verdict on the object.
#include <cstdint>
#include <cstring>

#include "machine/external_scanner.h"
#include "machine/virtran_file_analyser.h"
#include "machine/virtran_state.h"
#include "scanaccess/file_buffer_plus.h"

namespace {

u32 Address(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Slot 14 with {object, state, first, second, third, position low, position
// high, 0...}, then the end of the request and the answer.
u32 CVirtranFileAnalyser::ExternalVerdict(u64 position, u32 first, u32 second, u32 third) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !m_object) return 0;
    ScannerObjectRequest request;
    memset(&request, 0, sizeof request);
    request.words[0] = Address(m_object);
    request.words[1] = Address(m_state);
    request.words[2] = first;
    request.words[3] = second;
    request.words[4] = third;
    request.words[5] = static_cast<u32>(position);
    request.words[6] = static_cast<u32>(position >> 32);
    scanner->RequestWithObject(m_object->context, request);
    scanner->EndRequest();
    return scanner->GetAnswer();
}
