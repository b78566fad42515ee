/*
 * Stands in for the component system: a registry hands out class factories, a factory makes
 * components, and a component answers interface queries and deletes itself when its last reference
 * is released. Tests steer the registry by registering, refusing or forgetting class numbers, and
 * a factory by a failure code or a creator function. Requests, creations and live components are
 * counted along the way.
 */
#include "host/services/test_class_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/component/entry_table.h"

namespace testhost {

FakeComponent::FakeComponent(u32 classId, std::vector<u32> interfaces, IHostServices* host, int* liveCounter)
    : m_classId(classId), m_interfaces(std::move(interfaces)), m_host(host), m_liveCounter(liveCounter) {
    if (m_liveCounter) ++*m_liveCounter;
}

FakeComponent::~FakeComponent() {
    if (m_liveCounter) --*m_liveCounter;
}

u32 FakeComponent::QueryInterface(u32 interfaceNumber, void** out) {
    // IID_UNKNOWN is offered even when the interface list is empty.
    bool offered = interfaceNumber == IID_UNKNOWN ||
                   std::find(m_interfaces.begin(), m_interfaces.end(), interfaceNumber) != m_interfaces.end();
    // A null out is accepted only for a refused query; a successful one writes through it and adds
    // a reference.
    if (!offered) {
        if (out) *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    *out = this;
    ++m_count;
    return RESULT_OK;
}

u32 FakeComponent::Release() {
    // Without this check a release at zero would wrap the unsigned count round to its maximum.
    if (m_count == 0) return 0;
    u32 count = --m_count;
    if (count == 0) delete this;
    return count;
}

FakeClassFactory::FakeClassFactory(u32 classId, std::vector<u32> interfaces)
    : m_classId(classId), m_interfaces(std::move(interfaces)) {}

u32 FakeClassFactory::QueryInterface(u32 interfaceNumber, void** out) {
    if (interfaceNumber != IID_UNKNOWN && interfaceNumber != IID_CLASS_FACTORY) {
        if (out) *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    *out = this;
    ++m_count;
    return RESULT_OK;
}

u32 FakeClassFactory::CreateInstance(u32 interfaceNumber, IHostServices* host, void** out) {
    m_lastInterface = interfaceNumber;
    m_lastHost = host;
    // The failure code wins over a creator, and the request is noted above even when it fails.
    if (m_failCode) {
        if (out) *out = nullptr;
        return m_failCode;
    }
    if (m_creator) {
        u32 result = m_creator(interfaceNumber, host, out);
        if (result == RESULT_OK) ++m_creations;
        return result;
    }
    // The component keeps a pointer to m_live and lowers it in its destructor, so the factory must
    // outlive the components it makes.
    FakeComponent* component = new FakeComponent(m_classId, m_interfaces, host, &m_live);
    u32 result = component->QueryInterface(interfaceNumber, out);
    if (result != RESULT_OK) {
        // The refused query added no reference, so the component is deleted directly instead of
        // through Release.
        delete component;
        return result;
    }
    ++m_creations;
    return RESULT_OK;
}

void TestClassRegistry::Unused0() { ADD_FAILURE() << "IClassRegistry slot 0 called"; }
void TestClassRegistry::Unused1() { ADD_FAILURE() << "IClassRegistry slot 1 called"; }

u32 TestClassRegistry::GetClassObject(u32 classNumber, IClassFactoryCIM** out) {
    // Noted before any lookup, so RequestsFor also counts refused and unknown classes.
    m_requests.push_back(classNumber);
    auto refused = m_refusals.find(classNumber);
    // A refusal is checked first and hides a registered factory; out is left untouched.
    if (refused != m_refusals.end()) return refused->second;
    auto registered = m_factories.find(classNumber);
    if (registered != m_factories.end()) {
        // The caller receives a reference of its own, which it has to release.
        registered->second->AddRef();
        *out = registered->second;
        return RESULT_OK;
    }
    if (!m_library) return RESULT_NO_CLASS;
    return func_table.GetClassObject(classNumber, IID_CLASS_FACTORY, reinterpret_cast<void**>(out));
}

TestClassRegistry& TestClassRegistry::Register(u32 classNumber, IClassFactoryCIM* factory) {
    // A refusal left in place would keep hiding the new factory.
    m_refusals.erase(classNumber);
    m_factories[classNumber] = factory;
    return *this;
}

TestClassRegistry& TestClassRegistry::Refuse(u32 classNumber, u32 code) {
    m_refusals[classNumber] = code;
    return *this;
}

TestClassRegistry& TestClassRegistry::Forget(u32 classNumber) {
    // With both entries gone, the class number falls through to the library again, or to
    // RESULT_NO_CLASS without one.
    m_refusals.erase(classNumber);
    m_factories.erase(classNumber);
    return *this;
}

int TestClassRegistry::RequestsFor(u32 classNumber) const {
    return static_cast<int>(std::count(m_requests.begin(), m_requests.end(), classNumber));
}

}  // namespace testhost
