/*
 * Keeps the DAT file sets a host registers, loads each signature set into its own database buffer,
 * and answers lookups for the loaded databases. The mode must be set first, then sets are
 * registered, then one load call does the work; until then the database lookups fail. Results
 * travel back through the status records the host supplied, where file codes are merged into a set
 * code by priority. One MD5 database is created before the sets load, handed to each buffer as a
 * populate target, and finalized after the last of them. An extra set has no buffer of its own and
 * borrows that of the set it was attached to.
 */
#include "database/manager/db_manager.h"

#include <cstring>

#include "codecs/digests/md5.h"
#include "database/dat/dat_ext_header.h"
#include "database/dat/dat_reader.h"
#include "database/manager/db_buffer.h"
#include "database/manager/db_image.h"
#include "database/md5/md5_database.h"
#include "database/query/query_interfaces.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// The set type of each slot, in slot order.
const u16 kSlotTypes[DB_MANAGER_SLOTS] = {2, 5, 3, 4, 7, 8, 9};
// The order in which the signature sets load.
const u16 kLoadOrder[DB_MANAGER_LOADED] = {7, 8, 2, 5, 3};
// The order in which FindRegisteredSet searches (the MD5 backing set is not a
// signature set).
const u16 kSearchOrder[6] = {2, 5, 3, 4, 7, 8};

enum : u16 { kExtraSetType = 4, kMD5SetType = 9 };
enum : u32 {
    kSignatureStreams = 3,
    kInfoTable = 0,
    kInfoKeyColumn = 29,
    kInfoStorageInterface = 24,
    kErrorNoText = 22,
    kReadFailedDetail = 0x10002,
};

// Ranks status codes for MergeStatus, where a higher rank wins and a tie keeps the first argument.
// Merging 1 with 5 gives 5 (rank 3 against 4), merging 4 with 5 keeps 4 (rank 5 against 4), and
// merging 5 with 6 keeps 5. An unlisted code ranks 0 and so never replaces another.
u32 Priority(u16 code) {
    switch (code) {
        case 4: return 5;
        case 5: case 6: case 7: case 8: case 9: case 10: return 4;
        case 1: case 2: return 3;
        case 3: return 2;
        case 11: return 1;
        default: return 0;
    }
}

// Up to `count` bytes at `offset` of a stream into `buffer`; false when the
// read fails.
bool ReadStream(IScanObject* stream, u64 offset, u8* buffer, u32 count, u32* done) {
    *done = 0;
    if (!stream) return false;
    u64 got = 0;
    if (!stream->Read(offset, buffer, count, &got)) return false;
    *done = got > count ? count : static_cast<u32>(got);
    // A short read still succeeds, so callers must look at the done count, which is capped at
    // count whatever the stream reports.
    return true;
}

}  // namespace

CDBManager::CDBManager(IHostServices* host)
    : CZULCmdTarget(host),
      m_xDBManager(this),
      m_mode(0),
      m_md5(nullptr),
      m_loadedCount(0),
      m_newest(nullptr),
      m_counter(1),
      m_loadCalled(0) {
    // Each slot gets its fixed set type here; SlotOf finds slots by this value, and registration
    // never changes it.
    for (u32 i = 0; i < DB_MANAGER_SLOTS; ++i) {
        m_slots[i] = DatSetSlot{};
        m_slots[i].setType = kSlotTypes[i];
    }
    for (DatSetSlot*& loaded : m_loaded) loaded = nullptr;
}

CDBManager::~CDBManager() {
    // The extra set shares the database of the set it was attached to.
    for (DatSetSlot& slot : m_slots) {
        if (slot.setType != kExtraSetType) ReleaseSlot(slot, slot.setType != kMD5SetType);
    }
    ReleaseSlot(*SlotOf(kExtraSetType), false);
    // Goes last because the buffers deleted above were given this database's populate interface
    // when they loaded.
    DestroyMD5Database();
}

