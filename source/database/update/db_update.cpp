/*
 * Brings a set of three DAT files up to a newer version by applying a chain of delta packages.
 * Update drives it in a fixed order: open and check the current set, open the packages and check
 * their chain, copy the set into one of two caches, apply each package from one cache into the
 * other, then rebuild, check and write the files. The steps share m_error, which is mapped to the
 * returned code at the end, and a warning flag that can override that code. An object serves a
 * single update, so state is not reset between runs.
 */
#include "database/update/db_update.h"

#include <string.h>

#include <new>

#include "database/dat/dat_format.h"
#include "database/dat/dat_reader.h"
#include "database/update/dat_set_cache.h"
#include "database/dat/dat_writer.h"
#include "database/manager/db_buffer.h"
#include "database/manager/db_image.h"
#include "database/tables/db_info_record.h"
#include "database/update/delta_package.h"
#include "database/update/difference_extractor.h"
#include "database/update/smart_update.h"
#include "runtime/host/callback.h"
#include "runtime/component/create_component.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/host_temp_storage.h"
#include "scanaccess/objects/scan_object_interface.h"
#include "scanaccess/objects/tmp_memory.h"

namespace {

enum : u32 {
    // Length of the filler in front of the content of an image in memory. BuildDatFile leaves it
    // out of the file, and every size held against it includes it.
    kImagePrefix = 48,
    kHeaderKnown = 198,  // a database header longer than this names kind, type and id
    kKindOffset = 247,
    kSetTypeOffset = 248,
    kCopyPiece = 4096,
    kClassDirectory = 1,
    kInfoTable = 0,
    kInfoKeyColumn = 29,
    kInfoSignedColumn = 34,
};

// A DAT file built into memory: the writer's output.
class TmpOutput : public IDatOutput {
public:
    explicit TmpOutput(IScanObject* target) : m_target(target), m_at(0) {}
    // The position moves on only after a complete write, so successive calls append without gaps.
    // A short write is reported as a failure.
    bool Write(const u8* data, u32 length) override {
        u64 done = 0;
        if (!m_target->Write(m_at, data, length, &done) || done != length) return false;
        m_at += length;
        return true;
    }

private:
    // Borrowed: the caller keeps the target alive while writing and releases it.
    IScanObject* m_target;
    u64 m_at;
};

}  // namespace

// Folds engine errors into the smaller set of update results. Several codes can share one result,
// as ERR_DAT_CORRUPTED and ERR_DRIVER_FAILED do, and a code without a case here, such as
// ERR_COMPONENT_FAILED from BuildDatFile, ends as UPDATE_FAILED.
u16 MapUpdateResult(const ErrorRecord& record) {
    if (!record.IsSet()) return UPDATE_OK;
    switch (record.code) {
        case ERR_NOT_AVAILABLE: return UPDATE_NOT_AVAILABLE;
        case ERR_API_PARAMETER: return UPDATE_BAD_REQUEST;
        case ERR_OUT_OF_MEMORY: return UPDATE_OUT_OF_MEMORY;
        case ERR_INVALID_SCAN_OBJECT: return UPDATE_INVALID_OBJECT;
        case ERR_READ_FAILED: return UPDATE_READ_FAILED;
        case ERR_EXT_CONFIGURATION:
        case ERR_COMP_CONFIGURATION:
        case ERR_NOT_INITIALISED: return UPDATE_NOT_CONFIGURED;
        case ERR_DAT_CORRUPTED:
        case ERR_DRIVER_FAILED: return UPDATE_CORRUPTED;
        case ERR_CALLER_DENIED:
        case ERR_CALLER_TERMINATED: return UPDATE_CANCELLED;
        case ERR_DAT_CONFIGURATION: return UPDATE_DAT_CONFIGURATION;
        case ERR_END_OF_LIFE: return UPDATE_END_OF_LIFE;
        case ERR_INFO_NOT_AVAILABLE: return UPDATE_INFO_NOT_AVAILABLE;
        default: return UPDATE_FAILED;
    }
}

// ------------------------------------------------------------ host objects

CDBUpdate::INIT_INFO::~INIT_INFO() { ReleaseAll(); }

// The file goes before the storage and the component it was obtained through. Clearing the
// pointers lets the destructor run after an explicit call without releasing twice.
void CDBUpdate::INIT_INFO::ReleaseAll() {
    if (file != nullptr) file->Release();
    if (storage != nullptr) storage->Release();
    if (component != nullptr) component->Release();
    file = nullptr;
    storage = nullptr;
    component = nullptr;
}

