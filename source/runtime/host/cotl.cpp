/*
 * Turns events into the single value the filtered host function receives, and decides which of
 * them it sees. FilterBefore runs ahead of the host call and FilterAfter behind it, both using the
 * current level in m_level. Events 38 and 39 push and pop levels, and a level's kind, 1 to 4,
 * selects how its events are rewritten or dropped. SetScanFlags and Phase steer the filter from
 * outside and must come before the events they are to affect. Events the filter raises itself go
 * through the owner with m_reentry set, which keeps them out of the level rules.
 */
#include "runtime/host/cotl.h"

#include <cstring>

#include "runtime/host/callback.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/text/multibyte.h"
#include "runtime/host/parameter_handler.h"

namespace {

enum FilterParameter : u32 {
    PARAM_KEEP_NOTE_VALUE = 553,
    PARAM_HONOUR_EVENT_27 = 426,
    PARAM_COUNT_DONE_OBJECTS = 408,
};

// Flag bits of a level.
const u32 kLevelPasses = 0x40;
const u32 kLevelDrops9 = 0x10;
const u32 kSettingBits = 0x7;
// A name shorter than this is kept whole.
const u32 kWholeName = 4096;
const u32 kHeadChars = 20;
const u32 kStackStep = 8;
const u32 kInitialStack = 8;

addr_word Word(CallbackEventData data) { return AddressWord(data.data); }


// Events whose value is their data word; every other event has value 0.
bool CarriesValue(u16 event) {
    switch (event) {
    case 1: case 7: case 8: case 9: case 12: case 13: case 17: case 18: case 20: case 21: case 22:
    case 23: case 25: case 27: case 29: case 31: case 32: case 33: case 34: case 35: case 36: case 41:
        return true;
    default:
        return false;
    }
}

// Events whose payload the filter reads.
bool ReadsPayload(u16 event) {
    switch (event) {
    case 17: case 21: case 23: case 26: case 29: case 41:
        return true;
    default:
        return false;
    }
}

const u32* PayloadWords(CallbackEventData data) { return static_cast<const u32*>(data.data); }

}  // namespace

COTL::COTL()
    : m_owner(nullptr),
      m_keepNoteValue(0),
      m_honourEvent27(0),
      m_countDoneObjects(0),
      m_threshold(50),
      m_limit(0xFFFFFFFFu),
      m_mode(1),
      m_setting(0),
      m_scanFlags(0),
      m_nextKind(0),
      m_reentry(0),
      m_stack(nullptr),
      m_depth(0),
      m_capacity(0),
      m_refusedPushes(0),
      m_type(0),
      m_typeKnown(0),
      m_done(0),
      m_resetSeen(1),
      m_answer9(0),
      m_answer78Seen(0),
      m_thresholdMode(0),
      m_answer27Mode(0),
      m_specialMode(0),
      m_counted(0),
      m_leftWhileDoneFlag(0),
      m_suppressPhase6(0),
      m_lastAnswerKind(0),
      m_lastAnswerStored(0),
      m_leftWhileDone(0) {
    // Kind 0 marks an unconfigured filter: FilterBefore then lets events through with value 0,
    // apart from event 14, which keeps its data word.
    memset(&m_level, 0, sizeof m_level);
    m_names[0] = m_names[1] = nullptr;
    m_answerFlags[0] = m_answerFlags[1] = 0;
    memset(&m_note, 0, sizeof m_note);
    m_note.size = sizeof m_note;
    m_savedNote = m_note;
    memset(&m_scanRecord, 0, sizeof m_scanRecord);
    m_scanRecord.size = sizeof m_scanRecord;
    memset(&m_eventRecord, 0, sizeof m_eventRecord);
    m_eventRecord.size = sizeof m_eventRecord;
    memset(&m_countRecord, 0, sizeof m_countRecord);
    m_countRecord.size = sizeof m_countRecord;
    memset(&m_counters, 0, sizeof m_counters);
}

