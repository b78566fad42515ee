/*
 * Runs liblzma's raw LZMA1 decoder and its .lzma encoder through function pointers that Api()
 * looks up once and every later call shares. The two decode functions turn a properties byte and a
 * dictionary size into a one-filter chain, then call lzma_code over a scratch chunk until the
 * stream ends, fails or runs dry. The encoder gives lzma_code the whole input at once and enlarges
 * the output as it fills. LzmaPeerDecode reads the block store when it starts, so
 * LzmaPeerKeepBlocksIn has to be called before the decode it should affect.
 */
#include "host/decoders/lzma_peer.h"

#include <dlfcn.h>
#include <lzma.h>

#include "host/services/kept_blocks.h"

namespace testhost {

namespace {

// The pointers may be used only when loaded is true; after a partial lookup some of them can be
// set while it is still false.
struct LzmaApi {
    bool loaded = false;
    lzma_ret (*rawDecoder)(lzma_stream*, const lzma_filter*) = nullptr;
    lzma_ret (*aloneEncoder)(lzma_stream*, const lzma_options_lzma*) = nullptr;
    lzma_ret (*code)(lzma_stream*, lzma_action) = nullptr;
    void (*end)(lzma_stream*) = nullptr;
    lzma_bool (*preset)(lzma_options_lzma*, uint32_t) = nullptr;
};

template <typename T>
bool Bind(void* library, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(library, name));
    return *out != nullptr;
}

// The table is filled on the first call and the library handle stays open for the process, because
// the pointers lead into it.
const LzmaApi& Api() {
    static LzmaApi api = [] {
        LzmaApi a;
        void* library = dlopen("liblzma.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!library) return a;
        a.loaded = Bind(library, "lzma_raw_decoder", &a.rawDecoder) &&
                   Bind(library, "lzma_alone_encoder", &a.aloneEncoder) && Bind(library, "lzma_code", &a.code) &&
                   Bind(library, "lzma_end", &a.end) && Bind(library, "lzma_lzma_preset", &a.preset);
        return a;
    }();
    return api;
}

// Null leaves the stream's allocator unset, so liblzma uses its own heap calls.
// LzmaPeerDecodeCount and the encoder do not look at it.
KeptBlocks* g_keptBlocks = nullptr;

void* KeptAlloc(void* opaque, size_t count, size_t size) {
    // Refuses a product that would wrap around size_t, since a wrapped size would give liblzma a
    // block smaller than it asked for.
    if (size && count > static_cast<size_t>(-1) / size) return nullptr;
    return static_cast<KeptBlocks*>(opaque)->Allocate(count * size);
}

void KeptFree(void* opaque, void* block) { static_cast<KeptBlocks*>(opaque)->Free(block); }

}  // namespace

void LzmaPeerKeepBlocksIn(KeptBlocks* blocks) { g_keptBlocks = blocks; }

bool LzmaPeerAvailable() { return Api().loaded; }

// True means that the decoder ran, not that the stream was good: after a data error the bytes
// decoded so far are kept and endMarker stays false.
bool LzmaPeerDecode(uint8_t properties, uint32_t dictionary, const uint8_t* data, size_t size,
                    LzmaPeerResult* result, size_t limit) {
    const LzmaApi& api = Api();
    if (!api.loaded) return false;
    result->output.clear();
    result->endMarker = false;
    lzma_options_lzma options = {};
    // 4096 is the smallest dictionary liblzma documents, so smaller header values are raised to
    // it.
    options.dict_size = dictionary < 4096 ? 4096 : dictionary;
    // The byte packs (pb * 5 + lp) * 9 + lc. 0x5D is 93: pb = 93 / 45 = 2, the rest 3 gives lp = 0
    // and lc = 3.
    options.pb = properties / 45;
    options.lp = (properties % 45) / 9;
    options.lc = (properties % 45) % 9;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    // The stream keeps a pointer to this struct, so it has to live until api.end has freed the
    // last block.
    const lzma_allocator kept = {KeptAlloc, KeptFree, g_keptBlocks};
    if (g_keptBlocks) stream.allocator = &kept;
    if (api.rawDecoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = data;
    stream.avail_in = size;
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        lzma_ret rc = api.code(&stream, LZMA_FINISH);
        // avail_out is the room left over, so only the part of the chunk filled in this round is
        // appended.
        result->output.insert(result->output.end(), chunk.begin(), chunk.end() - stream.avail_out);
        if (rc == LZMA_STREAM_END) {
            result->endMarker = true;
            break;
        }
        if (rc != LZMA_OK || result->output.size() >= limit) break;
        // Room left and no input left means the stream stopped without an end marker. A full chunk
        // goes round again, as the decoder may still hold output.
        if (stream.avail_out != 0 && stream.avail_in == 0) break;
    }
    api.end(&stream);
    // The limit is tested once per 64 KB chunk, so the output can overshoot it. With a limit of
    // 100, a 200-byte stream is cut to 100 and endMarker can still be true.
    if (result->output.size() > limit) result->output.resize(limit);
    return true;
}

size_t LzmaPeerDecodeCount(uint8_t properties, uint32_t dictionary, const uint8_t* data, size_t size) {
    const LzmaApi& api = Api();
    if (!api.loaded) return 0;
    lzma_options_lzma options = {};
    options.dict_size = dictionary < 4096 ? 4096 : dictionary;
    options.pb = properties / 45;
    options.lp = (properties % 45) / 9;
    options.lc = (properties % 45) % 9;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (api.rawDecoder(&stream, filters) != LZMA_OK) return 0;
    stream.next_in = data;
    stream.avail_in = size;
    std::vector<uint8_t> chunk(1 << 15);
    size_t total = 0;
    for (;;) {
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        lzma_ret rc = api.code(&stream, LZMA_FINISH);
        total += chunk.size() - stream.avail_out;
        // This also ends a stream without an end marker: liblzma answers LZMA_BUF_ERROR once
        // repeated calls make no progress.
        if (rc != LZMA_OK) break;
    }
    api.end(&stream);
    return total;
}

bool LzmaPeerEncodeAlone(const std::vector<uint8_t>& input, const LzmaEncodeOptions& options,
                         std::vector<uint8_t>* out) {
    const LzmaApi& api = Api();
    if (!api.loaded) return false;
    lzma_options_lzma lzma = {};
    uint32_t preset = static_cast<uint32_t>(options.preset) | (options.extreme ? LZMA_PRESET_EXTREME : 0);
    // lzma_lzma_preset answers true on failure, the reverse of the functions here.
    if (api.preset(&lzma, preset)) return false;
    if (options.dictionary) lzma.dict_size = options.dictionary;
    // Zero is a real value for lc, lp and pb, so a negative number marks the preset's choice.
    if (options.lc >= 0) lzma.lc = static_cast<uint32_t>(options.lc);
    if (options.lp >= 0) lzma.lp = static_cast<uint32_t>(options.lp);
    if (options.pb >= 0) lzma.pb = static_cast<uint32_t>(options.pb);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (api.aloneEncoder(&stream, &lzma) != LZMA_OK) return false;
    // A first guess with room for growth and the header: 1000 input bytes get 1000 + 500 + 4096 =
    // 5596.
    out->assign(input.size() + input.size() / 2 + 4096, 0);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = out->data();
    stream.avail_out = out->size();
    lzma_ret rc;
    do {
        // The buffer is full here, so its old size is the write position. next_out is set anew
        // because resize may move the storage.
        if (stream.avail_out == 0) {
            size_t used = out->size();
            out->resize(used * 2);
            stream.next_out = out->data() + used;
            stream.avail_out = out->size() - used;
        }
        rc = api.code(&stream, LZMA_FINISH);
    } while (rc == LZMA_OK);
    // Drops the unused tail. After a failure *out holds the partial stream and the answer is
    // false.
    out->resize(stream.total_out);
    api.end(&stream);
    return rc == LZMA_STREAM_END;
}

std::vector<uint8_t> LzmaAloneToBlock(const std::vector<uint8_t>& alone) {
    if (alone.size() < 13) return {};
    std::vector<uint8_t> block(alone.begin(), alone.begin() + 5);
    // Skips bytes 5 to 12, the size field: a 100-byte file becomes 5 + 87 = 92 bytes.
    block.insert(block.end(), alone.begin() + 13, alone.end());
    return block;
}

}  // namespace testhost
