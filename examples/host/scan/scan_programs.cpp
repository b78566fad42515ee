// The Scanner's machine and the set's programs: which drivers run for a file
// type, what they found and under which name.

#include "scan/scanner.h"

#include <unistd.h>

#include "database/query/query_interfaces.h"
#include "formats/identify/type_identify.h"
#include "machine/interpreter/vm_records.h"
#include "machine/virtran_if.h"
#include "runtime/component/create_component.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/queue.h"
#include "scanaccess/objects/file_buffer_plus.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"

namespace example::scan {

namespace {

// Tables and columns of the loaded set (the driver tables and the names).
const u32 kTableDriversByType = 7;
const u32 kTableNames = 9;
const u32 kColumnTypeMask = 2;
const u32 kColumnDriverEntry = 4;
const u32 kColumnDriverId = 5;
const u32 kColumnRepairCode = 6;
const u32 kColumnNameText = 14;
const u32 kColumnNameLength = 15;

}  // namespace

// The component's error record in words.
std::string RecordText(IUnknownCIM* component) {
    return example::ErrorText(component ? component->GetError() : nullptr, "no error recorded");
}

Scanner::Scanner(IHostServices* services, IHostAllocator* allocator, IMemoryManager* memory, IDatabase* db,
                 const Options& options, Totals* totals)
    : m_item{sizeof(ParameterItem), kParameterEveryEntry, 0, 1},
      m_list{0, 1, &m_item},
      m_parameters(&m_list),
      m_context{0, nullptr, &m_parameters, nullptr, memory, services, nullptr},
      m_services(services),
      m_allocator(allocator),
      m_db(db),
      m_options(options),
      m_totals(totals),
      m_start(Now()),
      m_progress(isatty(2) != 0) {}

Scanner::~Scanner() {
    if (m_machine) {
        m_machine->Control(VIRTRAN_CONTROL_FREE_DETECTIONS);
        m_machine->Control(VIRTRAN_CONTROL_FREE_NOTES);
        m_machine->Release();
    }
    if (m_progressShown) fputs("\r\033[K", stderr);
}

// The machine attached with the set and the external engine, and the
// file types the identifier knows; false with the reason.
bool Scanner::Start(std::string* why) {
    void* created = nullptr;
    if (CreateComponent(&created, kMachineClass, IID_VIRTRAN, m_services, nullptr) != RESULT_OK || !created) {
        *why = "class 6 could not be created";
        return false;
    }
    m_machine = static_cast<IVirtranIF*>(created);
    if (!m_machine->Attach(&m_context)) {
        *why = "class 6 could not attach: " + RecordText(m_machine);
        return false;
    }
    m_machine->SetParameter(VIRTRAN_PARAM_DATABASE, m_db, 0);
    m_machine->SetParameter(VIRTRAN_PARAM_EXTERNAL_ENGINE, static_cast<IExternalEngine*>(&m_engine), 0);
    ITypeIdentify* identify = CreateIdentify();
    if (!identify) {
        *why = "class 68 could not be created";
        return false;
    }
    const u32* types = nullptr;
    u32 count = 0;
    identify->GetKnownFileTypes(&types, &count);
    if (types) m_knownTypes.assign(types, types + count);
    identify->Release();
    return true;
}

ITypeIdentify* Scanner::CreateIdentify() {
    void* created = nullptr;
    if (CreateComponent(&created, kIdentifyClass, IID_TYPE_IDENTIFY, m_services, nullptr) != RESULT_OK || !created)
        return nullptr;
    return static_cast<ITypeIdentify*>(created);
}

// The detection programs whose type mask shares a bit with `mask`: the
// drivers table 7 lists under each known file type that does, each once,
// in the order of the known types and then of the table's rows.
const std::vector<Driver>& Scanner::DriversFor(u32 mask) {
    auto cached = m_drivers.find(mask);
    if (cached != m_drivers.end()) return cached->second;
    std::vector<Driver>& drivers = m_drivers[mask];
    std::set<const u8*> seen;
    for (u32 type : m_knownTypes) {
        if (!(type & mask)) continue;
        IResultSet* rows = nullptr;
        const addr_word key = type;
        if (!m_db->Query(kTableDriversByType, kColumnTypeMask, &key, &rows) || !rows) continue;
        addr_word entry = 0;
        for (bool ok = rows->First(kColumnDriverEntry, &entry); ok; ok = rows->Next(kColumnDriverEntry, &entry)) {
            const u8* program = WordAddress<const u8>(entry);
            if (!program || !seen.insert(program).second) continue;
            addr_word id = 0, repair = 0;
            if (!rows->GetValue(kColumnDriverId, &id)) continue;
            if (!rows->GetValue(kColumnRepairCode, &repair)) repair = 0;
            drivers.push_back({program, WordAddress<const u8>(repair), static_cast<u32>(id)});
        }
        rows->Release();
    }
    return drivers;
}

// The detection name of a driver id from the names table (a last byte 7
// is not part of it); the id in brackets when the table has no row.
std::string Scanner::NameOf(u32 id) {
    std::string name;
    IResultSet* rows = nullptr;
    const addr_word key = id;
    if (m_db->Query(kTableNames, kColumnDriverId, &key, &rows) && rows) {
        addr_word text = 0, length = 0;
        if (rows->First(kColumnNameText, &text) && rows->GetValue(kColumnNameLength, &length) && text) {
            length &= 0xFF;
            const char* bytes = WordAddress<const char>(text);
            name.assign(bytes, bytes + length);
            while (!name.empty() && (name.back() == 7 || name.back() == 0)) name.pop_back();
        }
        rows->Release();
    }
    if (name.empty()) name = "[driver " + std::to_string(id) + "]";
    return name;
}

// Detection road: each program loaded in idle mode (its header read),
// started in detection mode and run; the queue is taken after the run.
void Scanner::RunPrograms(FileBufferPlus* record, u32 mask, Verdict* verdict) {
    m_machine->SetParameter(VIRTRAN_PARAM_OBJECT, record, 0);
    std::string failure;
    bool timedOut = false;
    for (const Driver& driver : DriversFor(mask)) {
        m_machine->Control(VIRTRAN_CONTROL_END);
        m_machine->LoadProgram(driver.program);
        m_machine->Control(VIRTRAN_CONTROL_DETECT);
        const u16 result = m_machine->Run();
        const u32 records = TakeDetections();
        if (result == RUN_DETECTED || records > 0) verdict->hits.push_back(&driver);
        if (result == RUN_ERROR) {
            // A program stopped by its step budget met a limit; any other
            // failure is told with the machine's record.
            const ErrorRecord* error = m_machine->GetError();
            if (error && error->IsSet() && error->code == ERR_TIMED_OUT)
                timedOut = true;
            else if (failure.empty())
                failure = RecordText(m_machine);
        }
        m_machine->Control(VIRTRAN_CONTROL_END);
    }
    if (!failure.empty()) {
        verdict->notes.push_back("a signature program failed: " + failure);
        verdict->damaged = true;
    }
    if (timedOut) {
        verdict->notes.push_back("limit: a signature program reached its step budget");
        ++m_totals->limits;
    }
}

// Pops the queued detection records (the host's, released through its
// allocator) and answers how many there were.
u32 Scanner::TakeDetections() {
    IQueue* queue = nullptr;
    if (!m_machine->GetInfo(VIRTRAN_INFO_DETECTIONS, &queue) || !queue) return 0;
    u32 count = 0;
    while (!queue->IsEmpty()) {
        DetectionRecord* record = WordAddress<DetectionRecord>(queue->PopFront(nullptr));
        if (!record) break;
        ++count;
        m_allocator->Free(record->name);
        m_allocator->Free(record);
    }
    return count;
}

}  // namespace example::scan
