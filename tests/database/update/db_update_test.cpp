// The updater component through its class factory and raw interface slots:
// round trips by path and by name whose output loads with a new manager, the
// request, chain, event, cancel and warning cases, tampered packages, and
// faults at every write step and every package read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../db_manager_kit.h"
#include "../kind1_sets.h"
#include "database/update/db_update.h"
#include "host/raw_call.h"
#include "host/services/test_parameters.h"
#include "runtime/host/callback.h"
#include "runtime/component/entry_table.h"
#include "../update_host.h"
#include "../update_package_builder.h"

namespace db_update_test {

namespace {

using dattest::Bytes;
using testhost::RawCall;

// The three ids name a chain of sets: packages lead from kSetA to kSetB and from kSetB to kSetC.
// The tests read them back from event data and from the loaded database, so they must stay
// distinct.
const u32 kSetA = 0x5E7A1D01;
const u32 kSetB = 0x5E7A1D02;
const u32 kSetC = 0x5E7A1D03;
const u32 SLOT_UPDATE = 8;

// The events of the update under way, and the answer to event 46.
struct EventLog {
    // Each pair is the event number and its data pointer taken as a plain number. Events 43 and 44
    // carry a set id there, event 45 a warning number, and event 46 carries null.
    std::vector<std::pair<u16, u32>> events;
    u16 cancelAnswer = 0;
    int cancelAfter = 0;  // answer only from this poll on (0: first)
    int polls = 0;
};
// RecordEvent takes nothing from its context argument, so it reaches the running test's log
// through this pointer. The fixture sets it on construction and clears it on destruction; in
// between, one fixture at a time may own it.
EventLog* g_log = nullptr;

u16 RecordEvent(CallbackContext*, u16 event, u16, void* data, u32) {
    if (!g_log) return 0;
    g_log->events.push_back({event, AddressWord(data)});
    // The poll count is compared before it is raised. With cancelAfter 1 the first poll compares 0
    // and answers 0, the second compares 1 and gives cancelAnswer.
    if (event == EVENT_UPDATE_CANCEL_POLL) return g_log->polls++ >= g_log->cancelAfter ? g_log->cancelAnswer : 0;
    return 0;
}

// A set whose images carry `setId`; `variant` changes the repair and find content.
dattest::BuiltSet MakeSet(u32 setId, int variant, dattest::Route route = dattest::Route::B) {
    dattest::DatSetDesc desc = mgrtest::LoadableSet(route, 2);
    for (auto& image : desc.images) image.setId = setId;
    if (variant > 0) {
        // Image 2 holds the repair content and image 0 the find content. The edits go into the
        // description, before BuildSet makes images and files from it. Variant 2 flips bits in
        // repair byte 3 and appends 10 bytes (0, 2, 4 up to 18), so the sets differ in length as
        // well as in content.
        Bytes& repair = desc.images[2].sections[0].raw;
        repair[3] ^= static_cast<u8>(variant);
        for (int i = 0; i < 5 * variant; ++i) repair.push_back(static_cast<u8>(i * variant));
        desc.images[0].sections[0].raw[7] ^= static_cast<u8>(0x10 * variant);
    }
    return dattest::BuildSet(desc);
}

// Source and target ids are passed apart from the images, so the caller must keep them in step
// with the ids inside the sets. Set type 2 is the one the updater accepts in a first package;
// ChainAndSetCases passes 3 to be refused.
Bytes Kind2Package(const dattest::BuiltSet& from, const dattest::BuiltSet& to, u32 source, u32 target,
                   u8 packing = 0, u8 setType = 2) {
    updtest::PackageDesc desc;
    desc.kind = 2;
    desc.packing = packing;
    desc.setType = setType;
    desc.source = source;
    desc.target = target;
    // Kind2Payload also fills the section list, so it has to run before BuildPackage reads the
    // description.
    desc.payload = updtest::Kind2Payload(from.images, to.images, &desc.sectionList);
    return updtest::BuildPackage(desc);
}

// A DatFileList over owned strings.
struct List {
    List(u16 kind, std::vector<std::string> items) : names(std::move(items)) {
        // The pointers refer to the strings held in `names`. Moving a List keeps them valid
        // because the vectors hand over their storage, but a copy would still point into the
        // source. A test that replaces a name must also renew its pointer.
        for (const std::string& n : names) pointers.push_back(n.c_str());
        list.sourceKind = kind;
        list.count = static_cast<u16>(names.size());
        // An empty list gets a null array, which the updater refuses for packages. Tests that want
        // zero packages put a one-element array here and leave the count at 0.
        list.items = pointers.empty() ? nullptr : pointers.data();
    }
    std::vector<std::string> names;
    std::vector<const char*> pointers;
    DatFileList list{};
};

// Runs the updater against an in-memory file tree with counting hosts. A test places a set and
// packages in the tree, names the outputs, calls Run, then inspects the result code, the event log
// and the tree.
class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() : tree(services) {
        // The counting allocator is installed before anything is created, so that the balance
        // taken in the destructor covers the updater's blocks.
        func_table.SetHostAllocator(&allocator);
        services.SetCryptoProvider(&crypto);
        services.SetProductId(17).SetEngineVersion(5300);
        services.Registry().Register(10, &bzip2Factory);
        tree.directories = {"in", "out", "pkg"};
        g_log = &log;
        params.Add(100, AddressWord(&RecordEvent));
    }
    ~UpdateTest() override {
        g_log = nullptr;
        // These checks run while the members still exist and before the allocator is detached. An
        // updater that a test forgets to release shows up here as a live block.
        EXPECT_EQ(allocator.LiveBlocks(), 0);
        EXPECT_EQ(tree.liveObjects, 0);
        func_table.SetHostAllocator(nullptr);
    }