COTL::~COTL() {
    EngineFree(m_names[0]);
    EngineFree(m_names[1]);
    EngineFree(m_stack);
}

void COTL::Configure(const CParameterHandler* parameters, CCallBack* owner) {
    m_owner = owner;
    if (parameters) {
        m_keepNoteValue = parameters->GetParameter(PARAM_KEEP_NOTE_VALUE, nullptr, nullptr) ? 1 : 0;
        m_honourEvent27 = parameters->GetParameter(PARAM_HONOUR_EVENT_27, nullptr, nullptr) ? 1 : 0;
        m_countDoneObjects = parameters->GetParameter(PARAM_COUNT_DONE_OBJECTS, nullptr, nullptr) ? 1 : 0;
    }
    m_level.kind = 1;
    m_level.counting = 1;
    // Objects entered before any setting nest as the top level does.
    m_nextKind = 1;
}

// ---- names ----

char* COTL::NameBuffer(u32 which) {
    // Allocated on first use and kept until the destructor, so the address given to the host stays
    // the same while the text in it changes. Null when the allocation fails, and SetName then
    // returns null too.
    if (!m_names[which]) {
        m_names[which] = static_cast<char*>(EngineAlloc(kNameCapacity));
        if (m_names[which]) m_names[which][0] = 0;
    }
    return m_names[which];
}

char* COTL::SetName(u32 which, const char* text) {
    char* buffer = NameBuffer(which);
    if (!buffer) return nullptr;
    if (!text) text = "";
    size_t length = strlen(text);
    // A name of 4095 bytes is the longest one copied whole; with its terminator it takes 4096, so
    // kNameCapacity must not be smaller than that.
    if (length < kWholeName) {
        memcpy(buffer, text, length + 1);
        return buffer;
    }
    // The first 20 characters, "..." and as many whole characters of the
    // end as fit.
    const char* head = text;
    for (u32 i = 0; i < kHeadChars && *head; ++i) head = NextChar(head);
    size_t headBytes = static_cast<size_t>(head - text);
    // Leaves space for the head, the three dots and the terminator: with a head of 20 one-byte
    // characters, the tail may take kNameCapacity - 24 bytes.
    size_t room = kNameCapacity - 1 - headBytes - 3;
    const char* tail = head;
    const char* end = text + length;
    while (static_cast<size_t>(end - tail) > room) tail = NextChar(tail);
    memcpy(buffer, text, headBytes);
    memcpy(buffer + headBytes, "...", 3);
    memcpy(buffer + headBytes + 3, tail, static_cast<size_t>(end - tail) + 1);
    return buffer;
}

// ---- raised events ----

u16 COTL::Raise(u16 event, u16 code, addr_word value) {
    if (!m_owner) return 0;
    // Restoring the old value instead of writing 0 keeps the mark set for an outer Raise when
    // calls nest. While it is set, FilterBefore passes the value on without HandleLevel, so a
    // raised event is neither rewritten nor dropped by the level rules.
    u8 saved = m_reentry;
    m_reentry = 1;
    u16 answer = m_owner->Notify(event, code, WordAddress<void>(value), 0);
    m_reentry = saved;
    return answer;
}

void COTL::RaiseToObserver(u16 event, u16 code, addr_word value) {
    if (!m_owner) return;
    u8 saved = m_reentry;
    m_reentry = 1;
    m_owner->NotifyObserver(event, code, WordAddress<void>(value), 0);
    m_reentry = saved;
}

// ---- object state ----

void COTL::SaveNote() { m_savedNote = m_note; }

void COTL::ResetObjectState() {
    m_typeKnown = 0;
    m_answerFlags[0] = m_answerFlags[1] = 0;
    m_resetSeen = 1;
    // Saved before kind and subkind are cleared, because phase 8 may still have to count the
    // object by its old note.
    SaveNote();
    m_note.kind = 0;
    m_note.subkind = 0;
}

