// The codec byte streams: memory, input buffer, output ring, paged memory,
// scanned-object and file-buffer windows, and the two copy routines. The ring
// and the paged storage run random operation sequences against flat models.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/unpack/base_unp.h"
#include "codecs/unpack/buf_unp.h"
#include "codecs/unpack/direct_file_unp.h"
#include "codecs/unpack/file_unp.h"
#include "codecs/unpack/input_buffer_unp.h"
#include "codecs/unpack/output_buffer_unp.h"
#include "codecs/unpack/page_mem_storage.h"
#include "codecs/unpack/page_mem_unp.h"
#include "codecs/unpack/scan_object_unp.h"
#include "codecs/unpack/unp_copy.h"
#include "host/cache_host.h"
#include "host/objects/memory_engine_file.h"
#include "host/objects/memory_input.h"
#include "host/objects/memory_scan_object.h"
#include "host/raw_call.h"
#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/cache/file_buffer.h"

namespace codec_streams_test {

namespace {

using Bytes = std::vector<uint8_t>;
using testhost::CacheHost;
using testhost::MemoryScanObject;
using testhost::PatternBytes;

// One position and one limit are driven both through numbered table slots and through direct
// calls. RawCall is given the return type and then the argument types, so these have to agree with
// the operation behind the slot.
TEST(CodecStreams, BaseSlotsAndLimits) {
    CacheHost host;
    Bytes data = PatternBytes(16);
    BufUnp stream(data.data(), 16);
    // A host-style call through the table reaches the operations in order.
    EXPECT_TRUE((testhost::RawCall<bool, u32>(&stream, UNP_SLOT_SEEK, 3u)));
    EXPECT_EQ((testhost::RawCall<u32>(&stream, UNP_SLOT_GET_POSITION)), 3u);
    EXPECT_EQ((testhost::RawCall<u32>(&stream, UNP_SLOT_GET_LIMIT)), 16u);
    // A new limit may lower the current one but not raise it: 17 on a 16-byte stream is refused,
    // 10 is accepted.
    EXPECT_FALSE((testhost::RawCall<bool, u32>(&stream, UNP_SLOT_SHRINK_LIMIT, 17u)));
    EXPECT_TRUE((testhost::RawCall<bool, u32>(&stream, UNP_SLOT_SHRINK_LIMIT, 10u)));
    EXPECT_FALSE(stream.IsOutputFull());

    // The plain base refuses even a seek to 0 and one-byte transfers, so a stream class that
    // leaves one of these operations alone answers failure for it.
    BaseUnp base;
    u8 byte = 0;
    EXPECT_FALSE(base.Seek(0));
    EXPECT_FALSE(base.Read(&byte, 1));
    EXPECT_FALSE(base.Write(&byte, 1));
    EXPECT_FALSE(BufUnp(nullptr, 4).IsValid());
}

// Reads and writes share one position. Reading all 8 bytes leaves it at 8, which Seek does not
// accept as a target, so the end of the buffer can be reached by a transfer but not by a seek.
TEST(CodecStreams, BufUnpPositionsAndRanges) {
    CacheHost host;
    Bytes data = PatternBytes(8);
    BufUnp stream(data.data(), 8);
    u8 out[8];
    ASSERT_TRUE(stream.Read(out, 8));
    EXPECT_EQ(0, memcmp(out, data.data(), 8));
    EXPECT_TRUE(stream.Read(out, 0)) << "an empty read at the limit";
    EXPECT_FALSE(stream.Seek(8)) << "the limit is not a position";
    ASSERT_TRUE(stream.Seek(0));
    ASSERT_TRUE(stream.Seek(5));
    EXPECT_FALSE(stream.Read(out, 4));
    EXPECT_EQ(stream.GetPosition(), 5u) << "a failed read leaves the position";
    // From position 5, three bytes remain: the 16-bit write takes 5 and 6, low byte first, the
    // 8-bit write takes 7, and the 32-bit write finds no room. The checks look into data because
    // the stream works on the caller's buffer, not on a copy.
    ASSERT_TRUE(stream.WriteU16(0xA1B2));
    ASSERT_TRUE(stream.WriteU8(0xC3));
    EXPECT_FALSE(stream.WriteU32(1));
    EXPECT_EQ(data[5], 0xB2);
    EXPECT_EQ(data[6], 0xA1);
    EXPECT_EQ(data[7], 0xC3);
}

TEST(CodecStreams, InputBufferUnpReadsAcrossRefillsAndEnds) {
    CacheHost host;
    Bytes data = PatternBytes(20000, 3);
    testhost::MemoryInput source(data, 1000);  // short pieces from the source
    // The window covers source bytes 100 to 19099. Another 900 bytes follow in the source and must
    // not be delivered, which tells the window's end from the source's end.
    InputBuffer input(&source, 100, 19000);
    InputBufferUnp stream(&input);
    EXPECT_EQ(stream.GetLimit(), 19000u);
    std::mt19937 random(7);
    Bytes got;
    u8 piece[3000];
    for (;;) {
        u32 n = random() % 3000;
        // A read that does not fit fails as a whole, so the last one is cut to end exactly at
        // 19000: with 18500 bytes taken, a draw of 800 becomes 500.
        if (got.size() + n > 19000) n = static_cast<u32>(19000 - got.size());
        ASSERT_TRUE(stream.Read(piece, n));
        got.insert(got.end(), piece, piece + n);
        if (got.size() == 19000) break;
    }
    EXPECT_TRUE(Bytes(data.begin() + 100, data.begin() + 19100) == got);
    // The refused read marks the input buffer exhausted, and a later seek back inside the window
    // has to clear that mark.
    EXPECT_FALSE(stream.Read(piece, 1));
    EXPECT_EQ(input.exhausted, 1);
    // Window position 18990 is source byte 100 + 18990 = 19090, so the last 10 bytes are read a
    // second time after the end was met.
    ASSERT_TRUE(stream.Seek(18990));
    EXPECT_EQ(input.exhausted, 0);
    ASSERT_TRUE(stream.Read(piece, 10));
    EXPECT_EQ(0, memcmp(piece, data.data() + 19090, 10));
    EXPECT_FALSE(stream.Seek(19000));
    EXPECT_FALSE(stream.Write(piece, 1));

    // A window longer than the source: the reader meets the source's end.
    testhost::MemoryInput shortSource(Bytes(10, 0x55));
    InputBuffer longWindow(&shortSource, 0, 100);
    InputBufferUnp cut(&longWindow);
    EXPECT_TRUE(cut.Read(piece, 10));
    EXPECT_FALSE(cut.Read(piece, 1));
    EXPECT_EQ(longWindow.exhausted, 1);
}

TEST(CodecStreams, OutputRingWrapsAndForgets) {
    CacheHost host;
    OutputBufferUnp ring(8);
    ASSERT_TRUE(ring.IsValid());
    Bytes stream = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(ring.Write(stream.data(), 6));
    // Positions 6 to 9 arrive: 8 and 9 land on ring bytes 0 and 1, over positions 0 and 1, so 2 to
    // 9 stay readable.
    ASSERT_TRUE(ring.Write(stream.data() + 6, 4));
    EXPECT_EQ(ring.GetPosition(), 10u);
    u8 out[2];
    ASSERT_TRUE(ring.Seek(7));
    ASSERT_TRUE(ring.Read(out, 2)) << "ring bytes 7 and 0";
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(ring.GetPosition(), 7u) << "a ring read leaves the position";
    // Seek accepts a position whose byte is gone; it is Read that compares the range with what the
    // ring still holds.
    ASSERT_TRUE(ring.Seek(1));
    EXPECT_FALSE(ring.Read(out, 1)) << "position 1 has left the ring";
    ASSERT_TRUE(ring.Seek(9));
    EXPECT_FALSE(ring.Read(out, 2)) << "position 10 is not written yet";
    Bytes nine(9, 1);
    EXPECT_FALSE(ring.Write(nine.data(), 9)) << "longer than the history";
    EXPECT_FALSE(ring.Seek(0xFFFFFFFFu));
}

// Random writes and reads against a flat copy of everything written.
TEST(CodecStreams, OutputRingMatchesFlatModel) {
    CacheHost host;
    // The history doubles as the seed, so a failing run repeats the same steps. Sizes such as 7
    // and 1000 matter because wrapping at them cannot be done with a bit mask.
    for (u32 history : {1u, 7u, 256u, 1000u, 4096u}) {
        OutputBufferUnp ring(history);
        ASSERT_TRUE(ring.IsValid());
        Bytes model;
        std::mt19937 random(history);
        for (int step = 0; step < 1500; ++step) {
            if (random() % 2) {
                u32 length = random() % (history + 2);
                // One byte more is made and then dropped, so data has storage behind it even when
                // length is 0.
                Bytes data = PatternBytes(length + 1, random());
                data.pop_back();
                // A read step may have left the position anywhere, and a write has to continue the
                // stream, so the position returns to the end first. Unlike BufUnp, the ring
                // accepts the end as a target.
                ASSERT_TRUE(ring.Seek(static_cast<u32>(model.size())) || model.size() == 0xFFFFFFFFu);
                bool ok = ring.Write(data.data(), length);
                if (length > history) {
                    EXPECT_FALSE(ok);
                    continue;
                }
                ASSERT_TRUE(ok);
                model.insert(model.end(), data.begin(), data.end());
            } else if (!model.empty()) {
                u32 position = random() % (model.size() + 2);
                u32 length = random() % (history + 2);
                Bytes out(length + 1);
                ASSERT_TRUE(ring.Seek(position));
                // The range must end within what was written and start within the last history
                // bytes. With history 7 and 20 bytes written, position 13 can be read for up to 7
                // bytes, while 12 fails even for length 0. The 64-bit sums cannot wrap.
                bool expected = position + static_cast<u64>(length) <= model.size() &&
                                position + static_cast<u64>(history) >= model.size();
                ASSERT_EQ(ring.Read(out.data(), length), expected)
                    << "history " << history << " position " << position << " length " << length;
                if (expected) {
                    ASSERT_EQ(0, memcmp(out.data(), model.data() + position, length)) << "step " << step;
                }
            }
        }
    }
}

TEST(CodecStreams, OutputRingFeedsTheWindow) {
    CacheHost host;
    OutputBufferUnp ring(64);
    Bytes data = PatternBytes(100, 9);
    u8 window[16] = {};
    OutputBuffer first(window, 0, 0, 16, ~0ull);
    ring.Attach(&first);
    // Written bytes go to the ring's history and also to the attached window. The first write
    // fills 10 of 16 bytes and the second adds 6; the other 4 do not fit, yet the write succeeds
    // and the position reaches 20.
    ASSERT_TRUE(ring.Write(data.data(), 10));
    EXPECT_FALSE(ring.IsOutputFull());
    ASSERT_TRUE(ring.Write(data.data() + 10, 10)) << "the window takes what fits";
    EXPECT_TRUE(ring.IsOutputFull());
    EXPECT_EQ(0, memcmp(window, data.data(), 16));
    // The second window is set up for position 20, where the ring now stands. Positions 16 to 19
    // end up in neither window.
    OutputBuffer second(window, 20, 20, 16, ~0ull);
    ring.Attach(&second);
    ASSERT_TRUE(ring.Write(data.data() + 20, 5));
    EXPECT_EQ(second.filled, 5u);
    EXPECT_EQ(0, memcmp(window, data.data() + 20, 5));
    ring.Attach(nullptr);
    EXPECT_FALSE(ring.IsOutputFull());
    ring.ResetHistory();
    ASSERT_TRUE(ring.Seek(0));
    u8 byte;
    EXPECT_FALSE(ring.Read(&byte, 1)) << "an emptied ring holds nothing";
}

TEST(CodecStreams, PageStorageMatchesFlatModel) {
    CacheHost host;
    // With 40 pages the capacities are 40, 200 and 2560 bytes, and a transfer may be up to three
    // pages and one byte long, so it can cross several page borders.
    for (u32 pageSize : {1u, 5u, 64u}) {
        const u32 pages = 40;
        PageMemStorage storage(pageSize, pages);
        ASSERT_TRUE(storage.IsValid());
        Bytes model;
        const u64 capacity = static_cast<u64>(pageSize) * pages;
        std::mt19937 random(pageSize);
        for (int step = 0; step < 2000; ++step) {
            u32 op = random() % 3;
            u32 offset = random() % (model.size() + 3);
            u32 length = random() % (pageSize * 3 + 2);
            if (op < 2) {
                // For a fill, data holds the same repeated byte that the storage is given, so one
                // model update serves both operations.
                Bytes data = op == 0 ? PatternBytes(length, random()) : Bytes(length, static_cast<u8>(step));
                bool ok = op == 0 ? storage.Write(offset, data.data(), length)
                                  : storage.Fill(offset, static_cast<u8>(step), length);
                // A write may start at the written extent at the latest, so no gap can arise; an
                // empty one has to respect just the capacity. With 5-byte pages and 12 bytes
                // written, 3 bytes at 12 are accepted, 3 at 13 are refused, and 0 at 13 are
                // accepted.
                bool expected = offset + static_cast<u64>(length) <= capacity &&
                                (length == 0 || offset <= model.size());
                ASSERT_EQ(ok, expected) << "step " << step;
                if (!ok) continue;
                if (length && offset + length > model.size()) model.resize(offset + length);
                std::copy(data.begin(), data.end(), model.begin() + offset);
                ASSERT_EQ(storage.Extent(), model.size());
            } else {
                Bytes out(length + 1);
                // Reads are bounded by the written extent, not by the capacity, and an empty read
                // past the extent fails too.
                bool expected = offset + static_cast<u64>(length) <= model.size();
                ASSERT_EQ(storage.Read(offset, out.data(), length), expected);
                if (expected) {
                    ASSERT_EQ(0, memcmp(out.data(), model.data() + offset, length));
                }
            }
            // The extent itself can be located, since the next write starts there; anything beyond
            // it cannot.
            EXPECT_EQ(storage.Locate(offset), offset <= model.size());
        }
    }
    EXPECT_FALSE(PageMemStorage(0, 4).IsValid());
    EXPECT_FALSE(PageMemUnp(0x10000, 0x10000).IsValid()) << "a capacity past 32 bits";
}

TEST(CodecStreams, PageMemUnpGrowsWithWrites) {
    CacheHost host;
    // The limit is the capacity, 16 * 4 = 64, while Seek and Read stop at the bytes written so
    // far. After 40 bytes, a write of 25 would reach 65 and is refused.
    PageMemUnp stream(16, 4);
    ASSERT_TRUE(stream.IsValid());
    EXPECT_EQ(stream.GetLimit(), 64u);
    Bytes data = PatternBytes(64);
    EXPECT_FALSE(stream.Seek(1)) << "nothing written yet";
    ASSERT_TRUE(stream.Write(data.data(), 40));
    EXPECT_FALSE(stream.Write(data.data(), 25)) << "past the capacity";
    ASSERT_TRUE(stream.Seek(10));
    u8 out[30];
    ASSERT_TRUE(stream.Read(out, 30));
    EXPECT_EQ(0, memcmp(out, data.data() + 10, 30));
    EXPECT_FALSE(stream.Read(out, 1)) << "past the written extent";
    EXPECT_FALSE(stream.Seek(41));
}

// A stream that counts its reads and can refuse after some bytes.
class CountingUnp : public BufUnp {
public:
    CountingUnp(u8* buffer, u32 size) : BufUnp(buffer, size) {}
    bool Read(void* out, u32 length) override {
        // The count goes up before the read is tried, so a refused read counts as well.
        ++reads;
        return BufUnp::Read(out, length);
    }
    int reads = 0;
};

TEST(CodecStreams, CopyUnpStreamInPieces) {
    CacheHost host;
    Bytes source = PatternBytes(0x10001, 4);
    Bytes target(0x10001);
    CountingUnp from(source.data(), 0x10001);
    BufUnp to(target.data(), 0x10001);
    EXPECT_TRUE(CopyUnpStream(&to, &from, 0));
    // The length is 65537, one byte over a full piece. The count of 2 below spans both copies, so
    // the empty copy before this one asked the source for nothing.
    ASSERT_TRUE(CopyUnpStream(&to, &from, 0x10001));
    EXPECT_EQ(from.reads, 2) << "64 KB, then one byte";
    EXPECT_TRUE(source == target);
    EXPECT_FALSE(CopyUnpStream(&to, &from, 1)) << "the source is used up";
    BufUnp invalid(nullptr, 4);
    EXPECT_FALSE(CopyUnpStream(&to, &invalid, 1));
}

TEST(CodecStreams, CopyToScanObjectFromTheSourceStart) {
    CacheHost host;
    Bytes content = PatternBytes(10000, 5);
    MemoryScanObject* object = new MemoryScanObject(content, "object");
    {
        // The view reads from the object, so this block ends the view and the window before the
        // object is released.
        FileBuffer view(object->Itf(), nullptr, nullptr, false);
        ASSERT_TRUE(view.IsValid());
        FileUnp window(&view, 1000, 5000);
        ASSERT_TRUE(window.IsValid());
        EXPECT_EQ(window.GetStart(), 1000u);
        // Positions of a file window count from the start of the file, not of the window: valid
        // ones here are 1000 to 5999. The seek moves away from the start to show that the copy
        // begins at 1000 regardless.
        ASSERT_TRUE(window.Seek(1234));
        MemoryScanObject* target = new MemoryScanObject();
        ASSERT_TRUE(target->Itf()->OpenWrite());
        ASSERT_TRUE(CopyUnpToScanObject(&window, target->Itf()));
        EXPECT_TRUE(Bytes(content.begin() + 1000, content.begin() + 6000) == target->Content());
        EXPECT_EQ(window.GetPosition(), 1234u) << "the position comes back";
        // The copy is 5000 bytes long, so it runs into the refusal at 4096 and has to report
        // failure.
        target->RefuseWriteAt(4096);
        EXPECT_FALSE(CopyUnpToScanObject(&window, target->Itf()));
        EXPECT_FALSE(CopyUnpToScanObject(&window, nullptr));
        target->Release();

        // Reads and writes of a file window move the whole length or nothing.
        u8 out[16];
        // The window ends at file position 1000 + 5000 = 6000, so 10 bytes remain here and 11 do
        // not fit.
        ASSERT_TRUE(window.Seek(5990));
        EXPECT_FALSE(window.Read(out, 11));
        ASSERT_TRUE(window.Read(out, 10));
        EXPECT_EQ(0, memcmp(out, content.data() + 5990, 10));
        EXPECT_FALSE(FileUnp(&view, 0xFFFFFF00u, 0x200).IsValid()) << "offset + size past 32 bits";
        EXPECT_FALSE(FileUnp(nullptr, 0, 10).IsValid());
    }
    object->Release();
}

TEST(CodecStreams, ScanObjectUnpWholeTransfersOnly) {
    CacheHost host;
    Bytes content = PatternBytes(300, 6);
    MemoryScanObject* object = new MemoryScanObject(content);
    // Here positions count from the window's own start, unlike in FileUnp: position 20 is object
    // byte 120.
    ScanObjectUnp stream(object->Itf(), 100, 150);
    EXPECT_EQ(stream.GetLimit(), 150u);
    u8 out[50];
    ASSERT_TRUE(stream.Seek(20));
    ASSERT_TRUE(stream.Read(out, 50));
    EXPECT_EQ(0, memcmp(out, content.data() + 120, 50));
    EXPECT_EQ(stream.GetPosition(), 70u);
    // The stream stands at 70, which is object byte 170. Reading 30 bytes would cover 170 to 199
    // and so runs into the short read at 190; the position must not move for a partial transfer.
    object->ShortReadAt(190);
    EXPECT_FALSE(stream.Read(out, 30)) << "a short read is a failure";
    EXPECT_EQ(stream.GetPosition(), 70u);
    EXPECT_FALSE(stream.Seek(150));
    // Position 0x10 is inside the limit of 0x20, but 0xFFFFFFF0 + 0x10 is 0x100000000, which no
    // longer fits 32 bits. A wrapped sum would point at the start of the object.
    EXPECT_FALSE(ScanObjectUnp(object->Itf(), 0xFFFFFFF0u, 0x20).Seek(0x10));
    ASSERT_TRUE(stream.Seek(0));
    ASSERT_TRUE(object->Itf()->OpenWrite());
    ASSERT_TRUE(stream.Write("abc", 3));
    EXPECT_EQ(object->Content()[100], 'a');
    EXPECT_FALSE(ScanObjectUnp(nullptr, 0, 1).IsValid());
    object->Release();
}

}  // namespace

namespace {

TEST(CodecStreams, DirectFileUnpWholeTransfersOnly) {
    CacheHost host;
    Bytes content = PatternBytes(400, 8);
    testhost::MemoryEngineFile file(content);
    DirectFileUnp stream(&file, 100, 200);
    EXPECT_EQ(stream.GetLimit(), 200u);
    u8 out[64];
    // A seek moves the file as well, to base + position: 100 + 50 = 150.
    ASSERT_TRUE(stream.Seek(50));
    EXPECT_EQ(file.position, 150u);
    ASSERT_TRUE(stream.Read(out, 64));
    EXPECT_EQ(0, memcmp(out, content.data() + 150, 64));
    EXPECT_EQ(stream.GetPosition(), 114u);
    EXPECT_FALSE(stream.Seek(200));
    EXPECT_FALSE(stream.Read(out, 87)) << "past the window";
    // Position 114 is file byte 214, so 16 of the 20 requested bytes are available before 230.
    file.readableBytes = 230;  // the file ends early
    EXPECT_FALSE(stream.Read(out, 20)) << "a short read is a failure";
    EXPECT_EQ(stream.GetPosition(), 114u);
    file.readableBytes = ~0ull;
    ASSERT_TRUE(file.OpenWrite());
    // The position is still 114 after the failed read, so the text lands at file byte 100 + 114 =
    // 214.
    ASSERT_TRUE(stream.Write("xyz", 3));
    EXPECT_EQ(file.content[214], 'x');
    // After the write the stream stands at 117, file byte 217. A read places the file there before
    // it transfers, so a file that refuses the seek makes the read fail.
    file.seekLimit = 100;
    EXPECT_FALSE(stream.Read(out, 1)) << "a refused seek";
    EXPECT_FALSE(DirectFileUnp(&file, 0xFFFFFFF0u, 0x20).Seek(0x10)) << "base + position past 32 bits";

    // A missing file does not show in IsValid for this class, unlike for FileUnp and
    // ScanObjectUnp; the operations themselves refuse.
    DirectFileUnp none(nullptr, 0, 10);
    EXPECT_TRUE(none.IsValid());
    EXPECT_FALSE(none.Seek(0));
    EXPECT_FALSE(none.Read(out, 1));
    EXPECT_FALSE(none.Write(out, 1));
}

}  // namespace

}  // namespace codec_streams_test
