// Repairs of compound documents through the host's document storage and
// entry directory: counting entries, removing streams by name or by the
// index a search found, and resetting the storage.
#include <cstring>

#include "machine/repair/vba_edit.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/document_storage.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Directories of this kind or below hold no entries.
const u16 kKindWithoutEntries = 4;
// The flag the storage's remove operation is given.
const u32 kRemoveFlag = 1;
const u32 kResetArgument = 1;

// The record's name as a terminated string of at most 31 bytes.
void NameOf(const StreamNameRecord& record, char (&out)[sizeof(StreamNameRecord::name) + 1]) {
    u32 length = record.length < 31 ? record.length : 31;
    memcpy(out, record.name, length);
    out[length] = 0;
}

IDocumentStorage* UsableStorage(FileBufferPlus* object) {
    IDocumentStorage* storage = object ? object->GetDocumentStorage() : nullptr;
    return storage && storage->IsUnusable() == 0 ? storage : nullptr;
}

}  // namespace

u32 CVirtranFileAnalyser::GetEntryCount() {
    IEntryDirectory* directory = m_object ? m_object->GetEntryDirectory() : nullptr;
    if (!directory || directory->GetKind() <= kKindWithoutEntries) return 0;
    return directory->GetEntryTotal();
}

bool CVirtranFileAnalyser::RemoveStreamByName(const StreamNameRecord& record) {
    IDocumentStorage* storage = UsableStorage(m_object);
    if (!storage) return false;
    char name[sizeof(StreamNameRecord::name) + 1];
    NameOf(record, name);
    return storage->RemoveStreamByName(name);
}

bool CVirtranFileAnalyser::ResetDocumentStorage() {
    IDocumentStorage* storage = UsableStorage(m_object);
    return storage && storage->ResetStorage(kResetArgument) != 0;
}

bool CVirtranFileAnalyser::RemoveEntryByName(const StreamNameRecord& record) {
    IDocumentStorage* storage = UsableStorage(m_object);
    if (!storage) return false;
    char name[sizeof(StreamNameRecord::name) + 1];
    NameOf(record, name);
    u16 index = storage->Find(name);
    if (index == DOCUMENT_NO_INDEX) return true;
    return storage->RemoveStream(index, kRemoveFlag);
}

bool CVirtranFileAnalyser::RemoveFoundEntry(CVirtranState* state) {
    IDocumentStorage* storage = UsableStorage(m_object);
    // The found index comes from a search over the storage's streams; one
    // that no stream can have removes nothing.
    if (!storage || !state || state->foundIndex >= DOCUMENT_NO_INDEX) return false;
    return storage->RemoveStream(static_cast<u16>(state->foundIndex), kRemoveFlag);
}
