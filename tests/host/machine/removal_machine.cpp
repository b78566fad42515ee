/*
 * Wires a scan object, its record and the signature machine together, then runs repair programs on
 * them. An early return in the constructor leaves Ready() false, and Repair needs a machine that
 * is ready. Repair loads a header program and the tested body, runs them and reads the outcome
 * back. The destructor releases users before what they use and expects the test allocator to hold
 * no blocks at the end.
 */
#include "host/machine/removal_machine.h"

#include <gtest/gtest.h>

#include "formats/identify/type_identify.h"
#include "host/machine/vm_assembler.h"
#include "runtime/queue.h"

namespace testhost {

namespace {

const u32 kContinuedNote = 0xC0DE;
const u16 kReportValue = 2;

}  // namespace

RemovalMachine::RemovalMachine(const std::vector<u8>& content, const RemovalObjectSettings& chosen)
    : settings(chosen) {
    // The allocator and engine get the memory manager before Build and before the objects below
    // are created.
    allocator.SetMemoryManager(&memory);
    engine.SetMemoryManager(&memory);
    engine.SetScanMonitor(&monitor);
    engine.services.SetModeFlag(settings.hostModeFlag);
    for (u16 p : settings.parameters) engine.parameters.Add(p, 1);
    monitor.OnEvent([this](u32 event, u16 kind, void* raw) {
        const ScanEventRecord* r = static_cast<const ScanEventRecord*>(raw);
        if (event == SCAN_EVENT_REPORT && kind == 1 && r && r->value == kReportValue && r->data)
            reported.push_back(static_cast<const char*>(r->data));
    });
    EngineContext* context = engine.Build();
    object = settings.extension ? new ExtMemoryScanObject(content, settings.name)
                                : new MemoryScanObject(content, settings.name);
    if (settings.deletable) object->SetProperties(PROP_FILE | PROP_DELETES_THROUGH_FILE);
    if (settings.directory) {
        container = new MemoryContainer(settings.directory);
        object->SetContainer(container->Itf());
    }
    ITypeIdentify* types = nullptr;
    if (settings.identify) {
        m_identify = new CTypeIdentify(&engine.services);
        m_identify->ComponentAddRef();
        // On failure record and vm stay null, which the destructor allows for.
        if (m_identify->ComponentQueryInterface(IID_TYPE_IDENTIFY, &m_types) != 0) return;
        types = static_cast<ITypeIdentify*>(m_types);
        types->Identify(object->Itf(), IDENTIFY_CONTENT, context);
    }
    record.reset(new FileBufferPlus(object->Itf(), types, nullptr, context, &engine.services, nullptr, false));
    // Set after identification and after the record is built, so the chosen mask is the one in
    // force when the machine gets the record.
    record->typeCode = settings.typeMask;
    record->reporter = &monitor;
    vm = new CVirtranIF(&engine.services);
    vm->ComponentAddRef();
    if (!vm->Attach(context)) return;
    vm->SetParameter(VIRTRAN_PARAM_DATABASE, static_cast<IDatabase*>(&database), 0);
    vm->SetParameter(VIRTRAN_PARAM_OBJECT, record.get(), 0);
    m_ready = vm->Analyser() != nullptr;
}

RemovalMachine::~RemovalMachine() {
    // The machine was given a raw pointer to the record, so it goes first.
    if (vm) {
        vm->Control(VIRTRAN_CONTROL_FREE_NOTES);
        vm->ComponentRelease();
    }
    // The record was built over the object and the type identifier, so it is destroyed before
    // either is released.
    record.reset();
    if (m_types) static_cast<IUnknownCIM*>(m_types)->Release();
    if (m_identify) m_identify->ComponentRelease();
    object->Release();
    if (container) container->Release();
    EXPECT_EQ(0, allocator.LiveBlocks());
}

RepairRun RemovalMachine::Repair(const std::string& body) {
    m_header = VmProgram("129 u8:1 u16:0xFFFF u32:0\n128 u16:0xFFFF\n5\n");
    vm->Control(VIRTRAN_CONTROL_END);
    vm->LoadProgram(m_header.data());
    // The programs are kept in members, so the pointers given to LoadProgram stay valid after
    // Repair returns, until the next call replaces them.
    m_program = VmProgram(body + "447 u32:" + std::to_string(kContinuedNote) + "\n");
    vm->Control(VIRTRAN_CONTROL_REPAIR);
    vm->LoadProgram(m_program.data());
    RepairRun run{};
    run.result = vm->Run();
    vm->GetInfo(VIRTRAN_INFO_REPAIR_OUTCOME, &run.outcome);
    vm->GetInfo(VIRTRAN_INFO_RUN_STATUS, &run.status);
    IQueue* notes = vm->State().GetRepairNoteQueue(false);
    // Any queued note counts, so the result is meaningful for bodies that queue none themselves.
    run.continued = notes && notes->GetCount() > 0;
    // Clears this run's notes so that they do not count in the next Repair.
    vm->Control(VIRTRAN_CONTROL_FREE_NOTES);
    return run;
}

}  // namespace testhost
