// The signature machine over a compound document: a scanned object whose
// document storage (a TestDocumentStorage) hands out an entry directory
// (a TestEntryDirectory, holding module texts as entries), driven through
// raw slots. Repairs run after a detection program that admits the
// object's FileTypeMask; a run shows its RunResult, whether the program
// went on past the repair step, and the repair's RunStatus and outcome.
#pragma once

#include <string>
#include <vector>

#include "host/machine/test_documents.h"
#include "host/machine/vm_machine_host.h"

namespace testhost {

struct VmRepairRun {
    u16 result;     // RunResult
    bool wentOn;   // the instruction after the body ran
    u16 status;     // repair RunStatus (GetInfo 2)
    u16 outcome;    // RepairOutcome (GetInfo 1)
};

class VmDocumentHost {
public:
    VmDocumentHost();

    // A new object of `typeMask` over `content`, the storage (and through it
    // the directory) attached, the machine attached to it.
    bool Attach(u32 typeMask, const std::vector<u8>& content = std::vector<u8>(64, 0));
    void AddModule(const std::string& name, const std::string& text);
    // The module's text as last written through the directory ("" when
    // none was written).
    std::string Written(const std::string& name) const;

    // Detection program (after a header admitting the mask); RunResult.
    u16 Detect(const std::string& body);
    // Repair program `body`, followed by a step that shows it went on.
    VmRepairRun Repair(const std::string& body);

    TestEntryDirectory directory;
    TestDocumentStorage storage;
    TestEntrySource source;
    VmMachineHost machine;

private:
    u32 m_mask = 0;
};

}  // namespace testhost
