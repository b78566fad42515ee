// A host of the signature machine for tests: creates class 6 through the
// linked library's entry table or through a dlopen'ed copy of the built
// library, and drives it through raw slot calls only, the way a host engine
// does. It owns the engine context (parameters added before Attach), the
// database double, a detection context, and the scanned-object record over
// a MemoryScanObject with a chosen FileTypeMask.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/services/test_engine_context.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_database_double.h"
#include "machine/external/detection_context.h"
#include "runtime/component/entry_table.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace testhost {

class VmDetectionContext : public IDetectionContext {
public:
    bool GetValue(u32 index, u32* out) override {
        if (!has || index != DETECTION_VALUE_DRIVER_ID) return false;
        *out = driverId;
        return true;
    }
    bool has = true;
    u32 driverId = 0;
};

// A detection record as the host copies it out of the queue.
struct PoppedDetection {
    u16 size;
    u16 marker;
    u32 id;
    u16 kind;
    u16 reserved;
    std::string name;
    u8 extended;
    bool freedThroughHost;
};

// Raw slot numbers of IVirtranIF.
enum VirtranSlot : unsigned {
    VSLOT_ATTACH = 8,
    VSLOT_RESET = 9,
    VSLOT_LOAD_PROGRAM = 10,
    VSLOT_CONTROL = 11,
    VSLOT_SET_PARAMETER = 12,
    VSLOT_IS_READY = 13,
    VSLOT_RUN = 14,
    VSLOT_EXCHANGE = 15,
    VSLOT_GET_INFO = 16,
    VSLOT_GET_MATCHED_NAME_ID = 17,
    VSLOT_GET_EXTRA_INFO = 18,
};

// Raw slot numbers of IQueue.
enum QueueSlot : unsigned {
    QSLOT_IS_EMPTY = 0,
    QSLOT_GET_COUNT = 1,
    QSLOT_POP_FRONT = 8,
};

// One host at a time: it installs its allocator in the linked library.
class VmMachineHost {
public:
    // loaded: through a dlopen'ed copy of the built library.
    explicit VmMachineHost(bool loaded = false);
    ~VmMachineHost();
    VmMachineHost(const VmMachineHost&) = delete;
    VmMachineHost& operator=(const VmMachineHost&) = delete;

    bool Ready() const { return m_itf != nullptr; }
    void* Itf() const { return m_itf; }

    // The scanned object: content and FileTypeMask.
    FileBufferPlus* SetObject(const std::vector<u8>& content, u32 typeMask, const char* name = "object.bin");
    // The scanned object as `types` identifies it: its mask and handlers
    // (`types` must outlive the record).
    FileBufferPlus* SetIdentifiedObject(const std::vector<u8>& content, ITypeIdentify* types,
                                        const char* name = "object.bin");
    MemoryScanObject* Object() const { return m_object; }
    FileBufferPlus* Record() const { return m_record.get(); }

    // Attach (building the context), then parameters 2 and 16 and the
    // object; answers Attach's result.
    bool AttachAll();

    // Raw slots.
    bool Attach();
    void Reset();
    void LoadProgram(const u8* program);
    void Control(u32 code);
    void SetParameter(u32 id, void* value, i32 high = 0);
    u32 IsReady();
    u16 Run();
    u32 Exchange(u32 type, void* record);
    u32 GetInfo(u32 index, void* out);
    u32 GetMatchedNameId(u32* out);
    void GetExtraInfo(u32* out);
    u32 ErrorCode();
    bool ErrorSet();
    void ClearError();

    // Control 6, LoadProgram in idle mode, Control 7, Run.
    u16 Detect(const std::vector<u8>& program);
    // Control 8, LoadProgram, Run.
    u16 Repair(const std::vector<u8>& program);

    // Pops every queued detection record through IQueue and frees it and
    // its name through the host allocator.
    std::vector<PoppedDetection> PopDetections();
    // Pops every repair note's value.
    std::vector<u32> PopRepairNotes();

    u32 InfoU32(u32 index);
    u16 InfoU16(u32 index);
    u64 SavedPosition();

    // Releases the component (its count must reach 0).
    void Release();

    TestMemoryManager memory;
    TestAllocator allocator;
    TestEngineContext engine;
    VmDatabaseDouble database;
    VmDetectionContext detection;

private:
    const EntryTable* m_table;
    std::unique_ptr<ScopedAllocator> m_scoped;
    void* m_itf = nullptr;
    MemoryScanObject* m_object = nullptr;
    std::unique_ptr<FileBufferPlus> m_record;
    std::vector<u8> m_program;
};

}  // namespace testhost
