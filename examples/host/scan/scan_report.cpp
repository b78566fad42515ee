// The Scanner's lines and counts, the progress on a terminal and the summary.

#include "scan/scanner.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kit/host_kit.h"
#include "kit/interrupt.h"
#include "scan/work_count.h"

namespace example::scan {

double Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

// Why a write to standard output first failed, when a command's own write
// saw it (a write that bypasses the buffer leaves nothing for the last flush
// to tell).
int g_outputError = 0;
// What a command put in place before its output failed, for the message.
std::string g_replaced;

// Result lines kept before they are written out together.
constexpr size_t kLinesKept = 64 * 1024;

// "the scan's output could not be written: REASON", once.
void TellOutputLost(const char* command, int error) {
    static bool told = false;
    if (told) return;
    told = true;
    // "the list's output", "the sets' output".
    const size_t length = strlen(command);
    const char* possessive = length && command[length - 1] == 's' ? "'" : "'s";
    fprintf(stderr, "the %s%s output could not be written%s%s%s%s\n", command, possessive, error ? ": " : "",
            error ? strerror(error) : "", g_replaced.empty() ? "" : "; ", g_replaced.c_str());
}

// Writes out the lines kept. A write that fails ends the scan there, with
// status 2: the lines of what follows could not be told either.
void FlushLines() {
    if (const int error = example::WriteKeptLines()) {
        OutputFailed(error);
        TellOutputLost("scan", error);
        _exit(2);
    }
}

}  // namespace

void AddName(std::vector<std::string>* names, const std::string& name) {
    if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}

// One result line, the progress text cleared from the terminal first. The
// line is kept whole and written out with the lines kept before it: at
// once, unless `more` says that lines which take no time to decide follow
// (then when the lines kept pass kLinesKept bytes, or with the next line
// that is not such, or before the next work that can take time). A scan
// stopped by a signal keeps every line it decided, and no part of one.
void Scanner::PrintLine(const std::string& path, const std::string& text, bool more) {
    KeepLine(path, nullptr, text.data(), text.size(), more);
}

// A member's line, its path the container's and the member's name.
void Scanner::PrintMemberLine(const std::string& parentPath, const std::string& name, const char* text,
                              bool more) {
    KeepLine(parentPath, &name, text, strlen(text), more);
}

// The line of `path` (and "/" `name` when given) with `text`.
void Scanner::KeepLine(const std::string& path, const std::string* name, const char* text, size_t length,
                       bool more) {
    if (m_quiet) return;
    example::Uninterrupted whole;
    if (m_progressShown) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        m_progressShown = false;
        example::ProgressShown(false);
    }
    // The line is the escaped path, "/" and the escaped name when there is
    // one, ": ", the text. A container's members follow one another: its
    // path is escaped once; a plain name stands as it is.
    const std::string* prefix = &m_escaped;
    const std::string* shown = name;
    if (name) {
        if (path != m_escapedOf) {
            m_escapedOf = path;
            m_escaped.clear();
            example::AppendEscapedName(&m_escaped, path);
        }
        if (!example::PlainName(*name)) {
            m_line.clear();
            example::AppendEscapedName(&m_line, *name);
            shown = &m_line;
        }
    } else {
        m_line.clear();
        example::AppendEscapedName(&m_line, path);
        prefix = &m_line;
    }
    const size_t size = prefix->size() + (shown ? 1 + shown->size() : 0) + 2 + length + 1;
    char* out = example::LineRoom(size);
    memcpy(out, prefix->data(), prefix->size());
    out += prefix->size();
    if (shown) {
        *out++ = '/';
        memcpy(out, shown->data(), shown->size());
        out += shown->size();
    }
    *out++ = ':';
    *out++ = ' ';
    memcpy(out, text, length);
    out[length] = '\n';
    example::LineKept(size);
    if (!more || example::KeptBytes() >= kLinesKept) FlushLines();
}

void Scanner::WriteLines() { FlushLines(); }

void Scanner::PrintError(const std::string& path, const std::string& reason) {
    PrintLine(path, "ERROR (" + reason + ")");
    ++m_totals->errors;
}

// A file named or walked that could not be read.
void Scanner::FailFile(const std::string& path, const std::string& reason) {
    PrintError(path, reason);
    ++m_totals->filesFailed;
}

void Scanner::SkipFile(const std::string& path, const std::string& reason) {
    PrintLine(path, "SKIPPED (" + reason + ")");
    ++m_totals->filesSkipped;
}

