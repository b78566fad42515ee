// File edits of the analyser: cutting an appended tail off the scanned
// object and restoring the DOS EXE header of a file whose tail is cut.
#include "machine/analyser/virtran_file_analyser.h"
#include "runtime/little_endian.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

const u32 kPageSize = 512;
const u32 kExeHeaderSize = 24;
const u32 kExeSizeFields = 6;
// Header words (offsets in the file).
const u32 kLastPageBytes = 2;
const u32 kPageCount = 4;
const u32 kRegisterOffsets[4] = {14, 16, 20, 22};  // SS, SP, IP, CS
const u16 kSignatureSizeBase = 0xF000;
const u16 kNoSource = 0xFFFF;
const u64 kUnset = ~0ull;
// The header's image size may differ this much from the file size.
const i32 kExeSizeSlack = 5;

// Page counts of an image of `image` bytes; false when they do not fit the
// header's 16-bit page count.
bool StorePageCounts(u8* header, u64 image) {
    u64 pages = image / kPageSize + (image % kPageSize ? 1 : 0);
    if (pages > 0xFFFF) return false;
    StoreLE16(header + kLastPageBytes, static_cast<u16>(image % kPageSize));
    StoreLE16(header + kPageCount, static_cast<u16>(pages));
    return true;
}

}  // namespace

bool CVirtranFileAnalyser::CutFileTail(u32 count, u64 from, u64 end) {
    if (!m_object) return false;
    const u64 size = m_object->size;
    u64 cut = count;
    if (count == 0xFFFFFFFF) {
        if (from == kUnset || from > size) return false;
        cut = size - from;
    }
    bool done;
    if (end != 0) {
        if (end == size) {
            done = true;
        } else {
            cut = size - end;  // wraps past any size for an end beyond the file
            done = cut <= size && m_object->SetSize(size - cut);
        }
    } else if (cut == 0) {
        done = true;
    } else {
        done = cut <= size && m_object->SetSize(size - cut);
    }
    m_object->Refresh();
    return done;
}

bool CVirtranFileAnalyser::FixExeHeaderAndCut(const u8* instruction, u32 size, u64 position, u64 end) {
    if (!m_object || !instruction || size < 1) return false;
    u8 header[kExeHeaderSize];
    if (m_object->Read(0, header, kExeHeaderSize) != kExeHeaderSize) return false;
    const u64 fileSize = m_object->size;

    // Sources of SS, SP, IP and CS (offsets from the position) and the cut.
    u16 sources[4] = {0, 0, 0, 0};
    u64 cut = 0;
    const u8 opcode = instruction[0];
    u32 sourceAt = 0, cutAt = 0, need = 0;
    if (opcode == 141 || opcode == 204) {
        sourceAt = 2;
        cutAt = 10;
        need = opcode == 204 ? 20 : 12;
    } else if (opcode == 206) {
        sourceAt = 8;
        cutAt = 6;
        need = 16;
    }
    if (need) {
        if (size < need) return false;
        for (u32 i = 0; i < 4; ++i) sources[i] = LoadLE16(instruction + sourceAt + 2 * i);
        cut = LoadLE16(instruction + cutAt);
    }
    if (end != 0) {
        if (end > fileSize) return false;
        cut = fileSize - end;
    }
    // The cut must leave something of both the file and the header's image.
    u64 image = static_cast<u64>(LoadLE16(header + kPageCount)) * kPageSize;
    if (image > fileSize) image = fileSize;
    if (cut > image) return false;
    if (!StorePageCounts(header, image - cut)) return false;

    for (u32 i = 0; i < 4; ++i) {
        if (sources[i] == kNoSource) continue;
        const i64 at = static_cast<i64>(position) + static_cast<i16>(sources[i]);
        u8 word[2];
        if (at < 0 || m_object->Read(static_cast<u64>(at), word, 2) != 2) return false;
        header[kRegisterOffsets[i]] = word[0];
        header[kRegisterOffsets[i] + 1] = word[1];
    }
    if (opcode == 204) {
        for (u32 i = 0; i < 4; ++i) {
            u8* field = header + kRegisterOffsets[i];
            StoreLE16(field, static_cast<u16>(LoadLE16(field) - LoadLE16(instruction + 12 + 2 * i)));
        }
    }
    if (m_object->Write(0, header, kExeHeaderSize) != kExeHeaderSize) return false;
    return m_object->SetSize(fileSize - cut);
}

bool CVirtranFileAnalyser::FixExeHeaderSize(const u8* instruction, u32 size) {
    if (!m_object || !instruction || size < 4) return false;
    const u16 a = LoadLE16(instruction + 2);
    u8 header[kExeSizeFields];
    if (m_object->Read(0, header, kExeSizeFields) != kExeSizeFields) return false;
    const u64 fileSize = m_object->size;
    u64 image;
    if (a >= kSignatureSizeBase) {
        header[0] = 'M';
        header[1] = 'Z';
        const u64 cut = a - kSignatureSizeBase;
        if (cut > fileSize) return false;
        image = fileSize - cut;
    } else {
        const u64 last = LoadLE16(header + kLastPageBytes);
        const u64 pages = LoadLE16(header + kPageCount);
        u64 stated;
        if (last != 0) {
            if (pages == 0) return false;
            stated = (pages - 1) * kPageSize + last;
        } else {
            stated = pages * kPageSize;
        }
        if (a > stated) return false;
        image = stated - a;
    }
    if (!StorePageCounts(header, image)) return false;
    return m_object->Write(0, header, kExeSizeFields) == kExeSizeFields;
}

bool CVirtranFileAnalyser::ExeSizeMatches() {
    if (!m_object) return false;
    if (!(m_object->typeCode & TYPE_BIT_MZ)) return true;
    u8 header[kExeHeaderSize];
    if (m_object->Read(0, header, kExeHeaderSize) != kExeHeaderSize) return false;
    const u16 last = LoadLE16(header + kLastPageBytes);
    u16 pages = LoadLE16(header + kPageCount);
    if (last != 0) pages = static_cast<u16>(pages - 1);
    const u32 image = last + kPageSize * static_cast<u32>(pages);
    const i32 difference = static_cast<i32>(image - static_cast<u32>(m_object->size));
    return difference >= -kExeSizeSlack && difference <= kExeSizeSlack;
}