// With ownsBuffer false only the pointer is dropped, which keeps a shared buffer from being
// deleted twice.
void CDBManager::ReleaseSlot(DatSetSlot& slot, bool ownsBuffer) {
    if (ownsBuffer) delete slot.buffer;
    slot.buffer = nullptr;
    ReleaseTranslators(slot);
}

// Runs at the end of LoadSet and again from the destructor; clearing the pointer makes the second
// call do nothing. Entries that were never filled are null, which delete accepts.
void CDBManager::ReleaseTranslators(DatSetSlot& slot) {
    if (slot.translators) {
        for (u32 i = 0; i < kSignatureStreams; ++i) delete slot.translators[i];
        EngineFree(slot.translators);
        slot.translators = nullptr;
    }
}

// Returns null for a type without a slot, such as 6. Callers that pass a constant or an entry of
// kLoadOrder or kSearchOrder skip the null check because each of those types appears in
// kSlotTypes, so the tables must be changed together.
CDBManager::DatSetSlot* CDBManager::SlotOf(u16 setType) {
    for (DatSetSlot& slot : m_slots) {
        if (slot.setType == setType) return &slot;
    }
    return nullptr;
}

// The status and its file array belong to the host, so the index is checked against the host's own
// count. A null result can mean a missing array, an index past the end or an empty entry.
DatFileStatus* CDBManager::FileRecord(const DatSetSlot& slot, u32 index) {
    if (!slot.status || !slot.status->files || index >= slot.status->fileCount) return nullptr;
    return slot.status->files[index];
}

bool CDBManager::RecordsCoverStreams(const DatSetSlot& slot) {
    if (slot.streamCount == 0) return true;
    for (u32 i = 0; i < slot.streamCount; ++i) {
        if (!FileRecord(slot, i)) return false;
    }
    return true;
}

u16 CDBManager::MergeStatus(u16 a, u16 b) { return Priority(b) > Priority(a) ? b : a; }

// Translates the error record of a buffer load, or of one file in it, into the set status codes
// reported to the host. An unset record counts as success.
u16 CDBManager::MapLoadError(const ErrorRecord& record) {
    if (!record.IsSet()) return DAT_SET_OK;
    switch (record.code) {
        case ERR_DAT_CONFIGURATION: return DAT_SET_CONFIGURATION;
        case ERR_DAT_CORRUPTED: return DAT_SET_FILE_UNUSABLE;
        case ERR_READ_FAILED: return DAT_SET_READ_FAILED;
        case ERR_OPERATION_FAILED:
            // A general operation failure is reported as a read failure only when its detail is
            // present and says so; detail has no meaning unless detailSet is on.
            return record.detailSet && record.detail == kReadFailedDetail ? DAT_SET_READ_FAILED : DAT_SET_FAILED;
        case ERR_OUT_OF_MEMORY: return DAT_SET_OUT_OF_MEMORY;
        case kErrorNoText: return DAT_SET_EXTRA_EMPTY;
        default: return DAT_SET_FAILED;
    }
}

// ---------------------------------------------------------------- registration

bool CDBManager::SetDatabaseMode(u32 mode) {
    // The mode can be chosen once. Registration and loading both branch on it, so a later change
    // would mix the rules of two modes.
    if (m_mode != 0 || (mode != 1 && mode != 2)) return false;
    m_mode = mode;
    return true;
}

bool CDBManager::RegisterDatabaseSet(u16 setType, DatSetDescriptor* descriptor) {
    if (m_mode == 0 || !descriptor || !descriptor->status || !descriptor->streams) return false;
    // Type 6 is refused outright, and each other type can be registered once, since a slot holds a
    // single set.
    DatSetSlot* slot = setType == 6 ? nullptr : SlotOf(setType);
    if (!slot || slot->registered) return false;
    // Decoded images come only as the signature set of type 2 and its extra set.
    if (m_mode == 1 && setType != 2 && setType != kExtraSetType) return false;
    slot->registered = 1;
    slot->streamCount = descriptor->streamCount;
    // The streams and status are kept as pointers, not copied, so the host's arrays must stay
    // valid while the manager uses them.
    slot->streams = descriptor->streams;
    slot->status = descriptor->status;
    DatSetStatus* status = slot->status;
    // Numbers start at 1 and rise across all set types, so each registered set has a distinct
    // number for FindRegisteredSet.
    status->registration = m_counter++;
    status->setType = setType;
    status->info30 = status->info31 = status->info32 = status->info37 = 0;
    // Only the set's own code is reset. The codes in its file records are left as the host filled
    // them, and LoadSet skips a file that is already marked.
    status->setStatus = DAT_SET_OK;
    return true;
}

