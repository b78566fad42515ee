// A memory scanned object that also answers interface 19 (the host's
// scanned-object extension) with a counted fake that counts its queries.
#pragma once

#include "host/memory_scan_object.h"
#include "scanaccess/scan_object_ext.h"

namespace testhost {

// Declared ahead because the fake keeps a pointer to the object that contains it as a member.
class ExtMemoryScanObject;

class FakeScanObjectExt : public IScanObjectExt {
public:
    // Only stores the pointer, which matters because the outer object is still being constructed
    // when it passes itself in.
    explicit FakeScanObjectExt(ExtMemoryScanObject* outer) : m_outer(outer) {}
    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 GetClassId() override { return 0; }
    u32 Release() override;
    u32 AddRef() override;
    ErrorRecord* GetError() override;
    ErrorRecord* ClearError() override;
    void Unused8() override {}
    void Unused9() override {}
    void Unused10() override {}
    void Unused11() override {}
    void Unused12() override {}
    void Unused13() override {}
    void Unused14() override {}
    void Unused15() override {}
    void Unused16() override {}
    bool ReopenInProcess() override { return true; }
    bool DropInherited() override { return true; }

private:
    // Not owned and not counted: the fake lives inside this object, so a counted reference would
    // keep the pair alive forever.
    ExtMemoryScanObject* m_outer;
};

class ExtMemoryScanObject : public MemoryScanObject {
public:
    explicit ExtMemoryScanObject(std::vector<u8> content = {}, const char* name = nullptr)
        : MemoryScanObject(std::move(content), name), m_ext(this) {}

    u32 QueryInterface(u32 interfaceNumber, void** out) override;
    u32 ExtensionQueries() const { return m_queries; }

private:
    FakeScanObjectExt m_ext;
    // Goes up only for interface 19 asked with a non-null out pointer; other requests go to the
    // base class uncounted.
    u32 m_queries = 0;
};

}  // namespace testhost
