// The signature machine's service object for one scanned object. The
// interpreter hands it to every opcode handler next to the run state; the
// handlers call it for everything that needs more than a byte read. This
// holds its construction and life, jump following in executable code, the
// sampling-table tests, SWF walks, PE section tests and conversions, Palm
// code resources, the masked byte comparison, the refusal of requests the
// machine does not serve and the transfers between the expression calculator
// and the file, the buffers and the region.
#pragma once

#include <cstdio>

#include "machine/analyser/analyser_digests.h"
#include "machine/fingerprint/fingerprint.h"
#include "machine/external/host_callout.h"
#include "machine/analyser/regex_component.h"
#include "machine/interpreter/rpn_calculator.h"
#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"
#include "scanaccess/cache/buffer_storage.h"
#include "scanaccess/search/search_strategy.h"

class FileBufferPlus;
class CVirtranState;
class IExternalScanner;
struct ByteSet;
class CVirtranInterpreter;
class TString;
class ISWFHandler;
class OepSearcher;
class ResourceSignature;
struct EngineContext;
struct SWFTagRecord;
struct StreamNameRecord;

// Stored pattern bytes are XORed with this; a stored byte that unmasks to
// the wildcard matches any byte.
const u8 VM_PATTERN_MASK = 0x3C;
const u8 VM_PATTERN_WILDCARD = 0xAA;
const u16 VM_JUMP_WRAP_LIMIT = 0xFFFF;
const u16 VM_CALL_WRAP_LIMIT = 0xFC00;
const u32 VM_REGION_RESERVE = 10000;
const u32 VM_CALCULATOR_CELLS = 256;
// SkipListedBytes gives up after this many bytes.
const u32 VM_SKIP_LIMIT = 0x4000;
// Palm state of the analyser.
const i32 VM_PALM_UNEXAMINED = 0;
const i32 VM_PALM_NOT_DATABASE = -1;
const i32 VM_PALM_NO_CODE_1 = -2;

class CVirtranFileAnalyser : public MemoryBase {
public:
    // Construction ends early, with the reason in the error record, when the
    // search set-up has no memory; the creator then drops the analyser.
    CVirtranFileAnalyser(FileBufferPlus* object, EngineContext* context, u16 productId, CVirtranState* state);
    ~CVirtranFileAnalyser() override;
    CVirtranFileAnalyser(const CVirtranFileAnalyser&) = delete;
    CVirtranFileAnalyser& operator=(const CVirtranFileAnalyser&) = delete;

    // A new program in idle mode: wrap limits back, the region emptied and
    // its buffer reserved, the calculator reset.
    void ResetForProgram();

    // Both wrap limits of FollowJump.
    void SetJumpWrapLimits(u16 limit) {
        m_jumpLimit = limit;
        m_callLimit = limit;
    }
    // Follows the jump or call at `position`; the PE route is taken by the
    // loaded program's mask. On false the position is unchanged.
    bool FollowJump(u32 programMask, u64& position);
    // instruction: [1] L (at least 7), [2] column, [3..6] u32 mask,
    // [7..8] i16 value, tested against the rows the object's type selects.
    bool TestTypeClassSample(const u8* instruction);
    // False outside the sampling tables or without them.
    bool TestSampleEntry(u8 column, u16 row, i16 value);
    // instruction: [1] n, [2..] n byte values skipped from `position`.
    bool SkipListedBytes(const u8* instruction, u64& position);
    // instruction: [1] n, [2..] n stored bytes compared at `position`.
    bool CompareMaskedBytes(const u8* instruction, u64 position);

    // SWF movies (type bit 0x4000) through the type identifier's walker.
    ISWFHandler* GetSWFHandler();
    bool RewindSWF();
    // instruction[0] is the low byte of 466-469 (210-213); `found` receives
    // the outcome of a successful call.
    bool WalkSWF(const u8* instruction, u32& found, u64& position);
    bool TakeSWFRecord(const SWFTagRecord& record, u64& position);

    // PE section tests.
    bool TestSectionProperty(u8 test, i32 selector, u32 address);
    bool TestSectionDistance(u64 minimum, u64 maximum, u32 address);
    // Converts the dword at `position` of the loaded region in place.
    bool ConvertRegionDword(u64 position, u8 kind);
    u32 GetELFEntryOffset();
    bool GetPalmCodeOffset(u64& out, u16 resource);

    // The resource-directory signature of a PE file, or null.
    ResourceSignature* Resources() const { return m_resources; }
    // Registers its records as buffers 0x60000104-106 again (after the run
    // state forgot them).
    void RegisterResourceBuffers();
    bool CompareResourceSignature(const u8* record) const;
    // Requests this machine does not serve.
    u32 RefuseRequest() { return 0; }

