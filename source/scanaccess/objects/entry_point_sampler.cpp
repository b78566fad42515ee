// The entry-point sampler of the scanned-object record: fills the sampling
// tables with 16-bit words taken at database-listed positions of the file
// head and of the code reached from the entry point, following DOS jumps and
// calls block by block, and computes the entry offsets of MZ, NE, PE, LE, ELF,
// COM and device-driver files.
#include <cstring>

#include "formats/identify/format_handler_interfaces.h"
#include "formats/identify/type_identify.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/objects/disk_sector_access.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/objects/sampling_table.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

const u32 kBlockSize = 4096;
// Also the smallest sector size SelectActivePartition accepts, because the partition table ends
// inside the first 512 bytes.
const u32 kShortHead = 512;
const u32 kLongHead = 2048;
// Block numbers of the sample points are single bytes.
const u32 kMaxChainBlocks = 255;
// DOS loads a COM image at offset 0x100 of its segment, so this is subtracted from an in-segment
// address to get a file position.
const u16 kComOrigin = 0x100;
const u32 kNearBackLimit = 0xFC00;

// Each value is a row index into flagRows and sampleRows. FollowDosJumps ignores a row that the
// database's table does not have.
enum SampleRow : u32 {
    ROW_DRIVER_AND_COM = 0,
    ROW_MZ = 1,
    ROW_NE = 2,
    ROW_PE = 3,
    ROW_COM_SECOND = 4,
    ROW_PE_LIBRARY = 9,
};

enum DiskFlags : u32 {
    DISK_FLOPPY = 1,
    DISK_FIXED = 2,
    DISK_PARTIAL_OK = 16,
    DISK_CHS = 64,
};

const u32 kPartitionTable = 446;
const u32 kPartitionEntry = 16;
const u8 kPartitionActive = 0x80;

