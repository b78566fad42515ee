// The file-type identifier: fixed masks by mode, or identification from the
// object's first 2048 bytes (DOS executables and their extended headers, ELF,
// device drivers, compound documents through the host's readers, texts
// through the host's marker probe and the batch heuristic, SWF movies).
#include "formats/identify/type_identify.h"

#include <cstring>

#include "formats/elf/elf_handler.h"
#include "formats/pe/pe_handler.h"
#include "formats/pe/pe_header.h"
#include "formats/swf/swf_handler.h"
#include "formats/text/text_handler.h"
#include "machine/interpreter/vm_markers.h"
#include "runtime/host/host_services.h"
#include "scanaccess/objects/document_storage.h"
#include "scanaccess/objects/file_buffer_plus.h"
#include "scanaccess/cache/file_cache.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// Property bits of host objects that stand for texts of two kinds.
const u32 PROP_TEXT_KIND_A = 0x100;
// Tested after kind A in DetectType, so an object that carries both bits is reported as kind A
// alone.
const u32 PROP_TEXT_KIND_B = 0x200;

// Four binary bytes and the 15 letters of the Jet database name, 19 in all. There is no
// terminating zero, so it has to be compared with memcmp and its own size.
const u8 kDatabaseMagic[19] = {0, 1, 0, 0, 'S', 't', 'a', 'n', 'd', 'a', 'r', 'd', ' ', 'J', 'e', 't', ' ', 'D', 'B'};

// Builds the value byte by byte, so p needs no alignment and the result is little-endian on every
// host: the bytes 'M', 'Z' (4D 5A) give 0x5A4D.
u16 LoadU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 LoadU32(const u8* p) {
    // Each byte is widened to u32 before its shift. Without that, a top byte of 0x80 or more would
    // be shifted into the sign bit of an int.
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

bool IsBreak(u8 c) { return c == '\r' || c == '\n'; }
bool IsBlank(u8 c) { return c == ' ' || c == '\t'; }
bool IsLetter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Changes ASCII letters only and ignores the locale, so bytes of 0x80 and above pass through as
// they are.
u8 Upper(u8 c) { return c >= 'a' && c <= 'z' ? static_cast<u8>(c - 'a' + 'A') : c; }

// Upper case, two to five letters. A longer word would also need the length test and the buffer in
// IsBatchWord and the five-letter limit in LooksLikeBatch to grow.
const char* const kBatchWords[] = {"IF",   "CD",   "DEL",  "REM",  "SET",  "FOR",  "GOTO", "COPY",
                                   "MODE", "TYPE", "ECHO", "KEYB", "CALL", "CTTY", "MKDIR"};

// Compares a run of letters with the word list, ignoring case: "Echo" becomes "ECHO" and matches.
// The run needs no terminating zero.
bool IsBatchWord(const u8* run, u32 length) {
    // The upper limit also protects word below: five letters and the zero fill its six bytes
    // exactly.
    if (length < 2 || length > 5) return false;
    char word[6];
    for (u32 i = 0; i < length; ++i) word[i] = static_cast<char>(Upper(run[i]));
    word[length] = 0;
    for (const char* candidate : kBatchWords)
        if (strcmp(word, candidate) == 0) return true;
    return false;
}

}  // namespace

// The pointers start as null because DropHandlers releases or deletes whatever they hold, already
// at the start of the first Identify. m_head stays unfilled; only the bytes counted by ReadHead
// may be looked at.
CTypeIdentify::CTypeIdentify(IHostServices* host)
    : CZULCmdTarget(host),
      m_xTypeIdentify(this),
      m_xTypeIdentify2(this),
      m_context(nullptr),
      m_mode(0),
      m_object(nullptr),
      m_mask(0),
      m_document(nullptr),
      m_storage(nullptr),
      m_reader(nullptr),
      m_pe(nullptr),
      m_elf(nullptr),
      m_text(nullptr),
      m_swf(nullptr),
      m_identified(false) {}

CTypeIdentify::~CTypeIdentify() { DropHandlers(); }

