/*
 * Shows one sector of an image at a time as the content of the bound object. Both selection calls
 * record the request, and Load then flushes the previous sector, reads the new one and replaces
 * the object's content. A copy taken at load time lets Flush see whether the object has changed
 * since.
 */
#include "host/machine/test_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace testhost {

TestDisk::~TestDisk() {
    if (m_fd >= 0) close(m_fd);
}

bool TestDisk::SelectSectorCHS(u16 cylinder, u16 head, u16 sector) {
    // A highest head of 1 means 2 heads. With 18 sectors per track, cylinder 1, head 0, sector 1
    // becomes (1 * 2 + 0) * 18 + 0 = 36.
    u32 heads = highestGeometry ? geometry.heads + 1 : geometry.heads;
    u32 index = (cylinder * heads + head) * geometry.sectorsPerTrack + (sector ? sector - 1u : 0u);
    selections.push_back(Selection{true, index, cylinder, head, sector});
    if (highestGeometry && (cylinder > geometry.cylinders || head > geometry.heads || sector > geometry.sectorsPerTrack))
        return false;
    // Sectors count from 1; sector 0 is recorded but refused.
    return accept && (sector != 0) && Load(index);
}

bool TestDisk::SelectSector(u32 index) {
    selections.push_back(Selection{false, index, 0, 0, 0});
    return accept && Load(index);
}

bool TestDisk::ReadImage(u32 index, std::vector<u8>* out) {
    // Widened before multiplying: index 8388608 at 512 bytes is 4 GiB, too large for 32 bits.
    u64 start = static_cast<u64>(index) * sectorSize;
    // Zeros fill out a short last sector: in a 700-byte image, sector 1 has 188 image bytes and
    // 324 zeros.
    out->assign(sectorSize, 0);
    if (imagePath.empty()) {
        if (start >= image.size()) return false;
        u64 end = std::min<u64>(start + sectorSize, image.size());
        std::copy(image.begin() + static_cast<long>(start), image.begin() + static_cast<long>(end), out->begin());
        return true;
    }
    if (m_fd < 0) m_fd = open(imagePath.c_str(), O_RDWR | O_LARGEFILE);
    if (m_fd < 0) return false;
    off64_t size = lseek64(m_fd, 0, SEEK_END);
    if (size < 0 || start >= static_cast<u64>(size)) return false;
    return pread64(m_fd, out->data(), sectorSize, static_cast<off64_t>(start)) > 0;
}

void TestDisk::WriteImage(u32 index, const std::vector<u8>& bytes) {
    u64 start = static_cast<u64>(index) * sectorSize;
    if (imagePath.empty()) {
        if (start + bytes.size() > image.size()) image.resize(start + bytes.size());
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(start));
        return;
    }
    if (m_fd < 0) m_fd = open(imagePath.c_str(), O_RDWR | O_LARGEFILE);
    if (m_fd >= 0 && pwrite64(m_fd, bytes.data(), bytes.size(), static_cast<off64_t>(start)) < 0) return;
}

void TestDisk::Flush() {
    if (!m_selected || !m_target) return;
    std::vector<u8> now = m_target->Content();
    // Written back at exactly one sector, whatever length the object has now.
    now.resize(sectorSize, 0);
    if (now != m_loaded) {
        WriteImage(m_selectedIndex, now);
        m_loaded = now;
    }
}

std::vector<u8> TestDisk::ImageSector(u32 index) {
    Flush();
    std::vector<u8> out;
    ReadImage(index, &out);
    return out;
}

bool TestDisk::Load(u32 index) {
    // With nothing bound, a selection succeeds without looking at the image.
    if (!m_target) return true;
    // Comes before the read, so selecting the same sector again shows its changes.
    Flush();
    std::vector<u8> bytes;
    // A refusal leaves the previous sector selected and the object's content as it was.
    if (refuseRead.count(index) || !ReadImage(index, &bytes)) return false;
    // Clears faults only if an earlier Load set one, so those a test set itself are otherwise
    // kept.
    if (m_writeRefused) {
        m_target->ClearFaults();
        m_writeRefused = false;
    }
    if (refuseWrite.count(index)) {
        m_target->RefuseWriteAt(0);
        m_writeRefused = true;
    }
    m_target->Content() = bytes;
    m_loaded = bytes;
    m_selected = true;
    m_selectedIndex = index;
    return true;
}

}  // namespace testhost
