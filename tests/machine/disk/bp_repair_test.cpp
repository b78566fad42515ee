// Boot-sector and partition repair on real disk images: floppies made by
// mkfs.fat and sparse hard disks partitioned by sfdisk (one past 8 GB),
// with boot-sector copies placed by tests/tools/disk_images.py; each repaired
// image is checked with fsck.fat -n or sfdisk -d. Then the boot opcodes as
// repair programs through the component's raw slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/objects/memory_scan_object.h"
#include "host/services/test_allocator.h"
#include "host/machine/test_disk.h"
#include "host/services/test_memory_manager.h"
#include "host/machine/vm_assembler.h"
#include "host/machine/vm_machine_host.h"
#include "host/machine/vm_ops_machine.h"
#include "host/temp_folder.h"
#include "machine/disk/bp_repair.h"
#include "machine/disk/disk_sector.h"
#include "runtime/little_endian.h"
#include "scanaccess/cache/file_buffer.h"

namespace bp_repair_test {

using namespace testhost;

namespace {

const CHSAddress kFloppy144 = {79, 1, 18};
const CHSAddress kSmallDisk = {8, 254, 63};  // 9 cylinders
// The volume fills its partition (mkfs.fat keeps whole tracks of an even
// number of sectors); the extended partition follows it.
const u32 kVolumeStart = 63, kVolumeSize = 128394, kExtendedStart = 128457, kExtendedSize = 16128;

int Shell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, got);
    int status = pclose(pipe);
    if (output) *output = text;
    return status;
}

// The image helper; commands separated by " + " run in one call.
int RunTool(const std::string& args, std::string* output = nullptr) {
    return Shell(std::string("python3 ") + SCANCORE_SOURCE_DIR "/tests/tools/disk_images.py " + args, output);
}

// Every "%s" of `text` replaced by `path`.
std::string WithPath(std::string text, const std::string& path) {
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
    return text;
}

// fsck.fat -n over the whole image, or over a sparse copy of one volume.
int Fsck(const std::string& path, std::string* report, u32 start = 0, u32 count = 0) {
    if (!count) return Shell("fsck.fat -n " + path, report);
    std::string volume = path + ".volume";
    std::string copy = "dd if=" + path + " of=" + volume + " bs=512 skip=" + std::to_string(start) +
                       " count=" + std::to_string(count) + " conv=sparse status=none";
    int status = Shell(copy + " && fsck.fat -n " + volume, report);
    remove(volume.c_str());
    return status;
}

bool ToolsPresent() {
    static int present = system("command -v python3 >/dev/null && command -v mkfs.fat >/dev/null && "
                                "command -v sfdisk >/dev/null && command -v fsck.fat >/dev/null");
    return present == 0;
}

#define REQUIRE_TOOLS() \
    if (!ToolsPresent()) GTEST_SKIP() << "python3, mkfs.fat, sfdisk or fsck.fat missing"

class TempDir {
public:
    TempDir() {
        std::string pattern = testhost::TempPath("bp_repair.XXXXXX");
        if (mkdtemp(&pattern[0])) m_path = pattern;
    }
    ~TempDir() {
        if (!m_path.empty()) (void)system(("rm -rf " + m_path).c_str());
    }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// `then`: more helper commands, "%s" standing for the image.
std::string Floppy(const TempDir& dir, const char* kb, const std::string& then = "") {
    std::string path = dir.File((std::string("floppy") + kb + ".img").c_str());
    EXPECT_EQ(0, RunTool(std::string("floppy ") + path + " " + kb + (then.empty() ? "" : " + " + WithPath(then, path))));
    return path;
}

// A FAT16 volume at 63 (active), an extended partition right after it with
// one logical partition.
std::string SmallDisk(const TempDir& dir, const std::string& then = "") {
    std::string path = dir.File("disk.img");
    EXPECT_EQ(0, RunTool("disk " + path + " 9 63,128394,6,boot 128457,16128,5 128520,16065,0x83" +
                         (then.empty() ? "" : " + " + WithPath(then, path))));
    return path;
}

std::string TableOf(const std::string& path) {
    std::string out;
    Shell("sfdisk -d " + path, &out);
    // The listing without the header lines that name the file.
    size_t at = out.find("unit:");
    return at == std::string::npos ? out : out.substr(at);
}

// A disk behind a FileBuffer: the object shows the selected sector.
struct DiskRig {
    DiskRig(const std::string& path, CHSAddress shape, u32 flags) {
        allocator.SetMemoryManager(&manager);
        disk.imagePath = path;
        disk.highestGeometry = true;
        disk.geometry = DiskGeometry{shape.cylinder, shape.head, shape.sector};
        disk.flags = flags;
        object = new MemoryScanObject(std::vector<u8>(512));
        object->OpenWrite();
        disk.Bind(object);
        view.reset(new FileBuffer(object->Itf(), nullptr, nullptr, true));
        view->diskAccess = &disk;
    }
    ~DiskRig() {
        disk.Flush();
        view->diskAccess = nullptr;
        view.reset();
        object->Release();
    }
    std::vector<u8> At(u32 index) { return disk.ImageSector(index); }