// Modes whose answer does not depend on the content. IDENTIFY_CONTENT falls to the default along
// with unknown numbers, and Identify tells the two apart. The mask is left untouched when the
// answer is false.
bool CTypeIdentify::FixedModeMask(u32 mode, FileTypeMask* mask) {
    switch (mode) {
        case IDENTIFY_BOOT: *mask = FILE_TYPE_BOOT; return true;
        case IDENTIFY_DISK: *mask = FILE_TYPE_DISK; return true;
        case IDENTIFY_MODE_2: *mask = FILE_TYPE_MODE_2; return true;
        case IDENTIFY_TEXT: *mask = FILE_TYPE_TEXT | FILE_TYPE_UNKNOWN; return true;
        case IDENTIFY_MODE_4: *mask = FILE_TYPE_MODE_4; return true;
        case IDENTIFY_MODE_5: *mask = FILE_TYPE_MODE_5; return true;
        case IDENTIFY_COM: *mask = FILE_TYPE_COM; return true;
        default: return false;
    }
}

// The arguments are stored first, since DetectType and MakeTextHandler work from the members and
// Reidentify repeats them. Pointers handed out by an earlier call are dead once DropHandlers has
// run.
bool CTypeIdentify::Identify(IScanObject* object, u32 mode, EngineContext* context) {
    m_object = object;
    m_mode = mode;
    m_context = context;
    m_identified = true;
    // Also zeroes m_mask. DetectType depends on that: it takes a mask that is still unchanged at
    // its end to mean that no format was recognised.
    DropHandlers();

    bool result = true;
    FileTypeMask fixed = 0;
    if (FixedModeMask(mode, &fixed)) {
        m_mask = fixed;
    } else if (mode == IDENTIFY_CONTENT && object) {
        // A false result can still leave bits in the mask, for example FILE_TYPE_MZ when the
        // object's size could not be read afterwards.
        result = DetectType();
    } else {
        // An unknown mode, or content identification without an object.
        m_error.SetError(ERR_PARAMETER);
        result = false;
    }
    // Done for fixed modes and after a failed detection as well. A text handler that cannot be
    // built does not change the result.
    if (object) MakeTextHandler();
    return result;
}

bool CTypeIdentify::Reidentify() {
    if (!m_identified) return FailWith(m_error, ERR_NOT_INITIALISED, false);
    // The members are passed by value, so Identify can overwrite them and drop the handlers
    // without losing its own arguments. The content is read again, not taken from m_head.
    return Identify(m_object, m_mode, m_context);
}

ErrorRecord CTypeIdentify::CopyError() { return m_error; }

u32 CTypeIdentify::GetFileTypeMask() { return m_mask; }

void CTypeIdentify::GetKnownFileTypes(const u32** table, u32* count) {
    if (table) *table = kKnownFileTypes;
    if (count) *count = KNOWN_FILE_TYPE_COUNT;
}

IDocumentStorage* CTypeIdentify::GetStorage() { return m_storage; }

IPEHandler* CTypeIdentify::GetPEHandler() { return m_pe ? m_pe->Interface() : nullptr; }

IELFHandler* CTypeIdentify::GetELFHandler() { return m_elf ? m_elf->Interface() : nullptr; }

// Tries again when Identify could not build the handler, so a null answer is not final and each
// further call repeats the attempt. Without an object there is nothing to build from.
TextHandler* CTypeIdentify::GetTextHandler() {
    if (!m_text && m_object) MakeTextHandler();
    return m_text;
}

// True only says that the index is known and out was written. The pointer stored there is null
// when the last identification did not prove that format.
bool CTypeIdentify::GetHandler(u32 index, void** out) {
    if (index > HANDLER_SWF || !out) return false;
    switch (index) {
        case HANDLER_STORAGE: *out = m_storage; break;
        case HANDLER_PE: *out = GetPEHandler(); break;
        case HANDLER_ELF: *out = GetELFHandler(); break;
        case HANDLER_TEXT: *out = GetTextHandler(); break;
        // Only HANDLER_SWF can arrive here, because larger indexes were refused above.
        default: *out = m_swf ? m_swf->Interface() : nullptr; break;
    }
    return true;
}