// A member that is not scanned: what could not be decoded or opened.
void Scanner::SkipMember(const std::string& path, const std::string& reason, Verdict* parent) {
    PrintLine(path, "SKIPPED (" + reason + ")");
    CountMember(parent, false);
    ++m_totals->damaged;
}

// A member that got its line, scanned or not, in the totals and in its
// container's count.
void Scanner::CountMember(Verdict* parent, bool scanned) {
    ++(scanned ? m_totals->members : m_totals->membersSkipped);
    if (!parent) return;
    ++parent->members;
    if (!scanned) ++parent->unscanned;
}

// Members after a walk a limit ended, counted without a line of their own:
// not scanned, in the totals as in their container's count.
void Scanner::CountUnscanned(Verdict* parent, u64 count) {
    m_totals->membersSkipped += count;
    parent->members += count;
    parent->unscanned += count;
}

// A member whose bytes could not be kept in its temporary file.
void Scanner::MemberNotStored(const std::string& path, const std::string& why, Verdict* parent) {
    PrintError(path, "member not scanned: its temporary file " + why);
    CountMember(parent, false);
    if (parent) ++parent->failed;
}

void Scanner::PrintVerdict(const std::string& path, const Verdict& verdict) {
    std::string notes;
    for (const std::string& note : verdict.notes) notes += (notes.empty() ? " (" : "; ") + note;
    if (!notes.empty()) notes += ")";
    if (verdict.damaged) ++m_totals->damaged;
    m_totals->detections += verdict.hits.size();
    std::vector<std::string> names;
    for (const Driver* hit : verdict.hits) AddName(&names, NameOf(hit->id));
    for (const std::string& name : verdict.inside) AddName(&names, name);
    // An ERROR line counts; a FOUND line counts its own failure, not its
    // members' (their ERROR lines counted them).
    if (verdict.error && (names.empty() || !verdict.membersError)) ++m_totals->errors;
    if (!names.empty()) {
        for (size_t i = 0; i < names.size(); ++i)
            PrintLine(path, example::EscapeName(names[i]) + " FOUND" + (i == 0 ? notes : std::string()));
    } else {
        PrintLine(path, (verdict.error ? "ERROR" : "OK") + notes);
    }
}

// The note stands on the container's own line; the lines of the containers
// it lies in tell that a container below them was not opened.
void Scanner::NoteDepthLimit(Verdict* verdict) {
    const std::string depth = std::to_string(m_options.limits.depth);
    verdict->notes.push_back("limit: container not opened at nesting depth " + depth);
    const std::string below = "limit: a container inside not opened at nesting depth " + depth;
    for (Verdict* outer : m_walking)
        if (outer != verdict && std::find(outer->notes.begin(), outer->notes.end(), below) == outer->notes.end())
            outer->notes.push_back(below);
    ++m_totals->limits;
}

// Members with no bytes are not counted; the line's count of members not
// scanned follows.
void Scanner::NoteMemberLimit(Verdict* verdict) {
    verdict->notes.push_back("limit: only the first " + example::Counted(m_options.limits.members, "member") +
                             " scanned");
    ++m_totals->limits;
}

// A walk through many members with no bytes ended at its own bound.
void Scanner::NoteWalkBound(Verdict* verdict, u64 entries) {
    verdict->notes.push_back("limit: only the first " + example::Counted(entries, "entry", "entries") + " walked");
    ++m_totals->limits;
}

void Scanner::NoteSearchLimit(Verdict* verdict, u64 at) {
    verdict->notes.push_back("limit: the search for a ZIP local header left the one at byte " + std::to_string(at) +
                             " unjudged");
    ++m_totals->limits;
}

// The file's work past its bound: what is left of it is not walked. Told
// once on a line.
void Scanner::NoteWorkLimit(Verdict* verdict) {
    const std::string note = WorkLimitNote();
    if (std::find(verdict->notes.begin(), verdict->notes.end(), note) != verdict->notes.end()) return;
    verdict->notes.push_back(note);
    ++m_totals->limits;
}

bool Scanner::StopForWork(FileBudget* budget, Verdict* verdict) {
    if (!budget->spent && WorkSpent()) {
        NoteWorkLimit(verdict);
        budget->spent = true;
    }
    return budget->spent;
}

void Scanner::NoteDamagedArchive(Verdict* verdict, u64 members, const std::string& record) {
    verdict->notes.push_back("damaged archive: walk ended after " + example::Counted(members, "member") + ": " + record);
    verdict->damaged = true;
}

