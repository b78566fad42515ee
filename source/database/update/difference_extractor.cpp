/*
 * Applies one package to a set of three DAT images and leaves the result in a second set. Files 1
 * and 2 are rebuilt directly by CSmartDiff and reverified. For file 0, Extract moves the offsets
 * of the old image into tables and leaves zeros, CSmartDiff makes the new image from it, and
 * Restore derives new tables through OffsetBuilder and writes them into the new image. DRIVERSET
 * owns the databases it stores for each set. The stages share the old tables and the package
 * position, so their order is fixed.
 */
#include "database/update/difference_extractor.h"

#include <string.h>

#include "database/update/dat_set_cache.h"
#include "database/update/delta_package.h"
#include "database/update/intermediate_database.h"
#include "database/update/smart_diff.h"
#include "runtime/memory/host_allocator.h"
#include "scanaccess/objects/scan_object_interface.h"

namespace {

// A role is the index of a table in the arrays of DifferenceExtractor, not a section number or a
// package table number: section 5 has role 3 and is table 4 in the package. Role 0 uses only the
// count arrays, as its 16-bit tables are in m_old16 and m_new16.
enum : u32 {
    kRole16 = 0,
    kRoleSection3 = 1,
    kRoleSection0 = 2,
    kRoleSection5 = 3,
    kRoleSection4 = 4,
    kRoleSecond = 5,
    kRoleFirst = 6,
    kMaxEntries = kDeltaSizeLimit / 4,
};

// Null means a refused count or no memory, and zero is a refused count, so callers handle empty
// tables first. The zero fill matters to OffsetBuilder, whose stream may end before the table is
// full.
template <class T>
T* AllocateTable(u32 count) {
    if (count == 0 || count > kMaxEntries) return nullptr;
    T* table = static_cast<T*>(EngineAlloc(count * static_cast<u32>(sizeof(T))));
    if (table != nullptr) memset(table, 0, count * sizeof(T));
    return table;
}

}  // namespace

// --------------------------------------------------------------- DRIVERSET

DRIVERSET::DRIVERSET(CDATSetCache* images, IHostCryptoProvider* crypto)
    : m_images(images), m_find(nullptr), m_names(nullptr), m_repair(nullptr), m_crypto(crypto) {}

DRIVERSET::~DRIVERSET() {
    ClearDatabase(0);
    ClearDatabase(1);
    ClearDatabase(2);
}

// Hands the database to the caller, who must delete it. Kind 0 is refused because the find file
// needs an IntermediateDatabase, which OpenFindDatabase makes.
bool DRIVERSET::OpenFileDatabase(u32 kind, DecryptDatabase** out) {
    *out = nullptr;
    if (kind != 1 && kind != 2) return false;
    IScanObject* image = m_images->Image(kind);
    if (image == nullptr) return false;
    DecryptDatabase* database = new DecryptDatabase(image, m_crypto, 0);
    if (database == nullptr) return false;
    if (database->GetStatus() != DB_STATUS_OK || !image->OpenWrite()) {
        delete database;
        return false;
    }
    *out = database;
    return true;
}

bool DRIVERSET::OpenFindDatabase() {
    ClearDatabase(0);
    IScanObject* image = m_images->Image(0);
    if (image == nullptr) return false;
    m_find = new IntermediateDatabase(image, m_crypto, 0);
    if (m_find == nullptr) return false;
    // The walks read tokens as stored: an enciphered find image is refused.
    if (m_find->GetStatus() != DB_STATUS_OK || !m_find->IsReady() || m_find->GetHeader()->Enciphered() != 0 ||
        !image->OpenWrite()) {
        ClearDatabase(0);
        return false;
    }
    return true;
}

DecryptDatabase* DRIVERSET::GetDatabase(u32 kind) const {
    return kind == 0 ? m_find : (kind == 1 ? m_names : (kind == 2 ? m_repair : nullptr));
}

