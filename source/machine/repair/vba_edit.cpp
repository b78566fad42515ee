/*
 * Runs a byte string of edit commands against one module of a document. The string first selects
 * the module, by index or by name; its text is copied into the base editor, and the records that
 * follow search, mark and delete in that copy. RunCommands drives RunRecord with a shared position
 * that each record moves past its own operands. Edits to the copy reach the document only through
 * a commit record, which ends the run, while the store records call the document storage directly.
 */
#include "machine/repair/vba_edit.h"

#include <cstring>

#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/objects/document_storage.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/tmp_memory.h"

namespace {

// Added to a group number, this bit picks the group's end: 0x02 is the start of group 2 and 0x12
// its end.
const u8 kMarkEndBit = 0x10;

// The group a mark byte names (above 9: none).
u32 MarkGroup(u8 mark) { return static_cast<u32>(mark & ~kMarkEndBit); }
bool MarkEnd(u8 mark) { return (mark & kMarkEndBit) != 0; }

// A counted field of the command string copied into `out` (capacity
// bytes) up to its first NUL; false when the field leaves the string or
// does not fit.
bool TakeField(const u8* commands, u32 length, u32 at, u32 count, char* out, u32 capacity) {
    // Comparing count with the bytes left, rather than adding it to the position, keeps the check
    // free of overflow.
    if (at > length || count > length - at) return false;
    const u8* field = commands + at;
    u32 used = 0;
    while (used < count && field[used]) ++used;
    // A field that fills the whole capacity is refused, because the terminator needs one byte.
    if (used >= capacity) return false;
    memcpy(out, field, used);
    out[used] = 0;
    return true;
}

}  // namespace

VBAEdit::VBAEdit() : m_directory(nullptr), m_typeMask(0) { memset(m_module, 0, sizeof m_module); }

VBAEdit::~VBAEdit() {}

// Leaves the editor not ready, so WriteBack and OpenText refuse from then on. The text copy stays
// until the destructor.
bool VBAEdit::Reset() {
    m_directory = nullptr;
    memset(m_module, 0, sizeof m_module);
    m_ready = 0;
    return false;
}

// Needs m_directory to be set. OpenText accepts one text per editor, so a second module cannot be
// opened with the same object.
bool VBAEdit::OpenModule(const char* name) {
    if (!name || !m_directory) return false;
    size_t length = strnlen(name, kNameSize);
    if (length >= kNameSize) return false;
    memcpy(m_module, name, length);
    m_module[length] = 0;
    IEntryStream* entry = m_directory->OpenEntry(m_module);
    if (!entry) return false;
    bool opened = false;
    if (entry->IsOpen() && entry->IsReadable()) {
        IScanObject* content = nullptr;
        if (entry->GetContent(&content) && content) {
            ErrorRecord* error = content->GetError();
            if (!error || !error->set) opened = OpenText(content);
            content->Release();
        }
    }
    entry->Close();
    entry->Release();
    // Searches and the blank test in Commit start after the attribute lines, yet these stay in the
    // text and are written back with it.
    return opened && SkipAttributeLines();
}

bool VBAEdit::WriteBack() {
    if (!m_directory || !m_ready || !m_text) return false;
    return m_directory->WriteEntry(m_module, m_text);
}

// Sets `at` to the first record after the selector. By index the selector is one byte and the
// number comes from the state; by name it is a code, a length and the name, so a three-letter name
// gives 5.
bool VBAEdit::SelectModule(CVirtranState* state, const u8* commands, u32 length, u32& at) {
    if (length < 1) return false;
    char name[kNameSize];
    if (commands[0] == VBA_MODULE_BY_INDEX) {
        at = 1;
        u16 count = m_directory->GetEntryCount();
        if (!state || state->foundIndex >= count) return false;
        // The host writes names into buffers of its own fixed size.
        char hostName[DOCUMENT_NAME_CAPACITY];
        memset(hostName, 0, sizeof hostName);
        m_directory->GetEntryName(static_cast<u16>(state->foundIndex), hostName);
        hostName[sizeof hostName - 1] = 0;
        if (strlen(hostName) >= kNameSize) return false;
        strcpy(name, hostName);
    } else if (commands[0] == VBA_MODULE_BY_NAME) {
        if (length < 2) return false;
        u32 n = commands[1];
        if (!TakeField(commands, length, 2, n, name, kNameSize)) return false;
        at = 2 + n;
    } else {
        return false;
    }
    return OpenModule(name);
}