// ---------------------------------------------------------------- loading

bool CDBManager::LoadDatabaseSets(void* storageContext, bool storageFlag) {
    // One load in the life of a manager.
    if (m_loadCalled) return false;
    // Set before any work, so a load that fails also uses up the single attempt.
    m_loadCalled = 1;

    // A set whose status lists fewer file records than it has streams is
    // malformed: nothing past the host's array is read.
    for (DatSetSlot& slot : m_slots) {
        // LoadSet uses its file records without a null check and relies on this pass having
        // rejected sets with gaps.
        if (slot.registered && slot.status->setStatus == DAT_SET_OK && !RecordsCoverStreams(slot))
            slot.status->setStatus = DAT_SET_MALFORMED;
    }

    DatSetSlot* extra = SlotOf(kExtraSetType);
    if (!extra->registered || extra->status->setStatus != DAT_SET_OK) {
        extra = nullptr;
    } else if (extra->streamCount != 1) {
        extra->status->setStatus = DAT_SET_MALFORMED;
        extra = nullptr;
    }

    // Must come before the loop, because LoadSet passes the populate interface of this database to
    // each buffer.
    CreateMD5Database(storageContext, storageFlag);

    for (u16 type : kLoadOrder) {
        DatSetSlot& slot = *SlotOf(type);
        if (!slot.registered || slot.status->setStatus != DAT_SET_OK) continue;
        // The extra set goes to the first signature set that is tried. It is taken out of
        // circulation before the load, so it is not offered to a later set even if this one fails.
        DatSetSlot* attached = extra;
        extra = nullptr;
        LoadSet(slot, attached);
        if (slot.status->setStatus != DAT_SET_OK) continue;
        ReadSetInfo(slot);
        if (attached && attached->buffer && attached->status->setStatus == DAT_SET_OK) ReadSetInfo(*attached);
        // ReadSetInfo can still fail the set, hence the second status check. The extra set's own
        // status is not consulted, so a bad extra file does not keep its host set out of the list.
        if (slot.status->setStatus == DAT_SET_OK && m_loadedCount < DB_MANAGER_LOADED) m_loaded[m_loadedCount++] = &slot;
    }

    // Finalizing waits until every set has had its chance to populate the database. Having no MD5
    // database counts as OK here; only a failed finalize is reported.
    ApplyMD5Status(m_md5 && !FinalizeMD5Database() ? DAT_SET_OUT_OF_MEMORY : DAT_SET_OK);

    if (m_loadedCount == 0) return false;
    u32 best = 0;
    for (u16 i = 0; i < m_loadedCount; ++i) {
        DatFileStatus* first = FileRecord(*m_loaded[i], 0);
        const u32 value = first ? first->info33 : 0;
        // The first loaded set is taken even when its value is 0, and a later one must be strictly
        // greater. Values 0, 12, 12 in load order therefore pick the second set.
        if (!m_newest || value > best) {
            m_newest = m_loaded[i];
            best = value;
        }
    }
    return true;
}