// Assembled byte by byte, so the position may be unaligned and the result does not depend on the
// host's byte order.
u16 Word(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Dword(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The 16-bit near target of E8/E9 relative to the byte after the operand: a
// call whose displacement lies above 0xFC00 goes backwards.
i64 NearDisplacement(u8 opcode, u32 sum) {
    // The caller passes the operand plus 3, cut to 16 bits. For a call with operand 0xFFF0 the sum
    // is 0xFFF3, or 65523, and the result is 65523 - 65536 = -13. A jump (E9) with the same
    // operand keeps 65523.
    i64 value = sum;
    if (sum > kNearBackLimit && opcode == 0xE8) value -= 0x10000;
    return value;
}

// EB is the unconditional short jump and 70 to 7F are the conditional ones. A conditional jump is
// followed as if it were taken.
bool IsShortJump(u8 opcode) { return opcode == 0xEB || (opcode >= 0x70 && opcode <= 0x7F); }

}  // namespace

// Fills the head points first, then picks the start of the jump chain from the type bits. True
// also covers "nothing to sample" (no database, or a table without dimensions). False means the
// record's tables are missing, the head could not be read, or the PE or ELF handler is not
// available.
bool FileBufferPlus::AnalyseEntryPoint() {
    if (!database) return true;
    // These are the sizes the record's own tables were allocated with. They bound every index
    // below, whatever the database table says now.
    u32 rows = SampleTableRows();
    u32 columns = SampleTableColumns();
    if (!rows || !columns) return false;
    SamplingTable table;
    if (!table.Load(database) || !table.HasDimensions()) return true;

    u8 head[kLongHead];
    // A file shorter than the head leaves zeros behind its last byte, so header fields beyond the
    // end read as 0.
    memset(head, 0, sizeof head);
    u32 headLength = (typeCode & (TYPE_BIT_BOOT | TYPE_BIT_DISK)) ? kShortHead : kLongHead;
    u32 got = ReadBytes(0, head, headLength);
    if (got == 0) return false;

    // Points are pairs of block number and position. Block 0 stands for the file head, and such
    // points have to come first, since the loop ends at the first pair with another block number.
    if (table.hasPoints && table.columns > 0 && table.points[0] == 0) {
        u32 points = table.columns < columns ? table.columns : columns;
        for (u32 k = 0; k < points && table.points[2 * k] == 0; ++k) {
            u32 position = table.points[2 * k + 1];
            // Both bytes of the word must have been read: with 512 bytes, position 510 still
            // counts and 511 does not. The subtraction cannot wrap because an empty read has
            // already returned.
            u32 flag = position < got - 1 ? 1 : 0;
            u16 sample = flag ? Word(head + position) : 0;
            // The head is common to all file kinds, so its samples go into every row.
            for (u32 r = 0; r < rows; ++r) {
                flagRows[r][k] = flag;
                sampleRows[r][k] = sample;
            }
        }
    }

    // FollowDosJumps subtracts dosIP when it meets a far call, so a value left from an earlier
    // analysis must not survive.
    dosIP = 0;
    if (typeCode & TYPE_BIT_MZ) {
        dosCS = Word(head + 22);
        dosIP = Word(head + 20);
        dosSS = Word(head + 14);
        dosSP = Word(head + 16);
        dosHeaderParagraphs = Word(head + 8);
        u64 entry = static_cast<u64>(dosCS) * 16 + dosIP;
        // Real-mode addresses wrap at 1 MB. CS 0xFFF0 with IP 0x0100 gives 0x100000, which becomes
        // 0; a header of 0x20 paragraphs then puts the entry at file offset 0x200. The largest sum
        // is 0x10FFEF, so one subtraction is enough.
        if (entry > 0xFFFFF) entry -= 0x100000;
        entry += 16ull * dosHeaderParagraphs;
        FollowDosJumps(entry, ROW_MZ);
        // Offset 60 of the DOS header holds the position of the newer header, which the NE and LE
        // fields below are relative to.
        u64 header = Dword(head + 60);
        if (typeCode & TYPE_BIT_NE) {
            u16 ip = GetWord(header + 20);
            u16 segment = GetWord(header + 22);
            u16 segmentTable = GetWord(header + 34);
            u16 shift = GetWord(header + 50);
            // Segment numbers start at 1 and table entries take 8 bytes. With the header at 0x80,
            // the table at 0x40 and segment 2, the entry lies at 0xC8. Signed arithmetic lets
            // segment 0 step back, and GetWord answers 0 for a negative position.
            i64 at = static_cast<i64>(header) + segmentTable + 8 * (static_cast<i64>(segment) - 1);
            u16 sector = GetWord(static_cast<u64>(at));
            // The product keeps 16 bits, so a shift of 16 or more leaves nothing. Testing for it
            // first also avoids a shift wider than the type. Sector 3 with shift 9 gives 1536.
            u32 product = shift >= 16 ? 0 : (static_cast<u32>(sector) << shift) & 0xFFFF;
            exeEntry = static_cast<u64>(product) + ip;
            FollowDosJumps(exeEntry, ROW_NE);
            return true;
        }
        if (typeCode & (TYPE_BIT_PE | TYPE_BIT_PE_LIBRARY)) {
            // Kept in the record because ResolveSection later asks the same handler for sections.
            peHandler = typeIdentify ? typeIdentify->GetPEHandler() : nullptr;
            if (!peHandler) return false;
            exeEntry = peHandler->GetEntryPointOffset();
            FollowDosJumps(exeEntry, (typeCode & TYPE_BIT_PE) ? ROW_PE : ROW_PE_LIBRARY);
            return true;
        }
        // The LE entry offset is computed but no chain is followed from it, so no samples are
        // taken there.
        if (typeCode & TYPE_BIT_LE) ApplyLERule(header);
        return true;
    }
    if (typeCode & TYPE_BIT_DEVICE_DRIVER) {
        // The word at offset 6 of a DOS device header is the offset of the strategy routine, and
        // the driver image starts at offset 0.
        FollowDosJumps(Word(head + 6), ROW_DRIVER_AND_COM);
        return true;
    }
    if (typeCode & TYPE_BIT_ELF) {
        elfHandler = typeIdentify ? typeIdentify->GetELFHandler() : nullptr;
        if (!elfHandler) return false;
        exeEntry = elfHandler->GetEntryPointOffset();
        dosIP = 0;
        return true;
    }
    // The origin must be set before the far-call case below and before FollowDosJumps, as both
    // subtract it.
    if (typeCode & (TYPE_BIT_BOOT | TYPE_BIT_DISK | TYPE_BIT_COM)) dosIP = kComOrigin;
    u8 opcode = head[0];
    i64 start = 0;
    if (IsShortJump(opcode)) {
        // The displacement is signed and counts from the end of the two-byte instruction: EB 3C
        // leads to 60 + 2 = 62.
        start = static_cast<i8>(head[1]) + 2;
    } else if (opcode == 0x9A) {
        // Uses the offset half of the far address and ignores the segment. In a COM file, 9A with
        // offset 0x0150 leads to file position 0x50.
        start = static_cast<i64>(Word(head + 1)) - dosIP;
    } else if (opcode == 0xE8 || opcode == 0xE9) {
        start = NearDisplacement(opcode, (Word(head + 1) + 3u) & 0xFFFF);
    } else {
        // Code that does not begin with a jump or call has its head samples already, and no chain
        // is followed.
        return true;
    }
    // A negative start turns into a huge unsigned offset, which fails the size test in
    // FollowDosJumps, so nothing is sampled.
    FollowDosJumps(static_cast<u64>(start), ROW_DRIVER_AND_COM);
    FollowDosJumps(static_cast<u64>(start), ROW_COM_SECOND);
    return true;
}

// Walks the chain from `offset`, reading one block per step and storing the words the points ask
// for in `row`. It ends at the first block that does not open with a known jump or call, at an
// offset outside the file, on an empty read or at the block limit.
void FileBufferPlus::FollowDosJumps(u64 offset, u32 row) {
    if (!database) return;
    SamplingTable table;
    if (!table.Load(database) || !table.HasDimensions() || !table.hasBlocks) return;
    if (row >= table.rows) return;
    u32 rows = SampleTableRows();
    u32 columns = SampleTableColumns();
    bool sampling = table.hasPoints && table.columns > 0 && row < rows;
    u32 points = table.columns < columns ? table.columns : columns;

    u8 block[kBlockSize];
    u32 blocks = 0;
    // A backward jump past the file start wraps to a huge offset and ends the loop here.
    while (offset < size) {
        // Cleared on each step, so a short read near the file end is followed by zeros and not by
        // bytes of the previous block.
        memset(block, 0, sizeof block);
        if (ReadBytes(offset, block, kBlockSize) == 0) break;
        ++blocks;
        if (sampling) {
            for (u32 k = 0; k < points; ++k) {
                // `blocks` was already raised, so the chain's first block is number 1; number 0
                // belongs to the head points.
                if (table.points[2 * k] != blocks) continue;
                flagRows[row][k] = 1;
                sampleRows[row][k] = Word(block + table.points[2 * k + 1]);
            }
        }
        u8 opcode = block[0];
        if (opcode == 0x9A) {
            // Taking dosIP off a position gives the start of its segment. From 0x400 with dosIP
            // 0x100, a target of 0x150 leads to 0x450.
            offset = offset + Word(block + 1) - dosIP;
        } else if (opcode == 0xE8 || opcode == 0xE9) {
            if (row == ROW_PE || row == ROW_PE_LIBRARY) {
                // PE code is 32-bit, so the operand takes four bytes and counts from the end of
                // the five-byte instruction: a displacement of 0x20 at 0x400 leads to 0x425.
                offset = offset + 5 + Dword(block + 1);
            } else {
                u16 word = Word(block + 1);
                offset = offset + 3 + word;
                // At offset 0x200 a call with operand 0xFFF0 leads to 0x200 + 3 + 0xFFF0 - 0x10000
                // = 0x1F3. The limit is compared with the bare operand here, whereas
                // NearDisplacement compares the operand plus 3.
                if (word > kNearBackLimit && opcode == 0xE8) offset -= 0x10000;
            }
        } else if (IsShortJump(opcode)) {
            offset = offset + 2 + static_cast<u64>(static_cast<i64>(static_cast<i8>(block[1])));
        } else {
            break;
        }
        // Also what ends a chain that loops: EB FE jumps to itself and would otherwise be read
        // forever. A table limit of 0 matches no block number, which leaves the limit of 255.
        if (static_cast<u16>(blocks) == table.blocks || blocks >= kMaxChainBlocks) break;
    }
}

// The LE entry: the first entry bundle names the object and the offset of
// the entry; the object table gives the object's first page. An internal
// 32-bit fixup whose source is the entry moves the entry to its target.
void FileBufferPlus::ApplyLERule(u64 header) {
    u32 pageSize = GetDword(header + 0x28);
    u32 objectTable = GetDword(header + 0x40);
    u32 entryTable = GetDword(header + 0x5C);
    u32 fixupPageTable = GetDword(header + 0x68);
    u32 fixupRecordTable = GetDword(header + 0x6C);
    u32 dataPages = GetDword(header + 0x80);
    u64 bundle = header + entryTable;
    u8 bundleCount = GetByte(bundle, nullptr);
    u8 bundleType = GetByte(bundle + 1, nullptr);
    u16 objectNumber = GetWord(bundle + 2);
    // Clearing the type bit makes GetExeEntryOffset stop handing out an entry for this file. The
    // page size test also protects the division and remainder below from zero.
    if (pageSize == 0 || pageSize % 256 != 0 || bundleCount == 0 || bundleType == 0 || objectNumber == 0) {
        typeCode &= ~static_cast<u32>(TYPE_BIT_LE);
        return;
    }
    // Bundle type 3 stores 32-bit entry offsets; the others are read as 16-bit. The offset follows
    // the count, type, object number and a flags byte.
    u32 entryOffset = bundleType == 3 ? GetDword(bundle + 5) : GetWord(bundle + 5);
    u64 objectEntry = header + objectTable + 24ull * (objectNumber - 1);
    u32 firstPage = GetDword(objectEntry + 12);
    u32 pageCount = GetDword(objectEntry + 16);
    if (pageCount >= 0xFFFE) return;
    // Unsigned arithmetic: a hostile header wraps instead of overflowing.
    u64 pageBase = static_cast<u64>(dataPages) + (static_cast<u64>(firstPage) - 1) * pageSize;
    // With data pages at 0x1000, first page 3, page size 4096 and entry offset 0x10, the page base
    // is 0x3000 and the entry 0x3010. This result stands unless a fixup below replaces it.
    exeEntry = entryOffset + pageBase;

    u64 page = static_cast<u64>(firstPage) + entryOffset / pageSize;
    // First page 0 with an entry inside that page gives page 0, for which `page - 1` would wrap.
    if (page == 0) return;
    u32 inPage = entryOffset % pageSize;
    u64 pageSlot = header + fixupPageTable + 4 * (page - 1);
    // Each slot holds the start of its page's fixups, and the next slot marks their end. Equal
    // values mean the page has none.
    u32 first = GetDword(pageSlot);
    u32 last = GetDword(pageSlot + 4);
    if (last <= first) return;
    u64 records = header + fixupRecordTable;
    u64 at = records + first;
    u64 end = records + last;
    // Keeps the walk within the file when the table claims more.
    if (end > size) end = size;
    while (at < end) {
        u8 source = GetByte(at, nullptr);
        u8 flags = GetByte(at + 1, nullptr);
        u8 sourceType = source & 0x0F;
        bool list = (source & 0x20) != 0;
        // The length computed below fits these two source types, so a record of another kind ends
        // the walk because the next record could not be located.
        if ((source & ~0x20) != 7 && (source & ~0x20) != 8) break;
        // Source and flags bytes, then either a one-byte count (list) or a two-byte source offset.
        // Source 07 with flags 00 adds a one-byte object number and a two-byte target, 7 bytes in
        // all.
        u64 length = 2 + (list ? 1 : 2);
        u64 targetAt = at + length;
        // Target part of a record of source type 7 or 8.
        u32 targetType = flags & 3;
        u64 objectBytes = (flags & 0x40) ? 2 : 1;
        u64 targetLength = objectBytes;
        if (targetType == 0 || targetType == 2)
            targetLength += (flags & 0x10) ? 4 : 2;
        else if (targetType == 1)
            targetLength += (flags & 0x80) ? 1 : ((flags & 0x10) ? 4 : 2);
        if (flags & 0x04) targetLength += (flags & 0x20) ? 4 : 2;
        length += targetLength;
        u32 sourceCount = list ? GetByte(at + 2, nullptr) : 0;
        // The offsets of a source list come after the target part, not before it.
        u64 listAt = at + length;
        length += 2ull * sourceCount;
        if (length > end - at) break;
        // Accepts internal targets without an additive value; other records are stepped over.
        if ((flags & 0x0F) == 0 && (sourceType == 7 || sourceType == 8)) {
            bool hit = false;
            if (list) {
                for (u32 i = 0; i < sourceCount && !hit; ++i) hit = GetWord(listAt + 2ull * i) == inPage;
            } else {
                hit = GetWord(at + 2) == inPage;
            }
            if (hit) {
                u32 target = (flags & 0x10) ? GetDword(targetAt + objectBytes) : GetWord(targetAt + objectBytes);
                exeEntry = target + pageBase;
                return;
            }
        }
        at += length;
    }
}

bool FileBufferPlus::AcquireDiskAccess() {
    if (diskAccess) return true;
    if (!object) return false;
    void* found = nullptr;
    if (object->QueryInterface(IID_DISK_SECTOR_ACCESS, &found) != RESULT_OK || !found) return false;
    // QueryInterface handed over a reference, which the destructor releases.
    diskAccess = static_cast<IDiskSectorAccess*>(found);
    return true;
}

u32 FileBufferPlus::SelectActivePartition() {
    u16 sectorSize = 0;
    if (!diskAccess || !diskAccess->GetSectorSize(&sectorSize)) return ANALYSE_FAILED;
    // The partition table needs a whole 512-byte sector.
    if (sectorSize < kShortHead) return ANALYSE_FAILED;
    IMemoryManager* memory = context ? context->memoryManager : nullptr;
    u8* sector = memory ? static_cast<u8*>(memory->Allocate(sectorSize)) : nullptr;
    if (!sector) return ANALYSE_NO_MEMORY;
    u32 status = ANALYSE_FAILED;
    if (SelectSectorCHS(0, 0, 1) && ReadBytes(0, sector, sectorSize) == sectorSize) {
        // Stays the answer when the sector was read but none of the four entries is marked active.
        status = ANALYSE_PARTIAL;
        for (u32 i = 0; i < 4; ++i) {
            const u8* entry = sector + kPartitionTable + i * kPartitionEntry;
            if (entry[0] != kPartitionActive) continue;
            // The top two bits of the sector byte are bits 8 and 9 of the cylinder. Bytes 0x41 and
            // 5 give cylinder 4 * 0x40 + 5 = 261 and sector 1.
            u16 cylinder = static_cast<u16>(entry[3] + 4 * (entry[2] & 0xC0));
            status = SelectSectorCHS(cylinder, entry[1], entry[2] & 0x3F) ? ANALYSE_DONE : ANALYSE_FAILED;
            break;
        }
    }
    memory->Free(sector);
    return status;
}

// Selects the boot sector first, because AnalyseEntryPoint reads from position 0 of what is
// selected. A fixed disk with CHS addressing goes through its active partition, a floppy with CHS
// uses the first sector, and a disk without CHS uses sector index 0.
u32 FileBufferPlus::AnalyseBootObject() {
    if (!(typeCode & TYPE_BIT_BOOT)) return ANALYSE_WRONG_TYPE;
    if (!AcquireDiskAccess()) return ANALYSE_NO_DISK;
    if (!diskAccess->HasFlags(DISK_FLOPPY) && !diskAccess->HasFlags(DISK_FIXED)) return ANALYSE_NO_DISK;
    if (diskAccess->HasFlags(DISK_CHS)) {
        if (diskAccess->HasFlags(DISK_FIXED)) {
            u32 status = SelectActivePartition();
            if (status != ANALYSE_DONE) return status;
        } else if (!SelectSectorCHS(0, 0, 1)) {
            return ANALYSE_FAILED;
        }
    } else if (!SelectSector(0)) {
        return ANALYSE_FAILED;
    }
    if (AnalyseEntryPoint()) return ANALYSE_DONE;
    return diskAccess->HasFlags(DISK_PARTIAL_OK) ? ANALYSE_PARTIAL : ANALYSE_FAILED;
}

u32 FileBufferPlus::AnalyseDiskObject() {
    // The type must be exactly this bit, unlike the boot test, which allows others beside it. The
    // first sector itself is analysed, not the active partition.
    if (typeCode != TYPE_BIT_DISK) return ANALYSE_WRONG_TYPE;
    if (!AcquireDiskAccess()) return ANALYSE_NO_DISK;
    if (!diskAccess->HasFlags(DISK_CHS) || !diskAccess->HasFlags(DISK_FIXED)) return ANALYSE_NO_DISK;
    if (!SelectSectorCHS(0, 0, 1)) return ANALYSE_FAILED;
    return AnalyseEntryPoint() ? ANALYSE_DONE : ANALYSE_FAILED;
}

u32 FileBufferPlus::AnalyseObject() {
    if (size == 0) return ANALYSE_EMPTY;
    return AnalyseEntryPoint() ? ANALYSE_DONE : ANALYSE_FAILED;
}

bool FileBufferPlus::IsComFile() {
    if (!extension) return false;
    const char com[] = "COM";
    for (u32 i = 0; i < 3; ++i) {
        char c = extension[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // A shorter extension fails at its terminating zero, so nothing behind it is read.
        if (c != com[i]) return false;
    }
    return true;
}
