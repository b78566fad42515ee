// The machine's regular expressions: the input up to its first NUL is the
// pattern, the rest up to the next NUL the line. The pattern is compiled and
// matched; then the line is compiled as a pattern into the same object (the
// buffer reused or replaced) and matched against the first pattern's text.
// Every answer must be consistent: a failed compile or an error leaves the
// object unusable, a match sets group 0 inside the line, every group has both
// ends or neither, in order.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "host/services/test_allocator.h"
#include "machine/analyser/regular_expression.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

struct Answer {
    bool compiled = false;
    bool matched = false;
    bool usable = false;
};

void CheckGroups(const RegularExpression& re, const std::string& text, bool matched) {
    const char* base = text.c_str();
    for (u32 i = 0; i <= 9; ++i) {
        const char* s = re.GroupStart(i);
        const char* e = re.GroupEnd(i);
        if (!matched) {
            FUZZ_CHECK(s == nullptr && e == nullptr);
            continue;
        }
        FUZZ_CHECK((s == nullptr) == (e == nullptr));
        if (s == nullptr) continue;
        FUZZ_CHECK(s >= base && e <= base + text.size() && s <= e);
    }
    if (matched) FUZZ_CHECK(re.GroupStart(0) != nullptr);
    FUZZ_CHECK(re.GroupStart(10) == nullptr && re.GroupEnd(10) == nullptr);
}

Answer CompileAndMatch(RegularExpression* re, const std::string& pattern, const std::string& text) {
    Answer answer;
    answer.compiled = re->Compile(pattern.c_str());
    if (!answer.compiled) {
        FUZZ_CHECK(!re->IsUsable());
        FUZZ_CHECK(!re->Match(text.c_str()));
        return answer;
    }
    FUZZ_CHECK(re->IsUsable());
    FUZZ_CHECK(re->Program() != nullptr && re->Program()[0] == RegexProgramMagic);
    FUZZ_CHECK(re->ProgramSize() < RegularExpression::kProgramLimit);
    answer.matched = re->Match(text.c_str());
    answer.usable = re->IsUsable();
    if (!answer.usable) FUZZ_CHECK(!answer.matched);
    CheckGroups(*re, text, answer.matched);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t cut = 0;
    while (cut < size && data[cut] != 0) ++cut;
    std::string pattern(bytes, cut);
    std::string text = cut < size ? std::string(bytes + cut + 1, size - cut - 1) : std::string();
    text = text.substr(0, std::strlen(text.c_str()));
    {
        RegularExpression re;
        FUZZ_CHECK(re.IsUsable());
        const Answer first = CompileAndMatch(&re, pattern, text);
        // A run can cost up to a million steps, so at most one more: the
        // line as a pattern into the same object, after a run without error.
        if (first.usable) CompileAndMatch(&re, text, pattern);
    }
    FUZZ_CHECK(allocator.LiveBlocks() == 0);
    return 0;
}
