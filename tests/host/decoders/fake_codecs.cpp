/*
 * Plays scripted output into decoder windows while counting how it is driven, and inverts one scan
 * object's bytes into another. A decode call resumes where the last one stopped and goes on until
 * the window is full or the scripted end or failure is reached. A reset rewinds the position but
 * keeps the counters and the script.
 */
#include "host/decoders/fake_codecs.h"

#include <cstdlib>

#include "scanaccess/cache/decoder_buffers.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace testhost {

void* ScriptedDecoder::operator new(size_t size) { return malloc(size); }
void ScriptedDecoder::operator delete(void* block) { free(block); }

ScriptedDecoder::ScriptedDecoder(std::vector<u8> output, std::vector<u32> runs)
    : m_output(std::move(output)), m_runs(std::move(runs)) {
    // With an empty cycle, Decode would index past the vector and take a remainder by zero.
    if (m_runs.empty()) m_runs.push_back(1);
}

bool ScriptedDecoder::Reset() {
    ++m_resets;
    m_position = 0;
    m_nextRun = 0;
    return true;
}

bool ScriptedDecoder::Decode(OutputBuffer* window) {
    ++m_decodes;
    if (window->windowLength > m_largestWindow) m_largestWindow = window->windowLength;
    u64 end = m_output.size();
    if (m_endAt < end) end = m_endAt;
    for (;;) {
        // Failure is tested before the end, so a failure set exactly at the end wins, and one set
        // beyond it is not reached.
        if (m_position >= m_failAt) return false;
        if (m_position >= end) return true;
        u64 run = m_runs[m_nextRun];
        m_nextRun = (m_nextRun + 1) % m_runs.size();
        if (run > end - m_position) run = end - m_position;
        // The run is cut to land exactly on the failure position: from 0, a run of 4096 with
        // FailAt(100) delivers 100 bytes first.
        if (m_failAt > m_position && run > m_failAt - m_position) run = m_failAt - m_position;
        u32 index = 0;
        u64 at = m_position;
        bool full = window->Put(m_output.data() + m_position, static_cast<u32>(run), &index, &at);
        m_delivered += at - m_position;
        m_position = at;
        if (full) return true;
    }
}

void* RecordingEncoder::operator new(size_t size) { return malloc(size); }
void RecordingEncoder::operator delete(void* block) { free(block); }

bool RecordingEncoder::Encode(IScanObject* source, IScanObject* target) {
    ++calls;
    lastSource = source;
    lastTarget = target;
    if (!answer) return false;
    u64 size = 0;
    if (!source || !target || !source->GetSize(&size)) return false;
    // The source is read in full before the target is emptied.
    std::vector<u8> bytes(static_cast<size_t>(size));
    u64 got = 0;
    if (size && (!source->Read(0, bytes.data(), size, &got) || got != size)) return false;
    for (u8& b : bytes) b = static_cast<u8>(~b);
    u64 done = 0;
    if (!target->SetSize(0)) return false;
    if (size && (!target->Write(0, bytes.data(), size, &done) || done != size)) return false;
    return true;
}

}  // namespace testhost