// The reader is deleted here, before the base part releases the file that the reader was opened
// on.
CDBUpdate::DAT_INFO::~DAT_INFO() { ReleaseReader(); }

void CDBUpdate::DAT_INFO::ReleaseReader() {
    delete reader;
    reader = nullptr;
    // The content stream belongs to the reader and is not released separately; once the reader is
    // gone the pointer would dangle.
    contentStream = nullptr;
}

// As with the reader above, the package goes before the base part releases the file it was made
// from.
CDBUpdate::INCREMENT_SLOT::~INCREMENT_SLOT() { delete package; }

// -------------------------------------------------------------- CDBUpdate

CDBUpdate::CDBUpdate(IHostServices* host)
    : CZULCmdTarget(host), m_xDBUpdate(this), m_slots(nullptr), m_slotCount(0), m_setType(2), m_setId(0),
      m_warningSent(0), m_callback(nullptr), m_registry(nullptr), m_crypto(nullptr), m_utf8Names(0),
      m_writeOutput(1), m_used(0) {
    m_cachePair.destination = 0;
    m_cachePair.cache[0] = new CDATSetCache();
    m_cachePair.cache[1] = new CDATSetCache();
    // A constructor cannot return a failure, so it is kept in this flag. Update tests it before
    // the caches are used and reports ERR_OUT_OF_MEMORY.
    m_cachePair.ready = m_cachePair.cache[0] != nullptr && m_cachePair.cache[1] != nullptr;
    for (IScanObject*& built : m_built) built = nullptr;
}

CDBUpdate::~CDBUpdate() {
    // The slots were constructed in place in raw engine memory, so their destructors are called by
    // hand before the block is freed.
    for (u32 i = 0; i < m_slotCount && m_slots != nullptr; ++i) m_slots[i].~INCREMENT_SLOT();
    EngineFree(m_slots);
    for (IScanObject* built : m_built)
        if (built != nullptr) built->Release();
    delete m_callback;
    delete m_cachePair.cache[0];
    delete m_cachePair.cache[1];
}

// Only the first warning reaches the host. The flag is set even without a callback, because Result
// depends on it too.
void CDBUpdate::Warn(u32 code) {
    if (m_warningSent) return;
    m_warningSent = 1;
    if (m_callback != nullptr) m_callback->NotifyValue(EVENT_UPDATE_WARNING, 0, code);
}

// Once a warning was sent, the outcome is UPDATE_WARNED whatever m_error maps to; only a
// cancellation still shows through. A package with a wrong source version therefore returns
// UPDATE_WARNED, not the result of its ERR_API_PARAMETER.
u16 CDBUpdate::Result(bool trim) {
    if (trim) EngineTrim();
    const u16 result = MapUpdateResult(m_error);
    if (m_warningSent) return result == UPDATE_CANCELLED ? UPDATE_CANCELLED : UPDATE_WARNED;
    return result;
}

u16 CDBUpdate::Update(UpdateRequest* request, CParameterHandler* parameters, IHostCryptoProvider* crypto,
                      IClassRegistry* registry) {
    // One object serves one update; a second call changes nothing.
    if (m_used) return UPDATE_NOT_AVAILABLE;
    // Set before any check, so a call that fails on its parameters uses the object up as well.
    m_used = 1;
    m_registry = registry;
    m_crypto = crypto;
    m_error.Clear();
    if (!SetUpCallback(parameters)) return MapUpdateResult(m_error);
    if (!RequestUsable(request)) {
        m_error.SetError(ERR_API_PARAMETER);
        return UPDATE_BAD_REQUEST;
    }
    if (!OpenCurrentSet(request->current)) {
        Fail(ERR_DAT_CONFIGURATION);
        return Result(false);
    }
    if (!CheckCurrentSet()) {
        Fail(ERR_API_PARAMETER);
        return Result(false);
    }
    if (!OpenPackages(request->packages)) {
        Fail(ERR_DAT_CONFIGURATION);
        return Result(false);
    }
    // The start event comes only after the current set and the whole package chain have been
    // accepted; a refused request ends without it.
    m_callback->NotifyValue(EVENT_UPDATE_START, 0, m_setId);
    if (!m_cachePair.ready) {
        Fail(ERR_OUT_OF_MEMORY);
        return Result(true);
    }
    const bool applied = ApplyPackages();
    CDATSetCache* result = m_cachePair.cache[m_cachePair.destination];
    // Building the output takes a content buffer and a file image for each kind, so the cache that
    // does not hold the result is emptied first.
    m_cachePair.cache[1 - m_cachePair.destination]->Clear();
    if (applied && !m_error.IsSet() && m_writeOutput) WriteOutputSet(request->output, result);
    result->Clear();
    return Result(true);
}