bool VBAEdit::RunCommands(CVirtranFileAnalyser* analyser, EngineContext* context, CVirtranState* state,
                          const u8* commands, u32 length) {
    FileBufferPlus* object = analyser ? analyser->Object() : nullptr;
    m_typeMask = object ? object->typeCode : 0;
    bool result = false;
    u32 documentKinds = VBA_TYPE_STORAGE_DOCUMENT | VBA_TYPE_DOCUMENT_B | VBA_TYPE_DOCUMENT_C;
    if (object && commands && (m_typeMask & documentKinds)) m_directory = object->GetEntryDirectory();
    u32 at = 0;
    if (m_directory && SelectModule(state, commands, length, at)) {
        // A string that holds nothing after its selector succeeds without changing anything.
        result = true;
        bool done = false;
        while (result && !done && at < length) result = RunRecord(analyser, context, state, commands, length, at, done);
    }
    if (!result) Reset();
    // The directory is held only for this run and is dropped without a release.
    m_directory = nullptr;
    return result;
}

// Returns false to stop the run as failed. A search record is a code, two mark bytes, a pattern
// length and the pattern: after the code, 0x01 0x11 0x03 "SUB" marks the start and end of group 1
// and moves `at` by 6.
bool VBAEdit::RunRecord(CVirtranFileAnalyser* analyser, EngineContext* context, CVirtranState* state,
                        const u8* commands, u32 length, u32& at, bool& done) {
    u8 code = commands[at++];
    switch (code) {
    case VBA_FIND_FROM:
    case VBA_FIND_FORWARD:
    case VBA_MATCH_CURRENT:
    case VBA_MATCH_NEXT:
    case VBA_FIND_LAST:
    case VBA_FIND_RUN_END:
    case VBA_DELETE_MATCHES: {
        if (at > length || length - at < 3) return false;
        u8 m0 = commands[at];
        u8 m1 = commands[at + 1];
        u32 n = commands[at + 2];
        char pattern[kPatternLimit + 1];
        if (!TakeField(commands, length, at + 3, n, pattern, sizeof pattern)) return false;
        at += 3 + n;
        if (code == VBA_DELETE_MATCHES) {
            if (MarkGroup(m0) > 10 || MarkGroup(m1) > 10 || !CompilePattern(pattern) || !m_ready) return false;
            return DeleteMatches(m0, m1);
        }
        if (!CompilePattern(pattern)) return false;
        // A miss is no failure: the marks stay as they were and the next record runs.
        if (!Search(code)) return true;
        bool marked = true;
        // A group above 9 leaves its mark alone, so mark 0 can come from one search and mark 1
        // from a later one.
        if (MarkGroup(m0) <= 9) marked = SetMark(0, MarkGroup(m0), MarkEnd(m0));
        if (MarkGroup(m1) <= 9) marked = SetMark(1, MarkGroup(m1), MarkEnd(m1));
        return marked;
    }
    case VBA_DELETE_MARKED:
        // The result is dropped on purpose of the command flow: having nothing marked does not end
        // the run.
        DeleteMarked();
        return true;
    case VBA_STORE_TEXT: {
        if (at >= length) return false;
        u32 n = commands[at];
        char text[256];
        if (!TakeField(commands, length, at + 1, n, text, sizeof text)) return false;
        at += 1 + n;
        return StoreText(analyser, text);
    }
    case VBA_STORE_NO_TEXT:
        return StoreText(analyser, nullptr);
    case VBA_REWIND:
        Rewind();
        return true;
    case VBA_CASE_FOLD_OFF:
        CaseFoldOff();
        return true;
    case VBA_CASE_FOLD_ON:
        CaseFoldOn();
        return true;
    case VBA_LOG_LINE:
        LogLine(context);
        return true;
    case VBA_COMMIT:
        done = true;
        return Commit(analyser, state);
    default:
        return false;
    }
}

