/*
 * Logs each sector selection, then copies that sector of the image into the target buffer.
 */
#include "host/test_disk.h"

#include <algorithm>

namespace testhost {

bool TestDisk::SelectSectorCHS(u16 cylinder, u16 head, u16 sector) {
    // Sectors count from 1: with 16 heads and 63 sectors per track, cylinder 1, head 2, sector 3
    // gives (16 + 2) * 63 + 2 = 1136.
    u32 index = (cylinder * geometry.heads + head) * geometry.sectorsPerTrack + (sector ? sector - 1u : 0u);
    selections.push_back(Selection{true, index, cylinder, head, sector});
    return accept && (sector != 0) && Load(index);
}

bool TestDisk::SelectSector(u32 index) {
    selections.push_back(Selection{false, index, 0, 0, 0});
    return accept && Load(index);
}

bool TestDisk::Load(u32 index) {
    if (!m_target) return true;
    u64 start = static_cast<u64>(index) * sectorSize;
    if (start >= image.size()) return false;
    u64 end = std::min<u64>(start + sectorSize, image.size());
    m_target->Content().assign(image.begin() + static_cast<long>(start), image.begin() + static_cast<long>(end));
    // Zero-fills a last sector that the image holds only partly.
    m_target->Content().resize(sectorSize, 0);
    return true;
}

}  // namespace testhost
