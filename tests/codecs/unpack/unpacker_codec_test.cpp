// The codec base: run protocol, parameters and blobs, the output window with
// back-references read from the window or the output stream, and the
// sentinel-tag bit readers with the gamma codes built on them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/output_buffer_unp.h"
#include "codecs/unpack/page_mem_unp.h"
#include "codecs/unpack/pe_unpacker.h"
#include "host/cache_host.h"
#include "host/decoders/sink_unp.h"
#include "host/raw_call.h"

namespace unpacker_codec_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::CacheHost;

// A codec whose body is a test's script.
class ScriptCodec : public StatefulPEUnpacker {
public:
    bool DecodeBody() override {
        // Counting comes first, so a body that fails is counted too. Without a script the body
        // succeeds and produces nothing.
        ++bodies;
        return script ? script(this) : true;
    }
    const u8* Window() const { return m_window; }
    u32 Flushed() const { return m_flushedTotal; }
    // The script receives the codec itself, so a test can call the decoding helpers from inside a
    // run, when the streams are in place.
    std::function<bool(ScriptCodec*)> script;
    int bodies = 0;
};

TEST(UnpackerCodec, RunProtocol) {
    CacheHost host;
    Bytes in = {1, 2, 3};
    BufUnp input(in.data(), 3);
    SinkUnp output;
    ScriptCodec codec;
    EXPECT_EQ(codec.Run(nullptr, &output), 0u);
    BufUnp invalid(nullptr, 3);
    EXPECT_EQ(codec.Run(&invalid, &output), 0u);
    EXPECT_EQ(codec.bodies, 0) << "no body without valid streams";
    // The body succeeded, but the output still stands at 0, and that position is the result. A
    // caller therefore cannot tell an empty run from a failed one by the return value.
    EXPECT_EQ(codec.Run(&input, &output), 0u) << "a run that produced nothing";
    const u8* window = codec.Window();
    ASSERT_NE(window, nullptr);
    // The literals go into the window first; Flush hands them to the output, which moves its
    // position to 2.
    codec.script = [](ScriptCodec* c) { return c->CopyLiteral() && c->CopyLiteral() && c->Flush(); };
    EXPECT_EQ(codec.Run(&input, &output), 2u) << "the output stream's position";
    EXPECT_EQ(codec.Window(), window) << "the window is kept";
    EXPECT_TRUE(output.out == (Bytes{1, 2}));
    // The input keeps its position between runs. Two of its 3 bytes were taken by the run before,
    // so the second literal here fails.
    codec.script = [](ScriptCodec* c) { return c->CopyLiteral() && c->CopyLiteral(); };
    EXPECT_EQ(codec.Run(&input, &output), 0u) << "the input ran out";

    // A paused stateful codec answers its body's result, not the position.
    codec.script = [](ScriptCodec* c) {
        c->SetResume();
        return true;
    };
    // Setting the flag inside the body does not change that run's answer, which is still the
    // output position 2. The next run starts with the flag set and turns the body's true into 1.
    EXPECT_EQ(codec.Run(&input, &output), 2u);
    EXPECT_TRUE(codec.IsResuming());
    EXPECT_EQ(codec.Run(&input, &output), 1u);
    codec.script = [](ScriptCodec*) { return false; };
    EXPECT_EQ(codec.Run(&input, &output), 0u);
    codec.ClearResume();
    EXPECT_FALSE(codec.IsResuming());
}