    TestMemoryManager manager;
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    TestDisk disk;
    MemoryScanObject* object;
    std::unique_ptr<FileBuffer> view;
};

std::vector<u8> Filled(u8 value) { return std::vector<u8>(512, value); }

std::vector<u8> DeletedEntries() {
    std::vector<u8> out(512, 0);
    for (size_t i = 0; i < out.size(); i += 32) out[i] = 0xE5;
    return out;
}

std::vector<u8> Entry(const std::vector<u8>& sector, u32 index) {
    return std::vector<u8>(sector.begin() + 446 + 16 * index, sector.begin() + 462 + 16 * index);
}

}  // namespace

TEST(BootRepairTest, FloppyFormatsAndBootSectors) {
    REQUIRE_TOOLS();
    TempDir dir;
    struct Case {
        const char* kb;
        CHSAddress geometry;
        u32 bpbRow;
    } cases[] = {
        {"360", {39, 1, 9}, 0},   {"720", {79, 1, 9}, 2},   {"1200", {79, 1, 15}, 1},
        {"1440", {79, 1, 18}, 3}, {"2880", {79, 1, 36}, 4},
    };
    // Every image in one call of the helper.
    std::string make;
    for (const Case& c : cases) make += std::string(make.empty() ? "" : " + ") + "floppy " + dir.File(c.kb) + " " + c.kb;
    ASSERT_EQ(0, RunTool(make));
    for (const Case& c : cases) {
        std::string path = dir.File(c.kb);
        DiskRig rig(path, c.geometry, 1);
        Sector boot(0, 0, 1, rig.view.get(), 512);
        ASSERT_FALSE(boot.HasError()) << c.kb;
        EXPECT_TRUE(boot.IsFatBootSector(c.geometry)) << c.kb;
        EXPECT_FALSE(boot.IsNtfsBootSector(c.geometry)) << c.kb;
        CHSAddress half = c.geometry;
        half.sector /= 2;
        EXPECT_FALSE(boot.IsFatBootSector(half)) << c.kb;
        BPRepair repair(rig.view.get());
        EXPECT_EQ(c.bpbRow, repair.FloppyBpbRow()) << c.kb;
        EXPECT_TRUE(repair.Geometry() == c.geometry) << c.kb;
        EXPECT_EQ(static_cast<u32>(atoi(c.kb)) * 2, repair.TotalSectors()) << c.kb;
        EXPECT_FALSE(repair.IsLoaded());
        // The template's BPB row is the one mkfs.fat writes (which gives a
        // 2.88 MB floppy 224 root entries, not 240).
        u8 built[512];
        repair.BuildFloppyBootSector(built, "x");
        if (c.bpbRow != 4) {
            EXPECT_EQ(0, memcmp(built + 11, boot.Data() + 11, 13)) << c.kb;
        }
    }
    // A drive that reads no format's last sector: the boot sector decides.
    std::string path = dir.File("1440");
    DiskRig rig(path, CHSAddress{0, 1, 18}, 1);
    BPRepair repair(rig.view.get());
    EXPECT_EQ(3u, repair.FloppyBpbRow());
    EXPECT_TRUE(repair.Geometry() == kFloppy144);
    // Not a floppy: no format, the host's geometry.
    DiskRig fixed(path, kFloppy144, 2);
    BPRepair hard(fixed.view.get());
    EXPECT_EQ(kNoFloppyFormat, hard.FloppyBpbRow());
    EXPECT_FALSE(hard.RestoreFloppyBootSector(nullptr));
}

TEST(BootRepairTest, FloppyBootSectorRestoredFromItsCopy) {
    REQUIRE_TOOLS();
    TempDir dir;
    struct Case {
        const char* what;
        const char* prepare;  // tool commands, %s the image
        u32 copyAt;           // 0: no copy
        std::vector<u8> copyAfter;
    } cases[] = {
        {"last root directory sector", "copy %s 0 32 + ", 32, DeletedEntries()},
        {"second FAT", "copy %s 0 12 + ", 12, Filled(0)},
        {"bad cluster 100", "fat12 %s 100 0xFF7 + copy %s 0 131 + ", 131, Filled(0)},
        {"middle track", "copy %s 0 1407 + ", 1407, Filled(0)},
        {"track 80", "copy %s 0 2870 + ", 2870, Filled(0)},
        {"no copy", "", 0, {}},
    };
    // Each case's image: the copy placed, then the boot sector overwritten.
    std::string make;
    for (const Case& c : cases) {
        std::string path = dir.File(c.what);
        make += std::string(make.empty() ? "" : " + ") + "floppy '" + path + "' 1440 + " +
                WithPath(std::string(c.prepare) + "fill %s 0 0xCC", "'" + path + "'");
    }
    ASSERT_EQ(0, RunTool(make));
    for (const Case& c : cases) {
        std::string path = dir.File(c.what);
        std::vector<u8> original;
        {
            DiskRig rig(path, kFloppy144, 1);
            original = rig.At(c.copyAt ? c.copyAt : 1);
            BPRepair repair(rig.view.get());
            ASSERT_TRUE(repair.RestoreFloppyBootSector("Non-system disk")) << c.what;
            std::vector<u8> boot = rig.At(0);
            if (c.copyAt) {
                EXPECT_EQ(original, boot) << c.what;
                EXPECT_EQ(c.copyAfter, rig.At(c.copyAt)) << c.what;
            } else {
                EXPECT_EQ(0, memcmp(boot.data() + 3, "DOS BOOT", 8));
                EXPECT_EQ(0, memcmp(boot.data() + 87, "Non-system disk", 16));
                EXPECT_EQ(0xAA55, LoadLE16(boot.data() + 510));
            }
        }
        std::string report;
        // A copy in the second FAT leaves the two FATs different, as the
        // virus left them; the other repairs leave a clean volume.
        int status = Fsck("'" + path + "'", &report);
        if (c.copyAt == 0) {
            // The template keeps bytes in the label field that fsck.fat
            // would clear; the volume itself reads.
            EXPECT_NE(std::string::npos, report.find("0 files, 0/2847 clusters")) << report;
        } else if (c.copyAt != 12) {
            EXPECT_EQ(0, status) << c.what << "\n" << report;
        }
    }
}