// Returns the component to the state before an identification, except for the stored arguments and
// the error. It can run repeatedly, as every pointer is null afterwards.
void CTypeIdentify::DropHandlers() {
    m_mask = 0;
    if (m_document) {
        // The storage belongs to the document object.
        m_storage = nullptr;
        m_document->Release();
    } else if (m_reader) {
        // This storage came from QueryInterface on the reader and carries a reference of its own,
        // unlike the one of a document object, so both are released.
        m_reader->Release();
        if (m_storage) m_storage->Release();
    }
    m_document = nullptr;
    m_storage = nullptr;
    m_reader = nullptr;
    delete m_pe;
    delete m_elf;
    delete m_text;
    delete m_swf;
    m_pe = nullptr;
    m_elf = nullptr;
    m_text = nullptr;
    m_swf = nullptr;
}

// Prefers a block from the cache and copies it; if the cache gives none, the bytes are read
// straight into m_head. A short object is no failure: 300 bytes give a count of 300, but zero
// bytes count as unreadable.
bool CTypeIdentify::ReadHead(CFileCache* cache, u32* count) {
    *count = 0;
    const u8* block = nullptr;
    u64 got = 0;
    if (cache->GetBlock(0, &block, TYPE_IDENTIFY_HEAD_SIZE, &got, false, false) && block && got) {
        // The cache may report more than was asked for; without the cut the copy would run past
        // m_head.
        if (got > TYPE_IDENTIFY_HEAD_SIZE) got = TYPE_IDENTIFY_HEAD_SIZE;
        memcpy(m_head, block, static_cast<size_t>(got));
    } else {
        got = 0;
        if (!cache->Read(0, m_head, TYPE_IDENTIFY_HEAD_SIZE, &got) || got == 0) return false;
        if (got > TYPE_IDENTIFY_HEAD_SIZE) got = TYPE_IDENTIFY_HEAD_SIZE;
    }
    *count = static_cast<u32>(got);
    return true;
}

