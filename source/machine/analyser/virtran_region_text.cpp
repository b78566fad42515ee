// Text in the loaded region brought to one form for the programs' searches:
// percent escapes decoded, runs of blanks folded to one space and
// backslashes turned into slashes. Entries of the object's entry directory
// loaded as the region, and the listing of the external scanner's words.
#include "machine/external/external_scanner.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_state.h"
#include "scanaccess/objects/document_storage.h"
#include "scanaccess/objects/file_buffer_plus.h"

namespace {

// Rewrites or replaces the bytes of the object's region and keeps the recorded length and loaded
// flag in step with them. Normalising works in place on the region's own buffer, decoding first
// and folding second, then stores the new length. The two entry loaders read a directory entry
// straight into that buffer and leave the bookkeeping to AdoptRegionBuffer; they set the position
// to 0 only on success. The scanner word listing stands apart and touches no region state.
const u32 kFirstScannerWord = 1;
const u32 kLastScannerWord = 69;

// The value of an escape digit; not checked to be hexadecimal.
u8 EscapeDigit(u8 c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<u8>(c + 32);
    // Letters are lower case by now: 'f' (102) gives 102 - 87 = 15, while '2' (50) gives 50 - 48 =
    // 2.
    return static_cast<u8>(c <= 96 ? c - 48 : c - 87);
}

bool IsBlank(u8 c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

u32 CVirtranFileAnalyser::PercentDecode(u8* text, u32 length) {
    u32 out = 0;
    for (u32 i = 0; i < length;) {
        // Both digits must lie inside the text and be non-zero, otherwise the percent sign is
        // copied like any other byte. The sum is taken in 64 bits so that it cannot wrap for an
        // index near the top of the u32 range.
        if (text[i] == '%' && static_cast<u64>(i) + 2 < length && text[i + 1] && text[i + 2]) {
            // %2F gives 16 * 2 + 15 = 47, a slash. The write index never passes the read index, so
            // no unread byte is overwritten. Decoded bytes are not scanned again: %2541 becomes
            // %41.
            text[out++] = static_cast<u8>(16 * EscapeDigit(text[i + 1]) + EscapeDigit(text[i + 2]));
            i += 3;
        } else {
            text[out++] = text[i++];
        }
    }
    return out;
}

u32 CVirtranFileAnalyser::FoldWhitespace(u8* text, u32 length) {
    u32 out = 0;
    bool inRun = false;
    for (u32 i = 0; i < length; ++i) {
        u8 c = text[i];
        if (IsBlank(c)) {
            // Only the first blank of a run is written. As a dot leaves the run open, "a . b"
            // becomes "a .b".
            if (!inRun) text[out++] = ' ';
            inRun = true;
        } else if (c == '.') {
            // Copied without ending a run.
            text[out++] = c;
        } else {
            text[out++] = c == '\\' ? '/' : c;
            inRun = false;
        }
    }
    return out;
}

u32 CVirtranFileAnalyser::NormaliseRegionText(CVirtranState* state) {
    if (!m_object || !m_object->regionLoaded || !m_object->regionLength) return 0;
    CManagedBuffer& region = m_object->region;
    region.UseOwnData();
    u8* text = region.Own();
    if (!text) return 0;
    // The recorded length is capped by the buffer's capacity, since both passes read and write
    // that many bytes in place.
    u32 length = m_object->regionLength < region.OwnCapacity() ? m_object->regionLength : region.OwnCapacity();
    // Decoding has to come first: a blank written as %20 then joins its run, and a backslash
    // written as %5C still becomes a slash.
    length = FoldWhitespace(text, PercentDecode(text, length));
    region.SetLength(length);
    m_object->regionLength = length;
    // Neither pass empties a text that had bytes, so the length is 0 here only when the capacity
    // was.
    m_object->regionLoaded = length ? 1 : 0;
    if (state) state->foundLength = length;
    m_object->ReserveRegionBuffer(length);
    return length;
}

u32 CVirtranFileAnalyser::DumpScannerWords(FILE* file) {
    IExternalScanner* scanner = Scanner();
    if (!scanner || !file) return 0;
    u32 count = 0;
    // Both bounds are inclusive. Each word goes out as two raw bytes in the machine's own byte
    // order, with no separator.
    for (u32 index = kFirstScannerWord; index <= kLastScannerWord; ++index) {
        u16 word = scanner->GetWord(index);
        count = static_cast<u32>(fwrite(&word, 1, sizeof word, file));
    }
    return count;
}

namespace {

// Directories of this kind and below have no entries.
const u16 kPlainDirectoryKind = 4;
// Entry names are written into buffers of this size.
const u32 kEntryNameBuffer = 4096;

}  // namespace

// Called after an entry's bytes were read into the region's own buffer, with the count the
// directory returned. The caller must have checked m_object.
bool CVirtranFileAnalyser::AdoptRegionBuffer(CVirtranState* state, u32 count) {
    CManagedBuffer& region = m_object->region;
    // A count above the capacity cannot describe the buffer's contents, so the region is marked as
    // not loaded instead of keeping its earlier length. A count of 0 is accepted and gives a
    // loaded, empty region.
    if (!region.Own() || count > region.OwnCapacity()) {
        m_object->regionLoaded = 0;
        m_object->regionLength = 0;
        return false;
    }
    m_object->regionBase = 0;
    m_object->regionLength = count;
    region.SetLength(count);
    if (state) state->foundLength = count;
    m_object->regionLoaded = 1;
    return true;
}

bool CVirtranFileAnalyser::LoadDirectoryEntry(CVirtranState* state, u64& position, u16 index) {
    IEntryDirectory* directory = m_object ? m_object->GetEntryDirectory() : nullptr;
    // The buffer is asked for last, so an object without a suitable directory keeps its region as
    // it was.
    if (!directory || directory->GetKind() <= kPlainDirectoryKind || !m_object->EnsureRegionBuffer()) return false;
    CManagedBuffer& region = m_object->region;
    region.UseOwnData();
    u32 count = directory->ReadEntryAt(index, region.Own(), region.OwnCapacity());
    if (!AdoptRegionBuffer(state, count)) return false;
    position = 0;
    return true;
}

bool CVirtranFileAnalyser::LoadFirstEntry(CVirtranState* state, u64& position, u32 minimum, u32 maximum) {
    IEntryDirectory* directory = m_object ? m_object->GetEntryDirectory() : nullptr;
    if (!directory || !directory->GetEntryCount()) return false;
    char name[kEntryNameBuffer];
    name[0] = 0;
    directory->GetEntryName(0, name);
    // Ends a name that fills the whole buffer, cutting it to 4095 characters.
    name[kEntryNameBuffer - 1] = 0;
    if (!name[0]) return false;
    // A maximum of 0 switches off both limits, the minimum included. Otherwise both are inclusive:
    // with 10 and 20, sizes 10 and 20 still pass. The test comes before the read, so a refused
    // entry leaves the region untouched.
    if (maximum) {
        u32 size = directory->GetEntrySize(name);
        if (size < minimum || size > maximum) return false;
    }
    if (!m_object->EnsureRegionBuffer()) return false;
    CManagedBuffer& region = m_object->region;
    region.UseOwnData();
    u32 count = directory->ReadEntry(name, region.Own(), region.OwnCapacity(), 0);
    if (!AdoptRegionBuffer(state, count)) return false;
    position = 0;
    if (state) state->foundIndex = 0;
    return true;
}