    // Asks for the factory of class 79, creates an object with interface 27 and drops the factory
    // at once. The caller owns the returned reference and must release it through SLOT_RELEASE.
    void* NewUpdater() {
        void* factory = nullptr;
        EXPECT_EQ(func_table.GetClassObject(79, 1, &factory), 0u);
        void* out = nullptr;
        EXPECT_EQ(RawCall<u32>(factory, testhost::SLOT_CREATE_INSTANCE, 27u, static_cast<void*>(&services), &out), 0u);
        RawCall<u32>(factory, testhost::SLOT_RELEASE);
        return out;
    }
    // Goes through the raw slot with the argument list spelled out, so a change of the update
    // signature must be repeated here. The handler may be null; UnusableRequests relies on that.
    u16 Call(void* updater, UpdateRequest* request, CParameterHandler* handler) {
        return RawCall<u16>(updater, SLOT_UPDATE, request, handler, static_cast<IHostCryptoProvider*>(&crypto),
                            static_cast<IClassRegistry*>(&services.Registry()));
    }
    // One update on a fresh object; `error` receives its record.
    u16 Run(List& current, List& output, List& packages, ErrorRecord* error = nullptr,
            CParameterHandler* handler = nullptr) {
        // A new object for every run, because an updater that has completed one update answers 2
        // to the next.
        void* updater = NewUpdater();
        UpdateRequest request{0, &current.list, &output.list, &packages.list};
        const u16 result = Call(updater, &request, handler ? handler : params.Handler());
        // The record is reached through a pointer obtained from the updater, so it is copied out
        // before the release.
        if (error) *error = *RawCall<ErrorRecord*>(updater, testhost::SLOT_GET_ERROR);
        RawCall<u32>(updater, testhost::SLOT_RELEASE);
        return result;
    }