void COTL::ResetNoteState() {
    // Keeps the state of an object that is already done, and of one inside a level that does not
    // count.
    if (!m_done && m_level.counting) m_note.state = 0;
}

void COTL::TakeNote(const FilterNote* record, bool withState) {
    m_note.kind = record->kind;
    m_note.subkind = record->subkind;
    m_note.state = withState ? record->state : 0;
    // The length is bounded because a name that fills its field has no terminating zero; clearing
    // the target first leaves nothing of a longer earlier name.
    size_t length = strnlen(record->name, sizeof m_note.name);
    memset(m_note.name, 0, sizeof m_note.name);
    memcpy(m_note.name, record->name, length);
}

void COTL::CountObject() {
    if (!m_level.counting) return;
    FilterCounters& c = m_counters;
    // A known type decides the count alone, except type 0, which falls through to the note. Type 9
    // is counted nowhere, and type 13 only adds to `general`.
    if (m_typeKnown) {
        switch (m_type) {
        case 0: case 9: break;
        case 2: ++c.types[FilterCounters::TYPE_2]; break;
        case 3: ++c.types[FilterCounters::TYPE_3]; break;
        case 8: ++c.types[FilterCounters::TYPE_8]; break;
        case 10: ++c.types[FilterCounters::TYPE_10]; break;
        case 12: ++c.types[FilterCounters::TYPE_12]; break;
        case 14: ++c.types[FilterCounters::TYPE_14]; break;
        case 13: ++c.general; break;
        default: ++c.types[FilterCounters::TYPE_OTHER]; break;
        }
        if (m_type != 0) return;
    }
    if (m_note.kind == 4) {
        ++c.subkinds[FilterCounters::SUBKIND_OTHER];
    } else if (m_note.kind >= 1 && m_note.kind <= 3) {
        switch (m_note.subkind) {
        case 1: case 3: ++c.subkinds[FilterCounters::SUBKIND_1_3]; break;
        case 4: ++c.subkinds[FilterCounters::SUBKIND_4]; ++c.general; break;
        case 5: ++c.subkinds[FilterCounters::SUBKIND_5]; break;
        case 6: ++c.subkinds[FilterCounters::SUBKIND_6]; break;
        case 7: case 11: ++c.general; break;
        case 10: ++c.subkinds[FilterCounters::SUBKIND_10]; ++c.general; break;
        default: ++c.subkinds[FilterCounters::SUBKIND_OTHER]; break;
        }
    } else if (m_note.kind == 0 && !m_specialMode) {
        ++c.general;
    }
    if (m_note.state >= 2 && m_note.state <= 5)
        ++c.states[FilterCounters::STATE_2 + (m_note.state - 2)];
    else if (m_note.state == 1 && m_lastAnswerStored && m_lastAnswerKind == 20)
        ++c.states[FilterCounters::STATE_1_AFTER_20];
}

// ---- levels ----

bool COTL::Push() {
    if (m_depth == m_capacity) {
        // Grows by eight levels at a time: 0, 8, 16, 24. The 64-bit sum cannot wrap before the
        // size check below it.
        u64 wanted = m_capacity ? static_cast<u64>(m_capacity) + kStackStep : kInitialStack;
        if (wanted * sizeof(FilterLevel) > 0x7FFFFFFF) return false;
        FilterLevel* grown = static_cast<FilterLevel*>(EngineAlloc(static_cast<u32>(wanted * sizeof(FilterLevel))));
        if (!grown) return false;
        if (m_depth) memcpy(grown, m_stack, m_depth * sizeof(FilterLevel));
        EngineFree(m_stack);
        m_stack = grown;
        m_capacity = static_cast<u32>(wanted);
    }
    m_stack[m_depth++] = m_level;
    return true;
}