    // The expression calculator, made on first use (or reset when asked);
    // null without memory.
    RPNcalculator* EnsureCalculator(bool reset) {
        return m_calculator && !reset ? m_calculator : MakeCalculator(reset);
    }
    RPNcalculator* Calculator() const { return m_calculator; }
    bool PushValue(u64 value) {
        RPNcalculator* calculator = EnsureCalculator(false);
        return calculator && calculator->PushCell(value) == FORTH_PUSHED;
    }
    bool PopValue(u64* out) {
        RPNcalculator* calculator = EnsureCalculator(false);
        return calculator && calculator->PopCell(out);
    }
    // k bytes (little-endian) read from the file at `offset`.
    bool PushFromFile(u64 offset, u32 k);
    // k bytes at `offset` of memory of `capacity` bytes.
    bool PushFromMemory(const u8* data, u32 capacity, u64 offset, u32 k);
    bool PopIntoMemory(u8* data, u32 capacity, u64 offset, u32 k);
    // The region: offset is a file position inside the loaded region.
    bool PushFromRegion(u64 offset, u32 k);
    bool PopIntoRegion(u64 offset, u32 k);

    FileBufferPlus* Object() const { return m_object; }
    ErrorRecord& Error() { return m_error; }
    u16 ProductId() const { return m_productId; }
    u16 JumpWrapLimit() const { return m_jumpLimit; }
    u16 CallWrapLimit() const { return m_callLimit; }

    // Requests to the host's external scanner (the state's; without one
    // each answers 0 and sends nothing). `slots` are the run's 22 hit-offset
    // words; the emulations set them all unset. stepLimited: the instruction
    // carries its own step limit (opcodes 208 and 478).
    bool EmulateIntoRegion(const u8* instruction, u32 size, u64 position, CVirtranState* state, u32* slots,
                           IExternalScanner* scanner, bool stepLimited);
    bool EmulateOnRegion(const u8* instruction, u32 size, u64 position, CVirtranState* state, u32* slots,
                         IExternalScanner* scanner, bool stepLimited);
    u32 ScanFoundItem(u16 index);
    u32 NextExternalItem(CVirtranState* state, u32* item, u32 value, u16* word);
    u32 ExternalRepair();
    u32 ExternalNotifyRegion();
    bool ExternalCountAbove(u32 value);
    u32 ExternalLoadRegion();
    u32 ExternalFillRegion(u32 flags, u32 value);
    u32 ExternalReadItem(u16 value);
    // counted: [1] length, [2..] the text (at most 32 bytes used).
    void TraceMessage(const u8* counted, u64 position);
    // The 16-bit code tracer over the region buffer from offset 0; `count`
    // holds the limit on entry (mode 3) and the counted instructions on
    // return. Answers the length of the last instruction looked at.
    u8 TraceCode16(u16* histogram, u16* endOffset, u16* count, i32* untracedSeen, u16 mode, u16 length,
                   const ByteSet* stopSet);
    // A code-trace signature (opcode 188 or 195, `size` bytes) at `position`.
    bool CheckTraceSignature(const u8* instruction, u32 size, u64 position);
    // The host call-out of opcode 391.
    HostCallout& Callout() { return m_callout; }