    // Places a set under `dir` (paths) or as bare names; answers the list.
    List PutSet(const dattest::BuiltSet& set, bool byName, const std::string& prefix) {
        std::vector<std::string> names;
        // Any order: repair, find, names.
        const int order[3] = {2, 0, 1};
        // The list order is 2, 0, 1 while each name keeps its file number, as in in/cur2.dat,
        // in/cur0.dat, in/cur1.dat. The updater therefore cannot rely on position to tell the
        // files apart, and tests that index `names` must allow for the shift.
        for (int k : order) {
            const std::string name = byName ? prefix + std::to_string(k) : "in/" + prefix + std::to_string(k) + ".dat";
            tree.files[name] = set.files[k];
            names.push_back(name);
        }
        return List(byName ? 1 : 0, names);
    }
    // The order find, names, repair matches indices 0, 1, 2 of a built set, which lets tests
    // compare outputs and images by the same index. By name, the tree must also be told which
    // names are outputs.
    List Outputs(bool byName) {
        if (byName) {
            tree.outputNames = {"newfind", "newnames", "newrepair"};
            return List(1, {"newfind", "newnames", "newrepair"});
        }
        return List(0, {"out/find.dat", "out/names.dat", "out/repair.dat"});
    }
    List PutPackages(const std::vector<Bytes>& packages, bool byName) {
        std::vector<std::string> names;
        // Packages keep the order of the vector, which is the order in which the updater applies
        // them.
        for (size_t i = 0; i < packages.size(); ++i) {
            const std::string name = byName ? "pkg" + std::to_string(i) : "pkg/p" + std::to_string(i);
            tree.files[name] = packages[i];
            names.push_back(name);
        }
        return List(byName ? 1 : 0, names);
    }
    std::vector<Bytes> OutputFiles(const List& output) {
        std::vector<Bytes> files;
        // A missing output yields empty bytes, so the result stays aligned with the list. Counting
        // first also keeps operator[] from adding the file to the tree.
        for (const std::string& n : output.names) files.push_back(tree.files.count(n) ? tree.files[n] : Bytes());
        return files;
    }
    // Loads three DAT files with a new manager; answers the set id of table
    // 0 (column 32 of the find row), 0 when the set does not load.
    u32 LoadedSetId(const std::vector<Bytes>& files) {
        u32 id = 0;
        {
            mgrtest::ManagerHost manager(&func_table);
            std::unique_ptr<mgrtest::HostSet> set(new mgrtest::HostSet);
            for (const Bytes& f : files) set->Add(f);
            if (manager.SetMode(2) && manager.Register(2, set->Descriptor()) && manager.Load()) {
                u32 registration = 0;
                void* db = manager.Newest(&registration);
                // Table 0 is queried for the row whose column 29 equals 0. The columns come back
                // in the order requested, so index 1 of the row is column 32, the set id.
                const addr_word key = 0;
                const auto rows = db ? mgrtest::RawRows(db, 0, {29, 32}, 29, &key) : std::vector<std::vector<addr_word>>();
                if (!rows.empty()) id = rows[0][1];
            }
            // The set is declared after the manager and so is destroyed first. The explicit
            // release lets the manager go while the set's files still exist.
            manager.Release();
        }
        // The fixture's allocator is put back once the manager's scope has ended, so blocks of
        // later updates are counted by it again.
        func_table.SetHostAllocator(&allocator);
        return id;
    }
    std::vector<u16> EventKinds() const {
        std::vector<u16> kinds;
        for (const auto& e : log.events) kinds.push_back(e.first);
        return kinds;
    }

    // Faults at every write step of every output (`writes`) or at every
    // package read: the result is not 0, nothing is written after the fault
    // (nothing at all for a read fault) and the current set stays loadable.
    void FaultRun(bool byName, bool writes) {
        const dattest::BuiltSet a = MakeSet(kSetA, 0), b = MakeSet(kSetB, 1);
        List current = PutSet(a, byName, "cur");
        List output = Outputs(byName);
        List pkgs = PutPackages({Kind2Package(a, b, kSetA, kSetB)}, byName);
        tree.writeSteps = 0;
        tree.faultyReads = 0;
        // The clean run measures how many write steps and package reads one update takes. These
        // totals become the bounds of the fault loop, so the counters have to be zero beforehand.
        ASSERT_EQ(Run(current, output, pkgs), 0);
        const int steps = tree.writeSteps;
        const int reads = tree.faultyReads;
        // Per file: open, OpenWrite, SetSize, a write, CloseWrite, Commit.
        EXPECT_GE(steps, 3 * 6);
        EXPECT_GE(reads, 4);
        for (int n = 1; n <= (writes ? steps : reads); ++n) {
            SCOPED_TRACE(n);
            // The counters restart for each run so that n means the n-th step of this update.
            // Without the reset the fault would be counted from earlier runs.
            tree.writeSteps = tree.stepsAfterFault = tree.faultyReads = 0;
            (writes ? tree.failWriteStep : tree.failRead) = n;
            EXPECT_NE(Run(current, output, pkgs), 0);
            EXPECT_EQ(tree.stepsAfterFault, 0);
            if (!writes) {
                // All package reads come before the first write step, so a failing read must leave
                // the outputs untouched.
                EXPECT_EQ(tree.writeSteps, 0);
            }
        }
        tree.failWriteStep = tree.failRead = 0;
        // List position 0 holds file 2, and positions 1 and 2 hold files 0 and 1. Once the tree is
        // shown equal to `a`, loading a.files proves the same for the files in the tree.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(tree.files[current.names[k]], a.files[k == 0 ? 2 : k - 1]);
        EXPECT_EQ(LoadedSetId({a.files[0], a.files[1], a.files[2]}), kSetA);
    }