// Takes ownership and deletes the database held before, so the pointer passed must not be the one
// already stored. For kind 0 it must really be an IntermediateDatabase, as the cast is not
// checked.
void DRIVERSET::SetDatabase(u32 kind, DecryptDatabase* database) {
    ClearDatabase(kind);
    if (kind == 0) m_find = static_cast<IntermediateDatabase*>(database);
    if (kind == 1) m_names = database;
    if (kind == 2) m_repair = database;
}

void DRIVERSET::ClearDatabase(u32 kind) {
    if (kind == 0) {
        delete m_find;
        m_find = nullptr;
    } else if (kind == 1) {
        delete m_names;
        m_names = nullptr;
    } else if (kind == 2) {
        delete m_repair;
        m_repair = nullptr;
    }
}

// ----------------------------------------------------------- OffsetBuilder

u8 OffsetBuilder::ReadU8() {
    u8 b = 0;
    if (m_package->Read(&b, 1) != 1) m_failed = 1;
    return b;
}

u16 OffsetBuilder::ReadU16() {
    u8 b[2] = {0, 0};
    if (m_package->Read(b, 2) != 2) m_failed = 1;
    return static_cast<u16>(b[0] | (b[1] << 8));
}

u32 OffsetBuilder::ReadU32() {
    u8 b[4] = {0, 0, 0, 0};
    if (m_package->Read(b, 4) != 4) m_failed = 1;
    return static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) | (static_cast<u32>(b[2]) << 16) |
           (static_cast<u32>(b[3]) << 24);
}

// Decodes one new offset table from a stream of operations. A run operation copies n old entries
// from index c and adds b to each, which is compact when a block of offsets moved by one distance.
// With op 3, c 10, b -4 and old entries 100, 200, 300 from index 10, the new entries are 96, 196,
// 296.
bool OffsetBuilder::Build32(const u32* oldTable, u32 oldCount, u32 maxEntries, u32** out, u32* count) {
    *out = nullptr;
    *count = 0;
    m_failed = 0;
    const u32 total = ReadU32();
    if (m_failed || total > kMaxEntries || total > maxEntries) return false;
    if (total == 0) return true;
    u32* table = AllocateTable<u32>(total);
    if (table == nullptr) return false;
    u32 next = 0;
    while (next < total) {
        const u8 op = ReadU8();
        if (m_failed) break;
        // An op of 0 ends the table early and the remaining entries stay zero. A failed read also
        // yields 0, but m_failed then discards the table after the loop.
        if (op == 0) break;
        if (op == 250) {
            const u32 v = ReadU32();
            if (m_failed) break;
            table[next++] = v;
            continue;
        }
        u32 n = 0, c = 0, b = 0;
        // Below 250 the op is the run length itself; from 251 to 255 it selects the widths of the
        // length, start and addend that follow. A 16-bit addend is sign-extended, so 0xFFFC
        // becomes -4 and the u32 sum wraps to the lower offset.
        if (op < 250) {
            n = op;
            c = ReadU16();
            b = static_cast<u32>(static_cast<i32>(ReadS16()));
        } else if (op == 251) {
            n = ReadU8();
            c = ReadU16();
            b = ReadU32();
        } else if (op == 252) {
            n = ReadU16();
            c = ReadU16();
            b = static_cast<u32>(static_cast<i32>(ReadS16()));
        } else if (op == 253) {
            n = ReadU16();
            c = ReadU16();
            b = ReadU32();
        } else if (op == 254) {
            n = ReadU32();
            c = ReadU16();
            b = ReadU32();
        } else {
            n = ReadU32();
            c = ReadU32();
            b = ReadU32();
        }
        // A run must lie inside the old table and the new one.
        if (m_failed || (n != 0 && static_cast<u64>(c) + n > oldCount) || static_cast<u64>(next) + n > total) {
            m_failed = 1;
            break;
        }
        for (u32 i = 0; i < n; ++i) table[next + i] = b + oldTable[c + i];
        next += n;
    }
    if (m_failed) {
        EngineFree(table);
        return false;
    }
    *out = table;
    *count = total;
    return true;
}