// The event callback is mandatory: later steps call m_callback without testing it, so Update must
// stop when this fails.
bool CDBUpdate::SetUpCallback(CParameterHandler* parameters) {
    void* function = nullptr;
    if (parameters == nullptr || !parameters->GetParameter(PARAM_EVENT_CALLBACK, &function, nullptr) ||
        function == nullptr)
        return FailWith(m_error, ERR_API_PARAMETER, false);
    m_callback = new CCallBack(0, reinterpret_cast<HostEventCallback>(function), parameters, nullptr);
    if (m_callback == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    // No value is fetched for these two switches; it is enough that the parameter is found. The
    // second one is inverted: its presence turns writing off, and the packages are then applied
    // without producing files.
    m_utf8Names = parameters->GetParameter(UPDATE_PARAM_UTF8_NAMES, nullptr, nullptr) ? 1 : 0;
    m_writeOutput = parameters->GetParameter(UPDATE_PARAM_NO_OUTPUT, nullptr, nullptr) ? 0 : 1;
    return true;
}

bool CDBUpdate::RequestUsable(const UpdateRequest* request) {
    if (request == nullptr || request->current == nullptr || request->output == nullptr ||
        request->packages == nullptr)
        return false;
    // A set is exactly three files on both sides. The number of packages is free and may be zero,
    // in which case the current set itself is built again as the output.
    if (request->current->count != 3 || request->output->count != 3) return false;
    const DatFileList* const lists[3] = {request->current, request->output, request->packages};
    for (const DatFileList* list : lists) {
        // Paths need their array whatever the count; any list with items does.
        if (list->items == nullptr && (list->sourceKind == DAT_LIST_PATHS || list->count != 0)) return false;
    }
    // Writing knows paths and names only.
    return request->output->sourceKind == DAT_LIST_PATHS || request->output->sourceKind == DAT_LIST_NAMED;
}

// ------------------------------------------------------------ opening files

bool CDBUpdate::OpenFile(const DatFileList* list, u32 index, u8 flag, INIT_INFO* out) {
    // The flag is 0 for an input and 1 for a destination. A list of another kind than paths or
    // names returns false without setting an error here; for the current set and the packages,
    // Update calls Fail afterwards.
    if (index >= list->count) return FailWith(m_error, ERR_API_PARAMETER, false);
    const char* item = list->items[index];
    if (item == nullptr) return FailWith(m_error, ERR_API_PARAMETER, false);
    if (list->sourceKind == DAT_LIST_PATHS) return OpenByPath(item, flag, out);
    if (list->sourceKind == DAT_LIST_NAMED) return OpenByName(item, out);
    return false;
}

bool CDBUpdate::OpenByPath(const char* item, u8 flag, INIT_INFO* out) {
    TSFilename directory(item, m_utf8Names != 0);
    // The copy keeps the file name, which the next call strips from the directory path.
    const TSFilename name(directory);
    directory.RemoveFileName();
    void* component = nullptr;
    const u32 status = CreateComponent(&component, kClassDirectory, IID_CONTAINER, Host(), m_registry);
    if (status != 0 || component == nullptr) {
        m_error.SetFromStatus(status != 0 ? status : RESULT_NO_CLASS);
        return false;
    }
    // Stored at once, so that each later return leaves the component to the owner's ReleaseAll.
    out->component = static_cast<IContainer*>(component);
    DirectoryOpenParams params = {directory.GetPath(), nullptr, 0};
    // Destinations that cannot be reached are a fault of the request.
    const u32 failure = flag ? ERR_API_PARAMETER : ERR_READ_FAILED;
    if (!out->component->OpenDirectory(&params)) return FailWith(m_error, failure, false);
    IScanObject* file = nullptr;
    if (!out->component->OpenEntry(name.GetFileName(), flag, &file) || file == nullptr) {
        if (file != nullptr) file->Release();
        // Only inputs warn here. For destinations WriteOutputSet sends its own warning.
        if (!flag) Warn(UPDATE_WARN_INPUT_OPEN);
        return FailWith(m_error, failure, false);
    }
    out->file = file;
    return true;
}

// Opens an item by name through the temporary storage component, which receives the name together
// with the callback and then creates the scan object. There is no flag, so inputs and destinations
// take the same way.
bool CDBUpdate::OpenByName(const char* item, INIT_INFO* out) {
    void* component = nullptr;
    u32 status = CreateComponent(&component, CLASS_HOST_TEMP_STORAGE, IID_CONTAINER, Host(), m_registry);
    if (status != 0 || component == nullptr) {
        m_error.SetFromStatus(status != 0 ? status : RESULT_NO_CLASS);
        return false;
    }
    out->component = static_cast<IContainer*>(component);
    void* storage = nullptr;
    status = out->component->QueryInterface(INTERFACE_HOST_TEMP_STORAGE, &storage);
    if (status != 0 || storage == nullptr) {
        m_error.SetFromStatus(status != 0 ? status : RESULT_NO_INTERFACE);
        return false;
    }
    out->storage = static_cast<IHostTempStorage*>(storage);
    const HostNamedItemRequest request = {item, m_callback};
    IScanObject* file = nullptr;
    if (out->storage->OpenNamed(&request) && out->storage->CreateScanObject(&file) && file != nullptr) {
        out->file = file;
        return true;
    }
    ErrorRecord* reason = out->storage->GetError();
    // The storage's own reason is taken over before the general configuration error is raised.
    if (reason != nullptr && reason->IsSet()) m_error.CopyFrom(*reason);
    Fail(ERR_COMP_CONFIGURATION);
    return false;
}

bool CDBUpdate::OpenReader(DAT_INFO* info) {
    info->reader = new CDAT5Translator(m_crypto, m_registry);
    if (info->reader == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    if (!info->reader->Open(info->file) || info->reader->GetContentView() == nullptr) {
        // A file that opens but offers no content view is treated as corrupt too, and the reader
        // is dropped so that no half-open state remains.
        info->ReleaseReader();
        return FailWith(m_error, ERR_DAT_CORRUPTED, false);
    }
    info->contentStream = info->reader->GetContentView();
    return true;
}

// -------------------------------------------------------------- current set

bool CDBUpdate::OpenCurrentSet(const DatFileList* list) {
    for (u32 i = 0; i < 3; ++i) {
        DAT_INFO& info = m_current[i];
        if (!OpenFile(list, i, 0, &info) || !OpenReader(&info)) return false;
        const DBHeader header(info.contentStream);
        // The kind and set type bytes lie far into the header, so its length is tested before they
        // are read.
        if (header.HeaderLength() <= kHeaderKnown) return FailWith(m_error, ERR_DAT_CONFIGURATION, false);
        // The kind comes from the file and not from its place in the list, so the caller may give
        // the three current files in any order.
        info.fileKind = header.Bytes()[kKindOffset];
        info.setType = header.Bytes()[kSetTypeOffset];
        info.setId = header.SetId();
    }
    return true;
}

// Demands one file of each kind, all with the same set type and id. Each kind sets one bit: kinds
// 1, 0, 2 give 2, 3, 7 and pass, while 0, 1, 1 fail at the third file because bit 1 is already
// set. The range test comes first and keeps the shift small.
bool CDBUpdate::CheckCurrentSet() {
    u32 seen = 0;
    for (const DAT_INFO& info : m_current) {
        if (info.fileKind > 2 || (seen & (1u << info.fileKind)) != 0) return false;
        seen |= 1u << info.fileKind;
        if (info.setType != m_current[0].setType || info.setId != m_current[0].setId) return false;
    }
    m_setType = m_current[0].setType;
    m_setId = m_current[0].setId;
    return true;
}

bool CDBUpdate::OpenPackages(const DatFileList* list) {
    if (list->count == 0) return true;
    m_slots = static_cast<INCREMENT_SLOT*>(EngineAlloc(list->count * sizeof(INCREMENT_SLOT)));
    if (m_slots == nullptr) {
        Fail(ERR_OUT_OF_MEMORY);
        EngineTrim();
        return false;
    }
    // Every slot is constructed before m_slotCount is set, since the destructor destroys that
    // many. A failure while opening packages thus leaves only valid slots, some of them still
    // empty.
    for (u32 i = 0; i < list->count; ++i) new (&m_slots[i]) INCREMENT_SLOT();
    m_slotCount = list->count;
    bool ok = true;
    for (u32 i = 0; i < m_slotCount && ok; ++i) {
        INCREMENT_SLOT& slot = m_slots[i];
        if (!OpenFile(list, i, 0, &slot)) {
            ok = false;
            break;
        }
        slot.package = new CDeltaGen(slot.file, m_crypto);
        if (slot.package == nullptr) {
            Fail(ERR_OUT_OF_MEMORY);
            ok = false;
        } else if (!slot.package->Open()) {
            Warn(slot.package->Error().IsSet() && slot.package->Error().code == ERR_DAT_CORRUPTED
                     ? UPDATE_WARN_PACKAGE_CORRUPT
                     : UPDATE_WARN_PACKAGE_OPEN);
            ok = false;
        }
    }
    if (ok) {
        // An unbroken chain from the current set, all of its set type.
        for (u32 i = 0; i < m_slotCount; ++i) {
            // Each package must start at the version the one before it reached. For a current set
            // id of 100, packages 100 to 101 and 101 to 103 are accepted; a second package
            // starting at 102 breaks the chain. Only the continue branch gets past the Fail below.
            const CDeltaGen* package = m_slots[i].package;
            if (i == 0 && package->SourceVersion() != m_setId) {
                Warn(UPDATE_WARN_FIRST_SOURCE);
            } else if (i != 0 && package->SourceVersion() != m_slots[i - 1].package->TargetVersion()) {
                Warn(UPDATE_WARN_CHAIN_BROKEN);
            } else if (package->SetType() != m_setType) {
                // A later package of another set type fails without a warning, so Result gives the
                // mapped error instead of UPDATE_WARNED.
                if (i == 0) Warn(UPDATE_WARN_SET_TYPE);
            } else {
                continue;
            }
            Fail(ERR_API_PARAMETER);
            ok = false;
            break;
        }
    }
    if (!ok) EngineTrim();
    return ok;
}

// ------------------------------------------------------------------ applying

bool CDBUpdate::ApplyPackages() {
    CDATSetCache** cache = m_cachePair.cache;
    cache[0]->Clear();
    cache[1]->Clear();
    // d is the cache written next and 1 - d the one read. The current set is copied into cache 1.
    // With two packages, the first reads cache 1 and writes cache 0; then d becomes 1, cache 1 is
    // cleared, and the second reads cache 0 and writes cache 1, which ends as the destination.
    u32 d = 0;
    for (u32 kind = 0; kind < 3; ++kind) {
        for (DAT_INFO& info : m_current) {
            if (info.fileKind == kind && !cache[1 - d]->CopyIntoSlot(kind, info.contentStream)) {
                Fail(ERR_DAT_CORRUPTED);
                break;
            }
        }
    }
    // The copies are complete or have failed by now, so the readers and their content streams are
    // no longer needed.
    for (DAT_INFO& info : m_current) info.ReleaseReader();
    if (m_error.IsSet()) {
        m_cachePair.destination = d;
        return false;
    }
    if (m_slotCount == 0) {
        // Without packages the untouched copy is the result, so the destination is the cache that
        // was filled. The return also guarantees the loop below at least one slot.
        m_cachePair.destination = 1 - d;
        return true;
    }
    bool ok = true;
    // The loop ends at the break after the last package, before the caches are swapped, so d still
    // names the cache just written.
    for (u32 i = 0; ok; ++i) {
        ok = ApplyOne(i, cache[1 - d], cache[d]);
        if (!ok || i + 1 == m_slotCount) break;
        d = 1 - d;
        cache[d]->Clear();
    }
    m_cachePair.destination = d;
    return ok;
}

bool CDBUpdate::ApplyOne(u32 index, CDATSetCache* from, CDATSetCache* to) {
    CDeltaGen* package = m_slots[index].package;
    // All three target images are sized before any content is produced, so a bad size in the last
    // section stops the package before work starts.
    for (u16 kind = 0; kind < 3; ++kind) {
        if (!package->SelectSection(kind)) return FailWith(m_error, ERR_DAT_CORRUPTED, false);
        // The target must hold a database image; its size obeys the bound.
        const u32 size = package->TargetSize();
        if (size <= kImagePrefix || size > kDeltaSizeLimit) return FailWith(m_error, ERR_DAT_CORRUPTED, false);
        if (!to->PrepareSlot(kind, size)) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    // The host is asked once per package. A nonzero answer stops the update before this package is
    // applied, and ERR_CALLER_DENIED becomes UPDATE_CANCELLED.
    if (m_callback->NotifyValue(EVENT_UPDATE_CANCEL_POLL, 0, 0) != 0) return FailWith(m_error, ERR_CALLER_DENIED, false);
    // Stays false for a package of neither kind, which then fails below as corrupt.
    bool applied = false;
    if (package->Kind() == DELTA_KIND_BYTES) {
        CSmartUpdate update(m_crypto);
        applied = update.Run(from, to, package);
        if (update.Error().IsSet()) m_error.CopyFrom(update.Error());
    } else if (package->Kind() == DELTA_KIND_DATABASE) {
        DifferenceExtractor extractor(m_crypto);
        applied = extractor.Run(from, to, package);
        if (extractor.Error().IsSet()) m_error.CopyFrom(extractor.Error());
    }
    EngineTrim();
    // A package that fails without a reason of its own is a damaged one.
    if (!applied) return FailWith(m_error, m_error.IsSet() ? m_error.code : ERR_DAT_CORRUPTED, false);
    // Reports the version just reached, once for each applied package.
    m_callback->NotifyValue(EVENT_UPDATE_PROGRESS, 0, package->TargetVersion());
    return true;
}

// ------------------------------------------------------------------ writing

bool CDBUpdate::BuildDatFile(u32 kind, IScanObject* image) {
    if (m_built[kind] != nullptr) m_built[kind]->Release();
    m_built[kind] = nullptr;
    u64 size = 0;
    // An image of the prefix alone, or less, has no content to store.
    if (image == nullptr || !image->GetSize(&size) || size <= kImagePrefix || size > kDeltaSizeLimit)
        return FailWith(m_error, ERR_DAT_CORRUPTED, false);
    // An image of 1048 bytes yields 1000 bytes of content. The test above keeps this subtraction
    // from wrapping.
    const u32 contentSize = static_cast<u32>(size - kImagePrefix);
    // Stored packing: the content as it stands.
    u8* body = static_cast<u8*>(EngineAlloc(contentSize));
    if (body == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    u64 done = 0;
    if (!image->Read(kImagePrefix, body, contentSize, &done) || done != contentSize) {
        EngineFree(body);
        return FailWith(m_error, ERR_COMPONENT_FAILED, false);
    }
    const u32 fileSize = kDatHeaderSize + DatPaddedLength(contentSize);
    CTmpMemory* file = new CTmpMemory(fileSize, fileSize);
    if (file == nullptr || file->GetError()->IsSet()) {
        if (file != nullptr) file->Release();
        EngineFree(body);
        return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    // From here the member owns the file, so a failed write below needs no release: the destructor
    // or the next build of this kind does it.
    m_built[kind] = file;
    DatWriteRequest request = {m_crypto, body, contentSize, contentSize, kDatStorageStored};
    TmpOutput output(file);
    ErrorRecord writeError;
    const bool ok = WriteDatFile(request, &output, &writeError);
    EngineFree(body);
    if (!ok) return FailWith(m_error, ERR_COMPONENT_FAILED, false);
    return true;
}

// Reads the built files back as a later load would: each must open, carry its own kind and the
// type of the current set, and share one set id. Then all three are loaded together into a
// temporary database, whose information table is queried for each of them.
bool CDBUpdate::CheckBuiltSet() {
    CDAT5Translator* readers[3] = {nullptr, nullptr, nullptr};
    IScanObject* views[3] = {nullptr, nullptr, nullptr};
    bool ok = true;
    for (u32 kind = 0; kind < 3 && ok; ++kind) {
        readers[kind] = new CDAT5Translator(m_crypto, m_registry);
        ok = readers[kind] != nullptr && readers[kind]->Open(m_built[kind]) &&
             (views[kind] = readers[kind]->GetContentView()) != nullptr;
        if (ok) {
            const DBHeader header(views[kind]);
            // The id is compared with that of file 0 and not with m_setId, which still holds the
            // id from before the packages.
            ok = header.HeaderLength() > kHeaderKnown && header.Bytes()[kKindOffset] == kind &&
                 header.Bytes()[kSetTypeOffset] == m_setType && header.SetId() == DBHeader(views[0]).SetId();
        }
    }
    CDBBuffer* buffer = ok ? new CDBBuffer() : nullptr;
    if (buffer != nullptr) {
        const ErrorRecord loaded =
            buffer->Load(views[0], views[1], views[2], nullptr, Host(), nullptr, !readers[0]->IsSigned(), nullptr);
        ok = !loaded.IsSet();
        // Every database of the set must be counted signed, as a load asks.
        for (addr_word kind = DB_INFO_FIND; kind <= DB_INFO_REPAIR && ok; ++kind) {
            IResultSet* row = nullptr;
            addr_word value = 0;
            // First must succeed before GetValue is asked for the signed column. The key it stores
            // in value is then overwritten, and only the lowest bit of the new value counts.
            ok = buffer->Database()->Query(kInfoTable, kInfoKeyColumn, &kind, &row) && row != nullptr &&
                 row->First(kInfoKeyColumn, &value) && row->GetValue(kInfoSignedColumn, &value) && (value & 1) != 0;
            if (row != nullptr) row->Release();
        }
        delete buffer;
    } else if (ok) {
        Fail(ERR_OUT_OF_MEMORY);
        ok = false;
    }
    // The buffer was loaded from the readers' views, so the readers are deleted after it. Entries
    // that were not reached are null, which delete ignores.
    for (CDAT5Translator* reader : readers) delete reader;
    if (!ok) Fail(ERR_DAT_CORRUPTED);
    return ok;
}

bool CDBUpdate::CopyBuiltFile(u32 kind, IScanObject* destination) {
    IScanObject* built = m_built[kind];
    u64 size = 0;
    if (!built->GetSize(&size)) {
        Warn(UPDATE_WARN_WRITE);
        return FailWith(m_error, ERR_COMPONENT_FAILED, false);
    }
    u8 piece[kCopyPiece];
    // A file of 10000 bytes goes in pieces of 4096, 4096 and 1808.
    for (u64 at = 0; at < size;) {
        u64 want = size - at;
        if (want > kCopyPiece) want = kCopyPiece;
        u64 got = 0;
        // An empty read must fail, or the loop would never advance. Read faults give
        // ERR_COMPONENT_FAILED, write faults ERR_OPERATION_FAILED.
        if (!built->Read(at, piece, want, &got) || got == 0 || got > want) {
            Warn(UPDATE_WARN_WRITE);
            return FailWith(m_error, ERR_COMPONENT_FAILED, false);
        }
        u64 written = 0;
        if (!destination->Write(at, piece, got, &written) || written != got) {
            Warn(UPDATE_WARN_WRITE);
            return FailWith(m_error, ERR_OPERATION_FAILED, false);
        }
        at += got;
    }
    return true;
}

bool CDBUpdate::WriteOutputSet(const DatFileList* list, CDATSetCache* set) {
    // Everything is built and checked before any destination opens.
    for (u32 kind = 0; kind < 3; ++kind)
        if (!BuildDatFile(kind, set->Image(kind))) return false;
    if (!CheckBuiltSet()) return false;
    // Released by their destructors on every return. The output list is indexed by kind, so its
    // items must come in the order find, names, repair, unlike the current list.
    INIT_INFO destinations[3];
    bool ok = true;
    for (u32 kind = 0; kind < 3 && ok; ++kind) {
        ok = OpenFile(list, kind, 1, &destinations[kind]);
        u64 size = 0;
        // Each destination is opened for writing and set to its final size before the first byte
        // is copied to any of them.
        if (ok && !(destinations[kind].file->OpenWrite() && m_built[kind]->GetSize(&size) &&
                    destinations[kind].file->SetSize(size))) {
            Warn(UPDATE_WARN_WRITE);
            Fail(ERR_OPERATION_FAILED);
            ok = false;
        }
    }
    for (u32 kind = 0; kind < 3 && ok; ++kind) ok = CopyBuiltFile(kind, destinations[kind].file);
    // Closing and committing wait until all three copies have succeeded, so a failed copy leaves
    // no destination committed.
    for (u32 kind = 0; kind < 3 && ok; ++kind) {
        if (!destinations[kind].file->CloseWrite() || !destinations[kind].file->Commit()) {
            Warn(UPDATE_WARN_WRITE);
            Fail(ERR_OPERATION_FAILED);
            ok = false;
        }
    }
    return ok;
}
