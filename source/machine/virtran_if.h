// The signature machine component (class 6).
#pragma once

#include "runtime/component.h"

struct EngineContext;

// Results of a signature program run.
enum RunResult : u16 {
    RUN_NOTHING_FOUND = 0,
    RUN_CHECKSUM_MATCHED = 1,
    RUN_DETECTED = 2,
    RUN_CHECKSUM_MISMATCH = 3,
    RUN_ERROR = 5,
};

class IVirtranIF : public IUnknownCIM {
public:
    virtual bool Attach(EngineContext* context) = 0;                          // slot 8
    virtual void Reset() = 0;                                                 // slot 9
    virtual void LoadProgram(const u8* program) = 0;                          // slot 10
    virtual void Control(u32 code) = 0;                                       // slot 11
    virtual void SetParameter(u32 parameter, void* value, i32 highWord) = 0;  // slot 12
    virtual u32 IsReady() = 0;                                                // slot 13
    virtual u16 Run() = 0;                                                    // slot 14
    virtual u32 Exchange(u32 type, void* record) = 0;                         // slot 15
    virtual u32 GetInfo(u32 index, void* out) = 0;                            // slot 16
    virtual u32 GetMatchedNameId(u32* out) = 0;                               // slot 17
    virtual void GetExtraInfo(u32* out) = 0;                                  // slot 18
};

class CVirtranIF : public CZULCmdTarget {
public:
    class XVirtranIF : public TNestedInterface<IVirtranIF, CVirtranIF> {
    public:
        explicit XVirtranIF(CVirtranIF* outer) : TNestedInterface(outer) {}
        bool Attach(EngineContext* context) override { return m_outer->Attach(context); }
        void Reset() override { m_outer->Reset(); }
        void LoadProgram(const u8* program) override { m_outer->LoadProgram(program); }
        void Control(u32 code) override { m_outer->Control(code); }
        void SetParameter(u32 parameter, void* value, i32 highWord) override {
            m_outer->SetParameter(parameter, value, highWord);
        }
        u32 IsReady() override { return m_outer->IsReady(); }
        u16 Run() override { return m_outer->Run(); }
        u32 Exchange(u32 type, void* record) override { return m_outer->Exchange(type, record); }
        u32 GetInfo(u32 index, void* out) override { return m_outer->GetInfo(index, out); }
        u32 GetMatchedNameId(u32* out) override { return m_outer->GetMatchedNameId(out); }
        void GetExtraInfo(u32* out) override { m_outer->GetExtraInfo(out); }
    };

    explicit CVirtranIF(IHostServices* host) : CZULCmdTarget(host), m_xVirtranIF(this) {}

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        if (interfaceNumber == IID_UNKNOWN || interfaceNumber == IID_VIRTRAN)
            return HandOut(&m_xVirtranIF, out);
        return Refuse(out);
    }
    u32 ComponentClassId() override { return 6; }
    ErrorRecord* ComponentError() override { return &m_error; }

    bool Attach(EngineContext* context);
    void Reset();
    void LoadProgram(const u8* program);
    void Control(u32 code);
    void SetParameter(u32 parameter, void* value, i32 highWord);
    u32 IsReady();
    u16 Run();
    u32 Exchange(u32 type, void* record);
    u32 GetInfo(u32 index, void* out);
    u32 GetMatchedNameId(u32* out);
    void GetExtraInfo(u32* out);

private:
    XVirtranIF m_xVirtranIF;
    ErrorRecord m_error;
};