    // Members are destroyed in reverse order, so the allocator outlives the others. `services`
    // must stay ahead of `tree`, which is constructed from it.
    testhost::TestAllocator allocator;
    testhost::TestCryptoProvider crypto;
    testhost::Bzip2ContainerFactory bzip2Factory;
    testhost::TestHostServices services;
    updtest::UpdateHost tree;
    testhost::TestParameters params;
    EventLog log;
};

TEST_F(UpdateTest, RecordLayouts) {
    HOST_LAYOUT_ASSERT(sizeof(HostNamedItemRequest) == 8, "");
    HOST_LAYOUT_ASSERT(offsetof(UpdateRequest, packages) == 12, "");
    static_assert(offsetof(DatFileList, items) == 8, "");
    void* updater = NewUpdater();
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(RawCall<u32>(updater, testhost::SLOT_GET_CLASS_ID), 79u);
    void* again = nullptr;
    // The same interface gives back the same pointer with one more reference, which is why there
    // are two releases in this test.
    EXPECT_EQ(RawCall<u32>(updater, testhost::SLOT_QUERY_INTERFACE, 27u, &again), 0u);
    EXPECT_EQ(again, updater);
    RawCall<u32>(again, testhost::SLOT_RELEASE);
    // `again` still holds the old address here, so the null check below shows that a refused query
    // clears the caller's pointer.
    EXPECT_EQ(RawCall<u32>(updater, testhost::SLOT_QUERY_INTERFACE, 7u, &again), 3u);
    EXPECT_EQ(again, nullptr);
    RawCall<u32>(updater, testhost::SLOT_RELEASE);
}

TEST_F(UpdateTest, RoundTripsByPathAndByName) {
    const dattest::BuiltSet a = MakeSet(kSetA, 0), b = MakeSet(kSetB, 1), c = MakeSet(kSetC, 2);
    // Packing 0 is bzip2 and packing 1 is deflate, so one chain covers both and the second package
    // applies to the result of the first.
    const std::vector<Bytes> packages = {Kind2Package(a, b, kSetA, kSetB, 0), Kind2Package(b, c, kSetB, kSetC, 1)};
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by path");
        tree.files.clear();
        log.events.clear();
        tree.namedRequests.clear();
        List current = PutSet(a, byName, "cur");
        List output = Outputs(byName);
        List pkgs = PutPackages(packages, byName);
        ErrorRecord error;
        ASSERT_EQ(Run(current, output, pkgs, &error), 0) << error.code;
        EXPECT_FALSE(error.IsSet());
        // Event 43 reports the current set once. Each package then brings a cancel poll, 46,
        // followed by 44 with the id of the set it produced.
        const std::vector<std::pair<u16, u32>> expected = {{43, kSetA}, {46, 0}, {44, kSetB}, {46, 0}, {44, kSetC}};
        EXPECT_EQ(log.events, expected);
        const std::vector<Bytes> files = OutputFiles(output);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(tree.committed.count(output.names[k]), 1u);
            const dattest::DatCheck check = dattest::CheckDatFile(&crypto, files[k]);
            ASSERT_TRUE(check.accepted) << check.reason;
            EXPECT_EQ(check.storageByte, 1);
            // The first 48 bytes of an image are not stored as content. An image of 100 bytes
            // would give 52 content bytes, padded to 56 for the next multiple of 8, and a file of
            // 61 + 56 = 117 bytes.
            EXPECT_EQ(check.sizeBlock.contentSize, c.images[k].size() - 48);
            EXPECT_EQ(files[k].size(), 61 + ((c.images[k].size() - 48 + 7) & ~size_t(7)));
            EXPECT_TRUE(std::equal(c.images[k].begin() + 48, c.images[k].end(), check.plainBody.begin()));
        }
        if (byName) {
            // Every named item is asked for with the update's callback.
            EXPECT_EQ(tree.namedRequests.size(), 3u + 2u + 3u);
        }
        EXPECT_EQ(LoadedSetId(files), kSetC);
    }
}