// Works in two stages: sort the three streams into find, names and repair positions, then load
// them into one buffer. In mode 1 a file's position gives its kind; in mode 2 a translator decodes
// the file and its header gives the kind, so the order of the streams is free. Any file failure is
// merged into the set status, which decides whether the second stage runs.
void CDBManager::LoadSet(DatSetSlot& slot, DatSetSlot* extra) {
    DatSetStatus* status = slot.status;
    if (slot.streamCount != kSignatureStreams) {
        status->setStatus = DAT_SET_MALFORMED;
        return;
    }
    IHostServices* host = Host();
    if (!host) {
        status->setStatus = DAT_SET_FAILED;
        return;
    }
    if (m_mode == 2) {
        slot.translators = static_cast<CDAT5Translator**>(EngineAlloc(kSignatureStreams * sizeof(CDAT5Translator*)));
        if (!slot.translators) {
            status->setStatus = DAT_SET_OUT_OF_MEMORY;
            return;
        }
        // The array comes from a raw allocation, so it is cleared before any path can reach
        // ReleaseTranslators.
        for (u32 i = 0; i < kSignatureStreams; ++i) slot.translators[i] = nullptr;
    }
    bool unsignedSet = true;
    CDATExtHdrDef* definitions = nullptr;
    IScanObject* databases[kSignatureStreams] = {nullptr, nullptr, nullptr};

    for (u32 i = 0; i < kSignatureStreams; ++i) {
        DatFileStatus* record = FileRecord(slot, i);
        if (m_mode == 1) {
            record->kind = static_cast<u16>(i);
            // A file the host marked is left out.
            if (record->status == DAT_SET_OK) databases[i] = slot.streams[i];
        } else {
            // A provisional kind, which stands if the file fails before its header is read.
            record->kind = DAT_FILE_FIND;
            if (record->status == DAT_SET_OK) {
                CDAT5Translator* translator = new CDAT5Translator(host->GetCryptoProvider(), host->GetClassRegistry());
                slot.translators[i] = translator;
                if (!translator) {
                    record->status = DAT_SET_OUT_OF_MEMORY;
                } else if (!translator->Open(slot.streams[i])) {
                    record->status = DAT_SET_OPEN_FAILED;
                } else if (i == 0) {
                    // File 0 decides whether the set is signed, and the others must agree. If file
                    // 0 is signed, unsignedSet becomes false, and an unsigned file 1 then compares
                    // equal to it and is refused.
                    unsignedSet = !translator->IsSigned();
                } else if (translator->IsSigned() == unsignedSet) {
                    record->status = DAT_SET_OPEN_FAILED;
                }
                if (translator && record->status == DAT_SET_OK && translator->Error().IsSet())
                    record->status = DAT_SET_FILE_UNUSABLE;
                if (record->status == DAT_SET_OK) {
                    IScanObject* view = translator->GetContentView();
                    DBHeader header(view);
                    // The header covers image bytes 0 to L+49. Byte 248 is inside it from L = 199
                    // on; with L = 198 the header ends at 247 and the set type would be read from
                    // beyond it.
                    const bool known = header.HeaderLength() > 198;
                    const u16 kind = known ? header.Bytes()[247] : u16{DAT_FILE_UNDETERMINED};
                    const u16 setType = known ? header.Bytes()[248] : u16{DAT_FILE_UNDETERMINED};
                    record->kind = kind;
                    if (setType != slot.setType) {
                        // The kind is tested against its upper bound before it is used as an index
                        // into databases, so these checks must keep their order.
                        record->status = DAT_SET_WRONG_TYPE;
                    } else if (kind > DAT_FILE_REPAIR) {
                        record->status = DAT_SET_KIND_UNKNOWN;
                        record->kind = DAT_FILE_FIND;
                    } else if (databases[kind]) {
                        record->status = DAT_SET_KIND_TWICE;
                    } else {
                        databases[kind] = view;
                        if (kind == DAT_FILE_FIND) {
                            // Definitions are taken from the find file alone. They belong to this
                            // function, which deletes them once the buffer has loaded.
                            definitions = translator->LoadDefinitions();
                            if (definitions && definitions->HasError()) record->status = DAT_SET_FILE_UNUSABLE;
                        }
                    }
                }
            }
        }
        // The file's code is the first argument, so on equal rank the latest file wins: codes 5
        // and then 6 leave the set at 6.
        if (record->status != DAT_SET_OK) status->setStatus = MergeStatus(record->status, status->setStatus);
    }

    IScanObject* extraStream = nullptr;
    if (extra) {
        DatFileStatus* record = FileRecord(*extra, 0);
        record->kind = DAT_FILE_EXTRA;
        // A marked extra file fails only the extra set; the signature set goes on loading without
        // it.
        if (record->status != DAT_SET_OK) {
            extra->status->setStatus = MergeStatus(record->status, extra->status->setStatus);
            extra = nullptr;
        } else {
            extraStream = extra->streams[0];
        }
    }

    // Decoded images: a read failure of another file than the find file
    // still lets the set load.
    if (m_mode == 1 && status->setStatus == DAT_SET_READ_FAILED && FileRecord(slot, 0)->status == DAT_SET_OK)
        status->setStatus = DAT_SET_OK;

    if (status->setStatus == DAT_SET_OK) {
        slot.buffer = new CDBBuffer();
        if (!slot.buffer) {
            status->setStatus = DAT_SET_OUT_OF_MEMORY;
        } else {
            const ErrorRecord result =
                slot.buffer->Load(databases[0], databases[1], databases[2], extraStream, host, PopulateOf(),
                                  unsignedSet, definitions);
            IDatabase* database = slot.buffer->Database();
            // On failure the database is asked for the state of each file, so the host learns
            // which one was at fault. The buffer stays in the slot and is freed by the destructor.
            if (result.IsSet()) {
                status->setStatus = MapLoadError(result);
                for (u32 i = 0; i < kSignatureStreams; ++i) {
                    DatFileStatus* record = FileRecord(slot, i);
                    if (record->kind <= DAT_FILE_EXTRA)
                        record->status = MergeStatus(record->status, MapLoadError(database->GetStatus(record->kind)));
                }
            }
            // The extra set borrows the buffer here, and its status comes from the database's
            // answer for the extra kind, whether or not the load as a whole succeeded.
            if (extra) {
                extra->buffer = slot.buffer;
                DatFileStatus* record = FileRecord(*extra, 0);
                record->status = MergeStatus(record->status, MapLoadError(database->GetStatus(DAT_FILE_EXTRA)));
                extra->status->setStatus = MergeStatus(extra->status->setStatus, record->status);
            }
        }
    }

    // Definitions and translators are held until Load has returned, since the content views passed
    // to it came from the translators.
    delete definitions;
    ReleaseTranslators(slot);
}

