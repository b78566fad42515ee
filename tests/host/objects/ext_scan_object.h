// A memory scanned object that also answers interface 19 (the host's
// scanned-object extension) with a counted fake that counts its queries and
// records the name operations (slots 9 and 13-16) with chosen answers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "scanaccess/objects/scan_object_ext.h"

namespace testhost {

class ExtMemoryScanObject;

// One call of a name operation of interface 19.
struct ExtNameCall {
    u32 slot;
    u32 kind;           // slot 9 only
    std::string name;   // the first name
    std::string other;  // slot 16: the second name
    bool operator==(const ExtNameCall& o) const {
        return slot == o.slot && kind == o.kind && name == o.name && other == o.other;
    }
};

class FakeScanObjectExt : public IScanObjectExt {
public:
    explicit FakeScanObjectExt(ExtMemoryScanObject* outer) : m_outer(outer) {}
    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 0; }
    u32 Release() override;
    u32 AddRef() override;
    ErrorRecord* GetError() override;
    ErrorRecord* ClearError() override;
    void Unused8() override {}
    bool ScheduleNameChange(u32 kind, const char* name) override;
    void Unused10() override {}
    void Unused11() override {}
    void Unused12() override {}
    bool RenameObject(const char* name) override;
    bool RestoreFrom(const char* name) override;
    bool SetNameTarget(const char* name) override;
    bool RenameFile(const char* from, const char* to) override;
    bool ReopenInProcess() override { return true; }
    bool DropInherited() override { return true; }

private:
    ExtMemoryScanObject* m_outer;
};

class ExtMemoryScanObject : public MemoryScanObject {
public:
    explicit ExtMemoryScanObject(std::vector<u8> content = {}, const char* name = nullptr)
        : MemoryScanObject(std::move(content), name), m_ext(this) {}

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 ExtensionQueries() const { return m_queries; }

    // The name operations called, in order, and the answer of each slot
    // (true unless set).
    std::vector<ExtNameCall> nameCalls;
    std::map<u32, bool> answers;
    // Slot 14 answered true replaces the content with this.
    std::vector<u8> restoredContent;
    bool Answer(u32 slot) const {
        auto it = answers.find(slot);
        return it == answers.end() || it->second;
    }

private:
    FakeScanObjectExt m_ext;
    u32 m_queries = 0;
};

}  // namespace testhost
