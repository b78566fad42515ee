// A class registry double: serves this library's classes through func_table
// and classes a test registers by number (fake factories or its own), and can
// refuse a class with a chosen code.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "runtime/component/component.h"
#include "runtime/host/host_services.h"

namespace testhost {

// A counted component made by FakeClassFactory: answers interface 0 and the
// numbers it is given, deletes itself when its count falls to 0.
class FakeComponent : public IUnknownCIM {
public:
    FakeComponent(u32 classId, std::vector<u32> interfaces, IHostServices* host, int* liveCounter);
    ~FakeComponent() override;

    // Test objects live on the process heap, whatever allocator is installed.
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return m_classId; }
    u32 Release() override;
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }

    IHostServices* Host() const { return m_host; }
    u32 Count() const { return m_count; }

private:
    u32 m_classId;
    std::vector<u32> m_interfaces;
    IHostServices* m_host;
    int* m_liveCounter;
    u32 m_count = 0;
    ErrorRecord m_error;
};

// A class factory owned by the test. Its count is tracked but it is never
// destroyed through Release. By default it makes FakeComponent objects of its
// class that answer the interfaces given to it; SetCreator replaces that.
class FakeClassFactory : public IClassFactoryCIM {
public:
    typedef std::function<u32(u32 interfaceNumber, IHostServices* host, void** out)> Creator;

    explicit FakeClassFactory(u32 classId, std::vector<u32> interfaces = {});

    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 0; }
    u32 Release() override { return m_count ? --m_count : 0; }
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    u32 CreateInstance(u32 interfaceNumber, IHostServices* host, void** out) override;

    // Every CreateInstance answers `code` (nonzero) with a null out pointer;
    // 0 returns to normal creation.
    void FailWith(u32 code) { m_failCode = code; }
    void SetCreator(Creator creator) { m_creator = std::move(creator); }

    u32 Count() const { return m_count; }
    int Creations() const { return m_creations; }
    int LiveComponents() const { return m_live; }
    u32 LastInterface() const { return m_lastInterface; }
    IHostServices* LastHost() const { return m_lastHost; }

private:
    u32 m_classId;
    std::vector<u32> m_interfaces;
    u32 m_count = 0;
    u32 m_failCode = 0;
    int m_creations = 0;
    int m_live = 0;
    u32 m_lastInterface = 0;
    IHostServices* m_lastHost = nullptr;
    Creator m_creator;
    ErrorRecord m_error;
};

class TestClassRegistry : public IClassRegistry {
public:
    void Unused0() override;
    void Unused1() override;
    // A refused class answers its code and leaves `out` as it was; a registered
    // one hands out its factory with a reference added; then the library's own
    // classes when served; anything else answers 4.
    u32 GetClassObject(u32 classNumber, IClassFactoryCIM** out) override;

    // Library classes through func_table: on by default.
    TestClassRegistry& ServeLibraryClasses(bool on) {
        m_library = on;
        return *this;
    }
    // Serves `factory` (owned by the test) for `classNumber`; it wins over a
    // library class of the same number.
    TestClassRegistry& Register(u32 classNumber, IClassFactoryCIM* factory);
    TestClassRegistry& Refuse(u32 classNumber, u32 code);
    TestClassRegistry& Forget(u32 classNumber);

    // Class numbers asked for, in order.
    const std::vector<u32>& Requests() const { return m_requests; }
    int RequestsFor(u32 classNumber) const;

private:
    bool m_library = true;
    std::map<u32, IClassFactoryCIM*> m_factories;
    std::map<u32, u32> m_refusals;
    std::vector<u32> m_requests;
};

}  // namespace testhost
