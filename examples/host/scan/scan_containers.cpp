// The Scanner's walk over containers (those of the container interface here;
// gzip, the other streams and ZIP in files of their own) and the scan of each
// member read from them.

#include "scan/scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "runtime/component/create_component.h"
#include "scanaccess/containers/container_interface.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "scan/streams/rar_blocks.h"
#include "scan/work_count.h"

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
    if (RarMainHeaderBad(target)) return "RAR archive whose main header's CRC-16 does not match";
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

// An installer's first header, as its format lays it out at a 512-byte
// boundary: flags, a signature, "NullsoftInst", the header's length and the
// length of the installer from the first header's start.
struct InstallerCut {
    bool cut = false;     // the installer's stated length runs past the object's end
    u64 stated = 0;       // that length, and the bytes of it there
    u64 present = 0;
    bool stored = false;  // the data block the end cuts holds its bytes as they are
    u64 blockLength = 0;  // that block's stated length and the bytes of it there
    u64 blockPresent = 0;
};

u32 LittleU32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// Whether the installer in `target` is cut short, and where its data blocks
// (a length with bit 31 for compressed data, then the data, the header's
// block first) meet the end. The first header is looked for at each 512-byte
// boundary, the search counted; the block walk trusts nothing it reads.
InstallerCut FindInstallerCut(ScanTarget& target) {
    InstallerCut found;
    static const u8 kSignature[16] = {0xEF, 0xBE, 0xAD, 0xDE, 'N', 'u', 'l', 'l', 's', 'o', 'f', 't', 'I', 'n', 's', 't'};
    u8 head[28];
    u64 first = target.size;
    for (u64 at = 0; at + sizeof head <= target.size && !WorkSpent(); at += 512) {
        CountChecked(sizeof head);
        if (target.ReadAt(at, head, sizeof head) == sizeof head && memcmp(head + 4, kSignature, sizeof kSignature) == 0) {
            first = at;
            break;
        }
    }
    if (first == target.size) return found;
    found.stated = LittleU32(head + 24);
    found.present = target.size - first;
    if (found.stated <= found.present) return found;
    found.cut = true;
    u64 block = first + sizeof head;
    for (u32 blocks = 0; blocks < 1000000 && block + 4 <= target.size; ++blocks) {
        u8 length[4];
        if (target.ReadAt(block, length, sizeof length) != sizeof length) break;
        const u64 size = LittleU32(length) & 0x7FFFFFFFu;
        if (block + 4 + size > target.size) {
            found.stored = !(length[3] & 0x80);
            found.blockLength = size;
            found.blockPresent = target.size - block - 4;
            break;
        }
        block += 4 + size;
    }
    return found;
}

// Whether a limit cut what a member's line tells of: a limit note of its
// own, or a member of its own scanned only in part. The depth limit's note
// is not one: the lines of the containers around it tell it already.
bool LimitMetInside(const Verdict& verdict) {
    if (verdict.partial) return true;
    for (const std::string& note : verdict.notes)
        if (note.compare(0, 7, "limit: ") == 0 && note.find("nesting depth") == std::string::npos) return true;
    return false;
}

}  // namespace

std::string HoldsMoreNote(u64 stated, u64 limit) {
    return "damaged member: its stated length is " + example::Counted(stated, "byte") + ", it holds more than " +
           example::Counted(limit, "byte");
}

