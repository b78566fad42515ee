// The signature set's loading, and the class-7 manager the host's commands
// make.

#include "scan/signature_set.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/objects/memory_scan_object.h"
#include "runtime/component/entry_table.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "scan/scanner.h"

namespace example {

// Turns a folder of DAT files into a loaded database, or into one sentence saying why not. Load
// reads the files into memory objects, hands their streams and status records to a manager made by
// CreateDatabaseManager, then reads those records after the load to choose between failure, a
// warning and success. The manager works on pointers into the SignatureSet itself, so the set has
// to outlive it. CreateDatabaseManager answers null when the class object is not found, and the
// caller releases what it gets.
IDBManager* CreateDatabaseManager(const EntryTable* table, IHostServices* services) {
    void* factory = nullptr;
    void* out = nullptr;
    if (table->GetClassObject(kDatabaseManagerClass, IID_CLASS_FACTORY, &factory) == RESULT_OK) {
        static_cast<IClassFactoryCIM*>(factory)->CreateInstance(IID_DB_MANAGER, services, &out);
        static_cast<IClassFactoryCIM*>(factory)->Release();
    }
    return static_cast<IDBManager*>(out);
}

namespace scan {

// Serves both file and set statuses. A value without a case, DAT_SET_OK included, reads as
// refused, so callers test for DAT_SET_OK first.
const char* SetStatusText(u16 status) {
    switch (status) {
    case DAT_SET_FAILED: return "the set failed to load";
    case DAT_SET_FILE_UNUSABLE: return "the file is unusable";
    case DAT_SET_READ_FAILED: return "the file could not be read (damaged or truncated)";
    case DAT_SET_OUT_OF_MEMORY: return "out of memory";
    case DAT_SET_MALFORMED: return "the file is malformed";
    case DAT_SET_OPEN_FAILED: return "the file could not be opened as a DAT file (damaged, truncated or another format)";
    case DAT_SET_KIND_TWICE: return "a file kind is given twice";
    case DAT_SET_KIND_UNKNOWN: return "the file kind is unknown";
    case DAT_SET_WRONG_TYPE: return "the file belongs to another set type";
    case DAT_SET_CONFIGURATION: return "the set's configuration refuses this product";
    case DAT_SET_EXTRA_EMPTY: return "the extra file is empty";
    default: return "the file was refused";
    }
}

namespace {

// What is wrong with an extra file of `size` bytes the set did not take:
// the library tells an empty or unreadable file apart from one whose
// records it found none of to use only by their statuses.
std::string ExtraStatusText(u16 status, u64 size) {
    // Size is tested before status, so a file of no bytes is called empty whatever status came
    // back.
    if (size == 0) return "the extra file is empty";
    if (status == DAT_SET_EXTRA_EMPTY)
        return "the extra file holds no record this set uses (another kind of file, or one cut before its first "
               "record, reads so)";
    if (status == DAT_SET_FILE_UNUSABLE)
        return "the extra file is damaged or cut short (a record does not read whole or its checksum does not "
               "match)";
    return SetStatusText(status);
}

}  // namespace

// The manager goes before the memory objects because it was given their streams. Entries stay null
// when Load stopped early or there was no extra.dat.
SignatureSet::~SignatureSet() {
    if (m_manager) m_manager->Release();
    for (testhost::MemoryScanObject* object : m_objects)
        if (object) object->Release();
}

// Call it once per object: it overwrites the objects and the manager without releasing earlier
// ones. After a failure, what was made so far stays for the destructor.
bool SignatureSet::Load(const EntryTable* table, IHostServices* services, const std::string& dir, std::string* why) {
    static const char* const kNames[4] = {"find.dat", "names.dat", "repair.dat", "extra.dat"};
    std::string paths[4];
    u64 extraSize = 0;
    for (int i = 0; i < 4; ++i) {
        paths[i] = dir + "/" + kNames[i];
        std::vector<u8> content;
        struct stat info;
        // Only a missing extra.dat ends the loop quietly, leaving its object null. Any other stat
        // failure goes on to ReadRegularFile.
        if (i == 3 && stat(paths[i].c_str(), &info) != 0 && errno == ENOENT) break;  // optional
        std::string reason;
        if (!example::ReadRegularFile(paths[i].c_str(), &content, &reason)) {
            *why = example::EscapeName(paths[i]) + ": " + reason;
            return false;
        }
        // Taken before the content is moved away on the next line.
        if (i == 3) extraSize = content.size();
        m_objects[i] = new testhost::MemoryScanObject(std::move(content), paths[i].c_str());
        m_streams[i] = m_objects[i]->Itf();
    }
    const bool withExtra = m_objects[3] != nullptr;
    DatFileStatus* setFiles[3] = {&m_files[0], &m_files[1], &m_files[2]};
    DatFileStatus* extraFiles[1] = {&m_files[3]};
    // The status records keep pointers into these vectors, so they are members rather than locals.
    m_setFiles.assign(setFiles, setFiles + 3);
    m_extraFiles.assign(extraFiles, extraFiles + 1);
    m_setStatus.fileCount = 3;
    m_setStatus.files = m_setFiles.data();
    m_extraStatus.fileCount = 1;
    m_extraStatus.files = m_extraFiles.data();
    m_set = {3, m_streams, &m_setStatus};
    // The extra set is the fourth stream alone, paired with m_files[3].
    m_extra = {1, m_streams + 3, &m_extraStatus};

    m_manager = CreateDatabaseManager(table, services);
    if (!m_manager) {
        *why = "class 7 could not be created";
        return false;
    }
    if (!m_manager->SetDatabaseMode(2) || !m_manager->RegisterDatabaseSet(2, &m_set) ||
        (withExtra && !m_manager->RegisterDatabaseSet(4, &m_extra))) {
        *why = example::EscapeName(dir) + ": the database manager refused the set: " + RecordText(m_manager);
        return false;
    }
    const bool loaded = m_manager->LoadDatabaseSets(nullptr, false);
    // The file whose status is set names the reason. A set that loaded
    // without its repair file or its extra file is used without them.
    const bool usable = loaded && m_setStatus.setStatus == DAT_SET_OK;
    for (int i = 0; i < 3; ++i) {
        if (m_files[i].status == DAT_SET_OK) continue;
        // With a usable set, a malformed repair.dat only sets the warning and the loop goes on;
        // with an unusable one it becomes the reason for failure.
        if (usable && m_files[i].kind == DAT_FILE_REPAIR) {
            m_warning = example::EscapeName(paths[i]) + ": " + SetStatusText(m_files[i].status) + "; no repair programs";
            continue;
        }
        *why = example::EscapeName(paths[i]) + ": " + SetStatusText(m_files[i].status);
        return false;
    }
    // Reached with no file to blame, so the reason comes from the set's status or, if that is OK,
    // the manager's error record.
    if (!usable || !m_manager->GetNewestDatabase(&m_db) || !m_db) {
        *why = example::EscapeName(dir) + ": " +
               (m_setStatus.setStatus != DAT_SET_OK ? SetStatusText(m_setStatus.setStatus)
                                                    : std::string("the set did not load: ") + RecordText(m_manager));
        return false;
    }
    // Joined with "; " when the repair file already left a warning.
    if (withExtra && m_files[3].status != DAT_SET_OK)
        m_warning += (m_warning.empty() ? "" : "; ") + example::EscapeName(paths[3]) + ": " +
                     ExtraStatusText(m_files[3].status, extraSize) +
                     "; its drivers are not used";
    return true;
}

}  // namespace scan
}  // namespace example
