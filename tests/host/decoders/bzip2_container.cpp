/*
 * Turns a parent holding a bzip2 stream into an in-memory container with one member, and offers
 * the compressor that makes such streams. Opening reads the whole parent, decompresses it in one
 * go and adds the member before the base class opens; a failure on the way records an error code
 * and adds nothing. The factory hands its current fail code to each container it creates, so a
 * later change leaves existing containers alone.
 */
#include "host/decoders/bzip2_container.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstring>

namespace testhost {

bool Bzip2DecompressWhole(const std::vector<u8>& data, std::vector<u8>* out) {
    out->clear();
    bz_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
    stream.next_in = reinterpret_cast<char*>(const_cast<u8*>(data.data()));
    stream.avail_in = static_cast<unsigned>(data.size());
    std::vector<u8> window(65536);
    int result = BZ_OK;
    while (result == BZ_OK) {
        stream.next_out = reinterpret_cast<char*>(window.data());
        stream.avail_out = static_cast<unsigned>(window.size());
        result = BZ2_bzDecompress(&stream);
        out->insert(out->end(), window.data(), window.data() + (window.size() - stream.avail_out));
        // Truncated input keeps answering BZ_OK, so without this exit the loop would never end. A
        // completely filled window goes round again, because more output may be pending.
        if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    const unsigned rest = stream.avail_in;
    const u8* tail = reinterpret_cast<const u8*>(stream.next_in);
    BZ2_bzDecompressEnd(&stream);
    // Reaching the stream's end is not enough: 8 leftover bytes, or a second stream behind the
    // first, are refused too.
    if (result != BZ_STREAM_END || rest > 7) return false;
    for (unsigned i = 0; i < rest; ++i)
        if (tail[i] != 0) return false;
    return true;
}

std::vector<u8> Bzip2Compress(const std::vector<u8>& data, int blockSize) {
    // Incompressible data grows, so the room exceeds the input: 1000 bytes get 1000 + 10 + 700 =
    // 1710.
    unsigned length = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    std::vector<u8> out(length);
    // libbz2 refuses a null source even for no bytes.
    char empty = 0;
    char* source = data.empty() ? &empty : reinterpret_cast<char*>(const_cast<u8*>(data.data()));
    int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length, source,
                                          static_cast<unsigned>(data.size()), blockSize, 0, 30);
    EXPECT_EQ(result, BZ_OK);
    if (result != BZ_OK) return {};
    out.resize(length);
    return out;
}

bool Bzip2ContainerDouble::OpenContainer(ContainerOpenParams* params) {
    if (m_failCode != 0) {
        Record().SetError(m_failCode);
        return false;
    }
    if (params == nullptr || params->parent == nullptr) return MemoryContainer::OpenContainer(params);
    u64 size = 0;
    if (!params->parent->GetSize(&size) || size > (1u << 30)) {
        Record().SetError(ERR_READ_FAILED);
        return false;
    }
    std::vector<u8> packed(static_cast<size_t>(size));
    u64 done = 0;
    // An empty parent skips the read and then fails as ERR_DAT_CORRUPTED, since no stream end is
    // found in it.
    if (size != 0 && (!params->parent->Read(0, packed.data(), size, &done) || done != size)) {
        Record().SetError(ERR_READ_FAILED);
        return false;
    }
    std::vector<u8> plain;
    if (!Bzip2DecompressWhole(packed, &plain)) {
        Record().SetError(ERR_DAT_CORRUPTED);
        return false;
    }
    AddMember("data", std::move(plain));
    return MemoryContainer::OpenContainer(params);
}

Bzip2ContainerFactory::Bzip2ContainerFactory() : FakeClassFactory(10) {
    // The lambda reads the fail code through the factory at each call, so the factory must outlive
    // its use.
    SetCreator([this](u32 interfaceNumber, IHostServices*, void** out) -> u32 {
        Bzip2ContainerDouble* container = new Bzip2ContainerDouble(m_openFailCode);
        const u32 result = container->QueryInterface(interfaceNumber, out);
        container->Release();
        return result;
    });
}

}  // namespace testhost
