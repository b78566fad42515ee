// The signature machine component (class 6).
#pragma once

#include "machine/interpreter/virtran_state.h"
#include "runtime/component/component.h"

struct EngineContext;
class FileBufferPlus;
class CVirtranFileAnalyser;
class CVirtranInterpreter;

// Results of a signature program run.
enum RunResult : u16 {
    // These values also travel between runs: the result of one Run is the starting result of the
    // next.
    RUN_NOTHING_FOUND = 0,
    RUN_CHECKSUM_MATCHED = 1,
    RUN_DETECTED = 2,
    RUN_CHECKSUM_MISMATCH = 3,
    RUN_ERROR = 5,
};

// The mode decides how LoadProgram treats its bytes: idle resets the program state and reads the
// mask, detection only skips the header, and repair takes the bytes as bare code.
enum VirtranMode : u32 {
    VIRTRAN_IDLE = 0,
    VIRTRAN_DETECTION = 1,
    VIRTRAN_REPAIR = 2,
};

// A code outside this list sets ERR_OPERATION_FAILED, whereas VIRTRAN_CONTROL_NOTHING is accepted
// without effect.
enum VirtranControlCode : u32 {
    VIRTRAN_CONTROL_EXTENDED_ON = 4,
    VIRTRAN_CONTROL_EXTENDED_OFF = 5,
    VIRTRAN_CONTROL_END = 6,
    VIRTRAN_CONTROL_DETECT = 7,
    VIRTRAN_CONTROL_REPAIR = 8,
    VIRTRAN_CONTROL_FREE_DETECTIONS = 13,
    VIRTRAN_CONTROL_FREE_NOTES = 14,
    VIRTRAN_CONTROL_NOTHING = 15,
};

// The object, position and ID list need an interpreter, so they fail before Attach. The other
// parameters are plain pointers kept in the state and can be set earlier.
enum VirtranParameterId : u32 {
    VIRTRAN_PARAM_OBJECT = 0,
    VIRTRAN_PARAM_EXTERNAL_SCANNER = 1,
    VIRTRAN_PARAM_DATABASE = 2,
    VIRTRAN_PARAM_EXTERNAL_ENGINE = 3,
    VIRTRAN_PARAM_POSITION = 11,
    VIRTRAN_PARAM_ID_LIST = 12,
    VIRTRAN_PARAM_DETECTION_CONTEXT = 16,
};

enum VirtranInfoIndex : u32 {
    VIRTRAN_INFO_RAISED = 0,
    VIRTRAN_INFO_REPAIR_OUTCOME = 1,
    VIRTRAN_INFO_RUN_STATUS = 2,
    VIRTRAN_INFO_POSITION = 3,
    VIRTRAN_INFO_PROGRAM_MASK = 4,
    VIRTRAN_INFO_DETECTIONS = 5,
    VIRTRAN_INFO_REPAIR_NOTES = 6,
    VIRTRAN_INFO_VALUE = 7,
    VIRTRAN_INFO_DETECTION_ID = 8,
    VIRTRAN_INFO_REPORT_FLAG = 9,
    VIRTRAN_INFO_NAME_TEXT = 10,
    VIRTRAN_INFO_OPTION_FLAG = 11,
};

// The type tells Exchange which structure the untyped record points to; a mismatch cannot be
// noticed there.
enum VirtranExchangeType : u32 {
    VIRTRAN_EXCHANGE_TRACE_CHECK = 0,
    VIRTRAN_EXCHANGE_OBJECT_INFO = 1,
    VIRTRAN_EXCHANGE_READ_BUFFER = 2,
};

// Callers depend on the slot order, so methods must not be moved or inserted. A usual detection
// goes Attach, SetParameter with the object, LoadProgram, Control with VIRTRAN_CONTROL_DETECT,
// Run, then GetInfo. Loading before the detect control matters, because the mask is read only
// while idle.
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

struct TraceCheckRequest;

// Owns the interpreter, the analyser and the state they share, and turns the interface calls into
// changes of these. Copying is disabled since two copies would delete the same objects.
class CVirtranIF : public CZULCmdTarget {
public:
    // Carries the interface's virtual table and forwards each call to the outer component, which
    // holds all the data.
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

    explicit CVirtranIF(IHostServices* host);
    ~CVirtranIF() override;
    CVirtranIF(const CVirtranIF&) = delete;
    CVirtranIF& operator=(const CVirtranIF&) = delete;

    u32 ComponentQueryInterface(u32 interfaceNumber, void** out) override {
        // Both interface numbers lead to the same nested object; any other number is refused.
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

    // The file-type mask of a program's header instruction: its u16 at
    // bytes 3-4; with bit 15 set and an instruction of opcode 0x80 after
    // the header, that one's u16 at bytes 2-3 is the high half.
    static u32 ReadProgramMask(const u8* program);

    CVirtranState& State() { return m_state; }
    CVirtranInterpreter* Interpreter() const { return m_interpreter; }
    CVirtranFileAnalyser* Analyser() const { return m_analyser; }

private:
    u32 CheckTrace(const TraceCheckRequest* request);
    void AfterRun();
    void OpenDumpFile();
    void CloseDumpFile();
    void DestroyInterpreter();
    void FreeDetections();
    void FreeRepairNotes();

    XVirtranIF m_xVirtranIF;
    ErrorRecord m_error;
    u32 m_mode;
    // Supplied by the caller and not deleted here, so it must stay valid until another object or
    // null is set.
    FileBufferPlus* m_object;
    // Exists only while an object is set and its construction succeeded, so it is tested for null
    // before use.
    CVirtranFileAnalyser* m_analyser;
    // Created by Attach and replaced by each further Attach.
    CVirtranInterpreter* m_interpreter;
    // The analyser keeps a pointer to this member, so it must not outlive the component.
    CVirtranState m_state;
    // Points into the caller's program bytes, which are not copied: they must remain valid while
    // the program can still be run or restarted by the detect control.
    const u8* m_programStart;
    // Kept from the last load made while idle, and compared with the object's type bits by Run.
    u32 m_programMask;
    EngineContext* m_context;
    // Read once in Attach, so a later change of the parameter has no effect until the next Attach.
    u32 m_dumpFlag;
};