TEST(BootRepairTest, FloppyRestoreStopsAtAnUnreadableSector) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = Floppy(dir, "1440", "copy %s 0 12 + fill %s 0 0xCC");
    DiskRig rig(path, kFloppy144, 1);
    BPRepair repair(rig.view.get());
    rig.disk.refuseRead.insert(30);
    EXPECT_FALSE(repair.RestoreFloppyBootSector(nullptr));
    EXPECT_EQ(Filled(0xCC), rig.At(0));
    // A refused write of the found copy: false, the copy stays.
    rig.disk.refuseRead.clear();
    rig.disk.refuseWrite.insert(0);
    std::vector<u8> copy = rig.At(12);
    EXPECT_FALSE(repair.RestoreFloppyBootSector(nullptr));
    EXPECT_EQ(copy, rig.At(12));
}

TEST(BootRepairTest, PartitionTableChecks) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = SmallDisk(dir);
    DiskRig rig(path, kSmallDisk, 2);
    const std::vector<u8> mbr = rig.At(0);
    struct Case {
        const char* what;
        u32 at;  // byte changed
        u8 value;
        bool valid;
    } cases[] = {
        {"as made", 0, mbr[0], true},
        {"start CHS one sector late", 446 + 2, 2, false},
        {"two active entries", 462, 0x80, false},
        {"overlap by one sector", 446 + 12, static_cast<u8>(mbr[446 + 12] + 1), false},
        {"boot flag 0x81", 446, 0x81, false},
        {"end before start", 462 + 7, 0, false},
        {"no signature", 511, 0, false},
    };
    for (const Case& c : cases) {
        Sector table(0, 0, 1, rig.view.get(), 512);
        ASSERT_FALSE(table.HasError());
        table.Data()[c.at] = c.value;
        EXPECT_EQ(c.valid, table.ValidatePartitionTable(0, false)) << c.what;
        EXPECT_EQ(c.valid, table.ValidatePartitionTable(0, true)) << c.what;
    }
    Sector table(0, 0, 1, rig.view.get(), 512);
    CHSAddress start, end;
    ASSERT_TRUE(table.GetActivePartitionStart(&start));
    ASSERT_TRUE(table.GetActivePartitionEnd(&end));
    EXPECT_TRUE(start == (CHSAddress{0, 1, 1}));
    EXPECT_TRUE(end == (CHSAddress{7, 253, 63}));
    // An unused fourth entry with byte 509 set passes, and the byte is cleared.
    table.Data()[509] = 0x5A;
    EXPECT_TRUE(table.ValidatePartitionTable(0, true));
    EXPECT_EQ(0, table.Data()[509]);
    // The logical volume's type is not checked; a FAT type over no FAT
    // volume fails the deep check only.
    table.Data()[446 + 4] = 0x83;
    EXPECT_TRUE(table.ValidatePartitionTable(0, true));
    table.Data()[446 + 4] = 0x06;
    table.Data()[446 + 16 + 4] = 0x06;
    EXPECT_TRUE(table.ValidatePartitionTable(0, false));
    EXPECT_FALSE(table.ValidatePartitionTable(0, true));
    // An extended entry naming the table's own sector: a loop, at (0, 0, 5)
    // only.
    Sector saved(0, 0, 1, rig.view.get(), 512);
    saved.SetPartitionEntry(2, 0x00050000u, 0x00050005u, 4, 1);
    ASSERT_TRUE(saved.WriteAt(0, 0, 5));
    ASSERT_TRUE(saved.ReadAt(0, 0, 5));
    EXPECT_TRUE(saved.ValidatePartitionTable(0, false));
    EXPECT_FALSE(saved.ValidatePartitionTable(0, true));
    // Entries out of range and a sector too short for a table.
    u8 entry[16];
    saved.GetPartitionEntry(4, entry);
    EXPECT_EQ(std::vector<u8>(16, 0), std::vector<u8>(entry, entry + 16));
    Sector tiny(rig.view.get(), 16);
    EXPECT_FALSE(tiny.ValidatePartitionTable(0, false));
    EXPECT_FALSE(tiny.IsFatBootSector(kSmallDisk));
    EXPECT_FALSE(tiny.GetActivePartitionStart(&start));
}

