// Pieces every command of the example host shares: the host's service object
// and reading a whole file.
#ifndef SCANCORE_EXAMPLES_HOST_HOST_KIT_H
#define SCANCORE_EXAMPLES_HOST_HOST_KIT_H

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/host/host_services.h"

namespace example {

// The host's service object: its registry, an optional crypto provider, the
// product it claims, a newer engine; no log sink or fork notification.
class HostServices : public IHostServices {
public:
    explicit HostServices(IClassRegistry* registry, IHostCryptoProvider* crypto = nullptr, u16 productId = 1)
        : m_registry(registry), m_crypto(crypto), m_productId(productId) {}
    u32 GetHostValue() override { return 0; }
    u32 GetVersionMajor() override { return 1; }
    u32 GetVersionMinor() override { return 0; }
    u16 GetProductId() override { return m_productId; }
    u16 GetEngineVersion() override { return 5301; }
    IClassRegistry* GetClassRegistry() override { return m_registry; }
    void Unused6() override {}
    void Unused7() override {}
    void Unused8() override {}
    void Unused9() override {}
    void* GetExtendedServices() override { return nullptr; }
    void Unused11() override {}
    void Unused12() override {}
    void Unused13() override {}
    ILogSink* GetLogSink() override { return nullptr; }
    IHostCryptoProvider* GetCryptoProvider() override { return m_crypto; }
    u8 GetModeFlag() override { return 0; }
    void Unused17() override {}
    bool RegisterForkNotify(u32, CForkNotify*) override { return false; }

private:
    IClassRegistry* m_registry;
    IHostCryptoProvider* m_crypto;
    u16 m_productId;
};

// Appends the whole file to out; false when it cannot be opened or read.
inline bool ReadFile(const char* path, std::vector<u8>* out) {
    FILE* file = fopen(path, "rb");
    if (!file) return false;
    u8 chunk[65536];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + n);
    const bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// Names come from files: control bytes (a zero byte inside a stored name
// included) and the backslash are written as escapes so that a name cannot
// drive the terminal or forge lines.
inline std::string EscapeName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace example

#endif
