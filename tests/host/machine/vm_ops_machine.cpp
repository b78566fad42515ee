/*
 * Runs one assembled opcode body at a time on a machine built directly from its class, and reduces
 * what happened to an outcome. Attach must succeed before Run, which uses the interpreter and
 * analyser it leaves. The machine lives as long as this host, while each Attach replaces the
 * object, identifier and record beneath it.
 */
#include "host/machine/vm_ops_machine.h"

#include <gtest/gtest.h>

#include "formats/identify/type_identify.h"
#include "host/machine/vm_assembler.h"
#include "machine/interpreter/virtran_interpreter.h"

namespace testhost {

namespace {

// A body must not leave this value in the register itself, or a stop would read as answer 1.
const u32 kSeenValue = 0x5EED;

}  // namespace

VmOpsMachine::VmOpsMachine() {
    allocator.SetMemoryManager(&memory);
    engine.SetMemoryManager(&memory);
    vm = new CVirtranIF(&engine.services);
    vm->ComponentAddRef();
}

VmOpsMachine::~VmOpsMachine() {
    vm->ComponentRelease();
    Detach();
    EXPECT_EQ(0, allocator.LiveBlocks());
}

// The record goes first because it was built over the other two. The identifier holds two
// references, one from the query and one from ComponentAddRef, and both are given back.
void VmOpsMachine::Detach() {
    record.reset();
    if (m_types) static_cast<IUnknownCIM*>(m_types)->Release();
    m_types = nullptr;
    if (m_identify) m_identify->ComponentRelease();
    m_identify = nullptr;
    if (object) object->Release();
    object = nullptr;
}

bool VmOpsMachine::Attach(const std::vector<u8>& content, u32 typeMask, bool identify) {
    // The machine must let go of the old record before Detach destroys it.
    if (record) vm->SetParameter(VIRTRAN_PARAM_OBJECT, nullptr, 0);
    Detach();
    EngineContext* context = engine.Build();
    object = new MemoryScanObject(content, "object.bin");
    object->SetMemoryImage(memoryImage);
    ITypeIdentify* types = nullptr;
    m_mask = typeMask;
    if (identify) {
        m_identify = new CTypeIdentify(&engine.services);
        m_identify->ComponentAddRef();
        if (m_identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &m_types) != 0) return false;
        types = static_cast<ITypeIdentify*>(m_types);
        types->Identify(object->Itf(), IDENTIFY_CONTENT, context);
        // A nonzero typeMask wins over what the identifier found; only 0 takes the identified
        // mask.
        if (!m_mask) m_mask = types->GetFileTypeMask();
    }
    record.reset(new FileBufferPlus(object->Itf(), types, nullptr, context, &engine.services, nullptr, false));
    record->typeCode = m_mask;
    if (!vm->Attach(context)) return false;
    vm->SetParameter(VIRTRAN_PARAM_DATABASE, static_cast<IDatabase*>(&database), 0);
    vm->SetParameter(VIRTRAN_PARAM_OBJECT, record.get(), 0);
    return vm->Analyser() != nullptr;
}

VmOpOutcome VmOpsMachine::Run(const std::string& body, u64 start) {
    m_program = VmProgram("129 u8:1 u16:0x7FFF u32:0\n" + body + "441 u32:" + std::to_string(kSeenValue) + "\n");
    // Only the first program is loaded in idle mode: later ones keep the
    // region and the registers the earlier runs left.
    vm->LoadProgram(m_program.data());
    vm->Control(VIRTRAN_CONTROL_DETECT);
    CVirtranInterpreter* interpreter = vm->Interpreter();
    interpreter->position = start;
    // Registers carry over between runs, so without this reset an earlier run's 0x5EED would make
    // a stopped body look as if it continued.
    vm->State().valueRegister = VM_VALUE_REGISTER_INITIAL;
    VmOpOutcome outcome;
    outcome.result = interpreter->Run(vm->Analyser(), &vm->State(), RUN_DETECTED);
    outcome.answer = vm->State().valueRegister == kSeenValue ? 1u : outcome.result == RUN_DETECTED ? 2u : 3u;
    outcome.position = interpreter->position;
    return outcome;
}

}  // namespace testhost
