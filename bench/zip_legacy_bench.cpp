// The shrink, reduce and implode decoders on the legacy members of the
// many-formats archive (one 81682-byte content under every method) and of
// the two reduce archives, pulled through 32 KB windows as a member's
// content stream pulls them. Beside them our inflate adaptor on the deflate
// member of the same content, the speed to compare with, and zlib's inflate
// on it for scale. Reports output bytes per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codecs/zip_decode.h"
#include "host/fixtures.h"
#include "host/objects/memory_input.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "host/decoders/legacy_member.h"
#include "host/decoders/legacy_zip.h"
#include "host/services/test_allocator.h"

namespace {

struct Named {
    std::string label;
    testhost::ZipMember member;
};

// Built on the first call, which happens while kRegistered is initialized, and never freed.
// Benchmarks receive an index into this vector, so its order and contents must not change after
// registration.
std::vector<Named>& Members() {
    static std::vector<Named>* members = [] {
        auto* all = new std::vector<Named>;
        // Only methods 1 to 6 and 8 pass the filter; registration relies on this when it indexes
        // its name table by method. The file name in the label keeps equal member names from
        // different archives apart.
        for (const char* file : {"zip-ada_many_formats.zip", "Zip.reduce1.zip", "Zip.reduce3.zip"})
            for (testhost::ZipMember& m : testhost::FixtureZipMembers(file))
                if ((m.method >= 1 && m.method <= 6) || m.method == 8)
                    all->push_back(Named{std::string(file) + ":" + m.name, m});
        return all;
    }();
    return *members;
}

void Legacy(benchmark::State& state, size_t index) {
    // Declared before the scoped installer that points to it, so the installer is destroyed first.
    // Both outlive the decoders made in the loop.
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    const testhost::ZipMember& m = Members()[index].member;
    uint64_t bytes = 0;
    for (auto _ : state) {
        testhost::LegacyMember member(m.method, m.flags, m.raw);
        std::vector<uint8_t> out = testhost::DrainDecoder(member.Decoder(), m.size, 32768);
        if (out.size() != m.size) state.SkipWithError("wrong size");
        bytes += out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void OurInflate(benchmark::State& state, size_t index) {
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped(&allocator);
    const testhost::ZipMember& m = Members()[index].member;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // The decoder reads through input, which reads from source: both are declared before it,
        // and it is deleted before they leave scope at the end of the pass.
        testhost::MemoryInput source(m.raw);
        InputBuffer input(&source, 0, m.raw.size());
        CZIPDecode_inflate* inflate = new CZIPDecode_inflate;
        inflate->Open(nullptr, &input, nullptr);
        std::vector<uint8_t> out = testhost::DrainDecoder(inflate, m.size, 32768);
        delete inflate;
        if (out.size() != m.size) state.SkipWithError("wrong size");
        bytes += out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void ZlibInflate(benchmark::State& state, size_t index) {
    const testhost::ZipMember& m = Members()[index].member;
    // One output buffer serves all passes, while the other two benchmarks receive a new vector
    // from each drain.
    std::vector<uint8_t> out(m.size);
    uint64_t bytes = 0;
    for (auto _ : state) {
        z_stream z = {};
        // Negative window bits select raw deflate with a 32 KB window, since ZIP members carry no
        // zlib header or trailer.
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(m.raw.data());
        z.avail_in = static_cast<uInt>(m.raw.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        bytes += z.total_out;
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The bool exists to run the lambda during static initialization, so registration is done before
// main starts.
const bool kRegistered = [] {
    bool deflateDone = false;
    for (size_t i = 0; i < Members().size(); ++i) {
        const testhost::ZipMember& m = Members()[i].member;
        // Indexed by method number: method 3 gives "reduce3/" plus the label. Slot 0 only fills
        // the place, and method 8 leaves the loop body before the lookup.
        static const char* const kNames[] = {"", "shrink", "reduce2", "reduce3", "reduce4", "reduce5", "implode"};
        if (m.method == 8) {
            // Later deflate members are skipped, so one member gives the comparison figure for
            // both inflaters.
            if (deflateDone) continue;
            deflateDone = true;
            benchmark::RegisterBenchmark(("inflate/" + Members()[i].label).c_str(), OurInflate, i);
            benchmark::RegisterBenchmark(("zlib_inflate/" + Members()[i].label).c_str(), ZlibInflate, i);
            continue;
        }
        benchmark::RegisterBenchmark((std::string(kNames[m.method]) + "/" + Members()[i].label).c_str(), Legacy, i);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
