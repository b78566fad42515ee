#include "commands/dat_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "database/manager/db_manager.h"
#include "database/update/db_update.h"
#include "database/query/query_interfaces.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_crypto_provider.h"
#include "runtime/host/callback.h"
#include "runtime/component/entry_table.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/host_temp_storage.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "kit/interrupt.h"
#include "scan/scan_totals.h"

namespace {

const u16 kProductId = 77;  // listed by the sample set's defaults

// The named items of this update: inputs with their bytes, outputs that the
// updater creates (the host keeps a reference to read them afterwards).
struct NamedItems {
    std::map<std::string, std::vector<u8>> inputs;
    std::map<std::string, testhost::MemoryScanObject*> outputs;
};

// Class 72: one storage object per creation; OpenNamed selects the item and
// CreateScanObject hands out an object over it.
class Storage : public IHostTempStorage {
public:
    explicit Storage(NamedItems* items) : m_items(items) {}
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

    u32 QueryInterface(u32 n, void** out) override {
        if (n != 0 && n != 3 && n != INTERFACE_HOST_TEMP_STORAGE) {
            *out = nullptr;
            return RESULT_NO_INTERFACE;
        }
        *out = this;
        ++m_count;
        return RESULT_OK;
    }
    u32 GetClassId() override { return CLASS_HOST_TEMP_STORAGE; }
    u32 Release() override {
        if (--m_count != 0) return m_count;
        delete this;
        return 0;
    }
    u32 AddRef() override { return ++m_count; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override {
        m_error.Clear();
        return &m_error;
    }
    bool OpenNamed(const HostNamedItemRequest* request) override {
        m_name = request && request->name ? request->name : "";
        if (m_items->inputs.count(m_name) || m_items->outputs.count(m_name)) return true;
        m_error.SetError(ERR_READ_FAILED);
        return false;
    }
    bool Open(const HostTempStorageRequest*) override { return false; }
    void Unused10() override {}
    void Unused11() override {}
    bool CreateScanObject(IScanObject** out) override {
        auto input = m_items->inputs.find(m_name);
        if (input != m_items->inputs.end()) {
            *out = (new testhost::MemoryScanObject(input->second, m_name.c_str()))->Itf();
            return true;
        }
        auto output = m_items->outputs.find(m_name);
        if (output == m_items->outputs.end()) return false;
        output->second->AddRef();
        *out = output->second->Itf();
        return true;
    }

private:
    NamedItems* m_items;
    std::string m_name;
    u32 m_count = 1;
    ErrorRecord m_error;
};

class StorageFactory : public IClassFactoryCIM {
public:
    explicit StorageFactory(NamedItems* items) : m_items(items) {}
    u32 QueryInterface(u32, void** out) override {
        *out = this;
        return RESULT_OK;
    }
    u32 GetClassId() override { return 0; }
    u32 Release() override { return 1; }
    u32 AddRef() override { return 1; }
    ErrorRecord* GetError() override { return &m_error; }
    ErrorRecord* ClearError() override { return &m_error; }
    u32 CreateInstance(u32 interfaceNumber, IHostServices*, void** out) override {
        Storage* storage = new Storage(m_items);
        const u32 status = storage->QueryInterface(interfaceNumber, out);
        storage->Release();
        return status;
    }

private:
    NamedItems* m_items;
    ErrorRecord m_error;
};

// The library's classes and the storage component.
class UpdateRegistry : public IClassRegistry {
public:
    UpdateRegistry(IClassRegistry* library, StorageFactory* storage) : m_library(library), m_storage(storage) {}
    void Unused0() override {}
    void Unused1() override {}
    u32 GetClassObject(u32 classNumber, IClassFactoryCIM** out) override {
        if (classNumber != CLASS_HOST_TEMP_STORAGE) return m_library->GetClassObject(classNumber, out);
        *out = m_storage;
        return RESULT_OK;
    }

private:
    IClassRegistry* m_library;
    StorageFactory* m_storage;
};

u32 g_firstWarning = 0;  // the update's first warning, for its failure's message

u16 PrintEvent(CallbackContext*, u16 event, u16, void* data, u32) {
    const u32 value = static_cast<u32>(AddressWord(data));  // the event's number
    if (event == EVENT_UPDATE_START) printf("event start set 0x%08X\n", value);
    if (event == EVENT_UPDATE_PROGRESS) printf("event applied, now set 0x%08X\n", value);
    if (event == EVENT_UPDATE_WARNING) {
        printf("event warning %u\n", value);
        if (!g_firstWarning) g_firstWarning = value;
    }
    return 0;
}

// Loads the three files' bytes as a set of type 2 through the database
// manager and answers its id (table 0, column 32 of the find row); false,
// with the set's status, when it does not load.
bool LoadSetId(const EntryTable* table, IHostServices* services, const std::vector<u8> files[3], u32* id,
               u32* setCode) {
    testhost::MemoryScanObject* objects[3];
    IScanObject* streams[3];
    for (int i = 0; i < 3; ++i) {
        objects[i] = new testhost::MemoryScanObject(files[i]);
        streams[i] = objects[i]->Itf();
    }
    DatFileStatus status[3] = {};
    DatFileStatus* statusPointers[3] = {&status[0], &status[1], &status[2]};
    DatSetStatus setStatus = {};
    setStatus.fileCount = 3;
    setStatus.files = statusPointers;
    DatSetDescriptor set = {3, streams, &setStatus};
    IDBManager* manager = example::CreateDatabaseManager(table, services);
    IDatabase* db = nullptr;
    u32 registration = 0;
    bool loaded = false;
    if (manager && manager->SetDatabaseMode(2) && manager->RegisterDatabaseSet(2, &set) &&
        manager->LoadDatabaseSets(nullptr, false) && manager->GetNewestSet(&db, &registration) && db) {
        const addr_word key = 0;
        IResultSet* row = nullptr;
        addr_word value = 0;
        if (db->Query(0, 29, &key, &row) && row) {
            loaded = row->First(29, &value) && row->GetValue(32, &value);
            row->Release();
        }
        *id = static_cast<u32>(value);
    }
    *setCode = setStatus.setStatus;
    if (manager) manager->Release();
    for (testhost::MemoryScanObject* object : objects) object->Release();
    return loaded;
}

const char* const kFileNames[3] = {"find.dat", "names.dat", "repair.dat"};

// A path as the messages show it: escaped as result lines escape names.
std::string Shown(const std::string& path) { return example::EscapeName(path); }

// The names this command makes in OUTDIR: a new file is written under
// kNewPrefix, the set file's name, "-" and six letters or digits (as
// mkostemp makes them), an old one kept aside under kOldPrefix and the same;
// no user's file is so named.
const char kNewPrefix[] = ".scancore-update-";
const char kOldPrefix[] = ".scancore-update-old-";

std::string MadePattern(const char* prefix, int i) { return std::string(prefix) + kFileNames[i] + "-XXXXXX"; }

// Whether `name` is one that MadePattern(prefix, ...) makes.
bool MadeName(const char* name, const char* prefix) {
    const size_t length = strlen(prefix);
    if (strncmp(name, prefix, length) != 0) return false;
    for (const char* file : kFileNames) {
        const size_t size = strlen(file);
        const char* rest = name + length + size + 1;
        if (strncmp(name + length, file, size) != 0 || name[length + size] != '-' || strlen(rest) != 6) continue;
        if (std::all_of(rest, rest + 6, [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }))
            return true;
    }
    return false;
}

// OUTDIR, opened and locked for the time of the update, so that a second
// update of the same folder is refused while one runs and the files one
// left when it was killed can be told from those of one running.
class OutFolder {
public:
    ~OutFolder() {
        if (m_fd >= 0) close(m_fd);  // the lock goes with it
    }

