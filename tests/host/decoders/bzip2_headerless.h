// Test-side rewrite of standard bzip2 streams into the two headerless forms
// installers store: no stream header, the byte 0x31 in place of each block
// magic and block CRC, the byte 0x17 in place of the end magic and combined
// CRC; form 2 also drops each block's randomised bit. Works at bit level on
// the blocks found by their magics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testhost {

enum class HeaderlessForm { kWithRandomisedBit = 1, kWithoutRandomisedBit = 2 };

// False when the stream's block and end magics cannot be found.
bool RewriteBzip2Headerless(const std::vector<uint8_t>& standard, HeaderlessForm form,
                            std::vector<uint8_t>* out);

// Sets the randomised bit of the first block of a standard stream.
bool SetFirstBlockRandomised(std::vector<uint8_t>* standard);

// Raises the selector count of a one-block standard stream to `total`
// (above the real count), adding selectors of value 0 after the real ones.
bool AddSurplusSelectors(const std::vector<uint8_t>& standard, unsigned total, std::vector<uint8_t>* out);

}  // namespace testhost
