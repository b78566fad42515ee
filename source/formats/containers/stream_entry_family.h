// The part a format class shares when it yields entries whose record owns
// its content objects: the content stream, the decoder behind it and the
// decoder's input. The record's copy in the member object owns them; the
// member gives them back through ReleaseEntry. Such a format finds no entry
// by name, has no properties of its own, and its records never go stale.
//
// Derived is the format class (CRTP); EntryRecord has at least
//   <ReaderBase or a subclass>* stream;
//   IDecoder* decoder;
//   InputBuffer* input;
//   u32 properties;
// and may hold further pointers into those objects, which are not freed.
#pragma once

#include <cstring>

#include "codecs/decoder.h"
#include "formats/containers/archive_gfs.h"
#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "scanaccess/cache/decoder_buffers.h"

class IContainer;
class IHostServices;

template <class Derived, class EntryRecord>
class StreamEntryFamily : public MemoryBase {
public:
    typedef EntryRecord Entry;

    static const bool kAnswerMissingName = true;

    bool FindEntry(const char*, u8, Entry&) { return false; }
    bool HasProperties() { return false; }
    bool EntryCurrent(const Entry&) { return true; }

    bool ReleaseEntry(Entry* entry) {
        if (!entry) return false;
        delete entry->stream;
        delete entry->decoder;
        delete entry->input;
        memset(entry, 0, sizeof(*entry));
        return true;
    }

    CScanObject* CreateEntryObject(const Entry& entry, IContainer* producer) {
        return new CScanObjectSelectorRO<Derived>(entry, producer, static_cast<Derived*>(this), m_host);
    }

    static ReaderBase* EntryStream(const Entry& entry) { return entry.stream; }
    static bool EntryHasProperties(const Entry& entry, u32 mask) { return (entry.properties & mask) == mask; }

    ErrorRecord* Error() { return &m_error; }

protected:
    explicit StreamEntryFamily(IHostServices* host) : m_host(host) {}

    ErrorRecord m_error;
    IHostServices* m_host;
};
