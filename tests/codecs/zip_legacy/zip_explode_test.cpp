// The implode decoder: the same content imploded in all four variants by a
// test-side imploder, copies from before the first byte, sizes that are zero
// or open-ended, and code-length lists that are bad or give no usable code.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/zip_legacy/zip_explode.h"
#include "host/decoders/decoder_samples.h"
#include "host/decoders/legacy_zip.h"
#include "host/objects/memory_input.h"
#include "host/services/test_allocator.h"
#include "host/decoders/legacy_member.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace zip_explode_test {

namespace {

using Bytes = std::vector<uint8_t>;

const uint64_t kOpenEnded = 0x7FFFFFFFFFFFFFFFull;

Bytes Explode(const Bytes& stream, uint32_t flags, uint64_t limit, uint32_t window = 32768) {
    testhost::LegacyMember member(6, flags, stream);
    return testhost::DrainDecoder(member.Decoder(), limit, window);
}

class ImplodeStreams : public ::testing::Test {
protected:
    testhost::TestAllocator allocator;
    testhost::ScopedAllocator scoped{&allocator};
};

TEST_F(ImplodeStreams, SameContentInAllFourVariants) {
    // Text and binary with long runs (length codes with the extra byte) and
    // far repeats (every distance code).
    Bytes content = testhost::RealSample(70000);
    content.insert(content.end(), 2000, 'r');
    Bytes text = testhost::TextSample(9000);
    content.insert(content.end(), text.begin(), text.end());
    std::mt19937 random(5);
    for (uint32_t flags : {0u, 2u, 4u, 6u}) {
        SCOPED_TRACE(flags);
        Bytes stream = testhost::Implode(content, flags);
        EXPECT_TRUE(Explode(stream, flags, content.size()) == content);
        // Above 200000 bytes the distance table takes 8 lookup bits.
        EXPECT_TRUE(Explode(stream, flags, kOpenEnded) == content);
        testhost::LegacyMember member(6, flags, stream);
        EXPECT_TRUE(testhost::DrainDecoder(member.Decoder(), content.size(),
                                           [&](uint32_t) { return 1 + random() % 3000; }) == content);
        Bytes small(content.begin(), content.begin() + 3000);
        EXPECT_TRUE(Explode(testhost::Implode(small, flags), flags, small.size(), 1) == small);
    }
}

TEST_F(ImplodeStreams, CopiesFromBeforeTheFirstByteAreZeros) {
    Bytes content(500, 0);
    for (char c : {'e', 'n', 'd'}) content.push_back(static_cast<uint8_t>(c));
    for (uint32_t flags : {0u, 6u}) {
        Bytes stream = testhost::Implode(content, flags, true);
        EXPECT_TRUE(Explode(stream, flags, content.size()) == content);
    }
}

// Copies from exactly the work window's first byte and from one byte before
// it, in the first 32 KB (where that byte reads as zero) and after the
// window was flushed (where it is the previous window's last byte), with
// distances below and above 8.
TEST_F(ImplodeStreams, CopiesAtTheWindowsStart) {
    std::mt19937 random(7);
    for (uint32_t flags : {0u, 6u}) {
        for (uint32_t before : {5u, 40u, 32768u + 5u, 65536u + 40u}) {
            const uint32_t inWindow = before % 32768;
            SCOPED_TRACE(testing::Message() << "flags " << flags << " literals " << before);
            std::vector<testhost::ImplodeToken> tokens;
            for (uint32_t i = 0; i < before; ++i) tokens.push_back({0, static_cast<uint32_t>(1 + random() % 255)});
            tokens.push_back({20, inWindow + 1});
            tokens.push_back({20, inWindow + 20 + 1});
            tokens.push_back({30, inWindow + 40});
            Bytes expected;
            for (const testhost::ImplodeToken& t : tokens) {
                if (!t.length) expected.push_back(static_cast<uint8_t>(t.value));
                for (uint32_t k = 0; k < t.length; ++k)
                    expected.push_back(expected.size() >= t.value ? expected[expected.size() - t.value] : 0);
            }
            Bytes stream = testhost::ImplodeTokens(tokens, flags);
            EXPECT_TRUE(Explode(stream, flags, expected.size()) == expected);
            testhost::LegacyMember member(6, flags, stream);
            EXPECT_TRUE(testhost::DrainDecoder(member.Decoder(), expected.size(),
                                               [&](uint32_t) { return 1 + random() % 5000; }) == expected);
        }
    }
}

TEST_F(ImplodeStreams, ZeroSizeReadsTheListsOnly) {
    Bytes stream = testhost::Implode(Bytes(100, 'z'), 6);
    testhost::LegacyMember member(6, 6, stream);
    EXPECT_TRUE(testhost::DrainDecoder(member.Decoder(), 0, 32768).empty());
    // The three lists were read.
    EXPECT_GT(member.Input()->index, 3u);
}

TEST_F(ImplodeStreams, BadCodeListsStopTheStreamAtItsStart) {
    struct Case {
        const char* name;
        Bytes stream;
        u32 result;
    };
    const Case cases[] = {
        {"empty input", {}, EXPLODE_BAD_LENGTH_LIST},
        {"too few lengths", {0x00, 0xFF}, EXPLODE_BAD_LENGTH_LIST},
        {"too many lengths", {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, EXPLODE_BAD_LENGTH_LIST},
        {"pairs cut off", {0x03, 0xF5}, EXPLODE_INCOMPLETE_CODE},
        {"oversubscribed", {0x03, 0xF0, 0xF0, 0xF0, 0xF0}, EXPLODE_BAD_CODE},
        {"incomplete", {0x03, 0xF6, 0xF6, 0xF6, 0xF6}, EXPLODE_INCOMPLETE_CODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhost::MemoryInput source(c.stream);
        InputBuffer input(&source, 0, c.stream.size());
        ZIPExplode* decoder = new ZIPExplode(nullptr, nullptr, &input, 0, nullptr, nullptr);
        ASSERT_NE(decoder, nullptr);
        u16 state = 0;
        u32 position = 0;
        u8 bytes[64];
        OutputBuffer window(bytes, 0, 0, sizeof(bytes), 1000);
        EXPECT_EQ(decoder->Decode(&state, &window, &position), c.result);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(window.filled, 0u);
        EXPECT_EQ(position, 0u);
        delete decoder;
        EXPECT_TRUE(Explode(c.stream, 0, 1000).empty());
    }
}

// A table that cannot be allocated stops the stream at its start with 3;
// the tables built before it are freed.
TEST_F(ImplodeStreams, TableAllocationFailureGivesNoMemory) {
    Bytes content = testhost::TextSample(2000);
    Bytes stream = testhost::Implode(content, 6);
    for (long allowed = 0; allowed < 3; ++allowed) {
        SCOPED_TRACE(allowed);
        testhost::MemoryInput source(stream);
        InputBuffer input(&source, 0, stream.size());
        ZIPExplode* decoder = new ZIPExplode(nullptr, nullptr, &input, 6, nullptr, nullptr);
        ASSERT_NE(decoder, nullptr);
        long live = allocator.LiveBlocks();
        allocator.RefuseAfter(allowed);
        u16 state = 0;
        u32 position = 0;
        u8 bytes[64];
        OutputBuffer window(bytes, 0, 0, sizeof(bytes), content.size());
        EXPECT_EQ(decoder->Decode(&state, &window, &position), static_cast<u32>(EXPLODE_NO_MEMORY));
        EXPECT_EQ(window.filled, 0u);
        EXPECT_EQ(allocator.LiveBlocks(), live);
        allocator.RefuseAfter(-1);
        delete decoder;
    }
}

}  // namespace

}  // namespace zip_explode_test