// Tests the signatures in a fixed order, and the first that fits excludes the others. Text and SWF
// are tried only if nothing has set a bit by then. Content that nothing recognises is a success
// with FILE_TYPE_UNKNOWN; false is kept for objects that could not be read.
bool CTypeIdentify::DetectType() {
    IScanObject* object = m_object;
    CFileCache* cache = object->GetFileCache();
    if (!cache) {
        ErrorRecord* record = object->GetError();
        if (record) m_error.CopyFrom(*record);
        return false;
    }
    u32 n = 0;
    if (!ReadHead(cache, &n)) return FailWith(m_error, ERR_READ_FAILED, false);
    const u8* head = m_head;
    const FileTypeMask start = m_mask;

    void* structured = nullptr;
    if (object->QueryInterface(IID_STRUCTURED_OBJECT, &structured) == RESULT_OK && structured) {
        // Only the presence of the interface matters, so the reference is given back at once. The
        // bit it sets also keeps a structured object away from the text and SWF tests below.
        static_cast<IUnknownCIM*>(structured)->Release();
        m_mask |= FILE_TYPE_STRUCTURED;
    }

    const u16 first16 = n >= 2 ? LoadU16(head) : 0;
    // Accepts both byte orders, "MZ" and "ZM".
    if (n >= 3 && (first16 == 0x5A4D || first16 == 0x4D5A)) {
        m_mask |= FILE_TYPE_MZ;
        u64 size = 0;
        if (!object->GetSize(&size)) return FailWith(m_error, ERR_READ_FAILED, false);
        // The offset of the extended header lies in bytes 60 to 63. A shorter file stays plain MZ.
        if (n >= 64) {
            const u32 lfanew = LoadU32(head + 60);
            if (lfanew < size) {
                u8 signature[2] = {0, 0};
                u64 got = 0;
                if (!cache->Read(lfanew, signature, 2, &got)) return FailWith(m_error, ERR_READ_FAILED, false);
                // An offset on the last byte of the file passes the size test but yields one byte,
                // which leaves the file plain MZ.
                if (got >= 2) {
                    if (signature[0] == 'N' && signature[1] == 'E') {
                        m_mask |= FILE_TYPE_NE;
                    } else if (signature[0] == 'L' && signature[1] == 'E') {
                        m_mask |= FILE_TYPE_LE;
                    } else if (signature[0] == 'P' && signature[1] == 'E') {
                        MakePEHandler(object);
                        // When the PE headers cannot be parsed neither PE bit is set, and the mask
                        // shows MZ without a PE kind.
                        if (m_pe && m_pe->Header()) {
                            const u16 characteristics =
                                m_pe->Header()->GetField16(PE_FIELD_CHARACTERISTICS, PE_ACCESS_CACHED);
                            // Bit 0x2000 of the characteristics marks a DLL.
                            m_mask |= (characteristics & 0x2000) ? FILE_TYPE_PE_LIBRARY : FILE_TYPE_PE_PROGRAM;
                        }
                    }
                }
            }
        }
    } else if (n >= 4 && LoadU32(head) == 0xFFFFFFFF) {
        m_mask |= FILE_TYPE_DEVICE_DRIVER | FILE_TYPE_COM;
    } else if (n >= 4 && LoadU32(head) == 0x464C457F) {
        // Set before the parse, so a broken ELF file still has a bit in its mask and is not probed
        // as text.
        m_mask |= FILE_TYPE_COM;
        MakeELFHandler(object);
        if (m_elf) m_mask |= FILE_TYPE_ELF;
    } else {
        // Called even for structured objects, because it also fills m_document, which the branches
        // below examine.
        IDocumentStorage* storage = ProbeStorage(object, head, n);
        if (!storage || (m_mask & FILE_TYPE_STRUCTURED)) {
            if (m_document) {
                // An assignment, not an added bit: it removes FILE_TYPE_STRUCTURED set above.
                if (m_document->GetKindFlags() & 0x08) m_mask = FILE_TYPE_DOCUMENT;
            } else if (object->HasProperties(PROP_TEXT_KIND_A)) {
                m_mask |= FILE_TYPE_TEXT | FILE_TYPE_MARKER_66;
            } else if (object->HasProperties(PROP_TEXT_KIND_B)) {
                m_mask |= FILE_TYPE_TEXT | FILE_TYPE_MARKER_67;
            }
        } else if (m_document) {
            const DocumentKindFlags kind = m_document->GetKindFlags();
            if (kind & 0x08) m_mask = FILE_TYPE_DOCUMENT;
            if (kind & 0x02) m_mask |= FILE_TYPE_DOCUMENT_KIND_02;
            if (kind & 0x04) m_mask |= FILE_TYPE_DOCUMENT_KIND_04;
            if (kind & 0x10) m_mask |= FILE_TYPE_DOCUMENT_KIND_10;
            if (kind & 0x20) m_mask |= FILE_TYPE_DOCUMENT_KIND_20;
        } else if (m_reader && (m_reader->GetKindFlags() & 0x40)) {
            m_mask |= FILE_TYPE_READER_KIND_40;
        }
    }

    if (m_mask != start) return true;

    // The count is at most 2048 here, so the narrowing to 16 bits loses nothing.
    const u32 text = ProbeText(object, head, static_cast<u16>(n % 65536), TYPE_IDENTIFY_TEXT_LIMIT);
    if (text) {
        // Any bit will do, even without FILE_TYPE_TEXT: a head with a NUL but a batch word is
        // still reported here and never reaches the SWF test.
        m_mask = FILE_TYPE_UNKNOWN | text;
        return true;
    }
    if (n >= 4 && head[0] == 'F' && head[1] == 'W' && head[2] == 'S') {
        MakeSWFHandler(object);
        if (m_swf) {
            m_mask = FILE_TYPE_SWF | FILE_TYPE_COM;
            return true;
        }
    }
    m_mask = FILE_TYPE_UNKNOWN;
    return true;
}

// The result is untyped, so the caller must cast it to the interface it asked for by number, and
// owns the reference. The factory is released whether or not the creation worked.
void* CTypeIdentify::CreateHostObject(u32 classNumber, u32 interfaceNumber) {
    IClassRegistry* registry = m_host ? m_host->GetClassRegistry() : nullptr;
    if (!registry) return nullptr;
    IClassFactoryCIM* factory = nullptr;
    if (registry->GetClassObject(classNumber, &factory) != RESULT_OK || !factory) return nullptr;
    void* created = nullptr;
    const u32 result = factory->CreateInstance(interfaceNumber, m_host, &created);
    factory->Release();
    return result == RESULT_OK ? created : nullptr;
}