// Looks up one row of the info table per usable file, using the file's kind as key, and copies its
// columns into the host's records. A file whose row is missing keeps its status and earlier
// values.
void CDBManager::ReadSetInfo(DatSetSlot& slot) {
    IDatabase* database = DatabaseOf(&slot);
    DatSetStatus* status = slot.status;
    for (u32 i = 0; i < slot.streamCount; ++i) {
        DatFileStatus* record = FileRecord(slot, i);
        if (!record || record->status != DAT_SET_OK) continue;
        if (record->kind > DAT_FILE_EXTRA) {
            record->status = DAT_SET_FILE_UNUSABLE;
        } else if (database) {
            const addr_word key = record->kind;
            IResultSet* row = nullptr;
            addr_word value = 0;
            if (database->Query(kInfoTable, kInfoKeyColumn, &key, &row) && row) {
                if (row->First(kInfoKeyColumn, &value)) {
                    // Bit 0 must be set: a value of 3 passes, a value of 2 makes the file
                    // unusable. A column that cannot be read is not held against the file.
                    if (row->GetValue(34, &value) && (value & 1) == 0) record->status = DAT_SET_FILE_UNUSABLE;
                    if (row->GetValue(33, &value)) record->info33 = static_cast<u16>(value);
                    // The set-wide fields come only from the find or extra file, so names and
                    // repair files cannot overwrite them.
                    if (key == DAT_FILE_FIND || key == DAT_FILE_EXTRA) {
                        if (row->GetValue(30, &value)) status->info30 = static_cast<u32>(value);
                        if (row->GetValue(31, &value)) status->info31 = static_cast<u32>(value);
                        if (row->GetValue(32, &value)) status->info32 = static_cast<u32>(value);
                        status->info37 = row->GetValue(37, &value) ? static_cast<u32>(value) : 0;
                    }
                }
                row->Release();
            }
        }
        if (record->status != DAT_SET_OK) status->setStatus = MergeStatus(status->setStatus, record->status);
    }
}

