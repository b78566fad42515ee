/*
 * Opens a RAR component on an in-memory archive and reads it through numbered interface slots.
 * Open builds the parent object and the component, Next hands out entries as raw pointers, and the
 * free functions query, read and list them. A separate helper runs a Python script to make test
 * archives.
 */
#include "host/rar/rar_archive_host.h"

#include <unistd.h>

#include <cstdio>

#include "formats/containers/container_shells.h"
#include "runtime/component/class_factory.h"

namespace testhost {

RarArchiveHost::RarArchiveHost() {}

RarArchiveHost::~RarArchiveHost() {
    // The component goes first, while the parent, its container and the engine still exist.
    // Pointers that Open never set are skipped.
    if (m_container) RawCall<uint32_t>(m_container, SLOT_RELEASE);
    if (m_parent) m_parent->Release();
    if (m_outer) m_outer->Release();
}

// Meant for one call per host, as the pointers are set without releasing earlier ones. After a
// failure the destructor releases whatever was made.
bool RarArchiveHost::Open(const std::vector<uint8_t>& archive, const char* name) {
    m_outer = new MemoryContainer();
    m_parent = new MemoryScanObject(archive, name);
    m_parent->SetContainer(m_outer->Itf());
    void* factory = nullptr;
    if (GetClassObjectRAR(42, IID_CLASS_FACTORY, &factory) != 0) return false;
    uint32_t created = RawCall<uint32_t>(factory, SLOT_CREATE_INSTANCE, 3u, static_cast<void*>(nullptr), &m_container);
    RawCall<uint32_t>(factory, SLOT_RELEASE);
    if (created != 0 || !m_container) return false;
    ContainerOpenParams params = {m_parent->Itf(), nullptr, engine.Build(), nullptr, 0};
    // The slot returns a bool, which fills only the low byte of the result, so the upper bits are
    // masked off.
    return RawCall<uint32_t>(m_container, RC_OPEN_CONTAINER, &params) & 0xFF;
}

void* RarArchiveHost::Next() {
    if (!m_container) return nullptr;
    void* entry = nullptr;
    if (!(RawCall<uint32_t>(m_container, RC_NEXT, &entry) & 0xFF)) return nullptr;
    return entry;
}

// Needs the component to exist; a refused archive still leaves it in place, so its record can be
// read after Open fails.
RawErrorRecord* RarArchiveHost::Record() { return RawCall<RawErrorRecord*>(m_container, SLOT_GET_ERROR); }

std::string RarEntryName(void* entry) {
    const char* name = nullptr;
    if (!(RawCall<uint32_t>(entry, RS_GET_NAME, &name) & 0xFF) || !name) return std::string();
    return name;
}

uint64_t RarEntrySize(void* entry) {
    uint64_t size = 0;
    RawCall<uint32_t>(entry, RS_GET_SIZE, &size);
    return size;
}

uint32_t RarEntryProperties(void* entry) {
    uint32_t properties = 0;
    // Each bit is asked for alone because the slot gives one yes or no for the whole mask. Yes to
    // 0x1 and 0x4000 gives 0x4001.
    for (uint32_t bit : {0x1u, 0x2000u, 0x4000u, 0x8000u})
        if (RawCall<uint32_t>(entry, RS_HAS_PROPERTIES, bit) & 0xFF) properties |= bit;
    return properties;
}

std::vector<uint8_t> RarReadEntry(void* entry, uint32_t piece, uint64_t offset, uint64_t cap) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(piece);
    while (out.size() < cap) {
        uint64_t done = 0;
        RarRead(entry, offset, buffer.data(), piece, &done);
        // Zero bytes mean the end or a failed read. A count above the piece size must stop the
        // loop, or the insert would run past the buffer.
        if (done == 0 || done > piece) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<size_t>(done));
        offset += done;
    }
    return out;
}

// Lists from the container's current position, without rewinding. Names and bytes are copied into
// the view, so they outlast the release of the entry.
std::vector<RarEntryView> RarListEntries(RarArchiveHost* host, bool read, uint64_t cap) {
    std::vector<RarEntryView> entries;
    // Far more entries than a header per byte could give: a safety stop.
    for (int guard = 0; guard < 100000; ++guard) {
        void* entry = host->Next();
        if (!entry) break;
        RarEntryView view;
        view.name = RarEntryName(entry);
        view.size = RarEntrySize(entry);
        view.properties = RarEntryProperties(entry);
        if (read) view.bytes = RarReadEntry(entry, 32768, 0, cap);
        RawCall<uint32_t>(entry, SLOT_RELEASE);
        entries.push_back(view);
    }
    return entries;
}

std::vector<uint8_t> CraftRar(const std::string& json) {
    std::vector<uint8_t> out;
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string quoted;
    for (char c : json) {
        // The command goes through a shell, where a single quote cannot stand inside single
        // quotes: it's becomes it'\''s.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    std::string command = python + " '" + SCANCORE_SOURCE_DIR + "/tests/tools/rar_writer.py' '" + quoted + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    // A failing script may have written part of an archive, so its output is dropped. A shell that
    // cannot find python3 ends here too.
    if (pclose(pipe) != 0) out.clear();
    return out;
}

}  // namespace testhost