TEST(BootRepairTest, PartitionPast8GB) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = dir.File("big.img");
    const u32 late = 1050 * 16065;
    ASSERT_EQ(0, RunTool("disk " + path + " 1100 63,128457,6,boot " + std::to_string(late) + ",128520,6"));
    DiskRig rig(path, CHSAddress{1099, 254, 63}, 2);
    Sector table(0, 0, 1, rig.view.get(), 512);
    // sfdisk saturates the second entry's CHS; its linear fields hold.
    EXPECT_EQ(0xFF, table.Data()[462 + 3]);
    EXPECT_TRUE(table.ValidatePartitionTable(0, true));
    // RebuildMbr sees a valid record and only rewrites the loader.
    std::string before = TableOf(path);
    BPRepair repair(rig.view.get());
    EXPECT_TRUE(repair.RebuildMbr());
    rig.disk.Flush();
    EXPECT_EQ(before, TableOf(path));
    EXPECT_EQ(0, memcmp(rig.At(0).data(), kStandardMbrLoader, kStandardMbrLoaderSize));
    std::string report;
    EXPECT_EQ(0, Fsck(path, &report, late, 128520)) << report;
}

TEST(BootRepairTest, CursorAndLocating) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = Floppy(dir, "1440");
    DiskRig rig(path, kFloppy144, 1);
    BPRepair repair(rig.view.get());
    EXPECT_FALSE(repair.MoveCursor(-1));
    EXPECT_FALSE(repair.MoveCursor(2880));
    EXPECT_TRUE(repair.MoveCursor(2879));
    EXPECT_TRUE(repair.Cursor() == kFloppy144);
    EXPECT_TRUE(repair.MoveCursor(-2879));
    EXPECT_TRUE(repair.Cursor() == (CHSAddress{0, 0, 1}));
    EXPECT_FALSE(repair.SetCursor(3, 1, 0));
    EXPECT_TRUE(repair.Cursor() == (CHSAddress{3, 1, 0}));
    EXPECT_FALSE(repair.SetCursor(80, 0, 1));
    EXPECT_FALSE(repair.SetCursor(0, 2, 1));
    EXPECT_TRUE(repair.SetCursor(79, 1, 18));
    EXPECT_TRUE(repair.CursorToFirst());
    EXPECT_TRUE(repair.CursorToLast());
    EXPECT_TRUE(repair.Cursor() == kFloppy144);
    // The floppy's own boot sector is at (0, 0, 1), which the standard
    // positions do not name; a copy at (0, 0, 2) is found.
    EXPECT_FALSE(repair.LocateBootSector());
    EXPECT_FALSE(repair.LocateVolumeEnd());
    {
        Sector boot(0, 0, 1, rig.view.get(), 512);
        ASSERT_TRUE(boot.WriteAt(0, 0, 2));
    }
    EXPECT_TRUE(repair.LocateBootSector());
    EXPECT_TRUE(repair.Cursor() == (CHSAddress{0, 0, 2}));
    EXPECT_TRUE(repair.LocateVolumeEnd());
    EXPECT_TRUE(repair.Cursor() == (CHSAddress{80, 0, 1}));  // 1 + 2880 - 1
    // The sector under the cursor.
    EXPECT_FALSE(repair.WriteCurrent());
    EXPECT_FALSE(repair.XorSector(1));
    repair.CursorToFirst();
    ASSERT_TRUE(repair.ReadCurrent());
    EXPECT_TRUE(repair.IsValidBootSector());
    EXPECT_FALSE(repair.IsValidPartitionTable());
    EXPECT_FALSE(repair.XorSector(256));
    EXPECT_TRUE(repair.XorSector(0xFF));
    EXPECT_FALSE(repair.IsValidBootSector());
    repair.XorSector(0xFF);
    EXPECT_TRUE(repair.WriteCurrent());
    rig.disk.refuseRead.insert(0);
    EXPECT_FALSE(repair.ReadCurrent());
    EXPECT_FALSE(repair.IsValidBootSector());

    // On a hard disk the active entry says where the volume lies.
    std::string diskPath = SmallDisk(dir);
    DiskRig hard(diskPath, kSmallDisk, 2);
    BPRepair fixed(hard.view.get());
    EXPECT_EQ(9u * 16065, fixed.TotalSectors());
    EXPECT_TRUE(fixed.LocateBootSector());
    EXPECT_TRUE(fixed.Cursor() == (CHSAddress{0, 1, 1}));
    EXPECT_TRUE(fixed.LocateVolumeEnd());
    EXPECT_TRUE(fixed.Cursor() == (CHSAddress{7, 253, 63}));
}

TEST(BootRepairTest, SavedMasterBootRecordRestored) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = SmallDisk(dir, "copy %s 0 4 + fill %s 0 0xCC");
    {
        DiskRig rig(path, kSmallDisk, 2);
        std::vector<u8> saved = rig.At(4);
        BPRepair repair(rig.view.get());
        rig.disk.refuseRead.insert(1);  // (0, 0, 2) cannot be read: skipped
        ASSERT_TRUE(repair.RestoreSavedMbr());
        EXPECT_EQ(saved, rig.At(0));
        EXPECT_EQ(Filled(0), rig.At(4));
        EXPECT_FALSE(repair.RestoreSavedMbr());
    }
    EXPECT_NE(std::string::npos, TableOf(path).find("start=          63, size=      128394, type=6, bootable"));
}

