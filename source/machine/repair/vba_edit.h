// The macro text editor: opens one module of a document's entry directory
// as a TextEdit, skips its "Attribute " header lines and runs a string of
// one-byte edit commands over it: find lines, set marks at group bounds of
// a match, delete between the marks, log lines, store texts through the
// document storage, and finally write the module back or remove it when
// only white space is left.
//
// Command string: [0] selector (1: the module at the run's found index,
// 2: by name, then [1] n and an n-byte name field), then the commands:
//   16-21  code m0 m1 len pattern    find, and set marks 0 and 1 (a mark
//                                    byte: group 0-9, bit 0x10 = its end)
//   31     delete from mark 0 to mark 1
//   32     code m0 m1 len pattern    delete every match
//   48     code len text             store the text for the module
//   49                               store no text
//   64, 65, 66                       rewind; case folding off; on
//   79                               log the current line
//   0xFF                             commit and end
// Every field lies inside the string's length.
#pragma once

#include "machine/repair/text_edit.h"
#include "runtime/types.h"

class CVirtranFileAnalyser;
class CVirtranState;
class IEntryDirectory;
struct EngineContext;

// A stream name as the document-repair operations take it: the length
// (at most 31 bytes are used) and the name, zero-filled.
struct StreamNameRecord {
    u8 length;
    char name[32];
};
static_assert(sizeof(StreamNameRecord) == 33, "StreamNameRecord layout");

enum VBAEditCommand : u8 {
    VBA_FIND_FROM = 16,
    VBA_FIND_FORWARD = 17,
    VBA_MATCH_CURRENT = 18,
    VBA_MATCH_NEXT = 19,
    VBA_FIND_LAST = 20,
    VBA_FIND_RUN_END = 21,
    VBA_DELETE_MARKED = 31,
    VBA_DELETE_MATCHES = 32,
    VBA_STORE_TEXT = 48,
    VBA_STORE_NO_TEXT = 49,
    VBA_REWIND = 64,
    VBA_CASE_FOLD_OFF = 65,
    VBA_CASE_FOLD_ON = 66,
    VBA_LOG_LINE = 79,
    VBA_COMMIT = 0xFF,
};

enum VBAModuleSelector : u8 {
    VBA_MODULE_BY_INDEX = 1,
    VBA_MODULE_BY_NAME = 2,
};

// Document kinds of the FileTypeMask the editor works on.
const u32 VBA_TYPE_STORAGE_DOCUMENT = 0x200;
const u32 VBA_TYPE_DOCUMENT_B = 0x400;
const u32 VBA_TYPE_DOCUMENT_C = 0x1000;
// The storage status after which the repair's RunStatus becomes 4.
const u32 VBA_STORAGE_STATUS_DAMAGED = 5;
// Record 32 deletes at most this many matches.
const u32 VBA_DELETE_MATCH_LIMIT = 4097;
// Logged lines are cut to this many characters.
const u32 VBA_MESSAGE_LIMIT = 422;

class VBAEdit : public TextEdit {
public:
    static const u32 kNameSize = 128;

    VBAEdit();
    ~VBAEdit() override;

    // A module name of at most 127 characters, opened through the
    // directory set by RunCommands (or SetDirectory).
    bool OpenModule(const char* name);
    bool WriteBack();
    // Drops the directory, the name and the ready flag; answers false.
    bool Reset();
    void SetDirectory(IEntryDirectory* directory) { m_directory = directory; }
    const char* ModuleName() const { return m_module; }

    bool RunCommands(CVirtranFileAnalyser* analyser, EngineContext* context, CVirtranState* state,
                     const u8* commands, u32 length);

private:
    // One command record at `at`; moves `at` past it. `done` is set by a
    // commit, which ends the string.
    bool RunRecord(CVirtranFileAnalyser* analyser, EngineContext* context, CVirtranState* state,
                   const u8* commands, u32 length, u32& at, bool& done);
    bool Search(u8 code);
    bool DeleteMatches(u8 m0, u8 m1);
    bool StoreText(CVirtranFileAnalyser* analyser, const char* text);
    void LogLine(EngineContext* context);
    bool Commit(CVirtranFileAnalyser* analyser, CVirtranState* state);
    bool SelectModule(CVirtranState* state, const u8* commands, u32 length, u32& at);

    IEntryDirectory* m_directory;
    char m_module[kNameSize];
    u32 m_typeMask;
};
