// The Scanner's walk over a ZIP archive: found from its end or from its local
// headers, walked by the ZIP handler and set against its directory, and each
// member's readings read and scanned.

#include "scan/scanner.h"

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "formats/zip/zip_handler.h"
#include "formats/zip/zip_records.h"
#include "runtime/component/create_component.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "scan/zip/zip_listing.h"
#include "scan/work_count.h"
#include "scan/zip/zip_local_walk.h"

namespace example::scan {

namespace {

// Entries a ZIP handler keeps at most before the walk goes on in another:
// about a megabyte of them.
const u64 kZipWindowEntries = 4096;

// Stored, shrink, reduce, implode, deflate, Deflate64 and bzip2.
bool KnownZipMethod(u16 method) { return method <= 6 || method == 8 || method == 9 || method == 12; }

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
// none (its decoding learns it), and so is all ones, which a header puts
// where the size is stated elsewhere (a Zip64 field, its record).
bool ZipStatedSize(const ZIPEntryInfo& info, u64* size) {
    if (info.method == 0) {
        *size = info.compressedSize;
        return info.compressedSize != 0xFFFFFFFF;
    }
    if (info.uncompressedSize < info.compressedSize || info.uncompressedSize == 0xFFFFFFFF) return false;
    *size = info.uncompressedSize;
    return true;
}

// A handler that stops at a member whose sizes follow its data (it gives
// that member, sized as its header says).
void StopAtDescriptor(IZIPHandler* zip) {
    const u8 stop = 1;
    zip->SetOption(ZIP_OPTION_STOP_AT_DESCRIPTOR, &stop);
}

}  // namespace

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
        ScanMember(member, name, path, depth, budget, encrypted, verdict, &info.crc, held ? &stated : nullptr,
                   info.method);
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
    // The searches for local headers of this walk, one forward pass.
    ZipLocalSearch search(target, m_options.limits.fileBytes, verdict->cut);
    const auto noteSearch = [&]() {
        const u64 unjudged = search.TakeUnjudged();
        if (unjudged != ~0ull) NoteSearchLimit(verdict, unjudged);
        if (search.Spent()) NoteWorkLimit(verdict);
    };
    u64 firstLocal = 0;
    const ZipLocalStart localStart = atEnd ? ZIP_START_NONE : search.Start(&firstLocal);
    const bool fromLocals = localStart != ZIP_START_NONE;
    noteSearch();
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
        const ZipLocalStart found = open ? ZIP_START_NONE : search.Start(&sound);
        if (found != ZIP_START_NONE) open = zip->OpenAt(target.itf, opened = sound);
        noteSearch();
    }
    u64 firstStreamed = ~0ull;  // where the walk opens on a header whose sizes follow its data
    if (!open && fromLocals) {
        opened = firstLocal;
        // A member whose sizes follow its data is read up to its descriptor,
        // where the handler stops: its stream told where that is. At the
        // object's start, its header is judged so only when the handler
        // refuses it.
        bool streamed = search.Streamed(firstLocal, nullptr);
        if (!streamed && localStart == ZIP_START_PLACED && !(zip->OpenAt(target.itf, firstLocal) && zip->NextEntry())) {
            u64 found = 0;
            streamed = search.Next(firstLocal, &found) != ZIP_START_NONE && found == firstLocal &&
                       search.Streamed(firstLocal, nullptr);
        }
        if (streamed) StopAtDescriptor(zip);
        open = OpenZipLocals(zip, target, firstLocal, verdict);
        if (open && streamed) firstStreamed = firstLocal;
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
        if (StopForWork(budget, verdict)) return false;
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
    // Where the walk searches on for a sound local header when the handler
    // finds none (~0: not known); the header whose sizes follow its data
    // that the handler at hand opened on (~0: none).
    u64 resume = ~0ull, streamedAt = firstStreamed;
    bool wentOn = false;  // the walk went on at a header found after bytes that are none
    bool stopping = firstStreamed != ~0ull;  // the handler at hand stops at a streamed member
    // The walk goes on in `handler` (the one at hand kept when entries held
    // are its).
    const auto handOver = [&](IZIPHandler* handler) {
        if (!held.empty() && held.back().handler == zip)
            kept.push_back(zip);
        else
            zip->Release();
        zip = handler;
        inWindow = 0;
    };
    // The walk goes on at the next sound local header from `resume`, in a
    // handler of its own; with a directory only where the next record not
    // walked names that header. False when none is found.
    const auto searchOn = [&]() -> bool {
        u64 found = 0;
        while (resume != ~0ull) {
            const bool any = search.Next(resume, &found) != ZIP_START_NONE;
            noteSearch();
            if (!any || (atEnd && (found >= place.start || !coverage.GoesOnAt(found)))) return false;
            resume = found + 1;
            const bool streamed = search.Streamed(found, nullptr);
            if (streamed == stopping) {
                // The handler at hand walks on from there: what it learned of
                // the object (that no directory ends it) is not sought again.
                if (!zip->OpenAt(target.itf, found)) continue;
            } else {
                IZIPHandler* handler = NewZipHandler();
                if (!handler) return false;
                if (streamed) StopAtDescriptor(handler);
                if (!handler->OpenAt(target.itf, found)) {
                    handler->Release();
                    continue;
                }
                handOver(handler);
                stopping = streamed;
            }
            walkPlace.Open(found);
            streamedAt = streamed ? found : ~0ull;
            wentOn = true;
            return true;
        }
        return false;
    };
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
        // The first handler does not walk where the walk went on after bytes
        // that are no header.
        if (wentOn) {
            lost = true;
            return false;
        }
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
                // A long walk whose local headers go on after bytes that are
                // none: it goes on there in windows (the first handler
                // would keep every entry from here on).
                resume = walkPlace.Place();
                if (windowed && resume < place.start && searchOn()) continue;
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
            // Without a directory, where the handler finds no header the
            // walk searches on for the next sound one.
            if (!entry && !atEnd && searchOn()) continue;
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
            handOver(handler);
            windowed = true;
            stopping = false;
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
        // A member whose sizes follow its data: sized as its descriptor
        // states, the walk going on after that.
        ZIPEntryInfo sized;
        SearchStreamed streamed;
        if (!atEnd && streamedAt != ~0ull && entry->IsCentral() == 0 && search.Streamed(streamedAt, &streamed)) {
            sized = *info;
            sized.compressedSize = streamed.compressed;
            sized.uncompressedSize = streamed.uncompressed;
            sized.crc = streamed.crc;
            alone[0] = &sized;
            resume = streamed.after;
        } else if (!atEnd) {
            u64 data = 0;
            resume = entry != followed ? ~0ull
                     : ZipUnsizedData(localBytes, target.size, walkPlace.Last(), &data) ? data
                                                                                         : walkPlace.Place();
        }
        streamedAt = ~0ull;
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
        if (windows && !stopped && entry == followed) turn(*info);
        // The entries the walk and the handler at hand hold.
        CountEntries(held.size() + (windows ? inWindow : walked));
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
    if (atEnd && open && !stopped && !cut && !budget->spent) WalkEarlierZip(target, opened, path, depth, budget, verdict,
                                                                            started);
    return true;
}

