/*
 * Compresses and decompresses NRV2D streams with the UCL library through pointers that Api() finds
 * at run time. Api() also runs the library's start-up check once, and each wrapper goes on only if
 * that succeeded. The two decompress functions differ in who owns the output buffer and both hand
 * back the library's status.
 */
#include "host/decoders/ucl_peer.h"

#include <dlfcn.h>
#include <ucl/ucl.h>

#include <cstring>

namespace testhost {

namespace {

// dlsym gives untyped addresses, so the compiler cannot check these signatures against the
// library; they have to match its exports exactly.
typedef int (*InitFunction)(ucl_uint32, int, int, int, int, int, int, int, int, int);
typedef int (*CompressFunction)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_progress_callback_p, int,
                                const struct ucl_compress_config_p, ucl_uintp);
typedef int (*DecompressFunction)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_voidp);

// loaded turns true only after init has accepted the type sizes; until then the pointers may be
// set but must not be called.
struct UclApi {
    bool loaded = false;
    CompressFunction compress = nullptr;
    DecompressFunction decompress = nullptr;
};

template <typename T>
bool Bind(void* library, const char* name, T* out) {
    *out = reinterpret_cast<T>(dlsym(library, name));
    return *out != nullptr;
}

const UclApi& Api() {
    static UclApi api = [] {
        UclApi a;
        void* library = dlopen("libucl.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) return a;
        InitFunction init = nullptr;
        // The first missing symbol ends the lookup and leaves loaded false.
        if (!Bind(library, "__ucl_init2", &init) || !Bind(library, "ucl_nrv2d_99_compress", &a.compress) ||
            !Bind(library, "ucl_nrv2d_decompress_safe_le32", &a.decompress))
            return a;
        // What ucl_init() passes: the library checks the caller's type sizes.
        a.loaded = init(UCL_VERSION, (int)sizeof(short), (int)sizeof(int), (int)sizeof(long),
                        (int)sizeof(ucl_uint32), (int)sizeof(ucl_uint), (int)-1, (int)sizeof(char*),
                        (int)sizeof(ucl_voidp), (int)sizeof(ucl_compress_t)) == UCL_E_OK;
        return a;
    }();
    return api;
}

}  // namespace

bool UclPeerAvailable() { return Api().loaded; }

bool UclNrv2dCompress(const std::vector<uint8_t>& data, std::vector<uint8_t>* out, int level) {
    if (!Api().loaded) return false;
    // Every setting at its default (all bytes 0xFF) but 32-bit bit words.
    struct ucl_compress_config_t config;
    memset(&config, 0xFF, sizeof(config));
    config.bb_size = 32;
    // Room for data that does not shrink: 8000 bytes get 8000 + 1000 + 256 = 9256. The call
    // replaces capacity with the size written, which the final resize uses.
    ucl_uint capacity = static_cast<ucl_uint>(data.size() + data.size() / 8 + 256);
    out->assign(capacity, 0);
    // ucl_bytep is a pointer typedef, so const in the signature covers the pointer and not the
    // bytes; hence the cast.
    int status = Api().compress(const_cast<uint8_t*>(data.data()), static_cast<ucl_uint>(data.size()), out->data(), &capacity, nullptr,
                                level, &config, nullptr);
    if (status != UCL_E_OK) return false;
    out->resize(capacity);
    return true;
}

int UclNrv2dDecompress(const uint8_t* data, uint32_t size, uint32_t outputCapacity, std::vector<uint8_t>* out) {
    if (!Api().loaded) return -1;
    // At least one byte is allocated so that data() is a real address, while length still passes a
    // capacity of 0.
    out->assign(outputCapacity ? outputCapacity : 1, 0);
    ucl_uint length = outputCapacity;
    int status = Api().decompress(const_cast<uint8_t*>(data), size, out->data(), &length, nullptr);
    // Output written before an error is dropped, so a failed call leaves *out empty.
    out->resize(status == UCL_E_OK ? length : 0);
    return status;
}

int UclNrv2dDecompressInto(const uint8_t* data, uint32_t size, uint8_t* out, uint32_t capacity, uint32_t* length) {
    *length = 0;
    // -1 is not UCL_E_OK, so a missing library reads as a failure.
    if (!Api().loaded) return -1;
    ucl_uint got = capacity;
    int status = Api().decompress(const_cast<uint8_t*>(data), size, out, &got, nullptr);
    // After a failure *length stays 0, even if part of the caller's buffer was written.
    if (status == UCL_E_OK) *length = got;
    return status;
}

}  // namespace testhost
