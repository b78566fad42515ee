// An IHostServices double with a capturing log sink. Every value is settable
// per test; the class registry is the built-in TestClassRegistry (on by
// default) unless another one is set; fork registrations are recorded and the
// answer to them can be forced.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/services/test_class_registry.h"
#include "runtime/host/fork_notify.h"
#include "runtime/host/host_services.h"

namespace testhost {

class TestLogSink : public ILogSink {
public:
    u32 GetTraceMask() override { return m_traceMask; }
    void Unused1() override;
    void Unused2() override;
    void Unused3() override;
    void Unused4() override;
    void Unused5() override;
    void Write(u32 kind, const char* text) override;
    void Printf(const char* format, ...) override;
    void Flush() override { ++m_flushes; }

    void SetTraceMask(u32 mask) { m_traceMask = mask; }
    void ClearCaptured();

    // Lines printed through Printf, formatted.
    const std::vector<std::string>& Lines() const { return m_lines; }
    // Texts written through Write, with their kind.
    const std::vector<std::pair<u32, std::string>>& Writes() const { return m_writes; }
    int Flushes() const { return m_flushes; }
    // Everything printed and written, in order.
    std::string All() const { return m_all; }

private:
    u32 m_traceMask = 0;
    std::vector<std::string> m_lines;
    std::vector<std::pair<u32, std::string>> m_writes;
    std::string m_all;
    int m_flushes = 0;
};

class TestHostServices : public IHostServices {
public:
    TestHostServices() = default;
    TestHostServices(const TestHostServices&) = delete;
    TestHostServices& operator=(const TestHostServices&) = delete;

    u32 GetHostValue() override { return m_hostValue; }
    u32 GetVersionMajor() override { return m_versionMajor; }
    u32 GetVersionMinor() override { return m_versionMinor; }
    u16 GetProductId() override { return m_productId; }
    u16 GetEngineVersion() override { return m_engineVersion; }
    IClassRegistry* GetClassRegistry() override;
    void Unused6() override;
    void Unused7() override;
    void Unused8() override;
    void Unused9() override;
    void* GetExtendedServices() override { return m_extended; }
    void Unused11() override;
    void Unused12() override;
    void Unused13() override;
    ILogSink* GetLogSink() override { return m_logEnabled ? &m_log : nullptr; }
    IHostCryptoProvider* GetCryptoProvider() override { return m_crypto; }
    u8 GetModeFlag() override { return m_modeFlag; }
    void Unused17() override;
    bool RegisterForkNotify(u32 operation, CForkNotify* notify) override;

    // Configuration; each setter answers the double for chaining.
    TestHostServices& SetHostValue(u32 value) { m_hostValue = value; return *this; }
    TestHostServices& SetVersion(u32 major, u32 minor) {
        m_versionMajor = major;
        m_versionMinor = minor;
        return *this;
    }
    TestHostServices& SetProductId(u16 id) { m_productId = id; return *this; }
    TestHostServices& SetEngineVersion(u16 version) { m_engineVersion = version; return *this; }
    TestHostServices& SetModeFlag(u8 flag) { m_modeFlag = flag; return *this; }
    TestHostServices& SetExtendedServices(void* object) { m_extended = object; return *this; }
    TestHostServices& SetCryptoProvider(IHostCryptoProvider* provider) { m_crypto = provider; return *this; }
    // Registry on or off: off answers null from GetClassRegistry.
    TestHostServices& EnableRegistry(bool on) { m_registryEnabled = on; return *this; }
    // Answers `registry` in place of the built-in one (null restores it).
    TestHostServices& SetClassRegistry(IClassRegistry* registry) { m_registryOverride = registry; return *this; }
    // Log sink on (default) or off: off answers null from GetLogSink.
    TestHostServices& EnableLogSink(bool on) { m_logEnabled = on; return *this; }
    // The answer of every RegisterForkNotify call; false registers nothing.
    TestHostServices& SetForkAnswer(bool answer) { m_forkAnswer = answer; return *this; }

    TestClassRegistry& Registry() { return m_registry; }
    TestLogSink& Log() { return m_log; }

    // Registered fork notification objects, in registration order.
    const std::vector<CForkNotify*>& ForkRegistrations() const { return m_forkRegistered; }
    // Every RegisterForkNotify call: operation and object.
    const std::vector<std::pair<u32, CForkNotify*>>& ForkCalls() const { return m_forkCalls; }
    // Calls OnFork(events) on every registered object, as the host does after
    // a fork.
    void SimulateFork(u32 events);
    int RegistryRequests() const { return m_registryRequests; }

private:
    u32 m_hostValue = 0;
    u32 m_versionMajor = 1;
    u32 m_versionMinor = 0;
    u16 m_productId = 1;
    u16 m_engineVersion = 5301;
    u8 m_modeFlag = 0;
    void* m_extended = nullptr;
    IHostCryptoProvider* m_crypto = nullptr;
    bool m_registryEnabled = true;
    IClassRegistry* m_registryOverride = nullptr;
    bool m_logEnabled = true;
    bool m_forkAnswer = true;
    int m_registryRequests = 0;
    TestClassRegistry m_registry;
    TestLogSink m_log;
    std::vector<CForkNotify*> m_forkRegistered;
    std::vector<std::pair<u32, CForkNotify*>> m_forkCalls;
};

}  // namespace testhost
