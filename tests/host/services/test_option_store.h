// An option store double keyed by option number. Each option has its own width
// (1, 2, 4 or 8 bytes), which is how many bytes the get slots store; feature
// codes are four-letter codes (first letter in the highest byte).
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "runtime/host/engine_context.h"

namespace testhost {

// "XSIG" -> 'X' << 24 | 'S' << 16 | 'I' << 8 | 'G'.
u32 FourCC(const char* code);

class TestOptionStore : public IOptionStore {
public:
    void Unused0() override;
    bool GetOption(u32 option, void* storage) override;
    bool GetByteOption(u32 option, void* storage) override;
    // Keeps the option's width when it exists, else 4 bytes.
    void SetOption(u32 option, u32 value) override;
    void ClearOption(u32 option) override;
    void Unused5() override;
    bool GetInteger(u32 option, i32* out) override;
    void Unused7() override;
    bool HasCode(u32 fourLetterCode) override { return m_codes.count(fourLetterCode) != 0; }

    // Configuration; each call answers the store for chaining.
    TestOptionStore& Set(u32 option, u64 value, u32 width = 4);
    TestOptionStore& SetByte(u32 option, u8 value) { return Set(option, value, 1); }
    TestOptionStore& SetPointer(u32 option, const void* pointer);
    TestOptionStore& Remove(u32 option);
    TestOptionStore& AddCode(u32 code);
    TestOptionStore& AddCode(const char* code) { return AddCode(FourCC(code)); }
    TestOptionStore& RemoveCode(u32 code);

    bool Has(u32 option) const { return m_options.count(option) != 0; }
    u64 Value(u32 option) const;
    u32 Width(u32 option) const;

    // Option numbers read through slots 1, 2 and 6, in order.
    const std::vector<u32>& Reads() const { return m_reads; }
    // Calls of slot 3 (option, value) and slot 4 (option), in order.
    const std::vector<std::pair<u32, u32>>& Sets() const { return m_sets; }
    const std::vector<u32>& Clears() const { return m_clears; }

private:
    struct Option {
        u64 value;
        u32 width;
    };
    bool Read(u32 option, void* storage);

    std::map<u32, Option> m_options;
    std::set<u32> m_codes;
    std::vector<u32> m_reads;
    std::vector<std::pair<u32, u32>> m_sets;
    std::vector<u32> m_clears;
};

}  // namespace testhost