TEST_F(UpdateTest, NoPackagesWritesTheCurrentSetBack) {
    const dattest::BuiltSet a = MakeSet(kSetA, 0);
    List current = PutSet(a, false, "cur");
    List output = Outputs(false);
    List none(0, {});
    std::vector<const char*> empty(1, nullptr);
    none.list.items = empty.data();
    ASSERT_EQ(Run(current, output, none), 0);
    // No poll appears because the cancel question belongs to a package, and there is none.
    EXPECT_EQ(EventKinds(), std::vector<u16>{43});
    EXPECT_EQ(LoadedSetId(OutputFiles(output)), kSetA);

    // A set signed only in its wrappers would be written unloadable: refused.
    tree.files.clear();
    log.events.clear();
    tree.writeSteps = 0;
    const dattest::BuiltSet wrapped = MakeSet(kSetA, 0, dattest::Route::A);
    List current2 = PutSet(wrapped, false, "cur");
    ErrorRecord error;
    EXPECT_EQ(Run(current2, output, none, &error), 8);
    EXPECT_EQ(error.code, static_cast<u32>(ERR_DAT_CORRUPTED));
    EXPECT_EQ(tree.writeSteps, 0);
}

TEST_F(UpdateTest, UnusableRequests) {
    const dattest::BuiltSet a = MakeSet(kSetA, 0);
    List current = PutSet(a, false, "cur");
    List output = Outputs(false);
    List none(0, {});
    std::vector<const char*> empty(1, nullptr);
    none.list.items = empty.data();
    List two(0, {current.names[0], current.names[1]});
    List four(0, {"out/a", "out/b", "out/c", "out/d"});
    List nullItems(0, {});
    List otherKind = Outputs(false);
    // The outputs are valid paths; only the kind differs from the one used by the current set and
    // the packages.
    otherKind.list.sourceKind = 2;
    struct Case {
        const char* name;
        List* current;
        List* output;
        List* packages;
    } const cases[] = {
        {"two current files", &two, &output, &none},
        {"four outputs", &current, &four, &none},
        {"no package array", &current, &output, &nullItems},
        {"outputs of another kind", &current, &otherKind, &none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.events.clear();
        // An unchanged creation count shows that the request is refused before the updater makes
        // any directory object.
        const int created = tree.directoryFactory.Creations();
        ErrorRecord error;
        EXPECT_EQ(Run(*c.current, *c.output, *c.packages, &error), 3);
        EXPECT_EQ(error.code, static_cast<u32>(ERR_API_PARAMETER));
        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(tree.directoryFactory.Creations(), created);
    }
    // Parameters: none, or no callback.
    testhost::TestParameters noCallback;
    // The handler exists but holds only parameter 101. The callback is looked up under 100, so
    // this must fail just as a null handler does.
    noCallback.Add(101, 5);
    void* updater = NewUpdater();
    UpdateRequest request{0, &current.list, &output.list, &none.list};
    EXPECT_EQ(Call(updater, &request, nullptr), 3);
    RawCall<u32>(updater, testhost::SLOT_RELEASE);
    EXPECT_EQ(Run(current, output, none, nullptr, noCallback.Handler()), 3);
    // A second update on one object answers 2 and changes nothing.
    updater = NewUpdater();
    ASSERT_EQ(Call(updater, &request, params.Handler()), 0);
    // Steps are recorded after the first, successful update, so the refused second call can be
    // shown to write nothing more.
    const int steps = tree.writeSteps;
    log.events.clear();
    EXPECT_EQ(Call(updater, &request, params.Handler()), 2);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(tree.writeSteps, steps);
    EXPECT_FALSE(RawCall<ErrorRecord*>(updater, testhost::SLOT_GET_ERROR)->IsSet());
    RawCall<u32>(updater, testhost::SLOT_RELEASE);
}

TEST_F(UpdateTest, ChainAndSetCases) {
    const dattest::BuiltSet a = MakeSet(kSetA, 0), b = MakeSet(kSetB, 1), c = MakeSet(kSetC, 2);
    const Bytes ab = Kind2Package(a, b, kSetA, kSetB), bc = Kind2Package(b, c, kSetB, kSetC);
    Bytes corrupt = ab;
    // One bit flipped well inside the package; the flip at byte 0 below spoils its opening
    // instead. The two must lead to different warnings, 2 and 1.
    corrupt[100] ^= 1;
    Bytes wrongMagic = ab;
    wrongMagic[0] ^= 1;
    struct Case {
        const char* name;
        std::vector<Bytes> packages;
        u16 result;
        std::vector<u16> events;
        u32 warning;  // 0: none
    } const cases[] = {
        {"first package from another set", {bc}, 17, {45}, 3},
        {"second package from elsewhere", {ab, ab}, 17, {45}, 4},
        {"first package of another type", {Kind2Package(a, b, kSetA, kSetB, 0, 3)}, 17, {45}, 5},
        {"second package of another type", {ab, Kind2Package(b, c, kSetB, kSetC, 0, 3)}, 3, {}, 0},
        {"corrupt package", {ab, corrupt}, 17, {45}, 2},
        {"not a package", {wrongMagic}, 17, {45}, 1},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        tree.files.clear();
        log.events.clear();
        List current = PutSet(a, false, "cur");
        List output = Outputs(false);
        List pkgs = PutPackages(cs.packages, false);
        EXPECT_EQ(Run(current, output, pkgs), cs.result);
        // Event 43 is absent in every case, even where the first package is good, so the whole
        // chain is checked before the update is announced. A wrong type in the first package is a
        // warning with result 17, but a type differing between packages gives 3 and no event.
        EXPECT_EQ(EventKinds(), cs.events);
        if (cs.warning) {
            ASSERT_FALSE(log.events.empty());
            // The corrupt package also names kSetA as its source, although the set would be at
            // kSetB by then. Warning 2 rather than 4 shows that damage is detected before the
            // chain is compared.
            EXPECT_EQ(log.events[0].second, cs.warning);
        }
        EXPECT_EQ(tree.writeSteps, 0);
    }
    // Two files of kind 1 in the current set; a current file that is missing.
    tree.files.clear();
    log.events.clear();
    List current = PutSet(a, false, "cur");
    current.names[0] = current.names[2];
    // Assigning the string may move its characters, so the pointer the updater sees has to be
    // taken again.
    current.pointers[0] = current.names[0].c_str();
    List output = Outputs(false);
    List none = PutPackages({}, false);
    std::vector<const char*> empty(1, nullptr);
    none.list.items = empty.data();
    EXPECT_EQ(Run(current, output, none), 3);
    List missing = PutSet(a, false, "cur");
    // Position 1 is the find file, because PutSet lists the files as 2, 0, 1.
    missing.names[1] = "in/nothing.dat";
    missing.pointers[1] = missing.names[1].c_str();
    EXPECT_EQ(Run(missing, output, none), 17);
    EXPECT_EQ(log.events.back(), (std::pair<u16, u32>{45, 8}));
}

TEST_F(UpdateTest, CancelNoOutputAndMissingDirectory) {
    const dattest::BuiltSet a = MakeSet(kSetA, 0), b = MakeSet(kSetB, 1), c = MakeSet(kSetC, 2);
    const std::vector<Bytes> packages = {Kind2Package(a, b, kSetA, kSetB), Kind2Package(b, c, kSetB, kSetC)};
    List current = PutSet(a, false, "cur");
    List output = Outputs(false);
    List pkgs = PutPackages(packages, false);
    // Cancelled before the first and before the second package.
    for (int after : {0, 1}) {
        log.events.clear();
        log.cancelAnswer = 1;
        log.cancelAfter = after;
        // The log outlives each run, so the poll count must restart or the second round would
        // cancel too early.
        log.polls = 0;
        ErrorRecord error;
        EXPECT_EQ(Run(current, output, pkgs, &error), 9);
        EXPECT_EQ(error.code, static_cast<u32>(ERR_CALLER_DENIED));
        const std::vector<u16> kinds = EventKinds();
        // The number of finished packages equals `after`: none when the first poll cancels, one
        // when the second does.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u16{44}), after);
        EXPECT_EQ(tree.writeSteps, 0);
    }
    log.cancelAnswer = 0;
    // Parameter 611: all but the write.
    testhost::TestParameters noOutput;
    noOutput.Add(100, AddressWord(&RecordEvent)).Add(611, 1);
    log.events.clear();
    EXPECT_EQ(Run(current, output, pkgs, nullptr, noOutput.Handler()), 0);
    // The event sequence is that of a full update, so a caller with parameter 611 set to 1 cannot
    // tell from the events that nothing was written.
    EXPECT_EQ(EventKinds(), (std::vector<u16>{43, 46, 44, 46, 44}));
    EXPECT_EQ(tree.writeSteps, 0);
    // Output into a directory that does not exist.
    List nowhere(0, {"gone/find.dat", "gone/names.dat", "gone/repair.dat"});
    log.events.clear();
    ErrorRecord error;
    // The directory "gone" is not among those the fixture creates. This counts as a bad parameter,
    // with result 3, and raises no warning event.
    EXPECT_EQ(Run(current, nowhere, pkgs, &error), 3);
    EXPECT_EQ(error.code, static_cast<u32>(ERR_API_PARAMETER));
    const std::vector<u16> kinds = EventKinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u16{45}), 0);
}

