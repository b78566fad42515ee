// A disk double serving an image: selecting a sector (by index or by
// cylinder, head and sector) puts that sector's bytes into the bound scanned
// object. Flags, sector size and geometry are set per test; every selection
// is recorded and can be refused.
//
// With highestGeometry the geometry words are the highest cylinder, the
// highest head and sectors per track, and a CHS selection outside them is
// refused. What is written to the bound object goes back to the image when
// another sector is selected or at Flush. The image is `image`, or the file
// at `imagePath` (for large sparse disks) when that is set.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "scanaccess/objects/disk_sector_access.h"

namespace testhost {

class TestDisk : public IDiskSectorAccess {
public:
    struct Selection {
        bool chs;
        u32 index;  // the sector index selected (the CHS selection converted)
        u16 cylinder, head, sector;
    };

    ~TestDisk();

    u32 QueryInterface(u32, void** out) override {
        if (out) *out = nullptr;
        return RESULT_NO_INTERFACE;
    }
    u32 GetClassId() override { return 0; }
    u32 Release() override { return --references; }
    u32 AddRef() override { return ++references; }
    ErrorRecord* GetError() override { return &m_record; }
    ErrorRecord* ClearError() override { return &m_record; }
    void Unused8() override {}
    bool HasFlags(u32 mask) override { return (flags & mask) == mask; }
    bool GetSectorSize(u16* out) override {
        if (!out || !answerSectorSize) return false;
        *out = sectorSize;
        return true;
    }
    bool GetGeometry(DiskGeometry* out) override {
        if (!out) return false;
        *out = geometry;
        return true;
    }
    bool SelectSectorCHS(u16 cylinder, u16 head, u16 sector) override;
    bool SelectSector(u32 index) override;

    // The object whose content becomes the selected sector (a sector
    // selected for an earlier object is not written back).
    void Bind(MemoryScanObject* target) {
        m_target = target;
        m_selected = false;
    }
    // Puts changes of the selected sector into the image.
    void Flush();
    // A sector of the image as it stands (after Flush).
    std::vector<u8> ImageSector(u32 index);

    std::vector<u8> image;
    u16 sectorSize = 512;
    bool answerSectorSize = true;
    DiskGeometry geometry = {80, 2, 18};
    u32 flags = 0;
    bool accept = true;
    int references = 1;
    std::vector<Selection> selections;
    bool highestGeometry = false;
    std::string imagePath;
    // Faults by sector index: selection refused, or writes refused.
    std::set<u32> refuseRead;
    std::set<u32> refuseWrite;

private:
    bool Load(u32 index);
    bool ReadImage(u32 index, std::vector<u8>* out);
    void WriteImage(u32 index, const std::vector<u8>& bytes);

    int m_fd = -1;
    bool m_selected = false;
    bool m_writeRefused = false;
    u32 m_selectedIndex = 0;
    std::vector<u8> m_loaded;

    MemoryScanObject* m_target = nullptr;
    ErrorRecord m_record;
};

}  // namespace testhost
