// Removal of the whole scanned file: composes the file's full name for the
// host's report, reports it when the host allows and deletes the file. One
// object serves one removal: made, armed, run once and dropped.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CVirtranFileAnalyser;

// Flag bits of a removal.
const u16 REM_TROJ_DELETE = 0x8;

// Answers of CRemTroj::Run.
enum RemTrojStatus : u32 {
    REM_TROJ_DONE = 0,           // deleted, or nothing to delete asked
    REM_TROJ_DELETE_FAILED = 1,  // the file is still there
    REM_TROJ_NOT_POSSIBLE = 6,   // not armed, or no file to remove
};

class CRemTroj : public MemoryBase {
public:
    CRemTroj(CVirtranFileAnalyser* analyser, u16 flags);
    ~CRemTroj() override {}
    CRemTroj(const CRemTroj&) = delete;
    CRemTroj& operator=(const CRemTroj&) = delete;

    u32 Arm() {
        m_armed = 1;
        return 0;
    }
    u32 Run();

    bool WillReport() const { return m_report != 0; }

private:
    u16 m_flags;
    u8 m_armed;
    CVirtranFileAnalyser* m_analyser;
    u8 m_report;
};
