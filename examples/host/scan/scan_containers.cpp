// The Scanner's walk over containers (those of the container interface and
// ZIP) and the scan of each member read from them.

#include "scan/scanner.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <tuple>

#include <zlib.h>

#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "runtime/component/create_component.h"
#include "scanaccess/containers/container_interface.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "scan/streams/rar_blocks.h"
#include "scan/zip/zip_listing.h"
#include "scan/zip/zip_local_walk.h"

namespace example::scan {

namespace {

// Property bits of container members (the engine file kinds 24 and 25).
const u32 kPropertyEncrypted = 0x2000;
const u32 kPropertyUndecodable = 0x4000;

// Why no container opened an object whose format one of them knows:
// what its first bytes tell, else the refusing container's record;
// empty for an object of no container format.
std::string WhyNotOpened(ScanTarget& target, const std::string& refused) {
    u8 head[16] = {};
    const size_t got = target.ReadAt(0, head, sizeof head);
    static const u8 kRar5[8] = {'R', 'a', 'r', '!', 0x1A, 7, 1, 0};
    static const u8 kRar4[7] = {'R', 'a', 'r', '!', 0x1A, 7, 0};
    static const u8 kRar14[4] = {'R', 'E', '~', '^'};
    if (got >= sizeof kRar5 && memcmp(head, kRar5, sizeof kRar5) == 0) return "RAR 5 format";
    if (got >= sizeof kRar14 && memcmp(head, kRar14, sizeof kRar14) == 0) return "RAR 1.4 format";
    // The main header follows the marker: its flags at 10, bit 0x80 for
    // headers encrypted with a password.
    if (got >= 12 && memcmp(head, kRar4, sizeof kRar4) == 0 && head[9] == 0x73 && (head[10] & 0x80))
        return "RAR archive with encrypted headers";
    return refused;
}

// Whether the object carries the marker of the container class's format
// (a container may record an error for an object of another format).
bool Recognises(u32 classNumber, ScanTarget& target) {
    static const char kNsis[] = "NullsoftInst";
    static const char kRar[] = "Rar!\x1A\x07";
    const char* marker = classNumber == 106 ? kNsis : classNumber == 42 ? kRar : nullptr;
    if (classNumber == 105) {
        u8 head[3] = {};
        return target.ReadAt(0, head, 3) == 3 && memcmp(head, "CWS", 3) == 0;
    }
    if (!marker) return false;
    // A self-extracting archive or an installer carries its marker after
    // the program: the object is searched.
    const size_t length = strlen(marker);
    std::vector<u8> piece(kReadPiece + length);
    size_t kept = 0;
    for (u64 offset = 0; offset < target.size;) {
        const size_t got = target.ReadAt(offset, piece.data() + kept, kReadPiece);
        if (got == 0) break;
        const size_t filled = kept + got;
        if (std::search(piece.begin(), piece.begin() + filled, marker, marker + length) != piece.begin() + filled)
            return true;
        kept = std::min(filled, length - 1);
        memmove(piece.data(), piece.data() + filled - kept, kept);
        offset += got;
    }
    return false;
}

// Entries a ZIP handler keeps at most before the walk goes on in another:
// about a megabyte of them.
const u64 kZipWindowEntries = 4096;

// Stored, shrink, reduce, implode, deflate, Deflate64 and bzip2.
bool KnownZipMethod(u16 method) { return method <= 6 || method == 8 || method == 9 || method == 12; }

// The length a compressed movie's header states for the movie, header
// included (the movie is scanned as far as its stream decodes, whatever
// this says); false when the header cannot be read.
bool MovieLength(ScanTarget& target, u64* length) {
    u8 head[8];
    if (target.ReadAt(0, head, sizeof head) != sizeof head) return false;
    *length = static_cast<u64>(head[4]) | static_cast<u64>(head[5]) << 8 | static_cast<u64>(head[6]) << 16 |
              static_cast<u64>(head[7]) << 24;
    return true;
}

// Methods the ZIP format has (those up to 20, and 93 to 99): a header whose
// encryption flag comes with another method is not a sound one, and its
// flag tells nothing.
bool ZipFormatMethod(u16 method) { return method <= 20 || (method >= 93 && method <= 99); }

// Deflate, Deflate64 and bzip2: methods whose stream marks its own end, so
// that it may hold more than its record states (the legacy methods end with
// their input or at the stated size).
bool ZipStreamEnds(u16 method) { return method == 8 || method == 9 || method == 12; }

// The size a ZIP record states for its member's bytes, when it is one the
// member is held to: a decoded member's size below its compressed size is
// none (its decoding learns it).
bool ZipStatedSize(const ZIPEntryInfo& info, u64* size) {
    if (info.method == 0) {
        *size = info.compressedSize;
        return true;
    }
    if (info.uncompressedSize < info.compressedSize) return false;
    *size = info.uncompressedSize;
    return true;
}

}  // namespace

// Walks every container the object validly is, each with its own lines:
// the first container of the container interface that accepts it, gzip when
// it starts as a gzip file, bzip2, xz or an LZMA-compressed movie when it
// starts as one, and ZIP when a ZIP archive ends it or it starts as one. At the depth limit the first container found is named, not
// opened. A container that knows the format but refuses the object is told
// on its line, with the reason, when no other container opens it.
void Scanner::Walk(ScanTarget& target, ITypeIdentify* identify, FileBufferPlus* record, const std::string& path,
                   u64 depth, FileBudget* budget, Verdict* verdict) {
    if (budget->spent) return;
    const bool atLimit = depth >= m_options.limits.depth;
    // The containers being walked, outermost first: their lines tell of a
    // container below the depth limit.
    m_walking.push_back(verdict);
    const size_t notesBefore = verdict->notes.size();
    const bool damagedBefore = verdict->damaged;
    const u64 membersBefore = verdict->members;
    double started = Now();
    std::string refused;
    bool walked = false;
    for (const ContainerClass& row : kContainerClasses) {
        const u32 classNumber = row.classNumber;
        void* created = nullptr;
        if (CreateComponent(&created, classNumber, IID_CONTAINER, m_services, nullptr) != RESULT_OK || !created)
            continue;
        IContainer* container = static_cast<IContainer*>(created);
        ContainerOpenParams params = {target.itf, identify, &m_context, nullptr, 0};
        if (!container->OpenContainer(&params)) {
            // A container refuses another format with no error recorded.
            ErrorRecord* error = container->GetError();
            if (refused.empty() && error && error->IsSet() && Recognises(classNumber, target))
                refused = std::string(row.format) + " refused: " + RecordText(container);
            container->Release();
            continue;
        }
        if (atLimit) {
            NoteDepthLimit(verdict);
        } else {
            u64 count = 0;
            IScanObject* member = nullptr;
            bool complete = false;
            u64 movieLength = 0;
            const bool movie = classNumber == 105 && MovieLength(target, &movieLength);
            RarBlocks rar;
            for (;;) {
                if (budget->spent) {
                    // Asking for the next member may decode: what is left
                    // is not known (a movie holds one member).
                    if (classNumber != 105) verdict->restNotWalked = true;
                    break;
                }
                member = nullptr;
                if (!container->NextEntry(&member) || !member) {
                    complete = true;
                    break;
                }
                if (count >= m_options.limits.members) {
                    member->Release();
                    NoteMemberLimit(verdict);
                    // How many more follow only a walk would tell.
                    verdict->restNotWalked = true;
                    break;
                }
                ++count;
                const char* name = nullptr;
                std::string memberName = member->GetName(&name) && name ? name : "";
                const bool encrypted = member->HasProperties(kPropertyEncrypted);
                m_totals->containers += Now() - started;
                if (movie) {
                    ScanMovie(target, memberName, path, depth, budget, verdict, movieLength);
                } else {
                    const bool cutRar = classNumber == 42 && !encrypted && member->HasProperties(kPropertyUndecodable) &&
                                        ScanCutRarMember(target, &rar, member, memberName, path, depth, budget, verdict);
                    if (!cutRar)
                        ScanMember(member, memberName, path, depth, budget, encrypted, verdict);
                }
                started = Now();
                member->Release();
            }
            if (complete) {
                ErrorRecord* walk = container->GetError();
                if (walk && walk->IsSet())
                    NoteDamagedArchive(verdict, count, RecordText(container));
                else if (classNumber == 42)
                    NoteDamagedRar(target, &rar, count, verdict);
            }
            // A container that opens an archive whose headers it cannot
            // read hands out nothing.
            const std::string why = count == 0 ? WhyNotOpened(target, std::string()) : std::string();
            if (!why.empty()) {
                verdict->notes.push_back("not opened: " + why);
                verdict->damaged = true;
            }
        }
        container->Release();
        walked = true;
        break;
    }
    if (!(walked && atLimit) && !budget->spent &&
        WalkGzip(target, record, path, depth, budget, verdict, atLimit, &started))
        walked = true;
    if (!(walked && atLimit) && !budget->spent &&
        WalkCompressed(target, path, depth, budget, verdict, atLimit, &started))
        walked = true;
    if (!(walked && atLimit) && WalkZip(target, path, depth, budget, verdict, atLimit, &started)) walked = true;
    if (!walked) {
        const std::string why = WhyNotOpened(target, refused);
        if (!why.empty()) {
            verdict->notes.push_back("not opened: " + why);
            verdict->damaged = true;
        }
    }
    if (verdict->cut && verdict->damaged && !damagedBefore) {
        // A limit cut the object: where a container in it ends early or
        // cannot be opened is where the cut is, not damage.
        std::vector<std::string> notes(verdict->notes.begin(), verdict->notes.begin() + notesBefore);
        for (size_t i = notesBefore; i < verdict->notes.size(); ++i) {
            const std::string& note = verdict->notes[i];
            if (note.compare(0, 7, "damaged") != 0 && note.find("not opened") == std::string::npos)
                notes.push_back(note);
        }
        notes.push_back(verdict->members > membersBefore ? "walk ended where a limit cut it"
                                                         : "not opened: a limit cut it");
        verdict->notes.swap(notes);
        verdict->damaged = false;
    }
    m_totals->containers += Now() - started;
    m_walking.pop_back();
}

// Reads one member up to the limits and scans what it holds.
// `crc`, when given, is the CRC-32 the archive records for the member;
// `stated`, the size its record states for it: a claim the member is held
// to, never a bound on what is read of it.
void Scanner::ScanMember(IScanObject* member, const std::string& name, const std::string& parentPath, u64 depth,
                         FileBudget* budget, bool encrypted, Verdict* parent, const u32* crc, const u64* stated) {
    if (encrypted) {
        const std::string path = parentPath + "/" + (name.empty() ? "?" : name);
        ++m_totals->encrypted;
        PrintLine(path, "SKIPPED (encrypted member, not scanned)");
        CountMember(parent, false);
        return;
    }
    WriteLines();
    const double started = Now();
    m_member = ReadMark(m_reading);
    // A member that tells no size is read to its end, up to the limit. A
    // stated size is the archive's claim (some containers state a
    // placeholder until the member has been read to its end): a member
    // said to be over the limit is read up to it and judged by what comes.
    // Bytes past the limit are not kept: one more byte read tells a member
    // over it.
    u64 declared = 0;
    const bool sized = member->GetSize(&declared);
    const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
    const bool claimedWithin = !stated && sized && declared <= limit;
    MemberBytes bytes;
    ReadOutcome outcome = READ_WHOLE;
    uLong sum = crc32(0L, Z_NULL, 0);
    if (stated)
        bytes.Expect(std::min(*stated, limit));
    else if (sized)
        bytes.Expect(std::min(declared, limit));
    MemberBytes::FillEnd end = bytes.Fill(claimedWithin ? declared : limit, [&](u8* out, u64 want, u64* done) {
        if (!member->Read(bytes.Size(), out, want, done)) return false;
        if (crc) sum = crc32(sum, out, static_cast<uInt>(std::min(*done, want)));
        return true;
    });
    bool over = false;
    if (end == MemberBytes::FILL_ENDED && !claimedWithin && bytes.Size() == limit) {
        u8 next = 0;
        u64 got = 0;
        if (!member->Read(limit, &next, 1, &got))
            end = MemberBytes::FILL_READ_FAILED;
        else
            over = got > 0;
    }
    if (end == MemberBytes::FILL_READ_FAILED) outcome = READ_FAILED;
    m_totals->containers += Now() - started;
    if (end == MemberBytes::FILL_NOT_STORED) {
        // What was decoded counts toward the file's bytes all the same.
        budget->left -= std::min<u64>(budget->left, bytes.Size());
        MemberNotStored(parentPath + "/" + (name.empty() ? "?" : name), bytes.Failure(), parent);
        return;
    }
    u64 statedSize = 0;
    if (stated)
        declared = *stated;
    else if (!sized || (!over && member->GetSize(&statedSize) && statedSize == bytes.Size()))
        declared = bytes.Size();
    std::string damage;
    if (over) {
        outcome = READ_OVER_LIMIT;
        if (stated && *stated <= limit)
            damage = "damaged member: its stated length is " + std::to_string(*stated) + " bytes, it holds more than " +
                     std::to_string(limit) + " bytes";
    } else if (outcome == READ_WHOLE && bytes.Size() < declared) {
        outcome = READ_SHORT;
    } else if (outcome == READ_WHOLE && stated && bytes.Size() > *stated) {
        outcome = READ_LONGER;
    }
    if (member->HasProperties(kPropertyUndecodable) && bytes.Size() == 0 && outcome != READ_OVER_LIMIT)
        outcome = READ_FAILED;
    if (crc && outcome == READ_WHOLE && (sum & 0xFFFFFFFFul) != *crc) outcome = READ_CRC_MISMATCH;
    // A ZIP member's deflate stream that stopped at a fault of its own (a
    // code that does not exist, its data's end before its last block
    // ended) rather than at its end: its member's record tells it. The
    // bytes before the fault are scanned; one that holds fewer bytes than
    // stated says so already.
    const ErrorRecord* fault = crc ? member->GetError() : nullptr;
    if (fault && fault->IsSet() &&
        (outcome == READ_WHOLE || outcome == READ_CRC_MISMATCH || outcome == READ_LONGER)) {
        const std::string fails = "its deflate stream fails after " + std::to_string(bytes.Size()) + " bytes";
        damage = stated && bytes.Size() != *stated
                     ? "damaged member: its stated length is " + std::to_string(*stated) + " bytes, " + fails
                     : "damaged member: " + fails;
        outcome = READ_DAMAGED;
    }
    ScanMemberBytes(&bytes, outcome, declared, name.empty() ? "?" : name, parentPath, depth, budget, parent, damage);
}

// `damage`, when given, says how the member is damaged (in place of the
// outcome's own words). With READ_OVER_LIMIT the bytes are the first of a
// member larger than the smaller of the member limit and what is left of
// the file's: those of them up to that limit are scanned, and where the
// file's limit is the smaller, nothing more of the file is.
void Scanner::ScanMemberBytes(MemberBytes* bytes, ReadOutcome outcome, u64 declared, const std::string& name,
                              const std::string& parentPath, u64 depth, FileBudget* budget, Verdict* parent,
                              const std::string& damage) {
    const std::string path = parentPath + "/" + name;
    // What the member's other readings found goes on its line, or on its
    // container's when this reading gets no scan.
    std::vector<std::string> also;
    also.swap(m_alsoFound);
    const auto passOn = [&also, parent] {
        if (parent)
            for (const std::string& found : also) AddName(&parent->inside, found);
    };
    // Reads of the container's file failed while the member was decoded:
    // it could not be read, and what came of it is not damage.
    const int lost = m_member.FailedSince();
    const std::string unread = lost ? "cannot read: " + ReadErrorText(lost) : std::string();
    std::string limited;
    if (outcome == READ_OVER_LIMIT) {
        ++m_totals->limits;
        // The smaller of the two limits was the one applied.
        const bool perFile = budget->left < m_options.limits.memberBytes;
        const std::string reason =
            perFile ? "limit: " + std::to_string(m_options.limits.fileBytes) + " bytes per file reached"
                    : "limit: member larger than " + std::to_string(m_options.limits.memberBytes) + " bytes";
        const std::string rest = perFile ? ", the rest of the file is not scanned" : "";
        const u64 kept = std::min(bytes->Size(), perFile ? budget->left : m_options.limits.memberBytes);
        if (perFile) budget->spent = true;
        if (kept == 0) {
            passOn();
            CountMember(parent, false);
            PrintLine(path, "SKIPPED (" + reason + rest + ")");
            return;
        }
        bytes->Keep(kept);
        limited = reason + ", only its first " + std::to_string(kept) + " bytes scanned" + rest;
    }
    if (lost && bytes->Size() == 0) {
        passOn();
        PrintError(path, unread);
        CountMember(parent, false);
        if (parent) ++parent->failed;
        return;
    }
    // A member of an object a limit cut ends where the cut is: that is not
    // damage.
    const bool cutShort = parent && parent->cut && !lost && outcome != READ_WHOLE && outcome != READ_OVER_LIMIT &&
                          outcome != READ_LONGER;
    if (cutShort && bytes->Size() == 0) {
        passOn();
        PrintLine(path, "SKIPPED (not decoded: a limit cut its container)");
        CountMember(parent, false);
        return;
    }
    if (outcome != READ_WHOLE && outcome != READ_OVER_LIMIT && bytes->Size() == 0) {
        passOn();
        SkipMember(path, damage.empty() ? "member cannot be decoded" : damage, parent);
        return;
    }
    budget->left -= std::min<u64>(budget->left, bytes->Size());
    Verdict verdict;
    verdict.inside = std::move(also);
    if (lost) {
        verdict.notes.push_back(unread);
        verdict.error = true;
    } else if (cutShort)
        verdict.notes.push_back("ends where a limit cut its container");
    else if (!damage.empty())
        verdict.notes.push_back(damage);
    else if (outcome == READ_CRC_MISMATCH)
        verdict.notes.push_back("damaged member: its CRC-32 does not match");
    else if (outcome == READ_LONGER)
        verdict.notes.push_back("damaged member: its stated length is " + std::to_string(declared) +
                                " bytes, it holds " + std::to_string(bytes->Size()) + " bytes");
    else if (outcome != READ_WHOLE && outcome != READ_OVER_LIMIT)
        verdict.notes.push_back("damaged member: " + std::to_string(bytes->Size()) + " of " +
                                std::to_string(declared) + " bytes decoded");
    if (!limited.empty()) {
        verdict.notes.push_back(limited);
        verdict.cut = true;
        if (parent) ++parent->partial;
    }
    verdict.damaged = !lost && !cutShort &&
                      (outcome == READ_OVER_LIMIT ? !damage.empty() : outcome != READ_WHOLE);
    {
        const u64 signature = bytes->FirstZipSignature();
        std::unique_ptr<ScanTarget> target(bytes->InMemory()
                                               ? new ScanTarget(std::move(bytes->Bytes()), parentPath, name)
                                               : new ScanTarget(bytes->TakeFile(), bytes->Size(), parentPath, name));
        // The member's bytes were looked through for a local header's
        // signature as they came: a search for one starts where it does.
        target->zipSearchFrom = signature;
        ScanObject(*target, path, depth + 1, budget, false, &verdict, parent);
        // A temporary file that failed to be read back: not scanned.
        CountMember(parent, !lost && target->ReadError() == 0);
    }
    // A member whose line is an error: its container's line tells it.
    if (verdict.error && parent) ++parent->failed;
    ShowProgress();
}

// The members after a walk a limit ended, counted from the handler's
// entries without reading them, as members not scanned, up to the walk's
// bound: past it the rest is not walked.
void Scanner::CountZipRest(IZIPHandler* zip, u64 walked, u64 most, Verdict* verdict) {
    while (IZIPEntry* entry = zip->NextEntry()) {
        if (walked++ >= most) {
            verdict->restNotWalked = true;
            return;
        }
        const ZIPEntryInfo* info = entry->GetInfo();
        if (!info || IsZipFolder(*info)) continue;
        CountUnscanned(verdict, 1);
    }
}

// One reading of a member the handler gives: read and scanned, or told why
// not, under `name`.
void Scanner::ScanZipEntry(IZIPHandler* zip, IZIPEntry* entry, const ZIPEntryInfo& info, const std::string& name,
                           const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                           double* started) {
    const bool encrypted = (info.flags & ZIP_FLAG_ENCRYPTED) != 0 && ZipFormatMethod(info.method);
    if (!encrypted && !KnownZipMethod(info.method)) {
        SkipMember(path + "/" + name, "compression method " + std::to_string(info.method) + " is not supported",
                   verdict);
        return;
    }
    if (!encrypted && info.compressedSize == 0 && info.uncompressedSize == 0) {
        // Nothing stored and nothing to decode: the line an empty member
        // gets, without a member object. It decodes to nothing, whose CRC-32
        // is 0.
        static const std::string kUnnamed = "?";
        const std::string& member = name.empty() ? kUnnamed : name;
        if (info.crc == 0) {
            PrintMemberLine(path, member, "OK (empty)", true);
        } else {
            PrintMemberLine(path, member, "OK (empty; damaged member: its CRC-32 does not match)", false);
            ++m_totals->damaged;
        }
        CountMember(verdict, true);
        ShowProgress();
        return;
    }
    // Opening a member may decode it to learn its size.
    WriteLines();
    m_totals->containers += Now() - *started;
    u64 stated = 0;
    const bool held = ZipStatedSize(info, &stated);
    IScanObject* member = nullptr;
    if (!encrypted) {
        // A stream that ends by itself may hold more than its record states
        // (a size patched down, or one past 4 GB cut to 32 bits): it is opened
        // bounded by the limits, one byte past them to tell a member over
        // them, not by the stated size. Its decoder stops where the stream
        // ends, and the member's bytes are held to the stated size when read.
        ZIPEntryInfo reading = info;
        if (held && ZipStreamEnds(info.method)) {
            const u64 limit = std::min(m_options.limits.memberBytes, budget->left);
            reading.uncompressedSize = std::max(stated, limit == ~0ull ? limit : limit + 1);
        }
        member = entry->OpenMember(&reading);
    }
    if (encrypted || member) {
        ScanMember(member, name, path, depth, budget, encrypted, verdict, &info.crc, held ? &stated : nullptr);
    } else {
        SkipMember(path + "/" + name, "member cannot be opened: " + RecordText(zip), verdict);
    }
    *started = Now();
    if (member) member->Release();
}

// One member as each reading of it decodes it (its local header's as the
// handler decodes it, then those of the directory's records that differ),
// with one line: a reading that holds bytes is scanned whatever the others
// say. Readings other than the first that holds bytes (at most `others` of
// them) are scanned without lines or counts, and what they find goes on the
// member's line. Answers how many of them were scanned, or `others` + 1 when
// more were left.
u64 Scanner::ScanZipMember(IZIPHandler* zip, IZIPEntry* entry, const std::vector<const ZIPEntryInfo*>& readings,
                           u64 others, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                           double* started) {
    const ZIPEntryInfo* named = entry->GetInfo();
    const std::string name = named && named->name ? std::string(named->name, named->nameLength) : std::string();
    std::vector<const ZIPEntryInfo*> holding;
    for (const ZIPEntryInfo* reading : readings) {
        const bool known =
            ((reading->flags & ZIP_FLAG_ENCRYPTED) && ZipFormatMethod(reading->method)) || KnownZipMethod(reading->method);
        if (known && (reading->compressedSize != 0 || reading->uncompressedSize != 0)) holding.push_back(reading);
    }
    if (holding.empty()) {
        ScanZipEntry(zip, entry, *readings.front(), name, path, depth, budget, verdict, started);
        return 0;
    }
    u64 scanned = 0;
    for (size_t i = 1; i < holding.size() && !budget->spent; ++i) {
        if (holding[i]->flags & ZIP_FLAG_ENCRYPTED) continue;
        if (scanned == others) {
            ++scanned;
            break;
        }
        ++scanned;
        Verdict aside;
        const Totals counted = *m_totals;
        ++m_quiet;
        ScanZipEntry(zip, entry, *holding[i], name, path, depth, budget, &aside, started);
        --m_quiet;
        // The bytes were scanned, and the time spent; the lines and counts
        // are the member's one line's.
        Totals kept = counted;
        kept.bytes = m_totals->bytes;
        kept.load = m_totals->load, kept.reading = m_totals->reading, kept.identify = m_totals->identify;
        kept.containers = m_totals->containers, kept.machine = m_totals->machine, kept.repair = m_totals->repair;
        *m_totals = kept;
        for (const std::string& found : aside.inside) AddName(&m_alsoFound, found);
    }
    ScanZipEntry(zip, entry, *holding.front(), name, path, depth, budget, verdict, started);
    // A line that was not a scan's still makes its container's tell what
    // the other readings found.
    for (const std::string& found : m_alsoFound) AddName(&verdict->inside, found);
    m_alsoFound.clear();
    return scanned;
}

// A ZIP handler with the walk's options; null when none can be made.
IZIPHandler* Scanner::NewZipHandler() {
    void* created = nullptr;
    if (CreateComponent(&created, kZipClass, IID_ZIP_HANDLER, m_services, nullptr) != RESULT_OK || !created)
        return nullptr;
    IZIPHandler* zip = static_cast<IZIPHandler*>(created);
    EngineContext* context = &m_context;
    const u64 trailing = kZipTrailingLimit;
    // A member that states no usable size decodes no further than the
    // member limit to learn it.
    const u64 sizeDecode = m_options.limits.memberBytes;
    if (zip->SetOption(ZIP_OPTION_ENGINE_CONTEXT, &context) && zip->SetOption(ZIP_OPTION_TRAILING_LIMIT, &trailing) &&
        zip->SetOption(ZIP_OPTION_SIZE_DECODE_LIMIT, &sizeDecode))
        return zip;
    zip->Release();
    return nullptr;
}

// A ZIP archive: one that ends the object, whatever the object starts with
// (its end record and central directory found from the end), or, where no
// directory is found, one the object starts with or that follows a program's
// image, else the first whose sound local header the object holds, walked
// from its local headers. The handler walks the local headers,
// then the directory's records they do not account for; its walk is set
// against the directory so that each member gets one line, under the name
// the directory gives it: the records that name one local header and the
// header itself are readings of one member, each scanned; a record whose
// local header cannot be read gets a line of its own, and members the
// directory does not list are scanned after the others. Members with no
// bytes do not count toward the member limit.
bool Scanner::WalkZip(ScanTarget& target, const std::string& path, u64 depth, FileBudget* budget, Verdict* verdict,
                      bool atLimit, double* started) {
    ObjectBytes bytes(target);
    ZipDirectoryPlace place;
    const bool atEnd = FindZipDirectory(bytes, target.size, &place);
    if (atEnd) PlaceZipRecords(target, bytes, m_options.limits.fileBytes, verdict->cut, &place);
    u64 firstLocal = 0, unjudged = ~0ull;
    const ZipLocalStart localStart =
        atEnd ? ZIP_START_NONE
              : FindZipLocalStart(target, bytes, m_options.limits.fileBytes, verdict->cut, &firstLocal, &unjudged);
    const bool fromLocals = localStart != ZIP_START_NONE;
    if (unjudged != ~0ull) NoteSearchLimit(verdict, unjudged);
    if (!atEnd && !fromLocals) return false;
    IZIPHandler* zip = NewZipHandler();
    if (!zip) return false;
    const u64 most = ZipWalkBound(m_options.limits.members);
    // The directory, read once: its records are matched by their hashes
    // from here on. Whether its records end where the end records say, as
    // a directory the handler reads as whole does.
    ZipListing listing(most);
    u64 lowest = ~0ull;
    bool whole = false;
    if (atEnd) {
        if (!atLimit) listing.Reserve(place.recordsEnd - std::min(place.recordsEnd, place.start));
        const u64 end = ForEachZipRecord(bytes, target.size, place, [&](const ZipRecord& record) {
            if (!atLimit) listing.Add(record, IsZipFolder(record.info));
            lowest = std::min(lowest, record.local);
            return true;
        });
        whole = end == place.recordsEnd;
        if (!atLimit) listing.Index();
    }
    // Where the walk opens. Where no directory is found, the handler may
    // stand on an end record all the same: it opens on that. Else as the
    // handler opens on its directory: at the lowest local header the
    // directory names (0 when it names none), the directory left for the
    // handler to read when it needs it; where that header is damaged, at the
    // first one in place. A local header at the object's start that no
    // record reaches (as where the end record of an archive stored near the
    // end of a damaged one stands for the directory): the walk starts there,
    // so that the members before the directory's first are walked too.
    u64 opened = 0;
    const bool ownDirectory = !atEnd && zip->Open(target.itf);
    bool open = ownDirectory;
    if (atEnd) {
        opened = lowest == ~0ull ? 0 : lowest;
        open = zip->OpenAt(target.itf, opened);
        u64 first = 0;
        if (!open && FirstLocalHeader(bytes, target.size, place, most, &first))
            open = zip->OpenAt(target.itf, opened = first);
        const u8* head = open && opened > 0 && lowest > 0 ? bytes.At(0, 4) : nullptr;
        if (head && ZipU32(head) == ZIP_SIG_LOCAL) open = zip->OpenAt(target.itf, opened = 0);
        // No header stands where any base puts the records: the local
        // headers are walked all the same, from the first sound one.
        u64 sound = 0;
        const ZipLocalStart found =
            open ? ZIP_START_NONE
                 : FindZipLocalStart(target, bytes, m_options.limits.fileBytes, verdict->cut, &sound, &unjudged);
        if (found != ZIP_START_NONE) open = zip->OpenAt(target.itf, opened = sound);
        if (unjudged != ~0ull) NoteSearchLimit(verdict, unjudged);
    }
    if (!open && fromLocals) {
        opened = firstLocal;
        open = OpenZipLocals(zip, target, firstLocal, verdict);
    }
    if (!open && !atEnd) {
        // A file that starts as a ZIP archive but that the handler refuses
        // is told as damaged, and scanned as it is. A header the search
        // found is told of only when a walk starts there.
        if (localStart == ZIP_START_PLACED) {
            ErrorRecord* record = zip->GetError();
            verdict->notes.push_back(record && record->IsSet() ? "damaged ZIP archive, not opened: " + RecordText(zip)
                                                               : "damaged ZIP archive, not opened");
            verdict->damaged = true;
        }
        zip->Release();
        return false;
    }
    if (atLimit) {
        NoteDepthLimit(verdict);
        zip->Release();
        return true;
    }
    // The walk's own reads of local headers, apart from those of the
    // directory's records.
    ObjectBytes localBytes(target);
    const u64 before = verdict->members;
    u64 walked = 0;         // entries the handler gave
    u64 counted = 0;        // members with bytes taken: what the member limit counts
    u64 unlisted = 0;       // members the directory does not list
    bool stopped = false;   // a limit ended the scan
    bool cut = false;       // the walk's bound ended the walk
    // False when a limit ends the scan at this member (`handler` gave its
    // entry).
    const auto take = [&](IZIPHandler* handler, IZIPEntry* entry, const std::vector<const ZIPEntryInfo*>& readings) {
        bool holds = false, folder = true;
        for (const ZIPEntryInfo* reading : readings) {
            holds = holds || !ZipHoldsNothing(*reading);
            folder = folder && IsZipFolder(*reading);
        }
        if (folder) return true;
        if (budget->spent) return false;
        if (holds) {
            if (counted >= m_options.limits.members) {
                NoteMemberLimit(verdict);
                return false;
            }
            ++counted;
        }
        // A member's other readings are scans too: the member limit bounds
        // them with the members.
        const u64 others = m_options.limits.members - std::min(counted, m_options.limits.members);
        const u64 more = ScanZipMember(handler, entry, readings, others, path, depth, budget, verdict, started);
        if (more > others) {
            counted = m_options.limits.members;
            NoteMemberLimit(verdict);
            return false;
        }
        counted += more;
        return true;
    };
    // Entries whose member is told once the walk has ended: local headers
    // the directory does not list as they are, or that more than one record
    // names (not all alike), and the records the handler gives (that
    // disagree with their local header, or whose header the walk did not
    // reach). Those of one local header are one member.
    struct Held {
        const ZIPEntryInfo* local;  // the member's local header (a record's own when it has none)
        IZIPEntry* entry;
        IZIPHandler* handler;  // the handler that gave the entry
        bool record;
        bool listed;
        u64 seen;  // its place in the walk
    };
    std::vector<Held> held;
    // Handlers of earlier windows kept for the entries held from them.
    std::vector<IZIPHandler*> kept;
    std::vector<const ZIPEntryInfo*> alone(1);  // an entry that is its member's one reading
    // The handler keeps every entry it walked until it is released: a long
    // walk goes through windows of entries, each in a handler of its own
    // opened at the last local header of the one before, where the place of
    // the walk is known (one whose entries are held is kept for them). A
    // handler opened there walks on as the first would, up to the end of
    // the local headers: there the walk ends when every record names a
    // header walked, alike (the first handler would answer no record), and
    // where it cannot be told, or an entry does not stand where the walk's
    // place says, the walk starts again from where the first handler
    // opened, its entries up to here passed over. Without a directory, a
    // handler answers nothing past the local headers: where an end record
    // stands all the same, the handler stands on it, and no window is taken.
    ZipCoverage coverage(listing);
    ZipWalkPlace walkPlace(target, atEnd ? &coverage : nullptr, listing.HashKey());
    const bool windows = atEnd ? whole : !place.endRecord;
    bool windowed = false;          // an earlier window's handler was released
    bool ended = false;             // the place showed the end of the local headers
    bool lost = false;              // the walk could not start again
    u64 inWindow = 0;               // entries of the handler at hand
    IZIPEntry* followed = nullptr;  // the last entry whose header is the place's
    if (open) {
        zip->Rewind();
        // A handler opened on its own directory starts where that names: the
        // walk does not know where.
        if (!ownDirectory) walkPlace.Open(opened);
    }
    // The walk from where the first handler opened, its entries up to here
    // passed over (held entries are this handler's: they become the new
    // one's); false when it does not give them all again.
    const auto again = [&]() -> bool {
        windowed = false;
        walkPlace.Lose();
        IZIPHandler* first = NewZipHandler();
        bool ok = first && first->OpenAt(target.itf, opened);
        std::vector<Held> moved = held;
        size_t at = 0;
        for (u64 seen = 1; ok && seen <= walked; ++seen) {
            IZIPEntry* entry = first->NextEntry();
            ok = entry != nullptr;
            for (; ok && at < moved.size() && moved[at].seen == seen; ++at) {
                moved[at].entry = entry;
                moved[at].handler = first;
                moved[at].local = entry->GetInfo();
            }
        }
        if (!ok) {
            if (first) first->Release();
            lost = true;
            return false;
        }
        held.swap(moved);
        zip->Release();
        zip = first;
        for (IZIPHandler* handler : kept) handler->Release();
        kept.clear();
        return true;
    };
    const auto next = [&]() -> IZIPEntry* {
        for (;;) {
            if (atEnd && !ended && walkPlace.Known() && walkPlace.LeavesHeaders()) {
                ended = true;
                // Every record names a header walked, and has its fields:
                // the handler would answer none of them.
                if (coverage.Whole() && whole && listing.Complete() && place.start >= walkPlace.Start())
                    return nullptr;
                // A directory longer than the bound, which the walk has
                // reached: what the handler answers past here is not walked.
                if (windowed && !listing.Complete() && walked >= most) {
                    cut = true;
                    return nullptr;
                }
                if (windowed && !again()) return nullptr;
            }
            IZIPEntry* entry = zip->NextEntry();
            const ZIPEntryInfo* info = entry && entry->IsCentral() == 0 ? entry->GetInfo() : nullptr;
            followed = info && walkPlace.Known() && walkPlace.Follow(*info) ? entry : nullptr;
            if (!followed) walkPlace.Lose();
            if (followed || !windowed || !atEnd) return entry;
            if (!again()) return nullptr;
        }
    };
    // After a followed entry: the next window.
    const auto turn = [&](const ZIPEntryInfo& info) {
        ErrorRecord* error = zip->GetError();
        if (++inWindow < kZipWindowEntries || (error && error->IsSet())) return;
        inWindow = 0;
        IZIPHandler* handler = NewZipHandler();
        IZIPEntry* entry = handler && handler->OpenAt(target.itf, walkPlace.Last()) ? handler->NextEntry() : nullptr;
        const ZIPEntryInfo* same = entry && entry->IsCentral() == 0 ? entry->GetInfo() : nullptr;
        if (same && ZipSameEntry(*same, info)) {
            if (!held.empty() && held.back().handler == zip)
                kept.push_back(zip);
            else
                zip->Release();
            zip = handler;
            windowed = true;
        } else if (handler) {
            handler->Release();
        }
    };
    while (open && !stopped) {
        IZIPEntry* entry = next();
        if (!entry) break;
        if (walked >= most) {
            cut = true;
            break;
        }
        ++walked;
        const ZIPEntryInfo* info = entry->GetInfo();
        if (!info) continue;
        alone[0] = info;
        if (!atEnd) {
            if (!IsZipFolder(*info)) ++unlisted;
            stopped = !take(zip, entry, alone);
        } else if (entry->IsCentral() == 0) {
            bool shared = false;
            u64 named = 0;
            // The record at the walk's place, where it is the one to take.
            const u64 key = entry == followed ? walkPlace.LastKey() : ZipKey(*info, listing.HashKey());
            const bool listed = (entry == followed && walkPlace.LastRank() != ZipCoverage::kNoRank &&
                                 listing.TakeRanked(walkPlace.LastRank(), &shared, &named)) ||
                                listing.Take(key, &shared, &named);
            // A record alike that names another header does not list
            // this one: a record that disagrees with it may name it yet.
            // The header at the walk's place is the entry's: the records
            // that name it too, all alike it, the handler does not answer.
            const bool atPlace = entry == followed && named == walkPlace.Last();
            if (listed && (!shared || (atPlace && listing.Alike(named, key))) &&
                (atPlace || ZipLocalHeaderIs(localBytes, target.size, named, *info)))
                stopped = !take(zip, entry, alone);
            else
                held.push_back({info, entry, zip, false, listed && shared, walked});
        } else {
            listing.Take(*info);
            const ZIPEntryInfo* local = entry->GetLocalInfo();
            held.push_back({local ? local : info, entry, zip, true, true, walked});
            continue;
        }
        // The handler's entry is gone once a window turns.
        const u64 data = walkPlace.Last() + ZIP_LOCAL_FIXED + (info->name ? info->nameLength : 0) + info->extraLength;
        const bool toEnd = data <= target.size && info->compressedSize == target.size - data;
        if (windows && !stopped && entry == followed) turn(*info);
        if (!atEnd && !stopped && entry == followed && toEnd) {
            // A member whose compressed size is all ones with no Zip64
            // field runs to the object's end for the handler: the walk goes
            // on at the next sound header after it.
            u64 after = 0, unjudgedAfter = ~0ull;
            const ZipLocalStart more = ZipNextAfterUnsized(target, localBytes, walkPlace.Last(),
                                                           m_options.limits.fileBytes, verdict->cut, &after,
                                                           &unjudgedAfter);
            IZIPHandler* handler = more != ZIP_START_NONE ? NewZipHandler() : nullptr;
            if (handler && handler->OpenAt(target.itf, after)) {
                zip->Release();
                zip = handler;
                walkPlace.Open(after);
                inWindow = 0;
            } else if (handler) {
                handler->Release();
            }
            if (unjudgedAfter != ~0ull) NoteSearchLimit(verdict, unjudgedAfter);
        }
    }
    WriteLines();
    // The held entries by member, each member where its first entry came.
    std::vector<size_t> order(held.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&held](size_t a, size_t b) {
        return std::less<const ZIPEntryInfo*>()(held[a].local, held[b].local);
    });
    std::vector<std::pair<size_t, size_t>> members;  // (first entry, where its run starts in `order`)
    std::vector<const ZIPEntryInfo*> lone;             // local headers of members no record walked names
    for (size_t i = 0; i < order.size(); ++i)
        if (i == 0 || held[order[i]].local != held[order[i - 1]].local) members.emplace_back(order[i], i);
    std::sort(members.begin(), members.end());
    for (const std::pair<size_t, size_t>& member : members) {
        const ZIPEntryInfo* local = held[member.first].local;
        IZIPEntry* named = nullptr;  // the first record's entry, else the local header's
        bool listed = false, own = false;
        std::vector<const ZIPEntryInfo*> readings;
        for (size_t i = member.second; i < order.size() && held[order[i]].local == local; ++i) {
            const Held& one = held[order[i]];
            // A local header a record lists as it is has the directory's name.
            if (!one.record && one.listed) named = one.entry;
            listed = listed || one.listed;
            own = own || !one.record;
        }
        for (size_t i = member.second; i < order.size() && held[order[i]].local == local && !named; ++i)
            if (held[order[i]].record) named = held[order[i]].entry;
        // A record whose local header the handler has: that header's reading
        // first, whether the walk gave it or not; then each record's that
        // decodes otherwise.
        std::set<std::tuple<u16, u16, u64, u64, u32>> known;
        const auto add = [&readings, &known](const ZIPEntryInfo* reading) {
            if (known.emplace(reading->flags, reading->method, reading->compressedSize, reading->uncompressedSize,
                              reading->crc).second)
                readings.push_back(reading);
        };
        if (own || local != held[member.first].entry->GetInfo()) add(local);
        for (size_t i = member.second; i < order.size() && held[order[i]].local == local; ++i)
            if (held[order[i]].record) add(held[order[i]].entry->GetInfo());
        if (!named) named = held[member.first].entry;
        if (!listed) {
            bool folder = true;
            for (const ZIPEntryInfo* reading : readings) folder = folder && IsZipFolder(*reading);
            if (!folder) {
                ++unlisted;
                lone.push_back(local);
            }
        }
        IZIPHandler* by = zip;
        for (size_t i = member.second; i < order.size() && held[order[i]].local == local; ++i)
            if (held[order[i]].entry == named) by = held[order[i]].handler;
        if (!stopped) stopped = !take(by, named, readings);
    }
    WriteLines();
    const bool walkedAll = !stopped && !cut && !lost && listing.Complete();
    if (open && walkedAll) {
        ErrorRecord* walk = zip->GetError();
        if (walk && walk->IsSet()) NoteDamagedArchive(verdict, walked, RecordText(zip));
    }
    if (walkedAll) {
        // A record no entry stands for: its local header could not be read,
        // or is not there. Their names from the directory, read again.
        const std::vector<std::pair<u64, u64>> left = listing.Left();
        std::vector<std::string> names(left.size(), "?");
        size_t found = 0;
        u64 index = 0;
        if (!left.empty())
            ForEachZipRecord(bytes, target.size, place, [&](const ZipRecord& record) {
                if (index++ == left[found].first) {
                    if (record.info.name && record.info.nameLength)
                        names[found] = std::string(record.info.name, record.info.nameLength);
                    ++found;
                }
                return found < left.size();
            });
        for (size_t i = 0; i < left.size(); ++i) {
            const std::string member = path + "/" + names[i];
            const ReadMark mark(&target);
            u8 header[ZIP_LOCAL_FIXED];
            target.ReadAt(left[i].second, header, sizeof header);
            if (const int lost = mark.FailedSince()) {
                PrintError(member, "cannot read: " + ReadErrorText(lost));
                CountMember(verdict, false);
                ++verdict->failed;
            } else {
                SkipMember(member, "damaged member: its local header is missing or damaged", verdict);
            }
        }
    } else if (atEnd) {
        // The members left are counted from the directory. A local header
        // the walk held as unlisted is the member of a record not walked
        // that names it (one alike): it counts once.
        if (!lone.empty()) {
            // Headers by hash, each taken by one lone header at most.
            std::vector<std::pair<u64, const ZIPEntryInfo*>> headers;
            for (const ZIPEntryInfo* header : lone)
                headers.emplace_back(ZipHeaderKey(*header, listing.HashKey()), header);
            std::sort(headers.begin(), headers.end());
            std::vector<std::pair<u64, u64>> named;  // (hash of the header, its offset)
            const auto headerKey = [&](u64 at, u64* key) {
                ZIPEntryInfo header;
                if (!ZipLocalHeaderAt(localBytes, target.size, at, &header)) return false;
                *key = ZipHeaderKey(header, listing.HashKey());
                return true;
            };
            u64 key = 0;
            for (u64 at : listing.LocalsLeft())
                if (headerKey(at, &key)) named.emplace_back(key, at);
            if (!listing.Complete()) {
                // The records past those the listing kept, whose header is
                // alike a lone one.
                u64 index = 0;
                ForEachZipRecord(bytes, target.size, place, [&](const ZipRecord& record) {
                    if (listing.Aside(record.local, index++) && !IsZipFolder(record.info) &&
                        headerKey(record.local, &key)) {
                        const ZIPEntryInfo* none = nullptr;
                        const auto at = std::lower_bound(headers.begin(), headers.end(), std::make_pair(key, none));
                        if (at != headers.end() && at->first == key) named.emplace_back(key, record.local);
                    }
                    return true;
                });
            }
            std::sort(named.begin(), named.end());
            std::vector<bool> used(named.size());
            size_t from = 0;  // the first header of the hash at hand not yet taken
            for (size_t i = 0; i < headers.size(); ++i) {
                if (i == 0 || headers[i].first != headers[i - 1].first)
                    from = static_cast<size_t>(
                        std::lower_bound(named.begin(), named.end(), std::make_pair(headers[i].first, u64(0))) -
                        named.begin());
                while (from < named.size() && named[from].first == headers[i].first && used[from]) ++from;
                for (size_t at = from; at < named.size() && named[at].first == headers[i].first; ++at) {
                    if (used[at] || !ZipLocalHeaderIs(localBytes, target.size, named[at].second, *headers[i].second))
                        continue;
                    used[at] = true;
                    --unlisted;
                    break;
                }
            }
        }
        const u64 given = verdict->members - before;
        const u64 total = listing.members + unlisted;
        if (total > given) CountUnscanned(verdict, total - given);
    } else {
        // Without a directory the walk goes on to count them.
        const u64 given = verdict->members - before;
        if (unlisted > given) CountUnscanned(verdict, unlisted - given);
        if (cut)
            verdict->restNotWalked = true;
        else
            CountZipRest(zip, walked, most, verdict);
    }
    if (cut && !stopped) NoteWalkBound(verdict, most);
    zip->Release();
    for (IZIPHandler* handler : kept) handler->Release();
    return true;
}

}  // namespace example::scan
