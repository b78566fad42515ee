// An engine context for one test, built from the doubles: services, option
// store, parameters (add items before Build), a direct-form callback to a
// recorder with an optional observer, and settable memory manager and scan
// monitor.
#pragma once

#include <optional>

#include "host/services/test_callback.h"
#include "host/services/test_host_services.h"
#include "host/services/test_option_store.h"
#include "host/services/test_parameters.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"

namespace testhost {

class TestEngineContext {
public:
    TestHostServices services;
    TestOptionStore options;
    TestParameters parameters;
    RecordingCallback callback;

    TestEngineContext& SetObserver(CallbackObserver* observer) {
        m_observer = observer;
        return *this;
    }
    TestEngineContext& SetMemoryManager(IMemoryManager* manager) {
        m_context.memoryManager = manager;
        return *this;
    }
    TestEngineContext& SetScanMonitor(IScanMonitor* monitor) {
        m_context.scanMonitor = monitor;
        return *this;
    }

    // Builds the parameter table and the callback bridge on first use and
    // answers the context.
    EngineContext* Build();
    CCallBack* Bridge() { return m_bridge ? &*m_bridge : nullptr; }

private:
    EngineContext m_context = {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    CallbackObserver* m_observer = nullptr;
    std::optional<CCallBack> m_bridge;
};

}  // namespace testhost