    // False, told, when the argument names no folder the update can use.
    bool Open(const char* path) {
        m_path = path;
        if (!*path) {
            fprintf(stderr, "OUTDIR: an empty argument names no folder\n");
            return false;
        }
        m_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            const int error = errno;
            fprintf(stderr, "OUTDIR: %s: %s\n", Shown(m_path).c_str(), strerror(error));
            return false;
        }
        if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_locked = true;
        } else if (errno == EWOULDBLOCK) {
            fprintf(stderr, "OUTDIR: %s: another update is writing into it\n", Shown(m_path).c_str());
            return false;
        }
        // A file system without locks: the update goes on, unlocked.
        return true;
    }

    const std::string& Path() const { return m_path; }

    // Removes the files of an update that was killed before it could, those
    // that hold nothing no other file holds: only under the lock, which no
    // running update of this folder lets go.
    void RemoveLeftovers() {
        if (!m_locked) return;
        const int fd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        DIR* folder = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!folder) {
            if (fd >= 0) close(fd);
            return;
        }
        // The set's files as they are: an old file kept aside that is a
        // second link of one of them is no one's only copy either.
        struct stat64 set[3];
        bool there[3];
        for (int i = 0; i < 3; ++i) there[i] = fstatat64(m_fd, kFileNames[i], &set[i], AT_SYMLINK_NOFOLLOW) == 0;
        rewinddir(folder);
        while (const dirent64* entry = readdir64(folder)) {
            const bool made = MadeName(entry->d_name, kNewPrefix);
            if (!made && !MadeName(entry->d_name, kOldPrefix)) continue;
            struct stat64 info;
            if (fstatat64(m_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            bool linked = false;
            for (int i = 0; i < 3; ++i)
                linked = linked || (there[i] && set[i].st_dev == info.st_dev && set[i].st_ino == info.st_ino);
            // A new file is never anyone's only copy; an old one kept aside
            // may be the only copy of the old set's file, told to the user.
            if (made || linked) unlinkat(m_fd, entry->d_name, 0);
        }
        closedir(folder);
    }

    // Syncs the folder: the renames in it are on disk. False, told.
    bool Sync() {
        if (fsync(m_fd) == 0) return true;
        const int error = errno;
        fprintf(stderr, "cannot sync %s: %s\n", Shown(m_path).c_str(), strerror(error));
        return false;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_locked = false;
};

// The new set's files beside their final names in OUTDIR, put in place only
// once all three are written, synced and load as a set. Until the renames
// nothing in OUTDIR changes; the old files are kept aside (a second link, or
// a copy) until all three new ones are in place, so that a rename that fails
// puts back those already replaced. A failure removes the temporary files.
class StagedSet {
public:
    explicit StagedSet(const std::string& outDir) : m_outDir(outDir) {}
    ~StagedSet() {
        for (int i = 0; i < 3; ++i) {
            if (!m_temporary[i].empty()) unlink(m_temporary[i].c_str());
            if (!m_aside[i].empty()) unlink(m_aside[i].c_str());
        }
    }
    StagedSet(const StagedSet&) = delete;
    StagedSet& operator=(const StagedSet&) = delete;

    std::string Final(int i) const { return m_outDir + "/" + kFileNames[i]; }

    // Writes file i under a temporary name, with the owner, group and mode of
    // the file it replaces (else a new file's mode); false, told, when it
    // cannot.
    bool Write(int i, const std::vector<u8>& bytes) {
        const std::string final = Final(i);
        m_exists[i] = stat64(final.c_str(), &m_old[i]) == 0;
        if (!m_exists[i] && errno != ENOENT) return Failed(final, strerror(errno));
        if (m_exists[i] && !S_ISREG(m_old[i].st_mode))
            return Failed(final, S_ISDIR(m_old[i].st_mode) ? strerror(EISDIR) : "not a regular file");
        std::string name = m_outDir + "/" + MadePattern(kNewPrefix, i);
        const int fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) return Failed(final, strerror(errno));
        m_temporary[i] = name;
        const mode_t mask = umask(0);
        umask(mask);
        int error = m_exists[i] ? KeepOld(fd, i) : fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
        if (error) {
            close(fd);
            fprintf(stderr, "cannot give the new %s the owner, group and mode of the old one: %s\n",
                    Shown(final).c_str(), strerror(error));
            return false;
        }
        error = example::WriteAll(fd, bytes);
        if (!error && fsync(fd) != 0) error = errno;
        if (close(fd) != 0 && !error) error = errno;
        return !error || Failed(final, strerror(error));
    }

    // Reads file i back from its temporary name.
    bool ReadBack(int i, std::vector<u8>* bytes) {
        std::string reason;
        if (example::ReadRegularFile(m_temporary[i].c_str(), bytes, &reason)) return true;
        fprintf(stderr, "cannot read back %s: %s\n", Shown(Final(i)).c_str(), reason.c_str());
        return false;
    }

    // Renames the three files over their final names, in the order find.dat,
    // names.dat, repair.dat. A rename that fails puts back the old files of
    // those already renamed (and removes those that were new), told.
    bool Install() {
        for (int i = 0; i < 3; ++i)
            if (m_exists[i] && !KeepAside(i)) return false;
        int done = 0;
        int error = 0;
        for (; done < 3; ++done) {
            if (rename(m_temporary[done].c_str(), Final(done).c_str()) != 0) {
                error = errno;
                break;
            }
            m_temporary[done].clear();
        }
        if (done == 3) return true;  // the old files kept aside go with the destructor
        fprintf(stderr, "cannot put %s in place: %s\n", Shown(Final(done)).c_str(), strerror(error));
        bool back = true;
        for (int k = done - 1; k >= 0; --k) {
            const std::string final = Final(k);
            const bool put = m_exists[k] ? rename(m_aside[k].c_str(), final.c_str()) == 0
                                         : unlink(final.c_str()) == 0 || errno == ENOENT;
            if (put) {
                m_aside[k].clear();
                continue;
            }
            back = false;
            error = errno;
            fprintf(stderr, "cannot put back the old %s: %s", Shown(final).c_str(), strerror(error));
            if (m_exists[k]) {
                fprintf(stderr, "; it is kept as %s", Shown(m_aside[k]).c_str());
                m_aside[k].clear();
            }
            fprintf(stderr, "\n");
        }
        if (back && done > 0) fprintf(stderr, "the files replaced were put back\n");
        return false;
    }

private:
    static bool Failed(const std::string& path, const char* reason) {
        fprintf(stderr, "cannot write %s: %s\n", Shown(path).c_str(), reason);
        return false;
    }

    // The owner, group and mode of the old file i, given to the file at `fd`.
    int KeepOld(int fd, int i) const {
        return example::KeepOwner(fd, m_old[i].st_uid, m_old[i].st_gid, m_old[i].st_mode & 07777);
    }

    // A second name for the old file i, which stays in place meanwhile: a
    // second link, or where the file system makes none a copy with the old
    // file's owner, group and mode. False, told.
    bool KeepAside(int i) {
        const std::string final = Final(i);
        std::string name = m_outDir + "/" + MadePattern(kOldPrefix, i);
        int fd = mkostemp(&name[0], O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            m_aside[i] = name;
            // The name made is taken for the link: the folder is locked
            // against other updates.
            if (unlink(name.c_str()) == 0 && link(final.c_str(), name.c_str()) == 0) {
                close(fd);
                return true;
            }
            error = errno;
            // File systems without hard links refuse with one of these.
            if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EMLINK) {
                std::vector<u8> old;
                std::string reason;
                error = 0;
                if (!example::ReadRegularFile(final.c_str(), &old, &reason)) {
                    fprintf(stderr, "cannot keep the old %s aside: %s\n", Shown(final).c_str(), reason.c_str());
                    close(fd);
                    return false;
                }
                // The descriptor still writes the file made, now unlinked: a
                // new one takes the name.
                close(fd);
                fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) error = errno;
                if (!error) error = KeepOld(fd, i);
                if (!error) error = example::WriteAll(fd, old);
                if (!error && fsync(fd) != 0) error = errno;
            }
            if (fd >= 0 && close(fd) != 0 && !error) error = errno;
            if (!error) return true;
        }
        fprintf(stderr, "cannot keep the old %s aside: %s\n", Shown(final).c_str(), strerror(error));
        return false;
    }

    std::string m_outDir;
    std::string m_temporary[3];
    std::string m_aside[3];
    bool m_exists[3] = {};
    struct stat64 m_old[3];
};

