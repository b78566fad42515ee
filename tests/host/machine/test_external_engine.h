// An external-engine double: records the calls the machine makes, keeps the
// data block and operand instructions it was handed, and answers Execute and
// GetValue as a test sets it up.
#pragma once

#include <string>
#include <vector>

#include "machine/external/external_engine.h"

namespace testhost {

class TestExternalEngine : public IExternalEngine {
public:
    void Unused0() override {}
    void Unused1() override {}
    void Unused2() override {}
    void Unused3() override {}
    void Unused4() override {}
    void Unused5() override {}
    void Unused6() override {}
    void Unused7() override {}
    void SetObject(u32 id, void* object) override {
        log.push_back("object " + std::to_string(id));
        lastObject = object;
    }
    void SetValue(u32 id, u32 value) override { log.push_back("value " + std::to_string(id) + "=" + std::to_string(value)); }
    void SetSwitch(u32 id) override { log.push_back("switch " + std::to_string(id)); }
    void SetArray(u32 id, const u8* const* items, u32 count) override {
        log.push_back("array " + std::to_string(id) + " " + std::to_string(count));
        array.assign(items, items + count);
    }
    u32 Execute(const u8* data, u32 length) override {
        log.push_back("execute " + std::to_string(length));
        executed.push_back(data ? std::string(reinterpret_cast<const char*>(data), length) : std::string());
        return result;
    }
    bool GetValue(u32 id, u32* out) override {
        if (id != 3 || !hasPosition) return false;
        *out = position;
        return true;
    }

    std::vector<std::string> log;
    std::vector<std::string> executed;
    std::vector<const u8*> array;
    void* lastObject = nullptr;
    u32 result = 0;
    bool hasPosition = false;
    u32 position = 0;
};

}  // namespace testhost
