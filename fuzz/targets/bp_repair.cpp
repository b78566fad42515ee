// The disk repair object driven by operations read from the input over a
// small disk image taken from the input: cursor moves, sector reads, writes
// and tests, the locating steps and every repair, with read and write
// faults switched on and off between them. The image keeps its size,
// the cursor stays inside the geometry after a successful SetCursor or
// MoveCursor, and every block comes back.
//
// Input: flags (bit 0 floppy, bit 1 fixed disk), highest cylinder, highest
// head, sectors per track, operation count, the operations (an operation
// byte and, for some, argument bytes), then the image (at most 64 sectors).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../fuzz_check.h"
#include "host/services/host_memory.h"
#include "host/objects/memory_scan_object.h"
#include "host/machine/test_disk.h"
#include "machine/disk/bp_repair.h"
#include "scanaccess/cache/file_buffer.h"

namespace {

const size_t kMaxSectors = 64;
const u32 kOperations = 19;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    u8 Byte() { return at < size ? data[at++] : 0; }
    u16 Word() { return static_cast<u16>(Byte() | Byte() << 8); }
};

bool InsideGeometry(const CHSAddress& cursor, const CHSAddress& geometry) {
    return cursor.cylinder <= geometry.cylinder && cursor.head <= geometry.head && cursor.sector <= geometry.sector &&
           cursor.sector != 0;
}

void Drive(BPRepair& repair, testhost::TestDisk& disk, Reader& in, u32 count) {
    const char* message = "Fuzzed disk";
    for (u32 i = 0; i < count; ++i) {
        switch (in.Byte() % kOperations) {
            case 0: repair.CursorToFirst(); break;
            case 1: repair.CursorToLast(); break;
            case 2: {
                u16 cylinder = in.Byte(), head = in.Byte(), sector = in.Byte();
                if (repair.SetCursor(cylinder, head, sector)) FUZZ_CHECK(InsideGeometry(repair.Cursor(), repair.Geometry()));
                break;
            }
            case 3: {
                i32 delta = static_cast<i16>(in.Word());
                if (repair.MoveCursor(delta)) FUZZ_CHECK(InsideGeometry(repair.Cursor(), repair.Geometry()));
                break;
            }
            case 4: repair.ReadCurrent(); break;
            case 5: repair.WriteCurrent(); break;
            case 6: repair.IsValidBootSector(); break;
            case 7: repair.IsValidPartitionTable(); break;
            case 8: repair.XorSector(in.Byte() * 2u); break;
            case 9: repair.LocateBootSector(); break;
            case 10: repair.LocateVolumeEnd(); break;
            case 11: repair.RestoreSavedMbr(); break;
            case 12: repair.ExtendActivePartition(); break;
            case 13: repair.RestoreFloppyBootSector(in.Byte() & 1 ? message : nullptr); break;
            case 14: repair.RewriteMbrCode(); break;
            case 15: repair.RebuildPartitionEntry(); break;
            case 16: repair.RebuildMbr(); break;
            case 17: {
                u32 index = in.Byte() % kMaxSectors;
                if (!disk.refuseRead.erase(index)) disk.refuseRead.insert(index);
                break;
            }
            default: {
                u32 index = in.Byte() % kMaxSectors;
                if (!disk.refuseWrite.erase(index)) disk.refuseWrite.insert(index);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > 5 + 64 + kMaxSectors * 512) return 0;
    Reader in{data, size};
    u8 flags = in.Byte() & 3;
    CHSAddress shape = {static_cast<u16>(in.Byte() % 80), static_cast<u16>(in.Byte() & 3),
                        static_cast<u16>(in.Byte() % 64)};
    u32 count = in.Byte() % 33;
    // The operations come first; the image is what follows them.
    Reader ops{data + 5, size - 5};
    for (u32 i = 0; i < count; ++i) {
        u8 op = ops.Byte() % kOperations;
        ops.at += op == 2 ? 3 : (op == 3 ? 2 : (op == 8 || op == 13 || op >= 17 ? 1 : 0));
    }
    size_t imageAt = 5 + (ops.at < ops.size ? ops.at : ops.size);
    std::vector<u8> image(data + imageAt, data + size);
    image.resize((image.size() + 511) / 512 * 512);

    testhost::HostMemory memory;
    {
        testhost::ScopedAllocator scoped(&memory.allocator);
        testhost::TestDisk disk;
        disk.image = image;
        disk.highestGeometry = true;
        disk.geometry = DiskGeometry{shape.cylinder, shape.head, shape.sector};
        disk.flags = flags;
        testhost::MemoryScanObject* object = new testhost::MemoryScanObject(std::vector<u8>(512));
        object->OpenWrite();
        disk.Bind(object);
        {
            FileBuffer view(object->Itf(), nullptr, nullptr, true);
            view.diskAccess = &disk;
            {
                std::unique_ptr<BPRepair> repair(new BPRepair(&view));
                FUZZ_CHECK(repair != nullptr);
                Reader program{data + 5, size - 5};
                Drive(*repair, disk, program, count);
            }
            disk.Flush();
            view.diskAccess = nullptr;
        }
        object->Release();
        FUZZ_CHECK(disk.image.size() == image.size());
    }
    FUZZ_CHECK(memory.Empty());
    return 0;
}