// ---------------------------------------------------------------- MD5 database

void CDBManager::ReadKeyBytes(MD5SetUpInputs& inputs) {
    memset(inputs.key, 0, sizeof(inputs.key));
    inputs.keyLength = 0;
    // Only the first registered set that has streams is consulted. A failed read there ends the
    // search with length 0 rather than moving on to the next set.
    for (u16 type : kLoadOrder) {
        const DatSetSlot& slot = *SlotOf(type);
        if (!slot.registered || slot.streamCount == 0) continue;
        u32 done = 0;
        if (!ReadStream(slot.streams[0], DB_MD5_KEY_OFFSET, inputs.key, DB_MD5_KEY_BYTES, &done)) {
            // A failed read gives no key; keep no partial bytes.
            memset(inputs.key, 0, sizeof(inputs.key));
            inputs.keyLength = 0;
        } else {
            // A read of 21 bytes gives length 21, while one of 20 or fewer gives the full
            // DB_MD5_KEY_BYTES, with the cleared buffer supplying the rest.
            inputs.keyLength = done > 20 ? done : DB_MD5_KEY_BYTES;
        }
        return;
    }
}

// Makes one MD5 digest over the heads of the find files, at most one per set. The digest depends
// on kLoadOrder, so reordering that table changes it. This runs before LoadSet assigns kinds, so
// the kind tested is the one already in the host's record.
void CDBManager::DigestSetHeads(MD5SetUpInputs& inputs) {
    inputs.hasDigest = false;
    memset(inputs.digest, 0, sizeof(inputs.digest));
    CMD5 md5;
    for (u16 type : kLoadOrder) {
        const DatSetSlot& slot = *SlotOf(type);
        if (!slot.registered) continue;
        for (u32 i = 0; i < slot.streamCount; ++i) {
            const DatFileStatus* record = FileRecord(slot, i);
            if (!record || record->kind != DAT_FILE_FIND || record->status != DAT_SET_OK) continue;
            u8 head[DB_MD5_HEAD_BYTES];
            memset(head, 0, sizeof(head));
            u32 done = 0;
            // The result is not checked because the whole zero-filled block is hashed either way,
            // which keeps each set's contribution the same length.
            ReadStream(slot.streams[i], 0, head, sizeof(head), &done);
            md5.Update(head, sizeof(head));
            inputs.hasDigest = true;
            break;
        }
    }
    if (inputs.hasDigest) md5.CopyDigest(inputs.digest);
}

// Adds up the find file sizes of the registered signature sets as a size estimate for the MD5
// database's SetUp. Files already marked with an error are left out.
u32 CDBManager::ExpectedMD5Size() {
    u64 total = 0;
    for (u16 type : kLoadOrder) {
        const DatSetSlot& slot = *SlotOf(type);
        if (!slot.registered) continue;
        for (u32 i = 0; i < slot.streamCount; ++i) {
            const DatFileStatus* record = FileRecord(slot, i);
            if (!record || record->kind != DAT_FILE_FIND || record->status != DAT_SET_OK) continue;
            IScanObject* stream = slot.streams[i];
            u64 size = 0;
            if (!stream || !stream->GetSize(&size)) size = 0;
            size &= 0xFFFFFFFFull;
            if (m_mode == 2) {
                // The header's content size is not verified yet: a set never
                // counts for more than its stream holds.
                CDATHeaderHandler* header = stream ? new CDATHeaderHandler(stream) : nullptr;
                const u64 content = header && header->IsValid() ? header->GetContentSize() : 0;
                delete header;
                // The smaller figure counts: a 1000-byte stream whose header claims 5000 adds
                // 1000, and one that claims 800 adds 800. An invalid header adds 0.
                if (content < size) size = content;
            }
            total += size;
            break;
        }
    }
    // The sum is kept in 64 bits and capped, so two files of 0xC0000000 bytes give 0xFFFFFFFF and
    // not a wrapped, much smaller number.
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(total);
}

