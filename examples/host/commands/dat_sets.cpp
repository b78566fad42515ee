/*
 * Loads three database files as one set and a fourth as an extra set, then prints the load
 * statuses and the answers to a fixed series of queries. The arguments are checked and the files
 * read into memory first; only then is the allocator installed and the database manager created.
 * The manager reports through status structures on the caller's stack, which are printed whether
 * or not the load succeeds. The queries run only on a loaded database, and only that path returns
 * 0.
 */
#include "commands/dat_sets.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "database/manager/db_manager.h"
#include "database/query/query_interfaces.h"
#include "host/objects/memory_scan_object.h"
#include "host/services/test_crypto_provider.h"
#include "runtime/component/entry_table.h"
#include "runtime/memory/host_allocator.h"
#include "runtime/host/host_services.h"

#include "kit/host_classes.h"
#include "kit/host_kit.h"
#include "scan/signature_set.h"

namespace {

const u16 kProductId = 77;  // listed by the sample set's defaults
const u32 kNsisCode = 0x4E534953;

// Takes two characters for each byte, so text starting "0fa0" gives 0x0F and then 0xA0. The length
// test comes first because the loop reads at fixed offsets up to 31. On false, out may be partly
// filled.
bool ParseDigest(const char* text, u8 out[16]) {
    if (strlen(text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        if (sscanf(text + 2 * i, "%2x", &value) != 1) return false;
        out[i] = static_cast<u8>(value);
    }
    return true;
}

// The first row's value in `column` of the rows of `table` whose `keyColumn` is `key`.
bool FirstValue(IDatabase* db, u32 table, u32 keyColumn, addr_word key, u32 column, addr_word* out) {
    // First moves to the first matching row, and its own value is discarded because it only
    // repeats the key column; GetValue then reads the wanted column of that row. False covers a
    // refused query, no matching row and a missing value alike, and the result set is released in
    // each case where there is one.
    IResultSet* answer = nullptr;
    if (!db->Query(table, keyColumn, &key, &answer) || !answer) return false;
    addr_word ignored = 0;
    const bool ok = answer->First(keyColumn, &ignored) && answer->GetValue(column, out);
    answer->Release();
    return ok;
}

// Queries with a null key list a table's rows, and those with a key go through FirstValue. A
// lookup that finds nothing mostly just leaves out its line, and nothing here changes the exit
// status.
void PrintAnswers(IDBManager* manager, IDatabase* db, const u8 hit[16], const u8 miss[16]) {
    // Table 0: kind and column 33 of each usable file.
    IResultSet* answer = nullptr;
    if (db->Query(0, 1, nullptr, &answer) && answer) {
        addr_word kind = 0, value = 0;
        for (bool ok = answer->First(29, &kind); ok; ok = answer->Next(29, &kind)) {
            // A row without column 33 still gets its line, with 0 in place of the value left from
            // the previous row.
            if (!answer->GetValue(33, &value)) value = 0;
            printf("info kind %u column33 %u\n", static_cast<u32>(kind), static_cast<u32>(value));
        }
        answer->Release();
    }
    // Table 4: the container codes; the class of the NSIS code.
    u32 codes = 0;
    // Cleared before the pointer is reused, so the test after Query cannot pass on the result set
    // released above.
    answer = nullptr;
    if (db->Query(4, 1, nullptr, &answer) && answer) {
        addr_word value = 0;
        for (bool ok = answer->First(42, &value); ok; ok = answer->Next(42, &value)) ++codes;
        answer->Release();
    }
    printf("container codes %u\n", codes);
    addr_word nsisClass = 0;
    // The reverse direction of the listing above: column 43 is matched against the code and column
    // 42 of that row is the answer.
    if (FirstValue(db, 4, 43, kNsisCode, 42, &nsisClass)) printf("container NSIS class %u\n", static_cast<u32>(nsisClass));
    // Table 9: the name of driver 0.
    addr_word text = 0, length = 0;
    answer = nullptr;
    if (db->Query(9, 1, nullptr, &answer) && answer) {
        // Column 14 holds the address of the text and column 15 its length. Printing by length
        // needs no terminating zero, and it happens while the result set is still held.
        if (answer->First(14, &text) && answer->GetValue(15, &length) && text != 0)
            printf("driver 0 name %.*s\n", static_cast<int>(length),
                   WordAddress<const char>(text));
        answer->Release();
    }
    // Table 21: default 7.
    addr_word value = 0;
    if (FirstValue(db, 21, 59, 7, 60, &value)) printf("default 7 %u\n", static_cast<u32>(value));

    // The MD5 database: a hit answers its detection id (asked through Select).
    IDatabase* md5 = nullptr;
    // Having no MD5 database is an accepted outcome: the line is printed and the command can still
    // end with 0.
    if (!manager->GetMD5Database(&md5)) {
        printf("md5 database none\n");
        return;
    }
    const u8* digests[2] = {hit, miss};
    for (const u8* digest : digests) {
        // The key word here holds the address of the 16 digest bytes, whereas the lookups above
        // put the value itself in the word.
        const addr_word key = AddressWord(digest);
        answer = nullptr;
        const bool answered = md5->Query(24, 0, &key, &answer);
        printf("md5 ");
        for (int i = 0; i < 16; ++i) printf("%02x", digest[i]);
        if (!answered || !answer) {
            printf(" miss\n");
            continue;
        }
        printf(" hit ids");
        // The ids are found by probing: each of 1 to 64 is tried, and those for which Select gives
        // a result set are printed. An answer that selects 5 and 9 prints "hit ids 5 9".
        for (addr_word id = 1; id <= 64; ++id) {
            IResultSet* selected = nullptr;
            if (answer->Select(0, &id, &selected) && selected) {
                printf(" %u", static_cast<u32>(id));
                selected->Release();
            }
        }
        printf("\n");
        answer->Release();
    }
}

}  // namespace

// Reads args[0] to args[5] without a count, so the caller must supply all six: three files of the
// set, the extra file, the digest expected to hit and the one expected to miss.
int LoadDatSets(const EntryTable* table, IHostAllocator* allocator, IClassRegistry* registry, char** args) {
    u8 hit[16], miss[16];
    if (!ParseDigest(args[4], hit) || !ParseDigest(args[5], miss)) {
        fprintf(stderr, "digests are 32 hexadecimal digits\n");
        return 2;
    }
    std::vector<u8> contents[4];
    std::string reason;
    for (int i = 0; i < 4; ++i) {
        if (!example::ReadRegularFile(args[i], &contents[i], &reason)) {
            fprintf(stderr, "cannot read %s: %s\n", args[i], reason.c_str());
            return 2;
        }
    }
    // The host's memory objects use the library's page-cache class through
    // the static archive: it takes the same allocator.
    func_table.SetHostAllocator(allocator);
    // A set that does not load is an error.
    int status = 2;
    {
        // This inner block ends before the allocator is taken out again, so the objects declared
        // in it are destroyed while it is still installed.
        testhost::TestCryptoProvider crypto;
        example::HostServices services(registry, &crypto, kProductId);
        testhost::MemoryScanObject* objects[4];
        IScanObject* streams[4];
        for (int i = 0; i < 4; ++i) {
            objects[i] = new testhost::MemoryScanObject(contents[i], args[i]);
            streams[i] = objects[i]->Itf();
        }
        DatFileStatus files[4] = {};
        // The descriptors lead through these pointer arrays to the four entries of files, so the
        // load results can be read there directly. Entries 0 to 2 belong to the set and entry 3 to
        // the extra one, matching the order of streams.
        DatFileStatus* setFiles[3] = {&files[0], &files[1], &files[2]};
        DatFileStatus* extraFiles[1] = {&files[3]};
        DatSetStatus setStatus = {}, extraStatus = {};
        setStatus.fileCount = 3;
        setStatus.files = setFiles;
        extraStatus.fileCount = 1;
        extraStatus.files = extraFiles;
        DatSetDescriptor set = {3, streams, &setStatus};
        DatSetDescriptor extra = {1, streams + 3, &extraStatus};

        IDBManager* manager = example::CreateDatabaseManager(table, &services);
        // The chain stops at the first refusal, and nothing is loaded unless the mode and both
        // registrations were accepted.
        if (manager && manager->SetDatabaseMode(2) && manager->RegisterDatabaseSet(2, &set) &&
            manager->RegisterDatabaseSet(4, &extra)) {
            const bool loaded = manager->LoadDatabaseSets(nullptr, false);
            printf("loaded %s, %u set(s)\n", loaded ? "yes" : "no", manager->GetDatabaseCount());
            printf("set status %u\n", setStatus.setStatus);
            for (int i = 0; i < 3; ++i)
                printf("file %d kind %u status %u\n", i, files[i].kind, files[i].status);
            printf("extra status %u kind %u file status %u\n", extraStatus.setStatus, files[3].kind, files[3].status);
            IDatabase* db = nullptr;
            if (loaded && manager->GetNewestDatabase(&db)) {
                PrintAnswers(manager, db, hit, miss);
                status = 0;
            } else {
                // The file whose status is set names the reason.
                int failed = 0;
                while (failed < 3 && files[failed].status == DAT_SET_OK) ++failed;
                if (failed < 3)
                    fprintf(stderr, "cannot load the set: %s: %s\n", example::EscapeName(args[failed]).c_str(),
                            contents[failed].empty() ? "empty file" : example::scan::SetStatusText(files[failed].status));
                else
                    fprintf(stderr, "cannot load the set: %s\n",
                            setStatus.setStatus != DAT_SET_OK ? example::scan::SetStatusText(setStatus.setStatus)
                                                              : "the set did not load");
            }
        } else {
            fprintf(stderr, "the database manager refused the set\n");
        }
        // The manager goes before the scanned objects whose streams it was given.
        if (manager) manager->Release();
        for (testhost::MemoryScanObject* object : objects) object->Release();
    }
    // No return lies between installing the allocator and this line, so each path that installs it
    // also removes it.
    func_table.SetHostAllocator(nullptr);
    return status;
}
