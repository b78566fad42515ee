/*
 * Points one EngineContext at the doubles of the test. The bridge is built once, so SetObserver
 * must come before the first Build.
 */
#include "host/services/test_engine_context.h"

namespace testhost {

EngineContext* TestEngineContext::Build() {
    if (!m_bridge)
        m_bridge.emplace(callback.UserData(), &RecordingCallback::Direct, parameters.Handler(), m_observer);
    m_context.optionStore = &options;
    m_context.parameters = parameters.Handler();
    m_context.callback = &*m_bridge;
    m_context.host = &services;
    return &m_context;
}

}  // namespace testhost