// The bytes before an archive found from the object's end, where it opened
// (its lowest local header), walked as an object of their own: an archive
// that ends there (found by its directory, else by its local headers) is
// walked, and so on back, each archive's members under the object's path.
// The bytes are copied: up to kEarlierZipBytes of them, and at most
// kEarlierZips archives back, while the file's work is not spent.
void Scanner::WalkEarlierZip(ScanTarget& target, u64 opened, const std::string& path, u64 depth, FileBudget* budget,
                             Verdict* verdict, double* started) {
    static const u64 kEarlierZipBytes = 16 << 20;
    static const u32 kEarlierZips = 16;
    static thread_local u32 earlier = 0;
    if (opened < ZIP_END_FIXED || opened > kEarlierZipBytes || earlier >= kEarlierZips || WorkSpent()) return;
    std::vector<u8> head(static_cast<size_t>(opened));
    for (size_t got = 0; got < head.size();) {
        const size_t read = target.ReadAt(got, head.data() + got, head.size() - got);
        if (read == 0) return;
        got += read;
    }
    CountChecked(opened);
    const size_t slash = path.rfind('/');
    ScanTarget before(std::move(head), path, slash == std::string::npos ? path : path.substr(slash + 1));
    ++earlier;
    WalkZip(before, path, depth, budget, verdict, false, started);
    --earlier;
}

}  // namespace example::scan