TEST(BootRepairTest, LoaderRewrittenOverAValidTable) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = SmallDisk(dir);
    std::string before = TableOf(path);
    DiskRig rig(path, kSmallDisk, 2);
    {
        Sector mbr(0, 0, 1, rig.view.get(), 512);
        memset(mbr.Data(), 0x90, 446);
        mbr.Data()[509] = 0x77;
        ASSERT_TRUE(mbr.WriteAt(0, 0, 1));
    }
    std::vector<u8> old = rig.At(0);
    BPRepair repair(rig.view.get());
    ASSERT_TRUE(repair.RewriteMbrCode());
    std::vector<u8> now = rig.At(0);
    EXPECT_EQ(0, memcmp(now.data(), kStandardMbrLoader, kStandardMbrLoaderSize));
    EXPECT_EQ(std::vector<u8>(446 - 218, 0), std::vector<u8>(now.begin() + 218, now.begin() + 446));
    EXPECT_EQ(0, now[509]);
    old[509] = 0;
    EXPECT_EQ(std::vector<u8>(old.begin() + 446, old.end()), std::vector<u8>(now.begin() + 446, now.end()));
    rig.disk.Flush();
    EXPECT_EQ(before, TableOf(path));
    // A table that fails the deep check: nothing written.
    {
        Sector mbr(0, 0, 1, rig.view.get(), 512);
        mbr.Data()[446 + 16 + 4] = 0x06;  // the extended entry claims a FAT volume
        ASSERT_TRUE(mbr.WriteAt(0, 0, 1));
    }
    old = rig.At(0);
    EXPECT_FALSE(repair.RewriteMbrCode());
    EXPECT_EQ(old, rig.At(0));
    // RebuildMbr finds no saved copy, scans for the volume and makes the
    // record sfdisk made.
    EXPECT_TRUE(repair.RebuildMbr());
    rig.disk.Flush();
    EXPECT_EQ(before, TableOf(path));
}

TEST(BootRepairTest, PartitionTypeOfAFatVolume) {
    auto bpb = [](u16 total16, u8 perCluster, u16 perFat) {
        BootParameters p = {};
        p.totalSectors16 = total16;
        p.sectorsPerCluster = perCluster;
        p.reservedSectors = 1;
        p.fatCount = 2;
        p.sectorsPerFat = perFat;
        p.rootEntries = 512;
        return p;
    };
    // 1 + 2 x 10 sectors before the data; the root directory is not counted.
    EXPECT_EQ(4, FatPartitionType(bpb(4085 + 21, 1, 10)));
    EXPECT_EQ(1, FatPartitionType(bpb(4085 + 20, 1, 10)));
    EXPECT_EQ(1, FatPartitionType(bpb(4085 + 21, 2, 10)));
    EXPECT_EQ(4, FatPartitionType(bpb(8170 + 21, 2, 10)));
    EXPECT_EQ(6, FatPartitionType(bpb(0, 64, 10)));
}

TEST(BootRepairTest, ActiveEntryRebuiltFromTheBootSector) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = SmallDisk(dir);
    std::string before = TableOf(path);
    DiskRig rig(path, kSmallDisk, 2);
    const std::vector<u8> made = rig.At(0);
    struct Case {
        const char* what;
        u32 clearFrom, clearTo;  // table bytes zeroed
        u32 entry;               // the entry rebuilt
    } cases[] = {
        {"no active entry: entry 0", 446, 462, 0},
        {"the active entry", 446, 446, 0},
    };
    for (const Case& c : cases) {
        {
            Sector mbr(0, 0, 1, rig.view.get(), 512);
            memcpy(mbr.Data(), made.data(), 512);
            memset(mbr.Data() + c.clearFrom, 0, c.clearTo - c.clearFrom);
            ASSERT_TRUE(mbr.WriteAt(0, 0, 1));
        }
        BPRepair repair(rig.view.get());
        ASSERT_TRUE(repair.SetCursor(0, 1, 1));
        ASSERT_TRUE(repair.RebuildPartitionEntry()) << c.what;
        EXPECT_EQ(Entry(made, 0), Entry(rig.At(0), c.entry)) << c.what;
        rig.disk.Flush();
        EXPECT_EQ(before, TableOf(path)) << c.what;
    }
    // With the extended entry active, that one is replaced.
    {
        Sector mbr(0, 0, 1, rig.view.get(), 512);
        mbr.Data()[446] = 0;
        mbr.Data()[462] = 0x80;
        ASSERT_TRUE(mbr.WriteAt(0, 0, 1));
    }
    BPRepair repair(rig.view.get());
    repair.SetCursor(0, 1, 1);
    ASSERT_TRUE(repair.RebuildPartitionEntry());
    EXPECT_EQ(Entry(made, 0), Entry(rig.At(0), 1));
    // The cursor on no boot sector, or the record unreadable: nothing.
    repair.SetCursor(0, 0, 2);
    EXPECT_FALSE(repair.RebuildPartitionEntry());
    repair.SetCursor(0, 1, 1);
    rig.disk.refuseRead.insert(0);
    EXPECT_FALSE(repair.RebuildPartitionEntry());
}