// Writes the updated set into OUTDIR as above and prints its id; answers
// the exit status. Interrupting signals are held meanwhile, so that an
// interruption neither leaves temporary files nor stops between the renames;
// a held signal acts once they are in place or put back.
int InstallSet(const EntryTable* table, IHostServices* services, OutFolder* folder, const std::vector<u8> files[3]) {
    u32 id = 0;
    {
        example::HeldSignals held;
        folder->RemoveLeftovers();
        StagedSet staged(folder->Path());
        std::vector<u8> written[3];
        for (int i = 0; i < 3; ++i)
            if (!staged.Write(i, files[i])) return 2;
        for (int i = 0; i < 3; ++i)
            if (!staged.ReadBack(i, &written[i])) return 2;
        u32 setCode = 0;
        if (!LoadSetId(table, services, written, &id, &setCode)) {
            fprintf(stderr, "cannot update %s: the written set does not load (set status %u); nothing changed\n",
                    Shown(folder->Path()).c_str(), setCode);
            return 2;
        }
        if (!staged.Install()) return 2;
        example::scan::OutputReplaced(Shown(folder->Path()) + " holds the updated set");
        if (!folder->Sync()) return 2;
    }
    printf("loaded set id 0x%08X\n", id);
    return 0;
}

// Why an update failed, in words: from its first warning when it sent one,
// else from its result.
const char* UpdateFailure(u16 result, u32 warning) {
    if (result == UPDATE_WARNED) {
        switch (warning) {
            case UPDATE_WARN_PACKAGE_OPEN: return "the package could not be opened";
            case UPDATE_WARN_PACKAGE_CORRUPT: return "the package is damaged";
            case UPDATE_WARN_FIRST_SOURCE: return "the package does not start at the set's version";
            case UPDATE_WARN_CHAIN_BROKEN: return "a package does not start where the one before it ends";
            case UPDATE_WARN_SET_TYPE: return "the package is for another type of set";
            case UPDATE_WARN_WRITE: return "the new set could not be written";
            case UPDATE_WARN_INPUT_OPEN: return "a file of the set could not be opened";
            default: return "the updater sent a warning";
        }
    }
    switch (result) {
        case UPDATE_NOT_AVAILABLE: return "the update is not available";
        case UPDATE_BAD_REQUEST: return "the three files are not one set, or the package does not apply to it";
        case UPDATE_OUT_OF_MEMORY: return "out of memory";
        case UPDATE_INVALID_OBJECT: return "a file given to the updater is not usable";
        case UPDATE_READ_FAILED: return "a file could not be read";
        case UPDATE_NOT_CONFIGURED: return "the updater is not configured";
        case UPDATE_CORRUPTED: return "the set or the package is damaged";
        case UPDATE_CANCELLED: return "the update was cancelled";
        case UPDATE_DAT_CONFIGURATION: return "the files are not a DAT set the updater can read";
        case UPDATE_END_OF_LIFE: return "the set has reached its end of life";
        case UPDATE_INFO_NOT_AVAILABLE: return "the set's information is not available";
        default: return "the updater failed";
    }
}

}  // namespace

