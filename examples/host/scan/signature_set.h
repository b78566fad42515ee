// The signature set a scan loads: the DAT files of one folder, registered
// with the class-7 manager and loaded.
#pragma once

#include <string>
#include <vector>

#include "database/manager/db_manager.h"

struct EntryTable;
class IDatabase;
class IHostServices;
class IScanObject;
namespace testhost {
class MemoryScanObject;
}

namespace example::scan {

// A DAT file's or set's load status in words.
const char* SetStatusText(u16 status);

// The DAT set of SETDIR, registered and loaded through the class-7 manager.
class SignatureSet {
public:
    SignatureSet() = default;
    ~SignatureSet();
    SignatureSet(const SignatureSet&) = delete;
    SignatureSet& operator=(const SignatureSet&) = delete;

    // False with the reason (naming the file) when the set does not load.
    bool Load(const EntryTable* table, IHostServices* services, const std::string& dir, std::string* why);

    IDatabase* Database() const { return m_db; }
    const std::string& Warning() const { return m_warning; }

private:
    testhost::MemoryScanObject* m_objects[4] = {};
    IScanObject* m_streams[4] = {};
    DatFileStatus m_files[4] = {};
    std::vector<DatFileStatus*> m_setFiles, m_extraFiles;
    DatSetStatus m_setStatus = {};
    DatSetStatus m_extraStatus = {};
    DatSetDescriptor m_set = {};
    DatSetDescriptor m_extra = {};
    IDBManager* m_manager = nullptr;
    IDatabase* m_db = nullptr;
    std::string m_warning;
};

}  // namespace example::scan
