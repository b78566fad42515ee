// The decoding stream against scripted decoders: forward, backward and
// random reads match a flat copy, with the member read through its page
// cache as members are, also above the cache's budget; restarts, early ends,
// failures and stop requests.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/cache_host.h"
#include "host/decoders/fake_codecs.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_scan_monitor.h"
#include "scanaccess/containers/compressed_read.h"
#include "scanaccess/cache/file_cache.h"

namespace compressed_read_test {

namespace {

const u64 kLargestPositive = 0x7FFFFFFFFFFFFFFFull;

// A member scanned object whose content comes from a decoding stream.
class DecodedMember : public testhost::MemoryScanObject {
public:
    explicit DecodedMember(CompressedRead* s) : stream(s) {}
    bool GetSize(u64* out) override {
        *out = stream->GetSize();
        return true;
    }
    bool Read(u64 offset, void* buffer, u64 count, u64* done) override {
        ++reads;
        *done = stream->Read(offset, buffer, count);
        return true;
    }
    CompressedRead* stream;
    u32 reads = 0;
};

struct Member {
    testhost::CacheHost host;
    testhost::ScriptedDecoder decoder;
    CompressedRead stream;
    DecodedMember* object;
    CFileCache cache;

    Member(std::vector<u8> content, std::vector<u32> runs, u32 budget = 0x800000, u8 pageExponent = 13)
        : decoder(std::move(content), std::move(runs)) {
        object = new DecodedMember(&stream);
        EXPECT_TRUE(cache.Attach(object->Itf(), CACHE_STRATEGY_SCAN, budget, 18, pageExponent, 65536));
    }
    ~Member() { object->Release(); }