// Walks every container the object validly is, each with its own lines:
// the first container of the container interface that accepts it, gzip when
// it starts as a gzip file, bzip2, xz or an LZMA-compressed movie when it
// starts as one, tar or 7z when its first header or signature says so, and ZIP when a ZIP archive ends it or it starts as one. At the depth limit the first container found is named, not
// opened. A container that knows the format but refuses the object is told
// on its line, with the reason, when no other container opens it.
void Scanner::Walk(ScanTarget& target, ITypeIdentify* identify, FileBufferPlus* record, const std::string& path,
                   u64 depth, FileBudget* budget, Verdict* verdict) {
    if (StopForWork(budget, verdict)) return;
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
            const InstallerCut installer = classNumber == 106 ? FindInstallerCut(target) : InstallerCut();
            for (;;) {
                if (StopForWork(budget, verdict)) {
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
                    // The stored member the installer's end cuts: held to its
                    // block's stated length.
                    u64 size = 0;
                    const bool cutStored = installer.stored && installer.blockPresent > 0 && member->GetSize(&size) &&
                                           size == installer.blockPresent;
                    if (!cutRar)
                        ScanMember(member, memberName, path, depth, budget, encrypted, verdict, nullptr,
                                   cutStored ? &installer.blockLength : nullptr);
                }
                started = Now();
                member->Release();
            }
            if (installer.cut) {
                verdict->notes.push_back("damaged archive: cut short: its stated length is " +
                                         example::Counted(installer.stated, "byte") + ", it holds " +
                                         example::Counted(installer.present, "byte"));
                verdict->damaged = true;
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
    if (!(walked && atLimit) && !budget->spent &&
        WalkArchive(target, path, depth, budget, verdict, atLimit, &started))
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
    // A reader that stopped at the file's work bound: its line says so.
    StopForWork(budget, verdict);
    m_totals->containers += Now() - started;
    m_walking.pop_back();
}

// Reads one member up to the limits and scans what it holds.
// `crc`, when given, is the CRC-32 the archive records for the member;
// `stated`, the size its record states for it: a claim the member is held
// to, never a bound on what is read of it.
void Scanner::ScanMember(IScanObject* member, const std::string& name, const std::string& parentPath, u64 depth,
                         FileBudget* budget, bool encrypted, Verdict* parent, const u32* crc, const u64* stated,
                         u16 zipMethod) {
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
            damage = HoldsMoreNote(*stated, limit);
    } else if (outcome == READ_WHOLE && bytes.Size() < declared) {
        outcome = READ_SHORT;
    } else if (outcome == READ_WHOLE && stated && bytes.Size() > *stated) {
        outcome = READ_LONGER;
    }
    if (member->HasProperties(kPropertyUndecodable) && bytes.Size() == 0 && outcome != READ_OVER_LIMIT)
        outcome = READ_FAILED;
    if (crc && outcome == READ_WHOLE && (sum & 0xFFFFFFFFul) != *crc) outcome = READ_CRC_MISMATCH;
    // A ZIP member's deflate or bzip2 stream that stopped at a fault of its
    // own (a code that does not exist, its data's end before its last block
    // ended, a bzip2 block or stream CRC that does not match) rather than at
    // its end: its member's record tells it. The bytes before the fault are
    // scanned; one that holds fewer bytes than stated says so already. A
    // bzip2 stream checks its CRCs as its blocks and it end: one that gave
    // every byte failed there.
    const ErrorRecord* fault = crc ? member->GetError() : nullptr;
    if (fault && fault->IsSet() &&
        (outcome == READ_WHOLE || outcome == READ_CRC_MISMATCH || outcome == READ_LONGER)) {
        const std::string fails =
            zipMethod == 12 && outcome == READ_WHOLE
                ? "its bzip2 stream's CRC does not match"
                : std::string(zipMethod == 12 ? "its bzip2" : "its deflate") + " stream fails after " +
                      example::Counted(bytes.Size(), "byte");
        damage = stated && bytes.Size() != *stated
                     ? "damaged member: its stated length is " + example::Counted(*stated, "byte") + ", " + fails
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
            perFile ? "limit: " + example::Counted(m_options.limits.fileBytes, "byte") + " per file reached"
                    : "limit: member " + example::LargerThan(m_options.limits.memberBytes);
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
        limited = reason + ", only its first " + example::Counted(kept, "byte") + " scanned" + rest;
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
        verdict.notes.push_back("damaged member: its stated length is " + example::Counted(declared, "byte") +
                                ", it holds " + example::Counted(bytes->Size(), "byte"));
    else if (outcome != READ_WHOLE && outcome != READ_OVER_LIMIT)
        verdict.notes.push_back("damaged member: " + std::to_string(bytes->Size()) + " of " +
                                example::Counted(declared, "byte") + " decoded");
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
    // A limit met inside the member (its walk ended, a member of its own
    // cut): its container's line counts it as scanned only in part, as a
    // member the limits cut itself.
    if (parent && !verdict.cut && LimitMetInside(verdict)) ++parent->partial;
    ShowProgress();
}

}  // namespace example::scan