TEST(BootRepairTest, MasterBootRecordRebuiltAroundTheVolume) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string blank = dir.File("blank.img");
    std::string path = SmallDisk(dir, "disk " + blank + " 2");
    std::string before = TableOf(path);
    std::vector<u8> made;
    {
        DiskRig rig(path, kSmallDisk, 2);
        made = rig.At(0);
        std::vector<u8> boot = rig.At(kVolumeStart);
        ASSERT_EQ(0, LoadLE16(boot.data() + 19));  // 32-bit total: type 6
        ASSERT_EQ(kVolumeSize, LoadLE32(boot.data() + 32));
    }
    {
        DiskRig rig(path, kSmallDisk, 2);
        Sector junk(rig.view.get(), 512);
        memset(junk.Data(), 0xCC, 512);
        ASSERT_TRUE(junk.WriteAt(0, 0, 1));
        BPRepair repair(rig.view.get());
        ASSERT_TRUE(repair.RebuildMbr());
        std::vector<u8> now = rig.At(0);
        EXPECT_EQ(0, memcmp(now.data(), kStandardMbrLoader, kStandardMbrLoaderSize));
        // sfdisk's own entries: the volume, and the extended partition that
        // follows it up to the disk's last address.
        EXPECT_EQ(Entry(made, 0), Entry(now, 0));
        EXPECT_EQ(Entry(made, 1), Entry(now, 1));
        EXPECT_EQ(std::vector<u8>(32, 0), std::vector<u8>(now.begin() + 478, now.begin() + 510));
        EXPECT_EQ(kExtendedStart, LoadLE32(now.data() + 462 + 8));
        EXPECT_EQ(kExtendedSize, LoadLE32(now.data() + 462 + 12));
    }
    EXPECT_EQ(before, TableOf(path));
    std::string report;
    EXPECT_EQ(0, Fsck(path, &report, kVolumeStart, kVolumeSize)) << report;
    // An NTFS volume in its place, one sector shorter: its extended
    // partition starts two sectors after its last one.
    {
        DiskRig rig(path, kSmallDisk, 2);
        Sector ntfs(rig.view.get(), 512);
        u8* b = ntfs.Data();
        memcpy(b, "\xEB\x52\x90NTFS    ", 11);
        StoreLE16(b + 11, 512);
        b[13] = 8;
        b[21] = 0xF8;
        StoreLE16(b + 24, 63);
        StoreLE16(b + 26, 255);
        StoreLE32(b + 40, kVolumeSize - 1);
        b[510] = 0x55;
        b[511] = 0xAA;
        ASSERT_TRUE(ntfs.WriteAt(0, 1, 1));
        ASSERT_TRUE(ntfs.IsNtfsBootSector(kSmallDisk));
        memset(b, 0xCC, 512);
        ASSERT_TRUE(ntfs.WriteAt(0, 0, 1));
        BPRepair repair(rig.view.get());
        ASSERT_TRUE(repair.RebuildMbr());
        std::vector<u8> now = rig.At(0);
        EXPECT_EQ(7, now[446 + 4]);
        EXPECT_EQ(kVolumeSize - 1, LoadLE32(now.data() + 446 + 12));
        EXPECT_EQ(Entry(made, 1), Entry(now, 1));
    }
    // Nothing to find on a blank disk: false, nothing written.
    DiskRig rig(blank, CHSAddress{1, 254, 63}, 2);
    BPRepair repair(rig.view.get());
    EXPECT_FALSE(repair.RebuildMbr());
    EXPECT_FALSE(repair.RewriteMbrCode());
}

TEST(BootRepairTest, ActivePartitionGrowsBySixSectors) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = SmallDisk(dir);
    DiskRig rig(path, kSmallDisk, 2);
    const std::vector<u8> made = rig.At(0);
    BPRepair repair(rig.view.get());
    EXPECT_FALSE(repair.ExtendActivePartition());  // nothing loaded
    repair.SetCursor(0, 1, 1);
    ASSERT_TRUE(repair.ReadCurrent());
    rig.disk.refuseRead.insert(0);
    EXPECT_FALSE(repair.ExtendActivePartition());
    EXPECT_EQ(kVolumeSize, LoadLE32(repair.Current().Data() + 32));
    rig.disk.refuseRead.clear();
    ASSERT_TRUE(repair.ExtendActivePartition());
    // In the boot sector's buffer only; in the table on disk.
    EXPECT_EQ(kVolumeSize + 6, LoadLE32(repair.Current().Data() + 32));
    EXPECT_EQ(kVolumeSize, LoadLE32(rig.At(kVolumeStart).data() + 32));
    std::vector<u8> now = rig.At(0);
    EXPECT_EQ(kVolumeSize + 6, LoadLE32(now.data() + 446 + 12));
    CHSAddress end;
    CHSAddress::FromLBA(kVolumeStart + kVolumeSize + 5, kSmallDisk, &end);
    end.PackBios();
    EXPECT_EQ(end.head, now[446 + 5]);
    EXPECT_EQ(end.sector, now[446 + 6]);
    EXPECT_EQ(end.cylinder, now[446 + 7]);
    EXPECT_EQ(Entry(made, 1), Entry(now, 1));
    rig.disk.refuseWrite.insert(0);
    EXPECT_FALSE(repair.ExtendActivePartition());
}

