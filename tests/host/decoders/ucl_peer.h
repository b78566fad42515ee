// The UCL library's NRV2D coder with 32-bit little-endian bit words, loaded at
// run time: a producer of streams and a peer decoder for the 32-bit-word LZ
// codec. Tests skip when the library is absent.
#pragma once

#include <cstdint>
#include <vector>

namespace testhost {

bool UclPeerAvailable();
// Compresses at the given level (1 to 10); false on failure.
bool UclNrv2dCompress(const std::vector<uint8_t>& data, std::vector<uint8_t>* out, int level = 10);
// The library's checked decoder; the output holds at most outputCapacity
// bytes. Answers the library's status (0 when it accepted the stream).
int UclNrv2dDecompress(const uint8_t* data, uint32_t size, uint32_t outputCapacity, std::vector<uint8_t>* out);
// The same into a caller's buffer; *length is the bytes written.
int UclNrv2dDecompressInto(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t capacity, uint32_t* length);

}  // namespace testhost
