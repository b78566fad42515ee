// The RAR 1.5 and 2.0 decoders over the 1.5, 2.0 and audio members of the
// shared RAR fixtures, from memory through 65535-byte output windows (the
// packed bytes and parameters come from tests/tools/rar_members.py).
// Reported as bytes of output per second, per method; each run includes
// the start of the member's window afresh (64 KB for the 1.5 members, 1 MB
// and 256 KB for the 2.0 ones; only what a match reaches before the
// member's first byte is cleared).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "formats/rar/rar_decode.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Member {
    u32 version, dictionary, unpacked;
    Bytes packed;
};

struct Set {
    const char* archive;
    std::vector<u32> indexes;
};

std::vector<Member> Load(const std::vector<Set>& sets) {
    static testhost::TestAllocator allocator;
    SetHostAllocator(&allocator);
    std::vector<Member> out;
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    for (const Set& set : sets) {
        std::string path = testhost::FixturePath(std::string("rar/") + set.archive);
        std::vector<unsigned char> raw;
        if (!testhost::ReadWholeFile(path, &raw)) continue;
        std::string command = python + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/rar_members.py' '" + path + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) continue;
        char line[4096];
        while (fgets(line, sizeof(line), pipe)) {
            unsigned index, version, method, flags, mainFlags, dictionary, crc;
            unsigned long long offset, pack, unp;
            if (sscanf(line, "%u\t%u\t%u\t%u\t%u\t%u\t%llu\t%llu\t%llu\t%u", &index, &version, &method, &flags,
                       &mainFlags, &dictionary, &offset, &pack, &unp, &crc) != 10)
                continue;
            bool wanted = false;
            for (u32 i : set.indexes) wanted |= i == index;
            if (!wanted || offset + pack > raw.size()) continue;
            Member m{version, dictionary, static_cast<u32>(unp),
                     Bytes(raw.begin() + offset, raw.begin() + offset + pack)};
            out.push_back(m);
        }
        pclose(pipe);
    }
    return out;
}

void DecodeSet(benchmark::State& state, const std::vector<Member>& members) {
    if (members.empty()) {
        state.SkipWithError("fixtures not found");
        return;
    }
    static Bytes window(65535);
    // One decoder a member, made once: each run starts a non-solid member,
    // which resets the method state and starts the window afresh.
    std::vector<RARDecode*> decoders;
    for (const Member& m : members) decoders.push_back(CreateRARDecode(m.version, m.dictionary, nullptr));
    u64 total = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            RARDecode* d = decoders[i];
            testhost::MemoryInput source(m.packed);
            InputBuffer input(&source, 0, m.packed.size());
            u16 status = 0;
            u32 position = 0;
            while (status != RARDECODE_STATE_DONE) {
                OutputBuffer out(window.data(), position, position, 65535, m.unpacked);
                if (RARUsesDecode15(m.version))
                    d->Decode15(&status, &input, &out, nullptr, &position, m.unpacked, false);
                else
                    d->Decode(&status, &input, &out, nullptr, &position, m.unpacked, false);
            }
            if (position != m.unpacked) state.SkipWithError("member decoded short");
            total += position;
        }
    }
    for (RARDecode* d : decoders) delete d;
    state.SetBytesProcessed(static_cast<int64_t>(total));
}

void Method15(benchmark::State& state) {
    static std::vector<Member> members =
        Load({{"Rar15.rar", {1, 3, 4}}, {"junrar_BoatModernEnglish-regular-unpack15-dos.rar", {0, 1}}});
    DecodeSet(state, members);
}

void Method20(benchmark::State& state) {
    static std::vector<Member> members = Load({{"Rar2.rar", {2, 3, 4}}});
    DecodeSet(state, members);
}

void Method20Audio(benchmark::State& state) {
    static std::vector<Member> members = Load({{"junrar_BoatModernEnglish-audio-text-unpack20.rar", {0}}});
    DecodeSet(state, members);
}

}  // namespace

BENCHMARK(Method15)->Unit(benchmark::kMillisecond);
BENCHMARK(Method20)->Unit(benchmark::kMillisecond);
BENCHMARK(Method20Audio)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