// Works like Build32 on 16-bit entries, but with other op codes: 249 and 250 introduce lists of
// literal values, so a run length held in the op itself is at most 248.
bool OffsetBuilder::Build16(const u16* oldTable, u32 oldCount, u32 maxEntries, u16** out, u32* count) {
    *out = nullptr;
    *count = 0;
    m_failed = 0;
    const u32 total = ReadU32();
    if (m_failed || total > kMaxEntries || total > maxEntries) return false;
    if (total == 0) return true;
    u16* table = AllocateTable<u16>(total);
    if (table == nullptr) return false;
    u32 next = 0;
    while (next < total) {
        const u8 op = ReadU8();
        if (m_failed || op == 0) break;
        if (op == 249 || op == 250) {
            const u32 n = op == 249 ? ReadU8() : ReadU16();
            if (m_failed || static_cast<u64>(next) + n > total) {
                m_failed = 1;
                break;
            }
            for (u32 i = 0; i < n && !m_failed; ++i) table[next + i] = ReadU16();
            next += n;
            continue;
        }
        u32 n = 0, c = 0;
        u16 b = 0;
        if (op < 249) {
            n = op;
            c = ReadU16();
            b = ReadU16();
        } else if (op == 251) {
            n = ReadU8();
            c = ReadU16();
            b = static_cast<u16>(ReadU32());
        } else if (op == 252) {
            n = ReadU16();
            c = ReadU16();
            b = ReadU16();
        } else if (op == 253) {
            n = ReadU16();
            c = ReadU16();
            b = static_cast<u16>(ReadU32());
        } else if (op == 254) {
            n = ReadU32();
            c = ReadU16();
            b = static_cast<u16>(ReadU32());
        } else {
            n = ReadU32();
            c = ReadU32();
            b = static_cast<u16>(ReadU32());
        }
        if (m_failed || (n != 0 && static_cast<u64>(c) + n > oldCount) || static_cast<u64>(next) + n > total) {
            m_failed = 1;
            break;
        }
        // The sum is cut to 16 bits, so the addend needs no sign extension: 0xFFFE added to an old
        // value of 10 gives 8.
        for (u32 i = 0; i < n; ++i) table[next + i] = static_cast<u16>(b + oldTable[c + i]);
        next += n;
    }
    if (m_failed) {
        EngineFree(table);
        return false;
    }
    *out = table;
    *count = total;
    return true;
}

// ----------------------------------------------------- DifferenceExtractor

DifferenceExtractor::DifferenceExtractor(IHostCryptoProvider* crypto)
    : m_package(nullptr), m_new16(nullptr), m_old16(nullptr), m_crypto(crypto), m_oldSet(nullptr),
      m_newSet(nullptr), m_maxEntries(0) {
    for (u32 i = 0; i < kTables; ++i) {
        m_new32[i] = m_old32[i] = nullptr;
        m_oldCount[i] = m_newCount[i] = 0;
    }
}

DifferenceExtractor::~DifferenceExtractor() {
    EngineFree(m_new16);
    EngineFree(m_old16);
    for (u32 i = 0; i < kTables; ++i) {
        EngineFree(m_new32[i]);
        EngineFree(m_old32[i]);
    }
    delete m_oldSet;
    delete m_newSet;
}