    // Digests and object information.
    // The digest of the file bytes [start, end) (none for an empty or
    // reversed area), cached for the object's life; null on a short read.
    const u8* DigestArea(u64 start, u64 end);
    // digest: the 16 bytes the area's digest must equal.
    bool CompareAreaDigest(const u8* digest, u64 start, u64 end);
    // Whether `id` is listed for the whole file's digest in the MD5
    // database (FileDigestLookup).
    u32 LookupFileDigest(u32 id);
    // The host's object list written into the region buffer as the request
    // kind (request[0]) asks; `size` bytes of request.
    bool WriteObjectInfo(const u8* request, u32 size);
    MD5Cache& DigestCache() { return m_digests.cache; }
    // The loaded region's text percent-decoded and its blanks folded; the
    // new length becomes the region's and the state's found length.
    u32 NormaliseRegionText(CVirtranState* state);
    static u32 PercentDecode(u8* text, u32 length);
    static u32 FoldWhitespace(u8* text, u32 length);
    // The external scanner's words 1 to 69, two bytes each; answers the
    // count of the last write (0 without a scanner or a file).
    u32 DumpScannerWords(FILE* file);
    // Entry `index` of the object's entry directory loaded as the region
    // (position 0).
    bool LoadDirectoryEntry(CVirtranState* state, u64& position, u16 index);
    // The first entry loaded as the region, when its size lies in
    // [minimum, maximum] (no bounds with maximum 0).
    bool LoadFirstEntry(CVirtranState* state, u64& position, u32 minimum, u32 maximum);
    // Searches.
    // The loaded region becomes the search's caller buffer, spliced into
    // the file at its base; false when no region is loaded.
    bool UseRegionForSearch();
    // instruction: [1] L, [4] hits wanted, [5] misses tolerated, patterns
    // ({n, n bytes}) from [6] searched one after another.
    bool FindPatternSequence(const u8* instruction, u64 position, u16 range);
    // instruction: [4] pattern count, [5] misses tolerated, patterns from [6].
    bool FindAnyPatterns(const u8* instruction, u64 position, u16 range);
    // instruction: [4] pattern count, patterns from [5].
    bool FindFirstPattern(const u8* instruction, u64 position, u16 range);
    // count > 0: past that many line ends from start; count <= 0: to the
    // first byte of the line |count| lines above.
    bool FindLineEnd(i32 count, u64& position, u64 start);
    // The nearest line-end byte at or after `from`, or before it backward,
    // in an object of `size` bytes.
    bool NearestLineEnd(u64 from, u64 size, bool backward, u64* hit);
    // The end of the run of line-end bytes starting at `from` (backward: the
    // start of the run ending before it).
    u64 LineEndRunEnd(u64 from, u64 size, bool backward);
    // Masked patterns of n stored bytes.
    bool FindMaskedPattern(const u8* pattern, u32 n, u64 range, u64 position, u64& found);
    bool FindMaskedPatternAt(const u8* pattern, u32 n, u64 start, u32 range, bool useBuffer, const u8* buffer,
                             u64& found, bool caseInsensitive);
    bool FindInEntries(CVirtranState* state, const u8* pattern, u32 n, u64& position);
    bool FindInStreams(CVirtranState* state, const u8* pattern, u32 n, u64& position, u32 minimum, u32 maximum);
    // instruction: [1] n, pattern from [2]; ends at the position.
    bool FindMaskedBackward(const u8* instruction, u64& position);
    static bool PatternHasWildcard(const u8* bytes, u32 length);
    // The work of the searches made since it was last taken (see
    // CSearchStrategy::work), for the step budget of the run making them,
    // and in *examined the units of the bytes they examined.
    u64 TakeSearchWork(u64* examined) {
        const u64 work = m_search.work;
        *examined = m_search.examinedWork;
        m_search.work = 0;
        m_search.examinedWork = 0;
        return work;
    }
    bool FindEntryCandidate(const u8* instruction, u64& position, u64& resume, u64 end, u32 low, u32 high);
    bool AcceptCandidate(u32 targetOffset, u32 targetAddress, u32 matchOffset, u32 low, u32 high);
    bool CreateRegexComponent();
    bool RegexOperation(CVirtranInterpreter& vm, u64 position, bool& failed);
    u32 RegexMatch(u32 flags, const char* pattern, const u8* replacement, u32 replacementLength, const u8* subject,
                   u32 length, bool& failed);
    void RegexSubstitute(i32 groups, u32 flags, const u8* replacement, u32 replacementLength, const u8* subject,
                         u32 start, bool& failed);
    // index at a '/': the field up to the next unescaped '/', index left on it.
    static bool ParseSlashField(TString& out, const char* text, u32 length, u32& index);
    const RegexMatchList& Regex() const { return m_regex; }

    // PE edits.
    // Clears the characteristics of the section `selector` resolves (at
    // `offset`) by `mask` unless the section is one a packer or the entry
    // point needs (mask all ones changes nothing), then removes the range
    // through the PE handler.
    bool EditPESections(i32 selector, u32 offset, u32 rawLength, u32 virtualDecrement, u32 mask, bool wholeSection,
                        bool fixImageSize);
    // Sets the entry point from the operand as `source` (0-6) picks it;
    // false without a PE handler, for an unknown source, an unusable
    // register or a value that cannot be read.
    bool SetPEEntryPoint(u8 source, u32 operand, u64 position, CVirtranState* state);
    // instruction: [1] n, [2..] n stored bytes appended unmasked to
    // `buffer` (the work buffer) at `length`; false, with nothing appended,
    // when they would pass the buffer's end.
    bool AppendUnmaskedBytes(const u8* instruction, u8* buffer, u32& length);
    // The PE handler's SizeOfImage recomputed: 1 done, 0 refused or no handler.
    u8 UpdatePEImageSize();