TEST_F(UpdateTest, PackagesThatDoNotBuildASoundSet) {
    const dattest::BuiltSet a = MakeSet(kSetA, 0), b = MakeSet(kSetB, 1);
    // A stream whose repair image differs from its section's digest.
    Bytes other = b.images[2];
    other[60] ^= 1;
    // Only the third stream is supplied. It turns the repair image of `a` into `other`, whose byte
    // 60 is changed, while b's own images are still passed as the target.
    const Bytes diffs[3] = {Bytes(), Bytes(), updtest::EncodeDifference(a.images[2], other)};
    updtest::PackageDesc mismatch;
    mismatch.source = kSetA;
    mismatch.target = kSetB;
    mismatch.payload = updtest::Kind2Payload(a.images, b.images, &mismatch.sectionList, diffs);
    // Images of 48 bytes: nothing to store.
    const Bytes small[3] = {Bytes(48, 0), Bytes(48, 0), Bytes(48, 0)};
    updtest::PackageDesc empty;
    empty.source = kSetA;
    empty.target = kSetB;
    empty.payload = updtest::Kind2Payload(a.images, small, &empty.sectionList);
    // A valid package whose images are not signed: the set would not load.
    const dattest::BuiltSet unsignedB = MakeSet(kSetB, 1, dattest::Route::None);
    for (const Bytes& package : {updtest::BuildPackage(mismatch), updtest::BuildPackage(empty),
                                 Kind2Package(a, unsignedB, kSetA, kSetB)}) {
        tree.files.clear();
        List current = PutSet(a, false, "cur");
        List output = Outputs(false);
        List pkgs = PutPackages({package}, false);
        ErrorRecord error;
        EXPECT_EQ(Run(current, output, pkgs, &error), 8);
        // The three packages fail at different points, so either code is accepted. What matters is
        // result 8 and that no output was touched.
        EXPECT_TRUE(error.code == ERR_DRIVER_FAILED || error.code == ERR_DAT_CORRUPTED) << error.code;
        EXPECT_EQ(tree.writeSteps, 0);
    }
}