TEST(BootRepairTest, LoaderMatchesItsSource) {
    if (system("command -v nasm >/dev/null") != 0) GTEST_SKIP() << "nasm missing";
    TempDir dir;
    std::string out = dir.File("loader.bin");
    ASSERT_EQ(0, system(("nasm -f bin -o " + out + " " SCANCORE_SOURCE_DIR "/source/machine/disk/standard_mbr_loader.asm").c_str()));
    FILE* file = fopen(out.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    std::vector<u8> bytes(1024);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), file));
    fclose(file);
    EXPECT_EQ(std::vector<u8>(kStandardMbrLoader, kStandardMbrLoader + kStandardMbrLoaderSize), bytes);
    const char* messages[] = {"Invalid partition table", "Error loading operating system", "Missing operating system"};
    const u32 offsets[] = {139, 163, 194};
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(0, memcmp(kStandardMbrLoader + offsets[i], messages[i], strlen(messages[i]))) << messages[i];
}

namespace {

// A repair run over a disk through the component's raw slots: the record
// of a boot object whose disk access is the test disk; Control 8 gives the
// interpreter its disk repair.
struct RepairRig {
    RepairRig(const std::string& path, CHSAddress shape, u32 flags, u32 typeMask = 0x1,
              const char* message = nullptr) {
        disk.imagePath = path;
        disk.highestGeometry = true;
        disk.geometry = DiskGeometry{shape.cylinder, shape.head, shape.sector};
        disk.flags = flags;
        if (message) host.engine.parameters.AddText(420, message);
        host.SetObject(std::vector<u8>(512), typeMask);
        disk.AddRef();  // the record releases it
        host.Record()->diskAccess = &disk;
        disk.Bind(host.Object());
        host.Object()->OpenWrite();
        ready = host.AttachAll() && host.Detect(VmProgram("129 u8:1 u16:0x7FFF u32:0\n5\n")) == 0;
    }
    // RunResult of the program; the notes show how far it went.
    u16 Run(const std::string& program) {
        u16 result = host.Repair(VmProgram(program));
        notes = host.PopRepairNotes();
        return result;
    }

    TestDisk disk;  // outlives the host's record
    VmMachineHost host;
    bool ready = false;
    std::vector<u32> notes;
};

}  // namespace

TEST(BootRepairTest, BootOpcodesOnAHardDisk) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string path = SmallDisk(dir);
    std::vector<u8> made;
    {
        DiskRig rig(path, kSmallDisk, 2);
        made = rig.At(0);
    }
    std::vector<u8> inverted = made;
    for (u8& b : inverted) b ^= 0xFF;
    struct Case {
        const char* what;
        const char* program;  // "447 u32:1" marks that the run went on
        u16 result;
        u16 outcome;
        bool wentOn;
        const std::vector<u8>* record;  // sector 0 afterwards
    } cases[] = {
        {"read, valid table, no-ops", "96\n99\n104\n105\n107\n111\n112\n447 u32:1\n", 1, 0, true, &made},
        {"the volume read and written back", "213 u16:0 u16:1 u16:1\n96\n98\n97\n447 u32:1\n", 0, 0, true, &made},
        {"98 on the record stops", "96\n98\n447 u32:1\n", 1, 0, false, &made},
        {"99 on the volume stops", "90\n96\n99\n447 u32:1\n", 1, 0, false, &made},
        {"211 past the disk's end", "213 u16:8 u16:254 u16:63\n211 u32:1\n447 u32:1\n", 1, 1, false, &made},
        {"211 back from the first sector", "89\n211 u32:0xFFFFFFFF\n447 u32:1\n", 1, 1, false, &made},
        {"211 short operand", "211 u16:1\n447 u32:1\n", 1, 0, false, &made},
        {"213 sector 0", "213 u16:0 u16:0 u16:0\n447 u32:1\n", 1, 0, false, &made},
        {"213 short operand", "213 u16:0 u16:0\n447 u32:1\n", 1, 0, false, &made},
        {"97 before any read", "97\n447 u32:1\n", 1, 1, false, &made},
        {"92 then 91 then 90", "92\n91\n90\n96\n98\n447 u32:1\n", 1, 0, true, &made},
        {"106 without a saved record", "106\n447 u32:1\n", 1, 0, false, &made},
        {"103 only on a floppy", "103\n447 u32:1\n", 1, 0, true, &made},
        {"239 jumps on a fixed disk, 240 not", "239 jump:over\n211 u32:0xFFFFFFFF\nover:\n240 jump:end\n447 u32:1\nend:\n",
         1, 0, true, &made},
        {"140 XORs the sector, 97 writes it", "96\n140 u8:0xFF\n97\n447 u32:1\n", 0, 0, true, &inverted},
        {"140 before any read", "140 u8:0xFF\n447 u32:1\n", 1, 0, false, &inverted},
        {"and back", "96\n140 u8:0xFF\n97\n447 u32:1\n", 0, 0, true, &made},
    };
    for (const Case& c : cases) {
        std::vector<u8> record;
        {
            RepairRig rig(path, kSmallDisk, 2);
            ASSERT_TRUE(rig.ready);
            EXPECT_EQ(c.result, rig.Run(c.program)) << c.what;
            EXPECT_EQ(c.outcome, rig.host.InfoU16(1)) << c.what;
            EXPECT_EQ(0, rig.host.InfoU16(2)) << c.what;
            EXPECT_EQ(c.wentOn, rig.notes == std::vector<u32>{1}) << c.what;
            record = rig.disk.ImageSector(0);
        }
        EXPECT_EQ(*c.record, record) << c.what;
    }
    // 100 grows the active partition; the boot sector is not written.
    {
        RepairRig rig(path, kSmallDisk, 2);
        EXPECT_EQ(1, rig.Run("90\n96\n100\n447 u32:1\n"));
        EXPECT_EQ(std::vector<u32>{1}, rig.notes);
        EXPECT_EQ(kVolumeSize + 6, LoadLE32(rig.disk.ImageSector(0).data() + 446 + 12));
        EXPECT_EQ(kVolumeSize, LoadLE32(rig.disk.ImageSector(kVolumeStart).data() + 32));
        EXPECT_EQ(1, rig.Run("89\n96\n100\n447 u32:1\n"));  // the record is no FAT boot sector
        EXPECT_TRUE(rig.notes.empty());
    }
    // The disk repair lives until the object changes: its cursor carries
    // over to the next repair run, a new object starts a new one.
    {
        RepairRig rig(path, kSmallDisk, 2, 0x2);
        ASSERT_TRUE(rig.ready);
        EXPECT_EQ(1, rig.Run("90\n447 u32:1\n"));
        EXPECT_EQ(1, rig.Run("96\n98\n447 u32:1\n"));
        EXPECT_EQ(std::vector<u32>{1}, rig.notes);
        rig.host.SetParameter(0, rig.host.Record());
        EXPECT_EQ(1, rig.Run("96\n98\n447 u32:1\n"));  // (0, 0, 1) again: the record
        EXPECT_TRUE(rig.notes.empty());
    }
    // An object that is no boot record gets no disk repair.
    RepairRig other(path, kSmallDisk, 2, 0x10);
    ASSERT_TRUE(other.ready);
    EXPECT_EQ(1, other.Run("89\n447 u32:1\n"));
    EXPECT_EQ(1, other.host.InfoU16(1));
    EXPECT_TRUE(other.notes.empty());
}