void COTL::EnterObject() {
    // Once a push was refused, the objects inside it are not pushed either, so
    // that the 39s of the refused ones are the next ones to come.
    if (m_refusedPushes || !Push()) {
        // The object is followed as part of its parent; its 39 pops nothing.
        ++m_refusedPushes;
        return;
    }
    u32 parentKind = m_level.kind;
    u32 kind = m_nextKind;
    // The enclosing object gets its event 19 and its count before a kind 2 or 3 object replaces
    // the level, provided it has no type, is not done and no event 21 has cleared m_resetSeen.
    if ((kind == 2 || kind == 3) && m_resetSeen && !m_typeKnown && !m_done) {
        Raise(19, 0, m_level.scanKind);
        CountObject();
    }
    // Fields that the code below leaves alone, such as `counting` for kinds 1 to 3, are inherited
    // from the parent: a level inside a kind 4 one does not count either.
    m_level.kind = kind;
    m_level.extra = nullptr;
    m_level.event27Seen = 0;
    m_level.inTransition = 0;
    m_level.flags = m_scanFlags;
    switch (kind) {
    case 1:
        if (m_names[0]) m_names[0][0] = 0;
        if (m_names[1]) m_names[1][0] = 0;
        if (static_cast<i16>(Raise(9, 0, 0)) > 0) m_answer9 = 1;
        break;
    case 2:
    case 3:
        m_level.scanKind = 5;
        if (kind == 3) m_level.flags = 0;
        break;
    case 4:
        m_level.counting = 0;
        break;
    default:
        break;
    }
    // Counts levels of kind 4 and kind 2 or 3 levels directly inside one; phase 12 compares the
    // total with m_limit.
    if (kind == 4 || (kind >= 2 && parentKind == 4)) ++m_counters.levels;
}

void COTL::LeaveObject() {
    if (m_refusedPushes) {
        --m_refusedPushes;
        return;
    }
    if (m_depth == 0) return;
    FilterLevel left = m_level;
    m_level = m_stack[--m_depth];
    switch (left.kind) {
    case 1:
        if (m_names[0] && m_names[0][0]) {
            Raise(17, 4, AddressWord(m_names[0]));
            Raise(25, 0, 0);
        }
        break;
    case 3:
        // Event 22 is held back inside a kind 3 level, so the last stored answer goes to the host
        // now, with code 7 and after the name. An answer of 23 is raised as 23, since
        // m_lastAnswerKind holds it unmapped.
        if (m_level.kind == 1 && m_lastAnswerStored) {
            Raise(17, 5, AddressWord(NameBuffer(1)));
            if (left.extra) Raise(36, 0, AddressWord(left.extra));
            Raise(22, 7, m_lastAnswerKind);
        }
        break;
    case 4:
        // A chain of nested kind 4 levels is treated as one object, finished when the outermost
        // one ends.
        if (m_level.kind == 4) break;
        if (!m_done) {
            u8 counting = m_level.counting;
            // The parent may itself not count, and CountObject would then do nothing; its own
            // setting is put back right after.
            m_level.counting = 1;
            CountObject();
            m_level.counting = counting;
            m_countRecord.first = m_countRecord.second = 0;
            if (m_resetSeen) {
                if (m_typeKnown)
                    Raise(20, 5, m_type);
                else
                    Raise(19, 5, left.scanKind);
            }
        } else if (m_countDoneObjects) {
            CountObject();
            m_done = 0;
        } else {
            // Phase 7 reports this number, and phase 8 makes the postponed count from the saved
            // note.
            ++m_leftWhileDone;
            m_leftWhileDoneFlag = 1;
        }
        break;
    default:
        break;
    }
}

// ---- the two stages ----