namespace k1 {
// Each row starts with its set id. The same row must go to Kind1SetDesc and Kind1Package, or the
// package would describe other values than the set contains.
const updtest::Kind1Values a{kSetA, 0x1000, 0x2000, 0x3000, 0x4000, 0x100, 0x300};
const updtest::Kind1Values b{kSetB, 0x0FFF, 0x2222, 0xDEAD, 0x4444, 0x105, 0x1234};
const updtest::Kind1Values c{kSetC, 0x0FFE, 0x2223, 0xBEEF, 0x4445, 0x10A, 0x4321};
}  // namespace k1

TEST_F(UpdateTest, DatabaseDifferenceRoundTrip) {
    const dattest::BuiltSet A = dattest::BuildSet(updtest::Kind1SetDesc(k1::a, 0));
    const dattest::BuiltSet B = dattest::BuildSet(updtest::Kind1SetDesc(k1::b, 1));
    const dattest::BuiltSet C = dattest::BuildSet(updtest::Kind1SetDesc(k1::c, 2));
    // Loading the starting set first separates a badly built set from a failure in the update.
    ASSERT_EQ(LoadedSetId({A.files[0], A.files[1], A.files[2]}), kSetA);
    // Kind 1 (deflate), kind 2 (bzip2), kind 1 (bzip2) by name; kind 1 alone by path.
    const std::vector<Bytes> chain = {updtest::Kind1Package(A, B, k1::a, k1::b, 1), Kind2Package(B, C, kSetB, kSetC),
                                      updtest::Kind1Package(C, B, k1::c, k1::b, 0)};
    for (bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "by name" : "by path");
        tree.files.clear();
        log.events.clear();
        List current = PutSet(A, byName, "cur");
        List output = Outputs(byName);
        List pkgs = PutPackages(byName ? chain : std::vector<Bytes>{chain[0]}, byName);
        ErrorRecord error;
        ASSERT_EQ(Run(current, output, pkgs, &error), 0) << error.code;
        const std::vector<Bytes> files = OutputFiles(output);
        for (int k = 0; k < 3; ++k) {
            const dattest::DatCheck check = dattest::CheckDatFile(&crypto, files[k]);
            ASSERT_TRUE(check.accepted) << check.reason;
            EXPECT_TRUE(std::equal(B.images[k].begin() + 48, B.images[k].end(), check.plainBody.begin())) << k;
        }
        EXPECT_EQ(log.events.back(), (std::pair<u16, u32>{44, kSetB}));
        EXPECT_EQ(LoadedSetId(files), kSetB);
    }
}