// Asks the object itself for a storage first and turns to a host reader only when it has none.
// Afterwards at most one of m_document and m_reader is set, which DropHandlers needs in order to
// know who owns m_storage.
IDocumentStorage* CTypeIdentify::ProbeStorage(IScanObject* object, const u8* head, u64 count) {
    if (m_storage) return m_storage;
    if (!m_document) {
        void* source = nullptr;
        if (object->QueryInterface(IID_ENTRY_SOURCE, &source) == RESULT_OK && source)
            m_document = static_cast<IEntrySource*>(source);
    }
    if (m_document) {
        m_storage = m_document->GetStorage();
        if (m_storage) return m_storage;
    }

    u32 hostClass = 0;
    if (count >= 3 && LoadU16(head) == 0xA5DB)
        hostClass = HOST_CLASS_DOCUMENT_READER;
    else if (count >= 20 && memcmp(head, kDatabaseMagic, sizeof kDatabaseMagic) == 0)
        hostClass = HOST_CLASS_DATABASE_READER;
    if (hostClass) {
        // A reader that cannot open the object is dropped at once, and a document object found
        // above then stays in place.
        m_reader = static_cast<IDocumentReader*>(CreateHostObject(hostClass, IID_DOCUMENT_READER));
        if (m_reader && !m_reader->Open(object, m_context)) {
            m_reader->Release();
            m_reader = nullptr;
        }
    }

    if (m_reader) {
        void* storage = nullptr;
        if (m_reader->QueryInterface(IID_DOCUMENT_STORAGE, &storage) == RESULT_OK)
            m_storage = static_cast<IDocumentStorage*>(storage);
        // The reader's storage replaces the document object's.
        if (m_document) {
            m_document->Release();
            m_document = nullptr;
        }
    }
    return m_storage;
}

// Starts from the text bit, adds what the marker probe and the batch heuristic find, and takes the
// text bit away on a NUL. Without a probe the other two tests still run. Zero means a NUL and no
// other sign.
u32 CTypeIdentify::ProbeText(IScanObject* object, const u8* bytes, u16 length, u32 limit) {
    u32 result = FILE_TYPE_TEXT;
    IMarkerProbe* probe = static_cast<IMarkerProbe*>(CreateHostObject(HOST_CLASS_MARKER_PROBE, IID_MARKER_PROBE));
    if (probe) {
        CVMMarkers* markers = new CVMMarkers();
        FileBufferPlus* view = new FileBufferPlus(object, nullptr, nullptr, m_context, m_host, nullptr, false);
        if (markers && view) {
            // The region is lent the head; reads past it go to the object.
            view->region.SetView(bytes, length);
            view->regionBase = 0;
            view->regionLength = length;
            view->regionLoaded = length ? 1 : 0;
            MarkerProbeRecord record = {markers, 0, 0, 0, MARKER_PROBE_KIND_TEXT, view};
            probe->Request(&record, m_context);
            probe->Finish();
            const u32 first = probe->GetMarker(66);
            const u32 second = probe->GetMarker(66);
            if (first || second) result |= FILE_TYPE_MARKER_66;
            if (probe->GetMarker(67)) result |= FILE_TYPE_MARKER_67;
            // Ends the loan before view is deleted, as the bytes belong to the caller and are
            // still needed below.
            view->regionLoaded = 0;
            view->regionLength = 0;
            view->region.SetView(nullptr, 0);
        }
        delete view;
        delete markers;
        probe->Release();
    }
    // With a limit of 100, a head of 2048 bytes is examined for 100 and one of 40 for 40. A NUL at
    // byte 150 therefore does not count against text.
    const u32 examined = limit < length ? limit : length;
    if (LooksLikeBatch(bytes, static_cast<u16>(examined))) result |= FILE_TYPE_BATCH;
    if (memchr(bytes, 0, examined)) result &= ~static_cast<u32>(FILE_TYPE_TEXT);
    return result;
}