bool VBAEdit::Search(u8 code) {
    switch (code) {
    case VBA_FIND_FROM:
        return FindFrom(true);
    case VBA_FIND_FORWARD:
        return FindForward(true);
    case VBA_MATCH_CURRENT:
        return MatchCurrent();
    case VBA_MATCH_NEXT:
        return MatchNext(true);
    case VBA_FIND_LAST:
        return FindLast();
    default:
        return FindRunEnd();
    }
}

// Deletes from the first line on. DeleteMarked reloads the line it cut, and FindFrom tests the
// current line before moving, so several matches on one line are removed one after another. Unlike
// a search record, finding no match at all returns false and fails the run.
bool VBAEdit::DeleteMatches(u8 m0, u8 m1) {
    Rewind();
    bool result = false;
    bool found = false;
    for (u32 round = 0; round < VBA_DELETE_MATCH_LIMIT; ++round) {
        if (!FindFrom(true)) break;
        found = true;
        if (!SetMark(0, MarkGroup(m0), MarkEnd(m0)) || !SetMark(1, MarkGroup(m1), MarkEnd(m1))) {
            Rewind();
            return false;
        }
        result = DeleteMarked();
        // A delete that fails changes nothing: every further round would
        // find the same match and fail again.
        if (!result) break;
    }
    Rewind();
    return found && result;
}

// For a type without the storage bit the record does nothing and counts as done. A null text is
// passed on to the storage as it is.
bool VBAEdit::StoreText(CVirtranFileAnalyser* analyser, const char* text) {
    if (!(m_typeMask & VBA_TYPE_STORAGE_DOCUMENT)) return true;
    IDocumentStorage* storage = analyser->Object()->GetDocumentStorage();
    if (!storage || storage->IsUnusable() != 0) return false;
    if (!storage->StoreText(m_module, text)) return false;
    return storage->IsUnusable() != VBA_STORAGE_STATUS_DAMAGED;
}

void VBAEdit::LogLine(EngineContext* context) {
    if (!m_line[0] || !context || !context->callback) return;
    char message[VBA_MESSAGE_LIMIT + 1];
    size_t length = strnlen(m_line, VBA_MESSAGE_LIMIT);
    memcpy(message, m_line, length);
    message[length] = 0;
    context->callback->NotifyText(EVENT_MESSAGE, 0, message);
    context->callback->NotifyText(EVENT_MESSAGE, 0, "\r\n");
}

// A module with nothing but blanks after its attribute lines is removed as a whole instead of
// being written back.
bool VBAEdit::Commit(CVirtranFileAnalyser* analyser, CVirtranState* state) {
    if (IsBlankFromBase()) {
        StreamNameRecord record;
        memset(&record, 0, sizeof record);
        size_t length = strlen(m_module);
        // The name is cut to 31 bytes, and the cleared record leaves zeros after a shorter one.
        record.length = static_cast<u8>(length < 31 ? length : 31);
        memcpy(record.name, m_module, record.length);
        return analyser->RemoveEntryByName(record);
    }
    // True only when the storage bit is set and the VBA_TYPE_DOCUMENT_C bit is clear; with both
    // set, the plain write below is used.
    if ((m_typeMask & (VBA_TYPE_STORAGE_DOCUMENT | VBA_TYPE_DOCUMENT_C)) == VBA_TYPE_STORAGE_DOCUMENT) {
        IDocumentStorage* storage = analyser->Object()->GetDocumentStorage();
        if (!storage || storage->IsUnusable() != 0 || !WriteBack()) return false;
        // Damage seen after the write still returns true; it is passed on through repairStatus, so
        // a caller has to look there as well.
        if (storage->IsUnusable() == VBA_STORAGE_STATUS_DAMAGED && state) state->repairStatus = RUN_STATUS_RECORD_FAILED;
        return true;
    }
    if (m_typeMask & (VBA_TYPE_DOCUMENT_B | VBA_TYPE_DOCUMENT_C)) return WriteBack();
    return false;
}