int UpdateDatSet(const EntryTable* table, IHostAllocator* allocator, IClassRegistry* registry, char** args) {
    NamedItems items;
    const char* inputNames[4] = {"find", "names", "repair", "package"};
    std::string reason;
    for (int i = 0; i < 4; ++i) {
        if (!example::ReadRegularFile(args[i], &items.inputs[inputNames[i]], &reason)) {
            fprintf(stderr, "cannot read %s: %s\n", Shown(args[i]).c_str(), reason.c_str());
            return 2;
        }
    }
    OutFolder folder;
    if (!folder.Open(args[4])) return 2;
    func_table.SetHostAllocator(allocator);
    int status = 2;
    {
        const char* outputNames[3] = {"new-find", "new-names", "new-repair"};
        for (const char* name : outputNames) items.outputs[name] = new testhost::MemoryScanObject({}, name);
        testhost::TestCryptoProvider crypto;
        StorageFactory storage(&items);
        UpdateRegistry updateRegistry(registry, &storage);
        example::HostServices services(&updateRegistry, &crypto, kProductId);

        DatFileList current = {0, DAT_LIST_NAMED, 3, 0, inputNames};
        DatFileList output = {0, DAT_LIST_NAMED, 3, 0, outputNames};
        DatFileList packages = {0, DAT_LIST_NAMED, 1, 0, inputNames + 3};
        UpdateRequest request = {0, &current, &output, &packages};
        ParameterItem callback = {sizeof(ParameterItem), PARAM_EVENT_CALLBACK, 0,
                                  AddressWord(&PrintEvent)};
        ParameterList list = {0, 1, &callback};
        CParameterHandler parameters(&list);

        void* factory = nullptr;
        void* out = nullptr;
        if (table->GetClassObject(79, IID_CLASS_FACTORY, &factory) == RESULT_OK) {
            static_cast<IClassFactoryCIM*>(factory)->CreateInstance(IID_DB_UPDATE, &services, &out);
            static_cast<IClassFactoryCIM*>(factory)->Release();
        }
        IDBUpdate* updater = static_cast<IDBUpdate*>(out);
        if (updater) {
            const u16 result = updater->Update(&request, &parameters, &crypto, &updateRegistry);
            printf("update result %u\n", result);
            updater->Release();
            if (result == UPDATE_OK) {
                std::vector<u8> files[3];
                for (int i = 0; i < 3; ++i) files[i] = items.outputs[outputNames[i]]->Content();
                status = InstallSet(table, &services, &folder, files);
            } else {
                fprintf(stderr, "cannot apply %s: %s (result %u); %s is unchanged\n", Shown(args[3]).c_str(),
                        UpdateFailure(result, g_firstWarning), result, Shown(folder.Path()).c_str());
            }
        } else {
            fprintf(stderr, "class 79 could not be created\n");
        }
        for (auto& output : items.outputs) output.second->Release();
    }
    return status;
}