TEST(UnpackerCodec, ParametersBlobsAndSlots) {
    CacheHost host;
    ScriptCodec codec;
    EXPECT_EQ((testhost::RawCall<u32>(&codec, CODEC_SLOT_QUERY_CAPABILITY)), 0u);
    // Index 2 is accepted and index 3 is refused.
    EXPECT_TRUE((testhost::RawCall<bool, u32, u32>(&codec, CODEC_SLOT_SET_PARAMETER, 2u, 77u)));
    EXPECT_FALSE((testhost::RawCall<bool, u32, u32>(&codec, CODEC_SLOT_SET_PARAMETER, 3u, 1u)));
    EXPECT_EQ(codec.GetParameter(2), 77u);
    EXPECT_FALSE((testhost::RawCall<bool>(&codec, CODEC_SLOT_IS_RESUMING)));
    testhost::RawCall<void>(&codec, CODEC_SLOT_SET_RESUME);
    EXPECT_TRUE(codec.IsResuming());
    testhost::RawCall<void>(&codec, CODEC_SLOT_CLEAR_RESUME);
    EXPECT_FALSE(codec.IsResuming());

    Bytes key = {9, 8, 7, 6};
    u32 length = 0;
    // Blob indexes 0 and 1 are accepted and 2 is refused. An empty blob or a null source is
    // refused as well.
    EXPECT_TRUE(codec.SetBlob(0, 4, key.data()));
    ASSERT_NE(codec.GetBlob(0, &length), nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_FALSE(codec.SetBlob(2, 4, key.data()));
    EXPECT_FALSE(codec.SetBlob(1, 0, key.data()));
    EXPECT_FALSE(codec.SetBlob(0, 4, nullptr));
    BufUnp source(key.data(), 4);
    // Loading takes 3 of the source's 4 bytes and moves its position, which is why the later load
    // of 2 bytes fails.
    EXPECT_TRUE((testhost::RawCall<bool, u32, u32, BaseUnp*>(&codec, CODEC_SLOT_LOAD_BLOB, 1u, 3u, &source)));
    const u8* second = codec.GetBlob(1, &length);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(0, memcmp(second, key.data(), 3));
    EXPECT_FALSE(codec.LoadBlob(1, 2, &source)) << "only one byte left";

    u32 given = 0;
    EXPECT_FALSE(codec.GetGivenSize(&given)) << "never set";
    // Zero counts as a given size, so whether a size was set has to be read from the return value,
    // not from the number.
    codec.SetGivenSize(0);
    EXPECT_TRUE(codec.GetGivenSize(&given));
}

TEST(UnpackerCodec, ReadBackEdges) {
    CacheHost host;
    Bytes in = {'a', 'b', 'c'};
    BufUnp input(in.data(), 3);
    SinkUnp sink;
    ScriptCodec codec;
    ASSERT_TRUE(codec.SetWindowSize(8));
    codec.script = [](ScriptCodec* c) {
        u8 byte = 0;
        // Checks inside a script use the EXPECT forms, because gtest's ASSERT forms return without
        // a value and do not compile in a function that returns bool.
        EXPECT_TRUE(c->CopyLiteral() && c->CopyLiteral() && c->CopyLiteral());
        // ReadBack takes a position counted from the start of the output, while CopyMatch takes a
        // distance back from its end. After three literals, positions 0 to 2 exist and distances 1
        // to 3 are usable.
        EXPECT_FALSE(c->ReadBack(3, &byte)) << "the next byte is not produced yet";
        EXPECT_TRUE(c->ReadBack(2, &byte));
        EXPECT_EQ(byte, 'c');
        EXPECT_FALSE(c->CopyMatch(0, 1));
        EXPECT_FALSE(c->CopyMatch(4, 1)) << "before the start";
        // Distance 1 repeats the last byte, reading bytes this same copy has just made. 3 + 5 = 8
        // bytes fill the window exactly, so it is handed to the output and position 0 can then be
        // had from the output stream alone.
        EXPECT_TRUE(c->CopyMatch(1, 5));
        EXPECT_FALSE(c->ReadBack(0, &byte)) << "behind the window on a stream that cannot seek";
        return c->Flush();
    };
    EXPECT_EQ(codec.Run(&input, &sink), 8u);
    EXPECT_TRUE(sink.out == (Bytes{'a', 'b', 'c', 'c', 'c', 'c', 'c', 'c'}));
}

// Literals and copies with random distances and counts through small
// windows: the run copies must produce what byte-by-byte copying produces,
// overlaps, ring reads and failures included.
TEST(UnpackerCodec, CopiesEqualByteByByteCopying) {
    CacheHost host;
    for (u32 windowSize : {1u, 3u, 16u, 100u}) {
        for (int outputKind = 0; outputKind < 2; ++outputKind) {
            // There are 1500 steps and a step takes at most one literal, so 4000 bytes cannot run
            // out and a refused literal would be a real failure.
            Bytes literals = testhost::PatternBytes(4000, windowSize);
            BufUnp input(literals.data(), 4000);
            // 128 is more than the largest window, 100, and also more than the longest distance
            // drawn below, 119.
            OutputBufferUnp ring(128);  // a ring holds at least one window
            PageMemUnp pages(50, 400);
            // The two streams are different classes, so one side has to be converted to the base
            // pointer for the conditional to have a type.
            BaseUnp* output = outputKind == 0 ? static_cast<BaseUnp*>(&ring) : &pages;
            u32 literalsTaken = 0;
            ScriptCodec codec;
            ASSERT_TRUE(codec.SetWindowSize(windowSize));
            Bytes model;
            std::mt19937 random(windowSize * 3 + outputKind);
            codec.script = [&](ScriptCodec* c) {
                for (int step = 0; step < 1500; ++step) {
                    // The first step has to be a literal, since a copy has nothing to refer to
                    // while the model is empty.
                    if (random() % 3 == 0 || model.empty()) {
                        if (!c->CopyLiteral()) return false;
                        model.push_back(literals[literalsTaken++]);
                        continue;
                    }
                    // About a third of the copies draw a distance from 0 to 5, which brings in the
                    // refused 0 and short overlapping runs; the others go up to 119.
                    u32 distance = random() % 3 == 0 ? random() % 6 : random() % 120;
                    u32 count = random() % 40;
                    // The byte-by-byte model: stops at the first unreadable byte.
                    bool expected = true;
                    u8 last = 0;
                    // A count of 0 skips this loop, so an empty copy is expected to succeed
                    // whatever its distance, even 0.
                    for (u32 i = 0; i < count; ++i) {
                        // The size is taken anew for each byte because the model grows during the
                        // copy; that is how a distance shorter than the count repeats its own
                        // output.
                        u32 size = static_cast<u32>(model.size());
                        // The window holds what follows the last whole window; the ring
                        // the 128 bytes before it.
                        u32 flushed = size / windowSize * windowSize;
                        bool readable = distance != 0 && distance <= size &&
                                        (outputKind == 1 || size - distance + 128 >= flushed);
                        if (!readable) {
                            expected = false;
                            break;
                        }
                        last = model[size - distance];
                        model.push_back(last);
                    }
                    u8 got = 0;
                    bool ok = c->CopyBytesAt(distance, count, &got);
                    EXPECT_EQ(ok, expected) << "distance " << distance << " count " << count;
                    if (!ok) {
                        // What byte-by-byte copying made before the failure stays; the
                        // model follows the codec from here.
                        EXPECT_EQ(c->GetOutputPosition(), model.size());
                        // Once the positions differ, the model no longer describes the codec's
                        // output and later steps would report noise, so the script ends.
                        if (c->GetOutputPosition() != model.size()) return false;
                        continue;
                    }
                    // An empty copy has no last byte to compare.
                    if (count) {
                        EXPECT_EQ(got, last);
                    }
                    EXPECT_EQ(c->GetOutputPosition(), model.size());
                }
                return c->Flush();
            };
            ASSERT_NE(codec.Run(&input, output), 0u);
            Bytes produced(model.size());
            if (outputKind == 1) {
                ASSERT_TRUE(pages.Seek(0));
                ASSERT_TRUE(pages.Read(produced.data(), static_cast<u32>(produced.size())));
                EXPECT_TRUE(produced == model) << "window " << windowSize;
            } else {
                // The paged output keeps the whole result, but the ring holds just its last 128
                // bytes, so the comparison covers that tail, or everything if less was made.
                u32 tail = model.size() < 128 ? static_cast<u32>(model.size()) : 128;
                ASSERT_TRUE(ring.Seek(static_cast<u32>(model.size() - tail)));
                produced.resize(tail);
                ASSERT_TRUE(ring.Read(produced.data(), tail));
                EXPECT_TRUE(Bytes(model.end() - tail, model.end()) == produced) << "window " << windowSize;
            }
        }
    }
}

TEST(UnpackerCodec, SentinelTagBitReaders) {
    CacheHost host;
    struct Case {
        u8 mode;
        Bytes data;
        std::vector<int> expected;  // then a failed read
    };
    // Bytes 01 80 form the 16-bit unit 0x8001, low byte first. Its bits come out from the top: a
    // 1, fourteen zeros, a 1.
    std::vector<int> word8001 = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::vector<int> word8001then = word8001;
    for (int b : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) word8001then.push_back(b);
    std::vector<int> dword = {1, 0, 1, 0, 0, 0, 0, 0};  // 0xA0000000 from the top
    // The final 1 is the lowest bit of the unit: bytes 01 00 00 A0 give 0xA0000001.
    for (int i = 0; i < 24; ++i) dword.push_back(i == 23 ? 1 : 0);
    const Case cases[] = {
        {PEUnpacker::BITS_8, {0xA5, 0x01}, {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
        {PEUnpacker::BITS_16, {0x01, 0x80, 0x00, 0x00}, word8001then},
        {PEUnpacker::BITS_16, {0x01, 0x80, 0x00}, word8001},  // a lone byte is no unit
        {PEUnpacker::BITS_32, {0x01, 0x00, 0x00, 0xA0}, dword},
        {7, {0x01, 0x00, 0x00, 0xA0}, dword},  // any other mode reads 32-bit units
    };
    for (const Case& c : cases) {
        // The table entry is const and the stream takes a writable buffer, so it works on a copy.
        Bytes data = c.data;
        BufUnp input(data.data(), static_cast<u32>(data.size()));
        ScriptCodec codec;
        codec.SetBitReaderMode(c.mode);
        codec.script = [&](ScriptCodec* s) {
            std::vector<int> bits;
            u8 bit;
            while (s->GetBit(&bit)) bits.push_back(bit);
            // Bits arrive until no full unit is left, and a partial unit stays unread: 3 bytes in
            // 16-bit mode end at position 3 - 3 % 2 = 2.
            EXPECT_EQ(bits, c.expected) << "mode " << int(c.mode) << " bytes " << data.size();
            // The reader asked for its next unit exactly after the last bit.
            EXPECT_EQ(input.GetPosition(), data.size() - data.size() % (c.mode == 1 ? 1 : c.mode == 2 ? 2 : 4));
            return true;
        };
        SinkUnp sink;
        codec.Run(&input, &sink);
        // The checks sit inside the script, so this makes sure that it ran at all.
        EXPECT_EQ(codec.bodies, 1);
    }
}

TEST(UnpackerCodec, ReadBitsAndGammaCodes) {
    CacheHost host;
    struct Case {
        Bytes data;  // 8-bit units
        const char* op;
        u32 start;
        u32 expected;
        bool ok;
    };
    // Bits are taken from the top of each byte. 0xB4 is 10110100, so five bits give 10110 = 0x16.
    // A gamma code starts from 1 and alternates a value bit with a continue bit; 0xFF offers four
    // such pairs, all asking for more, and then ends.
    const Case cases[] = {
        {{0xB4}, "bits5", 0, 0x16, true},      // 10110
        {{0xB4}, "bits3keep", 2, 0x15, true},  // 10 then 101
        {{0x00}, "gamma", 0, 2, true},         // 0, stop
        {{0xC8}, "gamma", 0, 6, true},         // 1 (more) 0 (stop): 1 -> 3 -> 6
        {{0xF0}, "gamma", 0, 14, true},        // 1 (more) 1 (more) 0 (stop): 3 -> 7 -> 14
        {{0x20}, "extend", 4, 10, true},       // 5 -> 0 then 0: 10
        {{0xFF}, "gamma", 0, 0, false},        // runs out of bits
    };
    for (const Case& c : cases) {
        Bytes data = c.data;
        BufUnp input(data.data(), static_cast<u32>(data.size()));
        ScriptCodec codec;
        codec.SetBitReaderMode(PEUnpacker::BITS_8);
        codec.script = [&](ScriptCodec* s) {
            // The start value matters where an operation builds on what is there: the keeping read
            // turns 2 and the bits 101 into 2 * 8 + 5 = 21, and the extension turns 4 into 5 and
            // then 10.
            u32 value = c.start;
            bool ok = false;
            std::string op = c.op;
            // An operation name that matches none of these lines leaves ok false, so a row that
            // expects success would fail.
            if (op == "bits5") ok = s->ReadBits(5, &value, false);
            if (op == "bits3keep") ok = s->ReadBits(3, &value, true);
            if (op == "gamma") ok = s->ReadGamma(&value);
            if (op == "extend") ok = s->ExtendGamma(&value);
            EXPECT_EQ(ok, c.ok) << op;
            // After a failed read the value is left unchecked; callers get no promise about it
            // here.
            if (c.ok) {
                EXPECT_EQ(value, c.expected) << op << " on " << int(data[0]);
            }
            return true;
        };
        SinkUnp sink;
        codec.Run(&input, &sink);
    }
}

}  // namespace

}  // namespace unpacker_codec_test