void COTL::FilterBefore(u16 event, u16* code, CallbackEventData data, addr_word* value, bool* drop) {
    *drop = false;
    *value = 0;
    if (event == 14) {
        *value = Word(data);
        return;
    }
    if (m_level.kind == 0) return;
    if (m_reentry) {
        // An event the filter raises itself keeps the value it was given.
        *value = Word(data);
        return;
    }
    // A payload the filter would read is missing: the event passes as it is.
    if (ReadsPayload(event) && !data.data) return;
    if (event == 26) {
        HandleEvent26(data, value, drop);
        return;
    }
    // Event 38 is handled by the rules of the level it opens and event 39 by those of the level it
    // closes, hence one call before HandleLevel and the other after it.
    if (event == 38) EnterObject();
    if (CarriesValue(event)) *value = Word(data);
    HandleLevel(event, code, data, value, drop);
    if (event == 39) LeaveObject();
}

// The host gets m_eventRecord, not the caller's payload, and writes its result there; AfterEvent26
// copies it back.
void COTL::HandleEvent26(CallbackEventData data, addr_word* value, bool* drop) {
    FilterEventRecord* payload = static_cast<FilterEventRecord*>(data.data);
    m_eventRecord.type = payload->type;
    m_eventRecord.value = payload->value;
    switch (payload->type) {
    case 5: case 20: case 21:
        memcpy(m_eventRecord.words, payload->words, 3 * sizeof(u16));
        break;
    case 11: case 12: case 25:
        memcpy(m_eventRecord.words, payload->words, 3 * sizeof(u16));
        m_eventRecord.words[5] = payload->words[5];
        break;
    case 28: case 29:
        // The filter answers types 28 to 31 itself by writing into the payload. The drop also
        // keeps AfterEvent26 from running, so these words are what the caller reads.
        payload->words[0] = payload->words[1] = 0;
        *drop = true;
        break;
    case 30:
        payload->words[0] = 512;
        payload->words[1] = 0;
        *drop = true;
        break;
    case 31:
        payload->words[0] = 0;
        *drop = true;
        break;
    default:
        break;
    }
    *value = AddressWord(&m_eventRecord);
}

