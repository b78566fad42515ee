/*
 * Presents an engine Directory or a single engine File as a walk over scannable members. Open
 * builds a file buffer over the parent, lets the format hook make the engine object on it and
 * turns that object's status into the wrapper's error record. Rewind arms the walk, NextEntry
 * fills a record with file, stream and property bits, CreateEntryObject copies it into a member,
 * and the member's destructor returns it through ReleaseEntry. Once the error record is set,
 * NextEntry yields nothing. Members call their wrapper even while being destroyed, so it must
 * outlive them.
 */
#include "scanaccess/containers/container_wrappers.h"

#include <cstdint>

#include "scanaccess/containers/engine_file.h"
#include "scanaccess/containers/container_entry.h"
#include "scanaccess/cache/file_buffer.h"
#include "scanaccess/containers/wrapper_file.h"
#include "scanaccess/containers/archive_file.h"
#include "scanaccess/containers/engine_directory.h"

const KindProperty g_fileKindProperties[12] = {
    {12, 0x40},   {14, 0x4},    {11, 0x20},    {72, 0x100},   {73, 0x200},   {77, 0x400},
    {43, 0x800},  {255, 0x1000}, {24, 0x2000}, {25, 0x4000},  {13, 0x10000}, {70, 0x100000},
};

// Statuses 4 and 5 have no row: the open succeeds with them, and MapDirectoryProperties shows them
// as bits 0x40 and 0x20.
const StatusMapping g_directoryStatusMap[3] = {
    {1, ERR_COMPONENT_FAILED, 0},
    {2, ERR_OPERATION_FAILED, DETAIL_NOT_THIS_FORMAT},
    {3, ERR_OUT_OF_MEMORY, 0},
};

const StatusMapping g_fileStatusMap[9] = {
    {1, ERR_NOT_INITIALISED, 0},
    {3, ERR_NOT_INITIALISED, 0},
    {2, ERR_READ_FAILED, DETAIL_STREAM_NOT_READY},
    {6, ERR_READ_FAILED, DETAIL_STREAM_NOT_READY},
    {8, ERR_READ_FAILED, DETAIL_STREAM_NOT_READY},
    {4, ERR_OPERATION_FAILED, DETAIL_NOT_THIS_FORMAT},
    {5, ERR_OUT_OF_MEMORY, 0},
    {7, ERR_OUT_OF_MEMORY, 0},
    {0, 0, 0},  // status 0 is usable: no row applies
};

// The bits add up: a file that accepts kinds 12 and 24 gets 0x1 | 0x40 | 0x2000 = 0x2041. A null
// file still answers PROP_FILE.
u32 MapFileProperties(File* file) {
    u32 properties = PROP_FILE;
    if (!file) return properties;
    for (const KindProperty& row : g_fileKindProperties)
        if (file->IsA(row.kind)) properties |= row.property;
    return properties;
}

u32 MapDirectoryProperties(Directory* directory) {
    u32 properties = PROP_CONTAINER;
    if (!directory) return properties;
    if (directory->IsA(2)) properties |= 0x4;
    if (directory->IsA(3)) properties |= 0x80;
    // Entries that cannot be listed without a password, marked as an
    // encrypted member is.
    if (directory->IsA(FILE_KIND_ENCRYPTED)) properties |= 0x2000;
    u32 status = directory->GetStatus();
    if (status == 4) properties |= 0x40;
    if (status == 5) properties |= 0x20;
    return properties;
}

// The first matching row wins. Directory status 2 leaves ERR_OPERATION_FAILED with
// DETAIL_NOT_THIS_FORMAT, while status 3 leaves ERR_OUT_OF_MEMORY without a detail.
void ApplyStatusMap(const StatusMapping* map, u32 rows, u32 status, ErrorRecord* record) {
    if (status == 0 || !record) return;
    for (u32 i = 0; i < rows; ++i) {
        if (map[i].status != status) continue;
        if (map[i].detail)
            record->SetErrorDetail(map[i].code, map[i].detail);
        else
            record->SetError(map[i].code);
        return;
    }
}

namespace entryfile {
bool Rename(File* file, const char* name) { return file && file->Rename(name); }
bool Delete(File* file) { return file && file->Delete(); }
bool Commit(File* file) { return file && file->Commit(); }
}  // namespace entryfile

// ---------------------------------------------------------------------------

WrapperBase::WrapperBase(IHostServices* host) : m_host(host), m_parent(nullptr) {}

// Lookup by name is optional: a wrapper that does not override this finds nothing and leaves the
// record as it was.
bool WrapperBase::FindEntry(const char*, FileInfo*, u8) { return false; }

bool WrapperBase::SetEntryCache(FileInfo* info, CFileCache* cache) {
    if (!info || !info->file) return false;
    return info->file->AttachCache(cache);
}

