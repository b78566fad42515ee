/*
 * Captures what the library logs and answers its host queries from values set by the test. Log
 * text lands both in a list per call type and in one joined string that keeps the order across the
 * two. Slots the library should not use fail the running test when called.
 */
#include "host/services/test_host_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace testhost {

namespace {
void UnusedSlot(const char* interfaceName, int slot) {
    ADD_FAILURE() << interfaceName << " slot " << slot << " is not called by the library";
}
}  // namespace

void TestLogSink::Unused1() { UnusedSlot("ILogSink", 1); }
void TestLogSink::Unused2() { UnusedSlot("ILogSink", 2); }
void TestLogSink::Unused3() { UnusedSlot("ILogSink", 3); }
void TestLogSink::Unused4() { UnusedSlot("ILogSink", 4); }
void TestLogSink::Unused5() { UnusedSlot("ILogSink", 5); }

// Null text is recorded as an empty string, so the call still shows in the list.
void TestLogSink::Write(u32 kind, const char* text) {
    std::string line = text ? text : "";
    m_writes.emplace_back(kind, line);
    m_all += line;
}

void TestLogSink::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so the second vsnprintf needs the untouched
    // one.
    va_copy(copy, args);
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (needed > 0) {
        // One extra byte holds the terminator: "abc" needs 3, is printed into 4 and cut back to 3.
        line.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(&line[0], line.size(), format, args);
        line.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    m_lines.push_back(line);
    m_all += line;
}

void TestLogSink::ClearCaptured() {
    m_lines.clear();
    m_writes.clear();
    m_all.clear();
    m_flushes = 0;
}

IClassRegistry* TestHostServices::GetClassRegistry() {
    // Counted before the switch is checked, so requests refused with null show up too.
    ++m_registryRequests;
    if (!m_registryEnabled) return nullptr;
    return m_registryOverride ? m_registryOverride : &m_registry;
}

void TestHostServices::Unused6() { UnusedSlot("IHostServices", 6); }
void TestHostServices::Unused7() { UnusedSlot("IHostServices", 7); }
void TestHostServices::Unused8() { UnusedSlot("IHostServices", 8); }
void TestHostServices::Unused9() { UnusedSlot("IHostServices", 9); }
void TestHostServices::Unused11() { UnusedSlot("IHostServices", 11); }
void TestHostServices::Unused12() { UnusedSlot("IHostServices", 12); }
void TestHostServices::Unused13() { UnusedSlot("IHostServices", 13); }
void TestHostServices::Unused17() { UnusedSlot("IHostServices", 17); }

// The call is recorded whatever the answer. Registering an object twice succeeds but keeps one
// entry; unregistering an unknown one, or any other operation, answers false.
bool TestHostServices::RegisterForkNotify(u32 operation, CForkNotify* notify) {
    m_forkCalls.emplace_back(operation, notify);
    if (!m_forkAnswer) return false;
    auto found = std::find(m_forkRegistered.begin(), m_forkRegistered.end(), notify);
    if (operation == FORK_NOTIFY_REGISTER) {
        if (found == m_forkRegistered.end()) m_forkRegistered.push_back(notify);
        return true;
    }
    if (operation == FORK_NOTIFY_UNREGISTER) {
        if (found == m_forkRegistered.end()) return false;
        m_forkRegistered.erase(found);
        return true;
    }
    return false;
}

void TestHostServices::SimulateFork(u32 events) {
    // Works on a copy, so OnFork may register or unregister objects without upsetting the loop.
    std::vector<CForkNotify*> registered = m_forkRegistered;
    for (CForkNotify* notify : registered) notify->OnFork(events);
}

}  // namespace testhost
