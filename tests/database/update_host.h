// The host side of updater tests: a class-1 directory component over an
// in-memory file tree and a class-72 temporary-storage component with
// OpenNamed, both handing out files whose write steps (open for output,
// OpenWrite, SetSize, each Write, CloseWrite, Commit) and package reads can be
// made to fail one at a time.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/services/test_class_registry.h"
#include "host/services/test_host_services.h"
#include "scanaccess/containers/container_interface.h"
#include "scanaccess/store/host_temp_storage.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace updtest {

struct UpdateHost {
    explicit UpdateHost(testhost::TestHostServices& services);
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    // The file tree: "dir/name" for paths, bare names for the storage.
    std::map<std::string, std::vector<u8>> files;
    std::set<std::string> directories;
    // Names the storage opens for writing (created on CreateScanObject).
    std::set<std::string> outputNames;

    // Faults: the n-th write step (1-based; 0 none) and the n-th read of a
    // file whose name starts with `readFaultPrefix`.
    int failWriteStep = 0;
    int failRead = 0;
    std::string readFaultPrefix = "pkg";
    // Records.
    int writeSteps = 0;
    int stepsAfterFault = 0;
    int faultyReads = 0;
    int liveObjects = 0;
    std::vector<std::string> namedRequests;
    std::vector<void*> namedCallbacks;
    std::set<std::string> committed;

    bool WriteStep();
    bool ReadStep(const std::string& name);

    testhost::FakeClassFactory directoryFactory{1};
    testhost::FakeClassFactory storageFactory{CLASS_HOST_TEMP_STORAGE};
};

}  // namespace updtest