// Defined here because converting a WriterBase pointer to ReaderBase needs the complete classes,
// which the header only declares.
ReaderBase* WrapperBase::EntryStream(const FileInfo& info) { return info.stream; }

// An unusable buffer is still returned, so that the caller stores it and its destructor frees it.
FileBuffer* WrapperBase::OpenParentBuffer(ContainerOpenParams* params) {
    m_parent = params->parent;
    FileBuffer* buffer = new FileBuffer(params->parent, params->types, nullptr, false);
    if (!buffer) {
        m_error.SetError(ERR_OUT_OF_MEMORY);
    } else if (!buffer->IsValid()) {
        m_error.SetError(ERR_OPERATION_FAILED);
    }
    // This also guards a null buffer, since that case has just set the error.
    if (!m_error.IsSet()) buffer->reporter = params->monitor;
    return buffer;
}

// A missing parent counts as having the bits, so FillRecord then goes by the file's own flag
// alone.
bool WrapperBase::ParentHas(u32 bits) { return !m_parent || m_parent->HasProperties(bits); }

// Callers attach the file to the stream first, because the stream's error record is read here.
bool WrapperBase::FillRecord(File* file, WrapperFile* stream, bool alwaysDeletable, FileInfo* out) {
    u32 properties = MapFileProperties(file);
    const ErrorRecord* streamError = stream->Error();
    if (streamError->IsSet() && streamError->detailSet && streamError->detail == DETAIL_STREAM_NOT_READY)
        properties |= PROP_STREAM_FAILED;
    if (file->InheritsFlag10() && ParentHas(PROP_INHERITED)) properties |= PROP_INHERITED;
    // At most one of the two deletion bits is set, and it decides what the member's Delete does:
    // PROP_DELETABLE only marks the member, PROP_DELETES_THROUGH_FILE calls the File.
    if (alwaysDeletable)
        properties |= PROP_DELETABLE;
    else if (file->DeletesThroughFile())
        properties |= PROP_DELETES_THROUGH_FILE;
    else if (file->IsDeletable())
        properties |= PROP_DELETABLE;
    out->file = file;
    out->stream = stream;
    out->properties = properties;
    return true;
}

// ---------------------------------------------------------------------------

WRAPGFS::WRAPGFS(IHostServices* host)
    : WrapperBase(host), m_directory(nullptr), m_context(nullptr), m_rewindPending(0), m_containerProperties(0),
      m_moves(0) {}

WRAPGFS::~WRAPGFS() { delete m_directory; }

CScanObject* WRAPGFS::CreateEntryObject(FileInfo* info, IContainer* producer) {
    if (!info) return nullptr;
    return new CScanObjectSelectorRW<WRAPGFS>(*info, producer, this, m_host);
}

// Only notes the request; the directory moves to its first entry in the next NextEntry, so members
// already handed out stay current until then.
bool WRAPGFS::Rewind() {
    if (m_error.IsSet()) return false;
    m_rewindPending = 1;
    return true;
}

bool WRAPGFS::NextEntry(FileInfo* out) {
    if (m_error.IsSet() || !out || !m_directory) return false;
    // Every move destroys the File the previous move handed out.
    ++m_moves;
    if (m_rewindPending) {
        m_rewindPending = 0;
        m_directory->First();
    } else {
        m_directory->Next();
    }
    // The move count has gone up even at the end, so the last member handed out is no longer
    // current either.
    if (m_directory->AtEnd()) return false;
    File* file = m_directory->GetFile();
    if (!file) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    file->hostWord = AddressWord(m_host);
    WrapperFile* stream = new WrapperFile();
    if (!stream) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    stream->BindMoveCounter(&m_moves);
    stream->AttachFile(file);
    out->context = m_context;
    // EntryCurrent compares this with the counter. A member made at move 3 goes stale when the
    // next call raises the count to 4: its reads then give no bytes and its writes fail.
    out->move = m_moves;
    return FillRecord(file, stream, false, out);
}

// Copies of a record share one stream, so only one of them may be released. Clearing the pointer
// makes a second release of the same record harmless; the File stays with the directory.
bool WRAPGFS::ReleaseEntry(FileInfo* info) {
    if (!info) return false;
    delete info->stream;
    info->stream = nullptr;
    return true;
}

// Zero means not worked out yet, which is unambiguous because PROP_CONTAINER is always in the
// result. The first answer is kept, so ask only after Open. All bits of the mask must be present.
bool WRAPGFS::HasProperties(u32 mask) {
    if (m_containerProperties == 0) {
        m_containerProperties = MapDirectoryProperties(m_directory);
        if (m_parent && m_parent->HasProperties(PROP_INHERITED)) m_containerProperties |= PROP_INHERITED;
    }
    return (m_containerProperties & mask) == mask;
}