TEST(BootRepairTest, BootOpcodesOnAFloppy) {
    REQUIRE_TOOLS();
    TempDir dir;
    std::string saved = dir.File("saved.img"), blank = dir.File("blank.img");
    ASSERT_EQ(0, RunTool("floppy " + saved + " 1440 + copy " + saved + " 0 32 + fill " + saved + " 0 0xCC + floppy " +
                         blank + " 1440 + fill " + blank + " 0 0xCC"));
    std::vector<u8> copy;
    {
        // 97 does not write a floppy's sector: the run stops.
        RepairRig rig(saved, kFloppy144, 1);
        ASSERT_TRUE(rig.ready);
        copy = rig.disk.ImageSector(32);
        EXPECT_EQ(1, rig.Run("96\n140 u8:0xFF\n97\n447 u32:1\n"));
        EXPECT_TRUE(rig.notes.empty());
        EXPECT_EQ(0, rig.host.InfoU16(1));
        EXPECT_EQ(Filled(0xCC), rig.disk.ImageSector(0));
        // 240 jumps on a floppy; 103 restores the copy and completes.
        EXPECT_EQ(0, rig.Run("240 jump:fix\n447 u32:2\nfix:\n103\n447 u32:1\n"));
        EXPECT_TRUE(rig.notes.empty());
        EXPECT_EQ(copy, rig.disk.ImageSector(0));
        EXPECT_EQ(DeletedEntries(), rig.disk.ImageSector(32));
    }
    std::string message(500, 'm');
    {
        RepairRig rig(blank, kFloppy144, 1, 0x1, message.c_str());
        ASSERT_TRUE(rig.ready);
        EXPECT_EQ(0, rig.Run("103\n"));
        std::vector<u8> boot = rig.disk.ImageSector(0);
        // The message fills the area up to byte 508; byte 509 ends it.
        EXPECT_EQ(std::string(422, 'm'), std::string(boot.begin() + 87, boot.begin() + 509));
        EXPECT_EQ(0, boot[509]);
        EXPECT_EQ(0xAA55, LoadLE16(boot.data() + 510));
        EXPECT_EQ(0, memcmp(boot.data() + 11, kFloppyBpbTable[3], kFloppyBpbSize));
    }
    std::string report;
    EXPECT_EQ(0, Fsck(saved, &report)) << report;
}

TEST(BootRepairTest, XorOpcodeOutsideADiskRepair) {
    TestDisk disk;  // outlives the machine's record
    VmOpsMachine machine;
    // Any object but a boot record with disk access: work-buffer byte 0.
    ASSERT_TRUE(machine.Attach({1, 2, 3, 4}, 0x1));
    machine.State().workBuffer[0] = 0x5A;
    EXPECT_EQ(1u, machine.Run("140 u8:0x0F\n").answer);
    EXPECT_EQ(0x55, machine.State().workBuffer[0]);
    EXPECT_EQ(3u, machine.Run("140\n").answer);
    // A boot record with disk access outside a repair run has no sector.
    disk.AddRef();
    machine.Record()->diskAccess = &disk;
    EXPECT_EQ(3u, machine.Run("140 u8:0x0F\n").answer);
    EXPECT_EQ(0x55, machine.State().workBuffer[0]);
}

}  // namespace bp_repair_test