bool CDBManager::StorageReusable() {
    const DatSetSlot& slot = *SlotOf(kMD5SetType);
    if (m_mode != 2 || !slot.registered || slot.status->setStatus != DAT_SET_OK) return false;
    const DatFileStatus* record = FileRecord(slot, 0);
    if (!record || record->status != DAT_SET_OK || slot.streamCount == 0 || !slot.streams[0]) return false;
    IContainer* container = nullptr;
    if (!slot.streams[0]->GetContainer(&container) || !container) return false;
    void* storage = nullptr;
    if (container->QueryInterface(kInfoStorageInterface, &storage) != 0 || !storage) return false;
    // Only the presence of the interface matters here, so the reference is given back at once.
    static_cast<IUnknownCIM*>(storage)->Release();
    return true;
}

// Reports the outcome of the MD5 database on the backing set when one is registered, otherwise on
// the find file of the first loaded set. If neither offers a file record, the code is dropped.
void CDBManager::ApplyMD5Status(u16 code) {
    DatSetSlot* target = nullptr;
    DatFileStatus* record = nullptr;
    DatSetSlot* backing = SlotOf(kMD5SetType);
    if (backing->registered) {
        target = backing;
        record = FileRecord(*backing, 0);
    } else if (m_loadedCount > 0) {
        target = m_loaded[0];
        for (u32 i = 0; i < target->streamCount && !record; ++i) {
            DatFileStatus* candidate = FileRecord(*target, i);
            if (candidate && candidate->kind == DAT_FILE_FIND) record = candidate;
        }
    }
    if (!record) return;
    record->status = MergeStatus(record->status, code);
    target->status->setStatus = MergeStatus(target->status->setStatus, record->status);
    if (record->status == DAT_SET_OK && target == backing) record->kind = DAT_FILE_MD5_BACKING;
}

// ---------------------------------------------------------------- answers

IDatabase* CDBManager::DatabaseOf(DatSetSlot* slot) {
    // Null for a null slot or one without a buffer, which is how the newest-set lookups fail
    // before a load or when no set loaded.
    return slot && slot->buffer ? slot->buffer->Database() : nullptr;
}

bool CDBManager::GetNewestDatabase(IDatabase** out) {
    IDatabase* database = DatabaseOf(m_newest);
    if (!out || !database) return false;
    *out = database;
    return true;
}

bool CDBManager::GetNewestSet(IDatabase** out, u32* registrationNumber) {
    IDatabase* database = DatabaseOf(m_newest);
    if (!out || !registrationNumber || !database) return false;
    *out = database;
    *registrationNumber = m_newest->status->registration;
    return true;
}

bool CDBManager::GetRegistrationNumber(u16 setType, u32* out) {
    // Each type from 2 to 5 has a slot, so the result of SlotOf needs no null check below.
    if (!out || setType < 2 || setType > 5) return false;
    const DatSetSlot* slot = SlotOf(setType);
    if (!slot->registered) return false;
    *out = slot->status->registration;
    return true;
}

u16 CDBManager::GetDatabaseCount() { return m_loadedCount; }

bool CDBManager::GetDatabase(u16 index, IDatabase** out, u32* registrationNumber) {
    // The index follows the order in which sets loaded, not slot or registration order; sets that
    // failed are not counted.
    if (index >= m_loadedCount || !out || !registrationNumber) return false;
    IDatabase* database = DatabaseOf(m_loaded[index]);
    if (!database) return false;
    *out = database;
    *registrationNumber = m_loaded[index]->status->registration;
    return true;
}