void COTL::HandleLevel(u16 event, u16* code, CallbackEventData data, addr_word* value, bool* drop) {
    const u32 kind = m_level.kind;
    const bool passes = (m_level.flags & kLevelPasses) != 0;
    const bool settingBits = (m_setting & kSettingBits) != 0;
    switch (event) {
    case 7:
        m_done = 0;
        if (kind == 1) {
            if (*code >= 1 && *code <= 4) {
                *value = 0;
            } else {
                *value = 1;
                if ((*code == 5 || *code == 11) && !settingBits) *drop = true;
            }
        } else if (kind == 3) {
            if (*code == 9 && !settingBits) *drop = true;
            if (passes && (*code == 5 || *code == 9)) *value = 1;
        } else {
            // Passes only code 9, and only with a setting bit on; kind 4 levels drop the event
            // further down in any case.
            if (!(settingBits && *code == 9)) *drop = true;
            if (passes) *value = 1;
        }
        break;
    case 8:
        if (kind == 4 && m_level.event27Seen) *drop = true;
        break;
    case 9:
        if (kind == 4)
            *drop = (m_level.flags & kLevelDrops9) != 0;
        else
            *drop = true;
        break;
    case 12:
        ResetObjectState();
        break;
    case 17: {
        // Slot 0 holds the name that event 38 and the end of a kind 1 level raise again; all other
        // names share slot 1, each replacing the last.
        u32 which = kind == 1 && *code == 4 ? 0 : 1;
        char* name = SetName(which, static_cast<const char*>(data.data));
        *value = AddressWord(name);
        break;
    }
    case 18:
        if (m_level.counting && !m_done && !m_specialMode) m_counters.byteTotal += *value;
        if (!passes) *drop = true;
        if (kind == 1 && (*code == 2 || *code == 3)) *drop = true;
        break;
    case 19:
    case 38:
    case 39:
    case 40:
        *drop = true;
        if (event == 38 && kind == 3) Raise(17, 0, AddressWord(NameBuffer(0)));
        break;
    case 20: {
        if (m_answer27Mode) {
            *drop = true;
            break;
        }
        // Example: 24 goes out and is stored as 2, while 12 becomes 0, so that CountObject goes by
        // the note. An event dropped in this chain still sets m_type and m_typeKnown.
        u32 answer = static_cast<u32>(*value);
        if (answer == 12) {
            // A nonzero host answer to event 7 or 8 swallows one following 12, whichever of events
            // 20 and 22 brings it first.
            if (m_answer78Seen) {
                *drop = true;
                m_answer78Seen = 0;
            }
            answer = 0;
        } else if (answer == 13 || answer == 22 || (kind == 1 && answer == 11)) {
            *drop = true;
        } else if (answer == 24) {
            answer = 2;
        }
        m_type = static_cast<u16>(answer);
        if (kind == 1 && answer == 27) {
            // The host sees 8 while m_type keeps 27, so CountObject files the object under
            // TYPE_OTHER rather than TYPE_8.
            answer = 8;
            m_type = 27;
        }
        m_typeKnown = 1;
        *value = answer;
        break;
    }
    case 21: {
        const FilterNote* record = static_cast<const FilterNote*>(data.data);
        TakeNote(record, false);
        if (m_note.subkind == 12) m_note.subkind = 10;
        m_note.value = m_keepNoteValue ? record->value : 0;
        if (m_note.subkind != 7 && m_note.subkind != 11) m_resetSeen = 0;
        *value = AddressWord(&m_note);
        if (m_note.subkind == 11) *drop = true;
        if (kind == 1 && (*code == 2 || *code == 3) && m_note.subkind == 7) *drop = true;
        break;
    }
    case 22: {
        u32 answer = static_cast<u32>(*value);
        // The two flags come from phases 4 and 5; together they blank the value, though outside
        // kind 1 the answer itself is still stored below.
        if (m_answerFlags[0] && m_answerFlags[1]) {
            *value = 0;
        } else if (answer == 12) {
            if (m_answer78Seen) {
                *drop = true;
                m_answer78Seen = 0;
            }
            *value = 0;
        } else if (answer == 17 || answer == 25) {
            *value = 0;
        } else if (answer == 23 || answer == 24) {
            *value = 2;
        }
        if (kind != 1) {
            m_lastAnswerKind = static_cast<u16>(answer);
            m_lastAnswerStored = 1;
        }
        if ((m_level.flags & 0xFF) == 0 || kind == 3) *drop = true;
        break;
    }
    case 23: {
        const FilterNote* record = static_cast<const FilterNote*>(data.data);
        TakeNote(record, true);
        m_note.value = 0;
        *value = AddressWord(&m_note);
        if (kind == 4) {
            u16 state = m_note.state;
            // Unless the state is 3, 5, or 4 with value 0, the object ends here. The note is
            // raised at once because ResetObjectState clears its kind and subkind, and m_done then
            // drops the outer event, so the host sees 23 once.
            bool keep = state == 3 || state == 5 || (state == 4 && record->value == 0);
            if (!keep) {
                Raise(23, *code, AddressWord(&m_note));
                m_done = 1;
                ResetObjectState();
            }
        }
        break;
    }
    case 25:
        m_answer27Mode = 0;
        if (kind == 3) {
            *code = 0;
        } else {
            *drop = true;
            if (kind == 4 && !m_resetSeen) m_counted = 1;
        }
        break;
    case 27:
        if (kind == 4 && m_honourEvent27) m_level.event27Seen = 1;
        break;
    case 29: {
        const u32* words = PayloadWords(data);
        m_countRecord.first = words[1];
        m_countRecord.second = words[2];
        *value = AddressWord(&m_countRecord);
        break;
    }
    case 32:
        if (kind == 1) {
            if (!m_answer27Mode) *value = 1;
        } else if (passes) {
            *value = 1;
        }
        break;
    case 33:
        if (kind == 4) {
            Raise(33, *code, *value);
            if (!m_level.event27Seen) {
                m_note.state = 2;
                Raise(23, *code, AddressWord(&m_note));
                m_done = 1;
                ResetObjectState();
            }
        }
        break;
    case 36:
        // Only the pointer is kept, and LeaveObject raises it for a kind 3 level, so the data must
        // outlive the level.
        m_level.extra = data.data;
        break;
    case 37:
        // Event 21 drops a note of subkind 11 before it reaches the host; this tells just the
        // observer.
        if (kind == 4 && m_note.subkind == 11) RaiseToObserver(21, 0, AddressWord(&m_note));
        ResetNoteState();
        m_level.inTransition = 0;
        *drop = true;
        break;
    case 41:
        if (kind == 1 && *code == 1) {
            Raise(24, m_mode, PayloadWords(data)[1]);
            *drop = true;
        }
        break;
    default:
        break;
    }
    // Applied after the switch so that a kind 4 level still updates its state from events the host
    // does not see.
    if (kind == 4) {
        switch (event) {
        case 7: case 12: case 17: case 18: case 19: case 25: case 36: case 38: case 39: case 40:
            *drop = true;
            break;
        default:
            break;
        }
    }
    RewriteCode(code);
    if (m_done) *drop = true;
    if (m_specialMode && event != 9) *drop = true;
}