// Rebuilds file 1 or 2 from its old image and its section of the package, then reverifies the new
// image. The old database stays open until that check is over.
bool DifferenceExtractor::RebuildFile(u32 kind, CDATSetCache* oldSet, CDATSetCache* newSet) {
    DecryptDatabase* old = nullptr;
    if (!m_oldSet->OpenFileDatabase(kind, &old)) return false;
    bool ok = m_package->SelectSection(static_cast<u16>(kind));
    if (ok) {
        CSmartDiff* diff = new CSmartDiff(oldSet->Image(kind), newSet->Image(kind), m_package);
        if (diff == nullptr) {
            m_error.SetError(ERR_OUT_OF_MEMORY);
            ok = false;
        } else {
            ok = diff->Apply();
            if (!ok) m_error.CopyFrom(diff->Error());
            delete diff;
        }
    }
    if (ok) {
        DecryptDatabase* rebuilt = new DecryptDatabase(newSet->Image(kind), m_crypto, 1);
        ok = rebuilt != nullptr && rebuilt->GetStatus() == DB_STATUS_OK && rebuilt->Reverify();
        delete rebuilt;
    }
    delete old;
    return ok;
}

bool DifferenceExtractor::Allocate32(u32 role, u32 count) {
    m_oldCount[role] = count;
    if (count == 0) return true;
    m_old32[role] = AllocateTable<u32>(count);
    if (m_old32[role] == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    return true;
}

// For each section a walk without flags only counts, so that the tables can be allocated to size.
// The walks that fill them must report the same count, or the extraction fails.
bool DifferenceExtractor::Extract(IntermediateDatabase* find) {
    // Section 6: second fields, then first fields with both zeroed.
    const u32 count6 = find->WalkSection(6, 0);
    if (find->Failed() || !Allocate32(kRoleSecond, count6) || !Allocate32(kRoleFirst, count6)) return false;
    find->SetTable32(m_old32[kRoleSecond], count6);
    if (find->WalkSection(6, WALK_TAKE_SECOND) != count6 || find->Failed()) return false;
    find->SetTable32(m_old32[kRoleFirst], count6);
    // Zeroing waits for this second walk: done in the one before, it would wipe the first fields
    // before they were taken.
    if (find->WalkSection(6, WALK_TAKE_FIRST | WALK_ZERO) != count6 || find->Failed()) return false;
    struct Chunked {
        u32 section, role;
    } const order[4] = {{3, kRoleSection3}, {0, kRoleSection0}, {4, kRoleSection4}, {5, kRoleSection5}};
    for (const Chunked& c : order) {
        const u32 count = find->WalkChunkedSection(c.section, 0);
        if (find->Failed() || !Allocate32(c.role, count)) return false;
        find->SetTable32(m_old32[c.role], count);
        if (find->WalkChunkedSection(c.section, WALK_TAKE | WALK_ZERO) != count || find->Failed()) return false;
    }
    const u32 count2 = find->WalkChunkedSection(2, 0);
    if (find->Failed()) return false;
    m_oldCount[kRole16] = count2;
    if (count2 != 0) {
        m_old16 = AllocateTable<u16>(count2);
        if (m_old16 == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    }
    find->SetTable16(m_old16, count2);
    if (find->WalkChunkedSection(2, WALK_TAKE_GROUPS | WALK_ZERO) != count2 || find->Failed()) return false;
    find->SetTable32(nullptr, 0);
    find->SetTable16(nullptr, 0);
    return true;
}

// The reverse of Extract: it positions the package at a table, builds the new entries from the old
// ones and lets a walk write them into the new image. The new count comes from the package and may
// differ from the old one.
bool DifferenceExtractor::Restore(IntermediateDatabase* find) {
    OffsetBuilder builder(m_package);
    struct Chunked {
        u32 table, section, role;
    } const order[4] = {{0, 3, kRoleSection3}, {4, 5, kRoleSection5}, {5, 4, kRoleSection4}, {2, 0, kRoleSection0}};
    for (const Chunked& c : order) {
        if (!m_package->SelectTable(c.table) ||
            !builder.Build32(m_old32[c.role], m_oldCount[c.role], m_maxEntries, &m_new32[c.role],
                             &m_newCount[c.role]))
            return false;
        find->SetTable32(m_new32[c.role], m_newCount[c.role]);
        find->WalkChunkedSection(c.section, WALK_PUT);
        if (find->Failed()) return false;
    }
    // Table 3 holds both columns of section 6 back to back, first fields and then second fields.
    // The second build starts where the first stopped reading, with no SelectTable between them,
    // so the two cannot be swapped.
    if (!m_package->SelectTable(3) ||
        !builder.Build32(m_old32[kRoleFirst], m_oldCount[kRoleFirst], m_maxEntries, &m_new32[kRoleFirst],
                         &m_newCount[kRoleFirst]) ||
        !builder.Build32(m_old32[kRoleSecond], m_oldCount[kRoleSecond], m_maxEntries, &m_new32[kRoleSecond],
                         &m_newCount[kRoleSecond]))
        return false;
    find->SetTable32(m_new32[kRoleFirst], m_newCount[kRoleFirst]);
    find->WalkSection(6, WALK_PUT_FIRST);
    find->SetTable32(m_new32[kRoleSecond], m_newCount[kRoleSecond]);
    find->WalkSection(6, WALK_PUT_SECOND);
    if (find->Failed()) return false;
    if (!m_package->SelectTable(1) ||
        !builder.Build16(m_old16, m_oldCount[kRole16], m_maxEntries, &m_new16, &m_newCount[kRole16]))
        return false;
    find->SetTable16(m_new16, m_newCount[kRole16]);
    find->WalkChunkedSection(2, WALK_PUT_GROUPS);
    find->SetTable32(nullptr, 0);
    find->SetTable16(nullptr, 0);
    return !find->Failed();
}

// One object serves one Run, since the tables and database sets it creates are released in the
// destructor. The offsets zeroed in the old find image are not put back, so oldSet cannot serve as
// a source again afterwards.
bool DifferenceExtractor::Run(CDATSetCache* oldSet, CDATSetCache* newSet, CDeltaGen* package) {
    if (oldSet == nullptr || newSet == nullptr || package == nullptr) return FailWith(m_error, ERR_PARAMETER, false);
    m_package = package;
    m_oldSet = new DRIVERSET(oldSet, m_crypto);
    m_newSet = new DRIVERSET(newSet, m_crypto);
    if (m_oldSet == nullptr || m_newSet == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    package->SetPosition(0);
    if (!RebuildFile(1, oldSet, newSet) || !RebuildFile(2, oldSet, newSet)) return false;
    if (!m_oldSet->OpenFindDatabase()) return false;
    IntermediateDatabase* oldFind = m_oldSet->Find();
    // Extract reads nothing from the package, so the position set here is still the start of the
    // file 0 stream when Apply runs. Apply must follow Extract, because the old image has to hold
    // zeros where the offsets were.
    if (!package->SelectSection(0) || !Extract(oldFind)) return false;
    CSmartDiff* diff = new CSmartDiff(oldSet->Image(0), newSet->Image(0), package);
    if (diff == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    const bool decoded = diff->Apply();
    if (!decoded) m_error.CopyFrom(diff->Error());
    delete diff;
    if (!decoded) return false;
    IntermediateDatabase* newFind = new IntermediateDatabase(newSet->Image(0), m_crypto, 1);
    if (newFind == nullptr) return FailWith(m_error, ERR_OUT_OF_MEMORY, false);
    // Handed over before its status is tested, so m_newSet deletes it on the failure paths below
    // as well.
    m_newSet->SetDatabase(0, newFind);
    if (newFind->GetStatus() != DB_STATUS_OK || !newFind->IsReady() || newFind->GetHeader()->Enciphered() != 0)
        return false;
    u64 findSize = 0;
    if (!newSet->Image(0)->GetSize(&findSize)) return false;
    // Restore takes the byte size of the new image as the upper limit of a table's entry count: an
    // image of 50000 bytes refuses a table of 50001 entries.
    m_maxEntries = static_cast<u32>(findSize);
    if (!Restore(newFind)) return false;
    // The check comes last because Restore has just changed the image, and the status is read
    // again after Reverify.
    return newFind->Reverify() && newFind->GetStatus() == DB_STATUS_OK;
}