TEST_F(UpdateTest, DatabaseDifferenceRefusals) {
    using updtest::Kind1Section;
    const dattest::BuiltSet A = dattest::BuildSet(updtest::Kind1SetDesc(k1::a, 0));
    const dattest::BuiltSet B = dattest::BuildSet(updtest::Kind1SetDesc(k1::b, 1));
    const dattest::BuiltSet enciphered = dattest::BuildSet(updtest::Kind1SetDesc(k1::a, 0, true));
    auto drop = [](u8 id) {
        return [id](std::vector<Kind1Section>& s) {
            for (size_t i = 0; i < s.size(); ++i)
                if (s[i].id == id) s.erase(s.begin() + static_cast<long>(i));
        };
    };
    auto replace = [](u8 id, Bytes data) {
        return [id, data](std::vector<Kind1Section>& s) {
            for (Kind1Section& x : s)
                if (x.id == id) x.data = data;
        };
    };
    struct Case {
        const char* name;
        const dattest::BuiltSet* from;
        // Edits the section list that goes into the package; a null function leaves it as built.
        // The first case needs no edit, since its fault lies in the current set.
        std::function<void(std::vector<Kind1Section>&)> tweak;
    } const cases[] = {
        {"enciphered find image", &enciphered, nullptr},
        {"no offset table 3", &A, drop(6)},
        {"no find section", &A, drop(0)},
        {"run past the old table", &A,
         replace(6, updtest::OffsetTableWriter(2).Op(2).Put16(1).Put16(0).Finish())},
        {"run past the new table", &A,
         replace(6, updtest::OffsetTableWriter(1).Op(2).Put16(0).Put16(0).Finish())},
        {"table cut short", &A, replace(6, updtest::OffsetTableWriter(2).Op(250).Finish())},
        {"table too small for the items", &A, replace(4, updtest::LiteralTable16({7}))},
        {"table of a size past the bound", &A, replace(3, updtest::OffsetTableWriter(0x20000000).Finish())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.files.clear();
        tree.writeSteps = 0;
        List current = PutSet(*c.from, false, "cur");
        List output = Outputs(false);
        // The package is built from the same set that was placed as current, so it passes the
        // source check and the refusal comes from its content.
        List pkgs = PutPackages({updtest::Kind1Package(*c.from, B, k1::a, k1::b, 1, c.tweak)}, false);
        ErrorRecord error;
        // Result 8, not the 17 of a package turned away with a warning, places the failure in
        // applying the difference.
        EXPECT_EQ(Run(current, output, pkgs, &error), 8);
        EXPECT_EQ(error.code, static_cast<u32>(ERR_DAT_CORRUPTED));
        EXPECT_EQ(tree.writeSteps, 0);
    }
}

// The arguments are byName, then writes. Both ways of naming outputs are run because each must
// stop writing at the failed step.
TEST_F(UpdateTest, FaultsAtEveryWriteStepByPath) { FaultRun(false, true); }
TEST_F(UpdateTest, FaultsAtEveryWriteStepByName) { FaultRun(true, true); }
// Faults at every read of a package: nothing is written at all.
TEST_F(UpdateTest, FaultsAtEveryPackageRead) { FaultRun(false, false); }

}  // namespace

}  // namespace db_update_test