// Positions are kept in 32 bits: a range of 65535 bytes cannot wrap them.
bool CTypeIdentify::LooksLikeBatch(const u8* s, u16 length) {
    // Judges each line by its first word. A label, a drive path, a known command or an appending
    // redirection is enough for true.
    const u32 m = length;
    if (!s || m == 0) return false;
    // A label on the first byte has no line break before it, so the test inside the loop would
    // miss it.
    if (s[0] == ':') return true;
    u32 pos = 0;
    while (pos < m) {
        while (pos < m && (IsBreak(s[pos]) || IsBlank(s[pos]))) ++pos;
        // Only blanks and breaks were left: none of the tests below can match.
        if (pos >= m) break;
        u8 c = s[pos];
        if (c == ':' && pos > 0 && IsBreak(s[pos - 1])) return true;
        // Steps over the echo suppressor: "@echo off" collects "echo" from position 1 and matches
        // ECHO.
        if (c == '@' && pos + 1 < m) c = s[++pos];
        if (IsLetter(c)) {
            const u32 runStart = pos;
            // A letter that is the last byte of the range is not collected.
            while (pos - runStart < 5 && pos + 1 < m && IsLetter(s[pos])) ++pos;
            const u32 runLength = pos - runStart;
            const u8 t = s[pos];
            // In "C:\x" the run is "C", t is the colon and a backslash follows, which makes it a
            // path.
            if (t == ':' && pos + 1 < m && s[pos + 1] == '\\') return true;
            if (IsBatchWord(s + runStart, runLength)) return true;
            // Redirection: "word ... >> name.ext" ending the line. The search
            // starts after t, so a '>' right after the word is not seen.
            u32 q = pos + 1 < m ? pos + 1 : pos;
            while (q < m && !IsBreak(s[q]) && s[q] != '>') ++q;
            if (q < m && s[q] == '>' && q + 1 < m && s[q + 1] == '>') {
                q += 2;
                while (q < m && IsBlank(s[q])) ++q;
                u32 dots = 0;
                while (q < m && !IsBlank(s[q]) && !IsBreak(s[q])) {
                    if (s[q] == '.') ++dots;
                    ++q;
                }
                // "prog x >> out.txt" has one dot and ends the line, so it matches. "a >> b.c.d"
                // has two dots and does not.
                if (dots == 1 && (q >= m || IsBreak(s[q]))) return true;
            }
        }
        while (pos < m && !IsBreak(s[pos])) ++pos;
    }
    return false;
}

// Keeps the handler only if it attached; otherwise m_pe is null, and that is how DetectType and
// GetPEHandler learn of the failure. The ELF and SWF makers follow the same rule.
void CTypeIdentify::MakePEHandler(IScanObject* object) {
    delete m_pe;
    m_pe = new CPEHandler();
    if (m_pe && !m_pe->Attach(object)) {
        delete m_pe;
        m_pe = nullptr;
    }
}

void CTypeIdentify::MakeELFHandler(IScanObject* object) {
    delete m_elf;
    m_elf = new CELFHandler(object);
    // The constructor parses and cannot return a failure, so the outcome is read from the status.
    if (m_elf && m_elf->Status() != ELF_STATUS_PARSED) {
        delete m_elf;
        m_elf = nullptr;
    }
}

void CTypeIdentify::MakeSWFHandler(IScanObject* object) {
    delete m_swf;
    m_swf = new CSWFHandler();
    if (m_swf && !m_swf->Open(object, 0)) {
        delete m_swf;
        m_swf = nullptr;
    }
}

void CTypeIdentify::MakeTextHandler() {
    delete m_text;
    m_text = new TextHandler(m_object, m_context, false, TYPE_IDENTIFY_LINE_END_PROBE);
    // Kept when ready, and when its text test found a NUL, so that the user
    // learns the object is not text; dropped when setting it up failed.
    if (m_text && !m_text->IsReady() && m_text->TextFlag()) {
        delete m_text;
        m_text = nullptr;
    }
}