// Example: code 9 stays 9 at kind 1, becomes 5 at kinds 2 and 3, and 4 at kind 4. Code 0 stays 0
// at each kind.
void COTL::RewriteCode(u16* code) {
    u16 c = *code;
    switch (m_level.kind) {
    case 1:
        if (c == 5 || c == 11)
            *code = 5;
        else if (c == 10)
            *code = 4;
        break;
    case 4:
        if (c != 0) *code = (c == 5 || c == 6) ? 5 : 4;
        break;
    default:
        if (c != 0) *code = (c == 5 || c == 9) ? 5 : 4;
        break;
    }
}

void COTL::FilterAfter(u16 event, u16* /*code*/, addr_word* value, CallbackEventData data, u16* answer) {
    if ((event == 7 || event == 8) && *answer) m_answer78Seen = 1;
    if (event == 9 && *answer) m_answer9 = 1;
    if (event == 26 && !m_reentry && m_level.kind != 0 && data.data) AfterEvent26(*value, data);
}

void COTL::AfterEvent26(addr_word /*value*/, CallbackEventData data) {
    FilterEventRecord* payload = static_cast<FilterEventRecord*>(data.data);
    const FilterEventRecord& record = m_eventRecord;
    switch (payload->type) {
    case 1: case 4: case 13: case 14: case 15: case 19: case 21: case 22: case 23:
    case 2: case 3: case 11: case 12: case 24:
        payload->value = record.value;
        break;
    case 7: case 8: case 9:
        // Inverted for these types: a host value of 0 gives the caller 1, anything else gives 0.
        payload->value = record.value == 0 ? 1 : 0;
        break;
    case 16:
        payload->value = 1;
        break;
    case 20:
        memcpy(payload->words, record.words, 3 * sizeof(u16));
        break;
    case 25: case 26: case 27:
        payload->words[3] = record.words[3];
        break;
    case 5: {
        memcpy(payload->words, record.words, 3 * sizeof(u16));
        // The three words count as an answer when none is 0xFFFF and the third is not 0; otherwise
        // two more queries may supply a replacement.
        bool valid = payload->words[0] != 0xFFFF && payload->words[1] != 0xFFFF && payload->words[2] != 0xFFFF &&
                     payload->words[2] != 0;
        if (valid) break;
        m_eventRecord.type = 4;
        m_eventRecord.value = 0;
        Raise(26, 0, AddressWord(&m_eventRecord));
        // Saved because the second query reuses the same record. FilterAfter does nothing for
        // these raised events 26, so the host's values are read straight from m_eventRecord.
        u32 first = m_eventRecord.value;
        m_eventRecord.type = 1;
        m_eventRecord.value = 0;
        Raise(26, 0, AddressWord(&m_eventRecord));
        // With a first answer of 819200 the third word becomes 10. When the low 16 bits of the
        // second answer are 0, the payload keeps the words the host gave.
        if (m_eventRecord.value & 0xFFFF) {
            payload->words[0] = 79;
            payload->words[1] = 1;
            payload->words[2] = static_cast<u16>(first / 81920);
        }
        break;
    }
    default:
        break;
    }
}