    // The external scanner's verdict.
    // Starts the scanner on the object at `position` with three values,
    // ends the request and answers the scanner's answer (0 without a
    // scanner or an object).
    u32 ExternalVerdict(u64 position, u32 first, u32 second, u32 third);

    // Code fingerprints.
    CFingerprint& Fingerprint() { return m_fingerprint; }

    // File edits.
    // Cuts `count` bytes off the end of the file. count 0xFFFFFFFF cuts from
    // `from` (which must be set) to the end; a nonzero `end` cuts from there
    // instead, and nothing when it is the size.
    bool CutFileTail(u32 count, u64 from, u64 end);
    // instruction (opcode 141, 175, 204 or 206, `size` bytes): restores the
    // DOS EXE header's registers from words at `position` + the operand's
    // offsets, sets its page counts for the cut file and cuts the tail (to
    // `end` when that is nonzero).
    bool FixExeHeaderAndCut(const u8* instruction, u32 size, u64 position, u64 end);
    // instruction: [2..3] a; a of 0xF000 or above restores the signature
    // and sizes the image as the file less a - 0xF000 bytes, a lower a takes
    // a bytes off the header's own image size.
    bool FixExeHeaderSize(const u8* instruction, u32 size);
    // Whether the DOS EXE header's image size lies within 5 bytes of the file
    // size (true for objects that are no DOS EXE).
    bool ExeSizeMatches();

    // Document storage repairs.
    // The entry count of a directory of kind 5 or above; 0 otherwise.
    u32 GetEntryCount();
    // Each needs the object's document storage with status 0.
    bool RemoveStreamByName(const StreamNameRecord& record);
    bool ResetDocumentStorage();
    // A name the storage does not hold counts as removed.
    bool RemoveEntryByName(const StreamNameRecord& record);
    bool RemoveFoundEntry(CVirtranState* state);

    // Removal, renaming and resource restore.
    // Removes the whole file (flag 0x8 deletes; with scan parameter 561
    // only flag 0x100 passes); answers a CRemTroj status, 6 without memory.
    // `record` is the instruction's operand, kept for the host's programs.
    u32 RemoveFile(u16 flags, const u8* record);
    // The flags a removal works with: scan parameter 561 keeps only 0x100.
    u16 RemovalFlags(u16 flags) const;
    // The three ways back to the object's own name (RenameForm): answers
    // 0, 2, 6 or 20 and leaves the RepairOutcome in `outcome`. Names that
    // leave the object's directory are refused with 6.
    u32 RestoreFileName(u32 form, const char* first, const char* second, u16& outcome);
    // Replaces the content by the program kept gzip-compressed as resource
    // 8879 of a PE file.
    bool RestoreFromResource(CVirtranState* state);
    // True when `name` lies in the directory of the object's full name: the
    // same directory part, a file name other than "." and "..", no other
    // separator and no control character.
    bool NameInObjectDirectory(const char* name) const;

private:
    RPNcalculator* MakeCalculator(bool reset);
    bool Emulate(const u8* instruction, u32 size, u64 position, CVirtranState* state, u32* slots,
                 IExternalScanner* scanner, bool stepLimited, bool onRegion);
    IExternalScanner* Scanner() const;
    // The count of bytes the scanner placed at the start of the region
    // buffer becomes the region; a count above the buffer's capacity
    // leaves it unloaded and answers 0.
    u32 TakeScannerRegion(u32 count);
    // `count` bytes a reader placed in the region buffer's own storage become
    // the region at file position 0 and the state's found length; a count
    // above the buffer is not trusted and leaves the region unloaded.
    bool AdoptRegionBuffer(CVirtranState* state, u32 count);
    void SaveRegionToFile();
    void BuildResourceSignature();
    bool IsPE() const;

    FileBufferPlus* m_object;
    ErrorRecord m_error;
    u16 m_jumpLimit;
    u16 m_callLimit;
    i32 m_palmState;
    RPNcalculator* m_calculator;
    OepSearcher* m_entrySearcher;  // made by the first entry-point candidate search
    u16 m_productId;
    CSearchStrategy m_search;
    CVirtranState* m_state;
    ResourceSignature* m_resources;
    EngineContext* m_context;
    HostCallout m_callout;

    // Digests and object information.
    AnalyserDigests m_digests;

    // Searches.
    void ResetSearch(bool caseInsensitive, bool masked, bool withWildcard);
    bool SearchCandidateWindows(u64& position, u64& resume, u64 end, u32 low, u32 high);
    bool RegexText(CVirtranInterpreter& vm, const u8* instruction, CBufferStorage& text, u32 total);
    RegexMatchList m_regex;
    CBufferStorage m_substitution;

    // Code fingerprints.
    CFingerprint m_fingerprint;
};
