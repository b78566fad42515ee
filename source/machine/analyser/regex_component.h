// The host's regular-expression component (class 97, interface 35) that the
// file analyser creates on first use, and the analyser's record of what its
// last regular-expression operation matched.
#pragma once

#include "runtime/component/component.h"
#include "runtime/types.h"

struct EngineContext;
class IMemoryManager;

const u32 HOST_CLASS_REGEX = 97;
const u32 IID_REGEX = 35;

// Options of IRegexComponent::SetOption.
enum RegexOption : u32 {
    REGEX_OPTION_CASE_INSENSITIVE = 1,
    REGEX_OPTION_DEFAULT = 2,
};

class IRegexComponent : public IUnknownCIM {
public:
    virtual u32 Attach(EngineContext* context) = 0;                 // slot 8
    virtual void SetOption(u32 option) = 0;                          // slot 9
    virtual void Unused10() = 0;                                     // slot 10
    virtual void Reset() = 0;                                        // slot 11
    virtual bool Compile(const char* pattern) = 0;                   // slot 12
    // The number of groups of the first match in the subject (group 0 is
    // the whole match), -1 for none.
    virtual i32 Match(const u8* subject, u32 length) = 0;            // slot 13
    // Offsets in the subject of the last match; negative for a group that
    // took no part in it.
    virtual i32 GroupStart(u32 group) = 0;                           // slot 14
    virtual i32 GroupEnd(u32 group) = 0;                             // slot 15
};

// One match (or, after a substitution, one replacement in the output).
struct RegexMatchEntry {
    u32 offset;
    u32 length;
};

static_assert(sizeof(RegexMatchEntry) == 8, "RegexMatchEntry layout");

const u32 VM_REGEX_MATCH_LIMIT = 1024;
const u32 VM_REGEX_BUFFER_SIZE = 65535;

// Flags of the match-or-substitute operation.
enum RegexFlags : u32 {
    REGEX_GLOBAL = 0x1,
    REGEX_CASE_INSENSITIVE = 0x2,
    REGEX_SUBSTITUTE = 0x4,
};

// The analyser's regular-expression state: the component, its subject work
// buffer and the match list. Releases the component and the buffer with the
// analyser.
class RegexMatchList {
public:
    RegexMatchList() : component(nullptr), buffer(nullptr), memory(nullptr), count(0), matchCount(0), base(0),
                       copyPosition(0), subjectLength(0) {}
    ~RegexMatchList();
    RegexMatchList(const RegexMatchList&) = delete;
    RegexMatchList& operator=(const RegexMatchList&) = delete;

    bool Append(u32 offset, u32 length) {
        if (count >= VM_REGEX_MATCH_LIMIT) return false;
        entries[count].offset = offset;
        entries[count].length = length;
        ++count;
        return true;
    }

    IRegexComponent* component;
    u8* buffer;               // VM_REGEX_BUFFER_SIZE bytes from `memory`
    IMemoryManager* memory;
    RegexMatchEntry entries[VM_REGEX_MATCH_LIMIT];
    u32 count;
    u32 matchCount;
    u64 base;                 // file position of the subject, 0 for a buffer
    u32 copyPosition;         // subject bytes before it are in the output
    u32 subjectLength;        // bytes of the subject of the last match
};
