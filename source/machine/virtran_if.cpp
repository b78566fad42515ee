// The signature machine component: attaches to an engine context and a
// scanned object, loads one program at a time, runs it in detection or
// repair mode and answers the results.
#include "machine/virtran_if.h"

#include "runtime/memory/memory_manager_interface.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "machine/disk/bp_repair.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/interpreter/vm_records.h"
#include "runtime/host/engine_context.h"
#include "runtime/host/host_services.h"
#include "runtime/host/parameter_handler.h"
#include "runtime/queue.h"
#include "runtime/text/sfilename.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kOptionTextMode = 8;
const u32 kOptionLastMarker = 4;
const u32 kParamDumpFile = 407;
const u32 kMarkerToHost = 63;
// Exchange copies are counted in 24 bits.
const u32 kExchangeLengthLimit = 0x1000000;

// True when a '/'-separated component of the path is "..".
bool HasParentComponent(const char* path) {
    const char* p = path;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        // Only a whole component counts: "a/../b" is caught, while "a..b" and "..." are not.
        if (length == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// Disk repair.
void DropBootRepair(CVirtranInterpreter* interpreter) {
    if (!interpreter) return;
    delete interpreter->bootRepair;
    // Clearing the pointer matters beyond the delete: the repair control creates a new repair
    // object only when this one is null.
    interpreter->bootRepair = nullptr;
}

}  // namespace

CVirtranIF::CVirtranIF(IHostServices* host)
    : CZULCmdTarget(host),
      m_xVirtranIF(this),
      m_mode(VIRTRAN_IDLE),
      m_object(nullptr),
      m_analyser(nullptr),
      m_interpreter(nullptr),
      m_programStart(nullptr),
      m_programMask(0),
      m_context(nullptr),
      m_dumpFlag(0) {}

CVirtranIF::~CVirtranIF() {
    // The analyser goes first because its destructor still reaches into the buffers of m_state,
    // which must be alive at that point.
    delete m_analyser;
    m_analyser = nullptr;
    DestroyInterpreter();
}

void CVirtranIF::DestroyInterpreter() {
    if (!m_interpreter) return;
    // The dump file and the boot repair object hang off the interpreter, so both are released
    // before it is deleted.
    CloseDumpFile();
    DropBootRepair(m_interpreter);
    delete m_interpreter;
    m_interpreter = nullptr;
}

bool CVirtranIF::Attach(EngineContext* context) {
    if (!context) return FailWith(m_error, ERR_API_PARAMETER, false);
    DestroyInterpreter();
    u8 textMode = 0;
    // Without an option store, or when the option cannot be read, text mode falls back to 0.
    if (context->optionStore && !context->optionStore->GetOption(kOptionTextMode, &textMode)) textMode = 0;
    m_interpreter = new CVirtranInterpreter(context, textMode);
    m_context = context;
    m_dumpFlag = context->parameters && context->parameters->GetParameter(kParamDumpFile, nullptr, nullptr) ? 1 : 0;
    return m_state.buffers.Configure(context);
}

void CVirtranIF::Reset() {
    // Going back to idle makes the next LoadProgram a full one, which clears the per-program state
    // and reads the mask again.
    m_mode = VIRTRAN_IDLE;
    m_state.extendedChecksum = 0;
    m_state.ResetRunState();
    // The full reset forgets the scanned object; the analyser still works on
    // it, so the region stays reachable as a buffer.
    if (m_analyser) {
        m_state.buffers.SetScannedObject(m_object);
        m_analyser->RegisterResourceBuffers();
    }
    m_error.Clear();
}

u32 CVirtranIF::ReadProgramMask(const u8* program) {
    // Anything but a header of opcode 0x80 or above with at least three operand bytes gives mask
    // 0, and with mask 0 Run finds nothing for any object.
    if (!program || program[0] < 0x80 || program[1] < 3) return 0;
    u32 mask = program[3] | (program[4] << 8);
    if (!(mask & 0x8000)) return mask;
    // The length byte counts what follows the first two bytes, so a header with length 3 puts the
    // next instruction at offset 5.
    const u8* following = program + 2 + program[1];
    if (following[0] != VM_OP_MASK_HIGH || following[1] < 2) return mask;
    u32 high = following[2] | (following[3] << 8);
    // Bit 15 only announced the second half, so it is removed: a low half of 0x8004 and a high
    // half of 0x0001 give 0x00010004. When no second half follows, the return above keeps bit 15
    // in the mask.
    return (high << 16) | (mask & 0x7FFF);
}

void CVirtranIF::LoadProgram(const u8* program) {
    if (!program) {
        m_error.SetError(ERR_API_PARAMETER);
        return;
    }
    if (!m_interpreter) {
        m_error.SetError(ERR_NOT_INITIALISED);
        return;
    }
    // Only a load from idle starts afresh. In detection or repair mode the positions, flags,
    // buffers and mask of the current program stay, and just the code pointers below change.
    if (m_mode == VIRTRAN_IDLE) {
        m_state.savedPosition = 0;
        m_state.secondPosition = 0;
        m_state.foundLength = 0;
        m_state.raisedFlag = 0;
        m_state.engineFlag = 0;
        m_state.reportFlag = 0;
        m_state.optionFlag = 0;
        m_state.UnsetGroup(VM_GROUP_0_7);
        m_state.buffers.Reset();
        if (m_analyser) m_analyser->ResetForProgram();
        m_state.runResultSeed = 0;
        m_interpreter->position = 0;
        m_programMask = ReadProgramMask(program);
        m_state.programMask = m_programMask;
    }
    const u8* start = nullptr;
    if (m_mode == VIRTRAN_IDLE || m_mode == VIRTRAN_DETECTION) {
        // The first byte decides where the code begins: 0 is itself the first instruction, 1 to
        // 0x7F is a single byte to skip, and from 0x80 on a whole header is skipped, for example 5
        // bytes when its length byte is 3.
        if (program[0] == 0)
            start = program;
        else if (program[0] < 0x80)
            start = program + 1;
        else
            start = program + 2 + program[1];
    } else if (m_mode == VIRTRAN_REPAIR) {
        // Repair code is taken to start directly with instructions, so no header is skipped.
        start = program;
    } else {
        return;
    }
    m_programStart = start;
    m_interpreter->ForgetCodeEnd();
    m_interpreter->codeStart = m_interpreter->current = m_interpreter->next = start;
}

void CVirtranIF::Control(u32 code) {
    switch (code) {
        case VIRTRAN_CONTROL_EXTENDED_ON:
            // Switching on also rewinds the interpreter and clears both run flags; switching off
            // below changes nothing but the checksum flag.
            m_state.extendedChecksum = 1;
            if (m_interpreter) {
                m_interpreter->position = 0;
                m_interpreter->detectionFlag = 0;
                m_interpreter->repairFlag = 0;
            }
            break;
        case VIRTRAN_CONTROL_EXTENDED_OFF:
            m_state.extendedChecksum = 0;
            break;
        case VIRTRAN_CONTROL_END:
            // After this the next LoadProgram counts as a new program. The results in m_state are
            // left in place and can still be asked for.
            m_mode = VIRTRAN_IDLE;
            if (m_interpreter) {
                m_interpreter->position = 0;
                m_interpreter->detectionFlag = 0;
                m_interpreter->repairFlag = 0;
            }
            if (m_dumpFlag) CloseDumpFile();
            break;
        case VIRTRAN_CONTROL_DETECT:
            if (!m_interpreter) {
                m_error.SetError(ERR_NOT_INITIALISED);
                break;
            }
            m_mode = VIRTRAN_DETECTION;
            // The code start goes back too: a subroutine may have left it.
            m_interpreter->ForgetCodeEnd();
            m_interpreter->codeStart = m_interpreter->current = m_interpreter->next = m_programStart;
            // The saved position comes from the last run or from VIRTRAN_PARAM_POSITION, so
            // detection continues there although the code starts over.
            m_interpreter->position = m_state.savedPosition;
            m_interpreter->detectionFlag = 1;
            m_interpreter->repairFlag = 0;
            if (m_dumpFlag) OpenDumpFile();
            break;
        case VIRTRAN_CONTROL_REPAIR:
            if (!m_interpreter || !m_object) {
                m_error.SetError(ERR_NOT_INITIALISED);
                break;
            }
            // The seed equals RUN_CHECKSUM_MATCHED, so the repair run begins with that result
            // instead of 0. The code pointers are not touched here; a LoadProgram made in this
            // mode sets them to the repair code.
            m_state.runResultSeed = 1;
            m_mode = VIRTRAN_REPAIR;
            m_interpreter->position = m_state.savedPosition;
            m_interpreter->detectionFlag = 0;
            m_interpreter->repairFlag = 1;
            // Disk repair: a boot record or disk with sector access gets its
            // repair object (none when it cannot be had).
            if ((m_object->typeCode & (TYPE_BIT_BOOT | TYPE_BIT_DISK)) && m_object->diskAccess &&
                !m_interpreter->bootRepair)
                m_interpreter->bootRepair = new BPRepair(m_object);
            break;
        case VIRTRAN_CONTROL_FREE_DETECTIONS:
            FreeDetections();
            break;
        case VIRTRAN_CONTROL_FREE_NOTES:
            FreeRepairNotes();
            break;
        case VIRTRAN_CONTROL_NOTHING:
            break;
        default:
            m_error.SetError(ERR_OPERATION_FAILED);
            break;
    }
}

void CVirtranIF::FreeDetections() {
    IQueue* queue = m_state.GetDetectionQueue(false);
    while (queue && !queue->IsEmpty()) {
        DetectionRecord* record = WordAddress<DetectionRecord>(queue->PopFront(nullptr));
        if (!record) continue;
        // The name is a separate allocation reachable only through the record, so it has to be
        // freed first. Popping before freeing keeps released records out of the queue.
        EngineFree(record->name);
        EngineFree(record);
    }
}

void CVirtranIF::FreeRepairNotes() {
    // Unlike detections, a note is released with a single free. A missing queue simply ends the
    // loop.
    IQueue* queue = m_state.GetRepairNoteQueue(false);
    while (queue && !queue->IsEmpty())
        EngineFree(WordAddress<void>(queue->PopFront(nullptr)));
}

void CVirtranIF::SetParameter(u32 parameter, void* value, i32 highWord) {
    switch (parameter) {
        case VIRTRAN_PARAM_OBJECT: {
            if (!m_interpreter) {
                m_error.SetError(ERR_NOT_INITIALISED);
                return;
            }
            // The analyser is tied to one object, so every change of object replaces it and clears
            // the run state. A null value is accepted and leaves no object, after which Run fails
            // with ERR_PARAMETER.
            m_object = static_cast<FileBufferPlus*>(value);
            m_state.ResetRunState();
            delete m_analyser;
            m_analyser = nullptr;
            DropBootRepair(m_interpreter);  // Disk repair: it worked on the previous object.
            if (m_object) {
                u16 productId = m_host ? m_host->GetProductId() : 0;
                m_analyser = new CVirtranFileAnalyser(m_object, m_context, productId, &m_state);
                if (m_analyser && m_analyser->Error().IsSet()) {
                    // The error is copied before the analyser that holds it is deleted. The object
                    // stays set without an analyser, which Run reports as ERR_OUT_OF_MEMORY.
                    m_error.CopyFrom(m_analyser->Error());
                    delete m_analyser;
                    m_analyser = nullptr;
                }
            }
            // An object without a name gets an empty path, so the name of the previous object does
            // not linger. Both names start out equal.
            m_interpreter->objectName.SetPath(m_object && m_object->fullName ? m_object->fullName : "");
            m_interpreter->secondName.Assign(m_interpreter->objectName);
            return;
        }
        case VIRTRAN_PARAM_EXTERNAL_SCANNER:
            m_state.externalScanner = static_cast<IExternalScanner*>(value);
            return;
        case VIRTRAN_PARAM_DATABASE:
            m_state.database = static_cast<IDatabase*>(value);
            return;
        case VIRTRAN_PARAM_EXTERNAL_ENGINE:
            m_state.externalEngine = static_cast<IExternalEngine*>(value);
            return;
        case VIRTRAN_PARAM_POSITION: {
            if (!m_interpreter) {
                m_error.SetError(ERR_NOT_INITIALISED);
                return;
            }
            // The pointer argument itself carries the low half and is not followed: highWord 1
            // with value 0x10 gives 0x100000010.
            u64 position = (static_cast<u64>(static_cast<u32>(highWord)) << 32) |
                           AddressWord(value);
            // Stored twice because the detect and repair controls reload the interpreter's
            // position from the saved one.
            m_state.savedPosition = position;
            m_interpreter->position = position;
            return;
        }
        case VIRTRAN_PARAM_ID_LIST: {
            if (!m_interpreter) {
                m_error.SetError(ERR_NOT_INITIALISED);
                return;
            }
            const CVirtranInterpreter::IdList* list = static_cast<const CVirtranInterpreter::IdList*>(value);
            m_interpreter->idList = list ? *list : CVirtranInterpreter::IdList{nullptr, 0};
            return;
        }
        case VIRTRAN_PARAM_DETECTION_CONTEXT:
            m_state.detectionContext = static_cast<IDetectionContext*>(value);
            return;
        default:
            m_error.SetError(ERR_OPERATION_FAILED);
            return;
    }
}

u32 CVirtranIF::IsReady() { return 1; }

u16 CVirtranIF::Run() {
    if (!m_interpreter) return FailWith<u16>(m_error, ERR_NOT_INITIALISED, RUN_ERROR);
    if (!m_object) return FailWith<u16>(m_error, ERR_PARAMETER, RUN_ERROR);
    if (!m_analyser) return FailWith<u16>(m_error, ERR_OUT_OF_MEMORY, RUN_ERROR);
    // At least one type bit must be shared: type 0x4 against mask 0x3 ends here. Neither the saved
    // position nor the seed changes in that case.
    if ((m_object->typeCode & m_programMask) == 0) return RUN_NOTHING_FOUND;
    u16 result = m_interpreter->Run(m_analyser, &m_state, m_state.runResultSeed);
    AfterRun();
    if (m_interpreter->TimedOut()) {
        m_error.SetError(ERR_TIMED_OUT);
        // A timeout overrides whatever result the interpreter returned, and RUN_ERROR is also what
        // becomes the next seed.
        result = RUN_ERROR;
    }
    // The result seeds the next Run, so programs run in succession build on each other until a
    // load from idle sets it to 0 or the repair control sets it to 1.
    m_state.runResultSeed = result;
    return result;
}

void CVirtranIF::AfterRun() {
    if (m_analyser) m_analyser->Callout().Close();
    // Carries the end position over to the next detect or repair control.
    m_state.savedPosition = m_interpreter->position;
    IOptionStore* options = m_context ? m_context->optionStore : nullptr;
    if (!options) return;
    // One marker register is passed to the host through an option. An unset marker clears the
    // option so that no value of an earlier run remains, and a set one is cut to its low 32 bits.
    u64 marker = m_state.markers[kMarkerToHost];
    if (marker == VM_REGISTER_UNSET)
        options->ClearOption(kOptionLastMarker);
    else
        options->SetOption(kOptionLastMarker, static_cast<u32>(marker));
}

u32 CVirtranIF::CheckTrace(const TraceCheckRequest* request) {
    if (!m_analyser) return 0;
    IMemoryManager* memory = m_context ? m_context->memoryManager : nullptr;
    if (!memory) return 0;
    // One detection instruction of opcode 195: the four mode bytes, the
    // first list and the second. Its length byte keeps to 8 bits as the
    // stored form does; the check reads within the real size.
    u32 m = request->firstCount, k = request->secondCount;
    u32 size = m + k + 9;
    u8* instruction = static_cast<u8*>(memory->Allocate(size));
    if (!instruction) return 0;
    instruction[0] = 195;
    // With m = 2 and k = 3 the length byte is 11, the second count sits at index 9 and the second
    // list at 10 to 12, inside an allocation of 14 bytes.
    instruction[1] = static_cast<u8>(m + k + 6);
    memcpy(instruction + 2, request->modes, 4);
    instruction[6] = static_cast<u8>(m);
    memcpy(instruction + 7, request->first, m);
    instruction[7 + m] = static_cast<u8>(k);
    memcpy(instruction + 8 + m, request->second, k);
    bool matched = m_analyser->CheckTraceSignature(instruction, size, request->position);
    memory->Free(instruction);
    return matched ? 1 : 0;
}

u32 CVirtranIF::Exchange(u32 type, void* record) {
    if (!record) return 0;
    if (type == VIRTRAN_EXCHANGE_TRACE_CHECK) return CheckTrace(static_cast<const TraceCheckRequest*>(record));
    if (type == VIRTRAN_EXCHANGE_OBJECT_INFO)
        return m_analyser ? static_cast<u8>(m_analyser->WriteObjectInfo(static_cast<const u8*>(record), 1)) : 0;
    if (type != VIRTRAN_EXCHANGE_READ_BUFFER) return 0;
    BufferReadRequest* request = static_cast<BufferReadRequest*>(record);
    u32 length = 0;
    // Marker registers have a fixed size of 8 bytes, so their length is known without asking the
    // buffers. Other sources are asked with a null data pointer, for the length alone.
    if (request->source >= VM_BUFFER_MARKER_FIRST && request->source < VM_BUFFER_MARKER_FIRST + VM_MARKER_COUNT)
        length = 8;
    else if (!m_state.buffers.GetBufferData(request->source, nullptr, &length))
        return 0;
    if (length >= kExchangeLengthLimit) return 0;
    // A null destination turns the call into a size query that returns the full length. Otherwise
    // the smaller of length and limit is copied: 8 bytes with a limit of 4 give 4. A result of 0
    // can mean an empty source as well as a refusal.
    if (!request->destination) return length;
    u32 n = length < request->limit ? length : request->limit;
    if (!m_state.buffers.ReadToMemory(request->destination, request->destinationSize, request->source,
                                      n | VM_BUFFER_IMMEDIATE))
        return 0;
    return n;
}

u32 CVirtranIF::GetInfo(u32 index, void* out) {
    // The caller must supply storage of the width the index writes: 16 bits for the outcome and
    // status, two u32 words for the position, a pointer for the queues and the name, and 32 bits
    // for the others.
    if (!out) return 0;
    switch (index) {
        case VIRTRAN_INFO_RAISED: *static_cast<u32*>(out) = m_state.raisedFlag; return 1;
        case VIRTRAN_INFO_REPAIR_OUTCOME: *static_cast<u16*>(out) = m_state.repairOutcome; return 1;
        case VIRTRAN_INFO_RUN_STATUS:
            *static_cast<u16*>(out) = m_mode == VIRTRAN_REPAIR ? m_state.repairStatus : m_state.detectionStatus;
            return 1;
        case VIRTRAN_INFO_POSITION: {
            u32* words = static_cast<u32*>(out);
            // The low half comes first.
            words[0] = static_cast<u32>(m_state.savedPosition);
            words[1] = static_cast<u32>(m_state.savedPosition >> 32);
            return 1;
        }
        case VIRTRAN_INFO_PROGRAM_MASK: *static_cast<u32*>(out) = m_programMask; return 1;
        // The queue may be null. The pointer handed out is the state's own queue, which
        // VIRTRAN_CONTROL_FREE_DETECTIONS empties, so records should be read before that control
        // is sent.
        case VIRTRAN_INFO_DETECTIONS: *static_cast<IQueue**>(out) = m_state.GetDetectionQueue(false); return 1;
        case VIRTRAN_INFO_REPAIR_NOTES: *static_cast<IQueue**>(out) = m_state.GetRepairNoteQueue(false); return 1;
        case VIRTRAN_INFO_VALUE: *static_cast<u32*>(out) = m_state.valueRegister; return 1;
        case VIRTRAN_INFO_DETECTION_ID: *static_cast<u32*>(out) = m_state.detectionIdRegister; return 1;
        case VIRTRAN_INFO_REPORT_FLAG: *static_cast<u32*>(out) = m_state.reportFlag; return 1;
        case VIRTRAN_INFO_NAME_TEXT:
            *static_cast<const char**>(out) = m_state.buffers.NameComposed() ? m_state.buffers.GetNameText() : nullptr;
            return 1;
        case VIRTRAN_INFO_OPTION_FLAG: *static_cast<u32*>(out) = m_state.optionFlag; return 1;
        default: return 0;
    }
}

u32 CVirtranIF::GetMatchedNameId(u32* out) {
    if (m_state.matchedName == 0) return 0;
    // The top bit marks the value, so matched name 5 becomes 0x80000005 and a real match cannot be
    // confused with the 0 for none.
    u32 value = 0x80000000u + m_state.matchedName;
    if (out) *out = value;
    return value;
}

void CVirtranIF::GetExtraInfo(u32* out) {
    if (out) *out = 0;
}

void CVirtranIF::OpenDumpFile() {
    if (!m_interpreter || !m_object || !m_object->fullName || !*m_object->fullName) return;
    // Closes a dump still open from an earlier detect control, since its handle would be
    // overwritten below.
    CloseDumpFile();
    TSFilename name(m_object->fullName, m_interpreter->optionByte != 0);
    // An object that already ends in .M is skipped: the dump would get the object's own path, and
    // O_TRUNC would empty it.
    if (strcmp(name.GetExtension(), ".M") == 0) return;
    if (!name.SetExtension(".M") || name.Status() != 0) return;
    const char* path = name.GetPath();
    // Member names come from archives: no climbing out of the directory and
    // no following a planted link.
    if (HasParentComponent(path)) return;
    // An existing dump is overwritten, and a newly created one is accessible to its owner only.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        // A failed fdopen leaves the descriptor open, so it is closed by hand; on success fclose
        // does that.
        close(fd);
        return;
    }
    m_interpreter->dumpFile = file;
}

void CVirtranIF::CloseDumpFile() {
    if (!m_interpreter || !m_interpreter->dumpFile) return;
    fclose(m_interpreter->dumpFile);
    // The null pointer makes a second close harmless and tells the interpreter's side that no dump
    // is open.
    m_interpreter->dumpFile = nullptr;
}