// True makes a member answer itself as its file object; false sends that question on to its
// parent.
bool WRAPGFS::IsRealFile() { return m_directory ? m_directory->IsRealFile() : true; }

u32 WRAPGFS::GetTypeCode() { return m_directory ? m_directory->GetTypeCode() : TYPE_CODE_UNKNOWN; }

// ---------------------------------------------------------------------------

WrapArchive::WrapArchive(IHostServices* host) : WRAPGFS(host), m_buffer(nullptr) {}

WrapArchive::~WrapArchive() {
    // The directory reads through the buffer: it goes first.
    delete m_directory;
    // The base destructor deletes m_directory again, which must find null.
    m_directory = nullptr;
    delete m_buffer;
}

bool WrapArchive::Open(ContainerOpenParams* params) {
    if (!params) return FailWith(m_error, ERR_PARAMETER, false);
    // A wrapper opens once: the buffer of a failed Open is kept too, and the error record is not
    // cleared for another try.
    if (m_buffer || m_directory) return FailWith(m_error, ERR_OPERATION_FAILED, false);
    m_context = params->context;
    m_buffer = OpenParentBuffer(params);
    if (!m_error.IsSet()) {
        m_directory = CreateDirectoryObject(m_buffer, "*.*", m_context);
        if (!m_directory)
            m_error.SetError(ERR_OUT_OF_MEMORY);
        else
            ApplyStatusMap(g_directoryStatusMap, 3, m_directory->GetStatus(), &m_error);
    }
    return !m_error.IsSet();
}

// ---------------------------------------------------------------------------

WrapSingleFile::WrapSingleFile(IHostServices* host)
    : WrapperBase(host), m_buffer(nullptr), m_file(nullptr), m_stream(nullptr), m_context(nullptr),
      m_entryPending(0), m_containerProperties(0), m_typeCode(TYPE_CODE_UNKNOWN) {}

// The file was made over the buffer, so the buffer goes last.
WrapSingleFile::~WrapSingleFile() {
    delete m_stream;
    delete GetFile();
    delete m_buffer;
}

File* WrapSingleFile::GetFile() const { return m_file; }

bool WrapSingleFile::Open(ContainerOpenParams* params) {
    if (!params) return FailWith(m_error, ERR_PARAMETER, false);
    if (m_buffer || m_file) return FailWith(m_error, ERR_OPERATION_FAILED, false);
    m_context = params->context;
    m_buffer = OpenParentBuffer(params);
    if (!m_error.IsSet()) {
        m_file = CreateFileObject(m_buffer, m_context);
        if (!m_file) {
            m_error.SetError(ERR_OUT_OF_MEMORY);
        } else {
            // Taken before the status is judged, so GetTypeCode answers with it even when the open
            // fails.
            m_typeCode = static_cast<u32>(m_file->GetWord());
            ApplyStatusMap(g_fileStatusMap, 9, GetFile()->GetStatus(), &m_error);
        }
    }
    return !m_error.IsSet();
}

CScanObject* WrapSingleFile::CreateEntryObject(FileInfo* info, IContainer* producer) {
    if (!info) return nullptr;
    return new CScanObjectSelectorRW<WrapSingleFile>(*info, producer, this, m_host);
}

bool WrapSingleFile::Rewind() {
    m_entryPending = 1;
    return true;
}

// Without a Rewind before it the first call yields nothing. The one stream is made on first use
// and attached again on each walk, so members of different walks share it.
bool WrapSingleFile::NextEntry(FileInfo* out) {
    if (!m_entryPending || m_error.IsSet() || !out || !m_file) return false;
    File* file = GetFile();
    if (!m_stream) {
        m_stream = new WrapperFile();
        if (!m_stream) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    file->hostWord = AddressWord(m_host);
    m_stream->AttachFile(file);
    out->context = m_context;
    // Passing true makes the member deletable by marking alone; its Delete never reaches the File.
    FillRecord(file, m_stream, true, out);
    m_entryPending = 0;
    return true;
}

bool WrapSingleFile::ReleaseEntry(FileInfo* info) {
    // The stream stays with the wrapper for the next walk.
    if (info) info->stream = nullptr;
    return true;
}

bool WrapSingleFile::HasProperties(u32 mask) {
    // Of the file's bits only those in 0x14 carry over to the container: a file accepting kinds 14
    // and 24 maps to 0x2005, which leaves 0x4 and gives 0x6 with PROP_CONTAINER.
    if (m_containerProperties == 0) m_containerProperties = (MapFileProperties(GetFile()) & 0x14) | PROP_CONTAINER;
    return (m_containerProperties & mask) == mask;
}

u32 WrapSingleFile::GetTypeCode() { return m_file ? m_typeCode : TYPE_CODE_UNKNOWN; }