    bool Attach(u64 announced, IScanMonitor* monitor = nullptr) {
        if (!stream.AttachDecoder(&decoder, announced, "member.bin", monitor) || !stream.AttachCache(&cache))
            return false;
        cache.SetObjectSize(announced);
        return true;
    }
    // As the host reads a member: through its page cache.
    std::vector<u8> ReadCached(u64 offset, u64 count) {
        std::vector<u8> out(count);
        u64 got = 0;
        EXPECT_TRUE(cache.Read(offset, out.data(), count, &got));
        out.resize(got);
        return out;
    }
    std::vector<u8> ReadDirect(u64 offset, u64 count) {
        std::vector<u8> out(count);
        out.resize(stream.Read(offset, out.data(), count));
        return out;
    }
};

std::vector<u8> Slice(const std::vector<u8>& v, u64 offset, u64 count) {
    if (offset >= v.size()) return {};
    if (count > v.size() - offset) count = v.size() - offset;
    return std::vector<u8>(v.begin() + offset, v.begin() + offset + count);
}

}  // namespace

TEST(CompressedRead, ForwardBackwardAndRandomReadsMatchAFlatCopy) {
    std::vector<u8> flat = testhost::PatternBytes(300000, 21);
    Member m(flat, {1, 7000, 3, 12345, 100, 8192, 5});
    ASSERT_TRUE(m.Attach(flat.size()));
    EXPECT_EQ(m.decoder.Resets(), 1u);
    EXPECT_STREQ(m.stream.GetName(), "member.bin");
    // Forward in 4 KB pieces, straight from the stream.
    for (u64 at = 0; at < flat.size(); at += 4096)
        ASSERT_EQ(m.ReadDirect(at, 4096), Slice(flat, at, 4096)) << at;
    EXPECT_EQ(m.decoder.Resets(), 1u);
    EXPECT_EQ(m.decoder.TotalDelivered(), flat.size());  // decoded once
    EXPECT_LE(m.decoder.LargestWindow(), 8192u);
    // Backward through the member's cache: every page is held, no restart.
    for (u64 at = flat.size(); at > 0;) {
        u64 n = at < 4096 ? at : 4096;
        at -= n;
        ASSERT_EQ(m.ReadCached(at, n), Slice(flat, at, n)) << at;
    }
    EXPECT_EQ(m.decoder.Resets(), 1u);
    // Random reads straight from the stream restart when they go back.
    std::mt19937 random(7);
    for (int i = 0; i < 60; ++i) {
        u64 at = random() % (flat.size() + 100);
        u64 n = random() % 20000;
        ASSERT_EQ(m.ReadDirect(at, n), Slice(flat, at, n)) << at << " " << n;
    }
    EXPECT_GT(m.decoder.Resets(), 1u);
    EXPECT_EQ(m.stream.GetSize(), flat.size());
}

TEST(CompressedRead, MemberAboveTheCacheBudget) {
    // 9 MB of output under an 8 MB cache: read forward, then backward and at
    // random through the cache; evicted pages are decoded again from the start.
    std::vector<u8> flat = testhost::PatternBytes(9 * 1024 * 1024 + 777, 4);
    Member m(flat, {65536, 1000, 30000});
    ASSERT_TRUE(m.Attach(flat.size()));
    for (u64 at = 0; at < flat.size(); at += 65536) ASSERT_EQ(m.ReadCached(at, 65536), Slice(flat, at, 65536));
    EXPECT_EQ(m.decoder.Resets(), 1u);
    EXPECT_EQ(m.decoder.TotalDelivered(), flat.size());
    for (u64 at = flat.size(); at > 0;) {
        u64 n = at < 4096 ? at : 4096;
        at -= n;
        ASSERT_EQ(m.ReadCached(at, n), Slice(flat, at, n)) << at;
    }
    // The pages evicted from the start were decoded again, and a restart
    // refills the cache with what lies before: never one per backward piece.
    EXPECT_GT(m.decoder.Resets(), 1u);
    EXPECT_LT(m.decoder.Resets(), 20u);
    std::mt19937 random(11);
    for (int i = 0; i < 100; ++i) {
        u64 at = random() % flat.size();
        u64 n = 1 + random() % 9000;
        ASSERT_EQ(m.ReadCached(at, n), Slice(flat, at, n)) << at << " " << n;
    }
}

TEST(CompressedRead, BackwardReadRestartsUnlessTheLastWindowHoldsIt) {
    std::vector<u8> flat = testhost::PatternBytes(200000, 2);
    Member m(flat, {3000});
    ASSERT_TRUE(m.Attach(flat.size()));
    ASSERT_EQ(m.ReadDirect(100000, 10), Slice(flat, 100000, 10));
    EXPECT_EQ(m.decoder.Resets(), 1u);
    // Inside the last window (the page holding 100000): no restart.
    ASSERT_EQ(m.ReadDirect(98304, 10), Slice(flat, 98304, 10));
    EXPECT_EQ(m.decoder.Resets(), 1u);
    ASSERT_EQ(m.ReadDirect(50, 10), Slice(flat, 50, 10));
    EXPECT_EQ(m.decoder.Resets(), 2u);
    // The cache serves what it holds without reaching the stream.
    u32 reads = m.object->reads;
    ASSERT_EQ(m.ReadCached(40000, 10), Slice(flat, 40000, 10));
    EXPECT_EQ(m.object->reads, reads);
    EXPECT_EQ(m.decoder.Resets(), 2u);
}

TEST(CompressedRead, WholePagesGoStraightToTheCallerAndTheLastStaysAtHand) {
    std::vector<u8> flat = testhost::PatternBytes(100000, 9);
    Member m(flat, {3000, 8192, 1});
    ASSERT_TRUE(m.Attach(flat.size()));
    // Three whole pages in one read: each is in the cache afterwards.
    ASSERT_EQ(m.ReadDirect(0, 3 * 8192), Slice(flat, 0, 3 * 8192));
    for (u64 page = 0; page < 3; ++page) EXPECT_TRUE(m.cache.IsPageCached(page * 8192)) << page;
    // Back into the last page, from its cached copy: no restart.
    ASSERT_EQ(m.ReadDirect(2 * 8192 + 5, 100), Slice(flat, 2 * 8192 + 5, 100));
    EXPECT_EQ(m.decoder.Resets(), 1u);
    // A read crossing from the last page into two new ones.
    ASSERT_EQ(m.ReadDirect(3 * 8192 - 10, 10 + 2 * 8192), Slice(flat, 3 * 8192 - 10, 10 + 2 * 8192));
    EXPECT_EQ(m.decoder.Resets(), 1u);
    EXPECT_EQ(m.decoder.TotalDelivered(), 5 * 8192u);
    // With the cache emptied the last page is gone: the read restarts and
    // still answers the right bytes.
    const u64 last = m.stream.Decoded() - 8192;
    m.cache.Invalidate();
    ASSERT_EQ(m.ReadDirect(last + 7, 50), Slice(flat, last + 7, 50));
    EXPECT_EQ(m.decoder.Resets(), 2u);
    // To the end in whole pages, then the short last page again.
    ASSERT_EQ(m.ReadDirect(0, flat.size()), flat);
    ASSERT_EQ(m.ReadDirect(flat.size() - 30, 100), Slice(flat, flat.size() - 30, 30));
    EXPECT_EQ(m.decoder.Resets(), 3u);
}

TEST(CompressedRead, EarlyEndAndFailureCutTheSize) {
    std::vector<u8> flat = testhost::PatternBytes(100000, 8);
    {
        // Announced as an upper bound; the stream ends at 20000.
        Member m(flat, {777});
        m.decoder.EndAt(20000);
        ASSERT_TRUE(m.Attach(kLargestPositive));
        m.stream.ResolveSize();
        EXPECT_EQ(m.stream.GetSize(), 20000u);
        EXPECT_EQ(m.cache.ObjectSize(), 20000u);
        ASSERT_EQ(m.ReadDirect(0, 30000), Slice(flat, 0, 20000));
        EXPECT_EQ(m.ReadDirect(20000, 10).size(), 0u);
    }
    {
        // A decoder that fails after three windows of 8192 bytes.
        Member m(flat, {5000});
        m.decoder.FailAt(24576);
        ASSERT_TRUE(m.Attach(flat.size()));
        EXPECT_EQ(m.ReadDirect(30000, 10).size(), 0u);
        EXPECT_EQ(m.stream.GetSize(), 24576u);
        EXPECT_EQ(m.ReadDirect(30000, 10).size(), 0u);
        ASSERT_EQ(m.ReadDirect(24000, 1000), Slice(flat, 24000, 576));
    }
    {
        // Output longer than announced is cut at the announced size.
        Member m(flat, {4096});
        ASSERT_TRUE(m.Attach(10000));
        ASSERT_EQ(m.ReadDirect(0, 20000), Slice(flat, 0, 10000));
        m.stream.ResolveSize();
        EXPECT_EQ(m.stream.GetSize(), 10000u);
    }
    {
        // An empty stream and an empty announcement.
        Member m({}, {10});
        ASSERT_TRUE(m.Attach(0));
        m.stream.ResolveSize();
        EXPECT_EQ(m.stream.GetSize(), 0u);
        EXPECT_EQ(m.ReadDirect(0, 10).size(), 0u);
    }
}

TEST(CompressedRead, StopRequestEndsTheReadWithNothing) {
    // One poll per 16 MB of output: a read past it asks once.
    std::vector<u8> flat = testhost::PatternBytes(17 * 1024 * 1024, 6);
    for (long long stopAfter : {0LL, -1LL}) {
        testhost::TestScanMonitor monitor;
        monitor.StopAfter(stopAfter);
        Member m(flat, {65536}, 65536);
        ASSERT_TRUE(m.Attach(flat.size(), &monitor));
        std::vector<u8> got = m.ReadDirect(flat.size() - 100, 50);
        EXPECT_EQ(monitor.PeriodicTests(), 1u);
        if (stopAfter == 0) {
            EXPECT_EQ(got.size(), 0u);
        } else {
            EXPECT_EQ(got, Slice(flat, flat.size() - 100, 50));
        }
    }
}

TEST(CompressedRead, AttachRefusals) {
    testhost::CacheHost host;
    testhost::ScriptedDecoder decoder(testhost::PatternBytes(100));
    CompressedRead stream;
    ASSERT_TRUE(stream.AttachDecoder(&decoder, 100, "m", nullptr));
    u8 buffer[10];
    EXPECT_EQ(stream.Read(0, buffer, 10), 0u);  // no window yet
    EXPECT_FALSE(stream.AttachCache(nullptr));
    CFileCache unconfigured;
    EXPECT_FALSE(stream.AttachCache(&unconfigured));  // page size 0
    {
        // Pages wider than an output window can be.
        Member wide(testhost::PatternBytes(100), {10}, 0x100000, 16);
        EXPECT_FALSE(wide.stream.AttachCache(&wide.cache));
    }
    Member m(testhost::PatternBytes(100), {10});
    ASSERT_TRUE(m.stream.AttachDecoder(&m.decoder, 100, "m", nullptr));
    m.host.allocator.RefuseAfter(0);
    EXPECT_FALSE(m.stream.AttachCache(&m.cache));
    m.host.allocator.RefuseAfter(-1);
    ASSERT_TRUE(m.stream.AttachCache(&m.cache));
    EXPECT_EQ(m.ReadDirect(90, 20).size(), 10u);
}

}  // namespace compressed_read_test
