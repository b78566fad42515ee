// A double of the host's regular-expression component (class 97,
// interface 35) over POSIX extended regular expressions: option 1 folds
// case, group 0 is the whole match. RegexComponentClass registers a factory
// for it in a test class registry and counts what it made.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

#include "host/services/test_class_registry.h"
#include "machine/analyser/regex_component.h"

namespace testhost {

class PosixRegexComponent : public IRegexComponent {
public:
    explicit PosixRegexComponent(int* live) : m_live(live) { ++*m_live; }
    ~PosixRegexComponent() override;

    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    u32 QueryInterface(u32 number, void** out) override;
    u32 GetClassId() override { return HOST_CLASS_REGEX; }
    u32 Release() override;
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override { return &m_error; }

    u32 Attach(EngineContext* context) override {
        attached = context;
        return 1;
    }
    void SetOption(u32 option) override { options.push_back(option); }
    void Unused10() override {}
    void Reset() override;
    bool Compile(const char* pattern) override;
    i32 Match(const u8* subject, u32 length) override;
    i32 GroupStart(u32 group) override { return group < m_groups.size() ? m_groups[group].rm_so : -1; }
    i32 GroupEnd(u32 group) override { return group < m_groups.size() ? m_groups[group].rm_eo : -1; }

    EngineContext* attached = nullptr;
    std::vector<u32> options;
    std::vector<std::string> patterns;
    int matches = 0;

private:
    int* m_live;
    u32 m_count = 0;
    ErrorRecord m_error;
    bool m_compiled = false;
    regex_t m_regex;
    std::vector<regmatch_t> m_groups;
};

// Serves class 97 from the engine's registry while it lives.
class RegexComponentClass {
public:
    explicit RegexComponentClass(TestClassRegistry& registry);
    ~RegexComponentClass();

    int Live() const { return m_live; }
    int Creations() const { return m_factory.Creations(); }
    PosixRegexComponent* Last() const { return m_last; }
    FakeClassFactory& Factory() { return m_factory; }

private:
    TestClassRegistry& m_registry;
    FakeClassFactory m_factory;
    int m_live = 0;
    PosixRegexComponent* m_last = nullptr;
};

}  // namespace testhost
