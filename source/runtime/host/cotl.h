// The scan-event filter of the event callback's filtered form. It follows the
// nesting of scanned objects that events 38 and 39 open and close, keeps the
// current object's names, kind and counters, rewrites event codes and
// payloads into small records of its own, suppresses events the host is not
// to see and raises summary events of its own when an object is left.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CCallBack;
class CParameterHandler;

// The payload of an event as the bridge receives it.
struct CallbackEventData {
    void* data;
    u32 length;
};

// Handed to the host for events 21 and 23; events 21 and 23 carry one too.
struct FilterNote {
    u16 size;  // 44
    u16 kind;
    u16 subkind;
    u16 state;
    char name[30];
    u16 reserved;
    u32 value;
};

// Handed to the host for event 26; the event's own payload has this form.
struct FilterEventRecord {
    u16 size;  // 20
    u16 type;
    u32 value;
    u16 words[6];
};

// Handed to the host for event 29.
struct FilterCountRecord {
    u32 first;
    u32 second;
    u16 size;  // 12
    u16 reserved;
};

struct FilterScanRecord {
    u16 size;  // 88
    u16 reserved;
    u8 data[84];
};

// One open object.
struct FilterLevel {
    u32 kind;  // 0 none, 1 to 4
    char* firstName;
    char* secondName;
    u8 counting;
    u8 event27Seen;
    u16 scanKind;
    u32 flags;
    u8 inTransition;
    u8 reserved[3];
    void* extra;
    u32 reserved2;
};

static_assert(sizeof(FilterNote) == 44, "FilterNote layout");
static_assert(offsetof(FilterNote, name) == 8, "FilterNote layout");
static_assert(offsetof(FilterNote, value) == 40, "FilterNote layout");
static_assert(sizeof(FilterEventRecord) == 20, "FilterEventRecord layout");
static_assert(offsetof(FilterEventRecord, words) == 8, "FilterEventRecord layout");
static_assert(sizeof(FilterCountRecord) == 12, "FilterCountRecord layout");
static_assert(offsetof(FilterCountRecord, size) == 8, "FilterCountRecord layout");
static_assert(sizeof(FilterScanRecord) == 88, "FilterScanRecord layout");
HOST_LAYOUT_ASSERT(sizeof(FilterLevel) == 32, "FilterLevel layout");

// Counters of the objects seen.
struct FilterCounters {
    enum { TYPE_2, TYPE_3, TYPE_8, TYPE_10, TYPE_12, TYPE_14, TYPE_OTHER, TYPE_SLOTS };
    enum { SUBKIND_1_3, SUBKIND_4, SUBKIND_5, SUBKIND_6, SUBKIND_10, SUBKIND_OTHER, SUBKIND_SLOTS };
    enum { STATE_2, STATE_3, STATE_4, STATE_5, STATE_1_AFTER_20, STATE_SLOTS };
    u32 types[TYPE_SLOTS];
    u32 general;
    u32 subkinds[SUBKIND_SLOTS];
    u32 states[STATE_SLOTS];
    u32 byteTotal;
    u32 levels;
};

class COTL : public MemoryBase {
public:
    enum { kNameCapacity = 4097 };

    COTL();
    ~COTL() override;
    COTL(const COTL&) = delete;
    COTL& operator=(const COTL&) = delete;

    // Reads parameters 553, 426 and 408 and opens the top level (kind 1).
    void Configure(const CParameterHandler* parameters, CCallBack* owner);

    // First stage: may rewrite the code; yields the value for the host and
    // whether the event is dropped.
    void FilterBefore(u16 event, u16* code, CallbackEventData data, addr_word* value, bool* drop);
    // Second stage: sees the host's answer and may rewrite it.
    void FilterAfter(u16 event, u16* code, addr_word* value, CallbackEventData data, u16* answer);

    // Settings.
    void SetThreshold(u32 threshold) { m_threshold = threshold; }
    void SetLimit(u32 limit) { m_limit = limit; }
    // Selector 2: the setting word; 14: the mode byte.
    void SetValue(u32 selector, u32 value);
    // Selector 1: the scan flags of the next object.
    void SetScanFlags(u32 selector, u32 flags);
    void SetScanRecord(const FilterScanRecord* record);
    void SetSecondName(const char* text);
    void Phase(u32 phase);

    // State, for the owner and for inspection.
    const FilterLevel& Level() const { return m_level; }
    u32 Depth() const { return m_depth; }
    const FilterCounters& Counters() const { return m_counters; }
    const FilterNote& Note() const { return m_note; }
    const FilterEventRecord& EventRecord() const { return m_eventRecord; }
    const FilterCountRecord& CountRecord() const { return m_countRecord; }
    const char* FirstName() const { return m_names[0]; }
    const char* SecondName() const { return m_names[1]; }
    u16 Type() const { return m_type; }
    bool TypeKnown() const { return m_typeKnown != 0; }
    bool Done() const { return m_done != 0; }
    u32 LeftWhileDone() const { return m_leftWhileDone; }

private:
    void EnterObject();
    void LeaveObject();
    void HandleEvent26(CallbackEventData data, addr_word* value, bool* drop);
    void AfterEvent26(addr_word value, CallbackEventData data);
    void HandleLevel(u16 event, u16* code, CallbackEventData data, addr_word* value, bool* drop);
    void RewriteCode(u16* code);
    void CountObject();
    void ResetObjectState();
    void ResetNoteState();
    void SaveNote();
    bool Push();
    // The name buffer `which` (0 or 1), allocated on first use; null without
    // memory.
    char* NameBuffer(u32 which);
    // Copies `text` into the name buffer, shortening a long one.
    char* SetName(u32 which, const char* text);
    void TakeNote(const FilterNote* record, bool withState);
    // Sends an event of the filter's own to the host (or the observer only).
    u16 Raise(u16 event, u16 code, addr_word value);
    void RaiseToObserver(u16 event, u16 code, addr_word value);

    CCallBack* m_owner;
    u8 m_keepNoteValue;       // parameter 553
    u8 m_honourEvent27;       // parameter 426
    u8 m_countDoneObjects;    // parameter 408
    u32 m_threshold;
    u32 m_limit;
    u8 m_mode;
    u32 m_setting;
    u32 m_scanFlags;
    u32 m_nextKind;
    u8 m_reentry;

    FilterLevel m_level;
    FilterLevel* m_stack;
    u32 m_depth;
    u32 m_capacity;
    u32 m_refusedPushes;
    char* m_names[2];

    u16 m_type;
    u8 m_typeKnown;
    u8 m_done;
    u8 m_resetSeen;
    u8 m_answer9;
    u8 m_answer78Seen;
    u8 m_thresholdMode;
    u8 m_answer27Mode;
    u8 m_specialMode;
    u8 m_answerFlags[2];
    u8 m_counted;
    u8 m_leftWhileDoneFlag;
    u8 m_suppressPhase6;
    u16 m_lastAnswerKind;
    u8 m_lastAnswerStored;
    u32 m_leftWhileDone;

    FilterNote m_note;
    FilterNote m_savedNote;
    FilterScanRecord m_scanRecord;
    FilterEventRecord m_eventRecord;
    FilterCountRecord m_countRecord;
    FilterCounters m_counters;
};