DatSetStatus* CDBManager::FindRegisteredSet(u32 registrationNumber) {
    for (u16 type : kSearchOrder) {
        const DatSetSlot* slot = SlotOf(type);
        if (slot->registered && slot->status->registration == registrationNumber) return slot->status;
    }
    return nullptr;
}

// ---------------------------------------------------------------- MD5 database life

void CDBManager::CreateMD5Database(void* storageContext, bool storageFlag) {
    DatSetSlot* backing = SlotOf(kMD5SetType);
    // Without the host's services no set loads: no MD5 database either.
    m_md5 = Host() ? new CVMD5DB() : nullptr;
    // A database that reports itself disabled is treated like one that could not be created.
    if (m_md5 && !m_md5->IsEnabled()) DestroyMD5Database();
    if (!m_md5 && backing->registered) backing->status->setStatus = DAT_SET_OUT_OF_MEMORY;

    MD5SetUpInputs* inputs = static_cast<MD5SetUpInputs*>(EngineAlloc(sizeof(MD5SetUpInputs)));
    if (!inputs) {
        DestroyMD5Database();
        if (backing->registered) backing->status->setStatus = DAT_SET_OUT_OF_MEMORY;
        return;
    }
    ReadKeyBytes(*inputs);

    IScanObject* backingFile = nullptr;
    inputs->hasDigest = false;
    if (backing->registered) {
        DatSetStatus* status = backing->status;
        const DatFileStatus* first = FileRecord(*backing, 0);
        bool usable = status->setStatus == DAT_SET_OK;
        if (usable && backing->streamCount != 1) {
            status->setStatus = DAT_SET_MALFORMED;
            usable = false;
        }
        // The short-circuit order matters: the first record is tested for null before its status
        // is read, and streams[0] is touched only after the count is known to be 1.
        usable = usable && first && first->status == DAT_SET_OK && backing->streams[0];
        if (usable) {
            backingFile = backing->streams[0];
        } else {
            // A registered but unusable backing file means no MD5 database at all, rather than one
            // without backing. The signature sets can still load, as PopulateOf then returns null.
            DestroyMD5Database();
        }
        DigestSetHeads(*inputs);
    }
    inputs->expectedSize = ExpectedMD5Size();
    const bool reusable = StorageReusable();

    if (m_md5) {
        TCheckedArray<u8> key, fingerprint;
        // If either copy fails, the database is dropped instead of being set up with partial
        // inputs.
        bool copied = key.AppendRange(inputs->key, inputs->keyLength);
        if (inputs->hasDigest) copied = copied && fingerprint.AppendRange(inputs->digest, sizeof(inputs->digest));
        if (copied) {
            // The storage context is passed on only when the backing file's container offers the
            // storage interface. The digest is present only with a registered backing set, because
            // it is computed in that branch alone.
            m_md5->SetUp(Host(), reusable ? storageContext : nullptr, storageFlag ? 1 : 0, &key, backingFile,
                         inputs->hasDigest ? &fingerprint : nullptr, inputs->expectedSize);
        } else {
            DestroyMD5Database();
            if (backing->registered) backing->status->setStatus = DAT_SET_OUT_OF_MEMORY;
        }
    }
    // Clears the key bytes before the memory is returned. A plain memset just before a free may be
    // optimized away, which explicit_bzero prevents.
    explicit_bzero(inputs->key, sizeof(inputs->key));
    EngineFree(inputs);
}

// Also false when there is no database, so LoadDatabaseSets tests m_md5 first to avoid reporting
// an absent one as out of memory.
bool CDBManager::FinalizeMD5Database() { return m_md5 && m_md5->Finalize(); }

void CDBManager::DestroyMD5Database() {
    delete m_md5;
    m_md5 = nullptr;
}

IDBPopulate* CDBManager::PopulateOf() { return m_md5 ? m_md5->Populate() : nullptr; }

// The manager keeps ownership of the MD5 database, so the returned pointer must not be used after
// the manager is destroyed.
bool CDBManager::GetMD5Database(IDatabase** out) {
    if (!m_md5 || !out) return false;
    *out = m_md5->Database();
    return true;
}