// Files done and the rate, on standard error when it is a terminal and
// the scan has run for more than a second.
void Scanner::ShowProgress() {
    if (!m_progress) return;
    const double now = Now();
    if (now - m_start < 1.0 || now - m_lastProgress < 0.25) return;
    m_lastProgress = now;
    m_progressShown = true;
    FlushLines();
    fflush(stdout);
    example::ProgressShown(true);
    fprintf(stderr, "\r\033[K%llu files, %llu members, %.1f MiB/s", static_cast<unsigned long long>(m_totals->files),
            static_cast<unsigned long long>(m_totals->members),
            static_cast<double>(m_totals->bytes) / kMiB / (now - m_start));
    fflush(stderr);
}

namespace {

// Appends printf's text for `format` to `text`.
__attribute__((format(printf, 2, 3))) void AppendFormatted(std::string* text, const char* format, ...) {
    char piece[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    if (length > 0) text->append(piece, std::min(static_cast<size_t>(length), sizeof piece - 1));
}

}  // namespace

// Kept and written out as the lines are (whole lines a signal at any moment
// leaves whole): all of it or none.
void PrintSummary(const Totals& totals, const Options& options, double seconds) {
    example::Uninterrupted whole;
    FlushLines();
    const double mib = static_cast<double>(totals.bytes) / kMiB;
    const double span = seconds > 0 ? seconds : 1e-9;
    const auto count = [](u64 value) { return static_cast<unsigned long long>(value); };
    std::string text;
    AppendFormatted(&text, "\n----------- SCAN SUMMARY -----------\n");
    AppendFormatted(&text, "Files scanned: %llu\n", count(totals.files));
    AppendFormatted(&text, "Files skipped: %llu\n", count(totals.filesSkipped));
    AppendFormatted(&text, "Files not read: %llu\n", count(totals.filesFailed));
    AppendFormatted(&text, "Members scanned: %llu\n", count(totals.members));
    AppendFormatted(&text, "Members skipped: %llu\n", count(totals.membersSkipped));
    AppendFormatted(&text, "Data scanned: %.2f MiB (%llu bytes)\n", mib, count(totals.bytes));
    AppendFormatted(&text, "Found: %llu infected file%s (%llu detection%s)\n", count(totals.infected),
                    totals.infected == 1 ? "" : "s", count(totals.detections), totals.detections == 1 ? "" : "s");
    AppendFormatted(&text, "Errors: %llu\n", count(totals.errors));
    AppendFormatted(&text, "Damaged or unsupported: %llu\n", count(totals.damaged));
    AppendFormatted(&text, "Limits reached: %llu\n", count(totals.limits));
    AppendFormatted(&text, "Encrypted members: %llu\n", count(totals.encrypted));
    AppendFormatted(&text, "Time: %.3f s (%.1f files/s, %.2f MiB/s)\n", seconds,
                    static_cast<double>(totals.files) / span, mib / span);
    if (options.stats)
        text += "Work: " + example::Counted(totals.workRead, "byte") + " read, " + std::to_string(totals.workChecked) +
                " checked, " + std::to_string(totals.workDecoded) + " decoded; at most " +
                example::Counted(totals.workEntries, "entry", "entries") + " held\n";
    if (options.stats)
        AppendFormatted(&text,
                        "Stages: load %.3f s, read %.3f s, identify %.3f s, containers %.3f s, machine %.3f s, "
                        "repair %.3f s\n",
                        totals.load, totals.reading, totals.identify, totals.containers, totals.machine, totals.repair);
    memcpy(example::LineRoom(text.size()), text.data(), text.size());
    example::LineKept(text.size());
    FlushLines();
}

void AddWork(Totals* totals, const WorkCount& work) {
    totals->workRead += work.read;
    totals->workChecked += work.checked;
    totals->workDecoded += work.decoded;
    totals->workEntries = std::max(totals->workEntries, work.entries);
}

void OutputFailed(int error) {
    if (!g_outputError) g_outputError = error;
}

// Flushes standard output; true when something written to it was lost,
// told on standard error once, as the output of `command`.
bool OutputLost(const char* command) {
    FlushLines();
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = !flushed && errno ? errno : g_outputError;
    if (flushed && !ferror(stdout)) return false;
    TellOutputLost(command, error);
    return true;
}

void OutputReplaced(const std::string& what) { g_replaced = what; }

}  // namespace example::scan
