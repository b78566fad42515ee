/*
 * Runs detection and repair programs over an object whose document storage leads through an entry
 * source to a directory of module texts. Attach has to come first, since it keeps the mask for
 * Detect's header and hooks the storage to the object's record. AddModule fills the directory, and
 * Written reads back what was stored there.
 */
#include "host/machine/vm_document_host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/machine/vm_assembler.h"

namespace testhost {

namespace {

const u32 kWentOn = 0xC0DE;

}  // namespace

VmDocumentHost::VmDocumentHost() {
    source.directory = &directory;
    source.storage = &storage;
    storage.interfaces[IID_STORAGE_ENTRY_SOURCE] = &source;
}

bool VmDocumentHost::Attach(u32 typeMask, const std::vector<u8>& content) {
    m_mask = typeMask;
    FileBufferPlus* record = machine.SetObject(content, typeMask, "document.doc");
    record->documentStorage = &storage;
    return machine.AttachAll();
}

void VmDocumentHost::AddModule(const std::string& name, const std::string& text) {
    DocumentItem item;
    item.name = name;
    item.data.assign(text.begin(), text.end());
    directory.entries.push_back(item);
}

std::string VmDocumentHost::Written(const std::string& name) const {
    std::string text;
    for (size_t i = 0; i < directory.written.size(); ++i)
        if (directory.written[i] == name) text = directory.writtenTexts[i];
    return text;
}

u16 VmDocumentHost::Detect(const std::string& body) {
    return machine.Detect(VmProgram("129 u8:1 u16:" + std::to_string(m_mask & 0xFFFF) + " u32:0\n" + body));
}

VmRepairRun VmDocumentHost::Repair(const std::string& body) {
    // Notes left by an earlier run are dropped first; an old 0xC0DE among them would make wentOn
    // true for a body that stopped.
    machine.PopRepairNotes();
    VmRepairRun run;
    run.result = machine.Repair(VmProgram(body + "447 u32:" + std::to_string(kWentOn) + "\n"));
    std::vector<u32> notes = machine.PopRepairNotes();
    run.wentOn = std::find(notes.begin(), notes.end(), kWentOn) != notes.end();
    run.status = machine.InfoU16(2);
    run.outcome = machine.InfoU16(1);
    return run;
}

}  // namespace testhost