// ---- settings ----

void COTL::SetValue(u32 selector, u32 value) {
    if (selector == 2) m_setting = value;
    if (selector == 14) m_mode = static_cast<u8>(value);
}

// The flags and the kind wait for the next EnterObject; the current level keeps its own.
void COTL::SetScanFlags(u32 selector, u32 flags) {
    if (selector != 1) return;
    m_scanFlags = flags;
    m_answer27Mode = 0;
    // Example: 0x12 gives kind 2, 0x02 gives kind 3, and 0x10 gives kind 4 because bit 0x02 is
    // missing.
    if (flags & 2)
        m_nextKind = (flags & 0x10) ? 2 : 3;
    else
        m_nextKind = 4;
}

void COTL::SetScanRecord(const FilterScanRecord* record) {
    if (record) memcpy(&m_scanRecord, record, sizeof m_scanRecord);
}

void COTL::SetSecondName(const char* text) { SetName(1, text); }

void COTL::Phase(u32 phase) {
    if (m_level.kind < 1 || m_level.kind > 4) return;
    switch (phase) {
    case 0:
        m_nextKind = m_level.kind;
        m_scanFlags = m_level.flags;
        break;
    case 3:
        if (static_cast<i16>(Raise(9, 0, 0)) > 0) m_answer9 = 1;
        break;
    case 4:
        m_answerFlags[0] = 1;
        break;
    case 5:
        m_answerFlags[1] = 1;
        break;
    case 6:
        m_answer27Mode = 0;
        // An object that nothing has reported yet is closed here: in threshold mode as type 2,
        // otherwise, unless a type is known, with event 19.
        if (!m_suppressPhase6 && m_resetSeen && m_level.kind != 4 && !m_done && !m_level.flags && !m_answer9) {
            if (m_thresholdMode)
                Raise(20, 5, 2);
            else if (!m_typeKnown)
                Raise(19, 0, m_level.scanKind);
            CountObject();
        }
        break;
    case 7:
        // Has to precede phase 8, which sets the number back to 0.
        Raise(12, 5, m_leftWhileDone);
        break;
    case 8:
        if (m_leftWhileDoneFlag) {
            // ResetObjectState saved this note before clearing it, so the count uses the kind and
            // subkind the object had.
            m_note = m_savedNote;
            CountObject();
        }
        if (m_done) Raise(25, 0, 0);
        m_leftWhileDone = 0;
        m_leftWhileDoneFlag = 0;
        break;
    case 9:
        Raise(18, 0, m_counters.byteTotal);
        Raise(17, 0, AddressWord(NameBuffer(1)));
        if (Raise(7, 5, 1) == 0) Raise(20, 5, 2);
        Raise(25, 0, 0);
        break;
    case 11:
        ResetObjectState();
        break;
    case 12:
        m_answer27Mode = 1;
        if (m_counters.levels >= m_limit) {
            m_type = 2;
            m_typeKnown = 1;
            m_thresholdMode = 1;
        }
        break;
    case 13:
        Raise(27, 0, 0);
        break;
    case 15:
        m_suppressPhase6 = 1;
        break;
    case 16:
        Raise(28, 0, 0);
        break;
    case 17:
        // From then on HandleLevel drops every event but 9, which its other rules may still drop;
        // events the filter raises itself continue to pass.
        if (m_level.kind != 4) m_specialMode = 1;
        break;
    default:
        break;
    }
}
