// Whole-file removal, deletion and the return to the object's own name as
// the repair rows run them, over memory objects that answer the host's
// interface 19: what is deleted, reported and renamed, and the
// RepairOutcome, RunStatus and RunResult each row leaves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "host/machine/removal_machine.h"
#include "host/machine/vm_assembler.h"
#include "machine/repair/rem_troj.h"
#include "machine/analyser/virtran_file_analyser.h"
#include "machine/interpreter/virtran_interpreter.h"
#include "machine/repair/vm_ops_removal.h"

namespace removal_test {

using namespace testhost;

namespace {

// Eight bytes, so an object that should be left alone can be compared byte for byte, and so the
// two bytes a restore puts in its place further down show up as a different size.
const std::vector<u8> kContent = {'M', 'Z', 1, 2, 3, 4, 5, 6};

}  // namespace

// Each row runs a CRemTroj on a machine of its own, so a deletion or a report cannot carry over
// into the next row.
TEST(RemTroj, FlagsParametersAndObjectsDecideTheOutcome) {
    struct Case {
        const char* what;
        RemovalObjectSettings settings;
        u16 flags;
        bool arm;
        u32 status;
        bool deleted;
        std::vector<std::string> reported;
    };
    RemovalObjectSettings base;
    RemovalObjectSettings events = base;
    // Parameter 605 is what lets a report out. The variants below are copied from events, not from
    // base, so that a missing report is explained by the one setting they change.
    events.parameters = {605};
    RemovalObjectSettings noContainer = events;
    noContainer.directory = nullptr;
    RemovalObjectSettings noExtension = events;
    noExtension.extension = false;
    RemovalObjectSettings stuck = events;
    stuck.deletable = false;
    RemovalObjectSettings quietHost = events;
    quietHost.hostModeFlag = 1;
    const std::vector<std::string> none;
    // The path is reported in capitals, with the container first and the object's name after the
    // slash.
    const std::vector<std::string> upper = {"/SCAN/DIR/VIRUS.EXE"};
    // Flag bit 8 asks for the deletion: 0x7 sets just the three bits below it, and the run ends as
    // done with the object still there. The REM_TROJ_NOT_POSSIBLE rows expect no report, so those
    // conditions must be settled before reporting. The last row expects a report although the
    // object stays, which pins the order: report first, then delete.
    Case cases[] = {
        {"without the delete flag nothing happens", events, 0x7, true, REM_TROJ_DONE, false, none},
        {"delete and report", events, 0x8, true, REM_TROJ_DONE, true, upper},
        {"no report without parameter 605", base, 0x8, true, REM_TROJ_DONE, true, none},
        {"no report in the host's other mode", quietHost, 0x8, true, REM_TROJ_DONE, true, none},
        {"not armed", events, 0x8, false, REM_TROJ_NOT_POSSIBLE, false, none},
        {"a root object without a container", noContainer, 0x8, true, REM_TROJ_NOT_POSSIBLE, false, none},
        {"no interface 19", noExtension, 0x8, true, REM_TROJ_NOT_POSSIBLE, false, none},
        {"the deletion fails after the report", stuck, 0xFFFF, true, REM_TROJ_DELETE_FAILED, false, upper},
    };
    for (const Case& c : cases) {
        RemovalMachine m(kContent, c.settings);
        ASSERT_TRUE(m.Ready()) << c.what;
        CRemTroj removal(m.Analyser(), c.flags);
        // Arm has to come before Run; the row that leaves it out must get REM_TROJ_NOT_POSSIBLE
        // even though its flags and settings would otherwise allow the deletion.
        if (c.arm) {
            EXPECT_EQ(0u, removal.Arm());
        }
        EXPECT_EQ(c.status, removal.Run()) << c.what;
        EXPECT_EQ(c.deleted, m.Object()->IsDeleted()) << c.what;
        EXPECT_EQ(c.reported, m.reported) << c.what;
        if (!c.deleted) {
            EXPECT_EQ(kContent, m.Content()) << c.what;
        }
    }
}

// The reported path holds at most 4095 characters. With 4094 the slash still fits and the name
// does not; with 4095 the container fills it; with 5000 the container itself is cut. The run still
// ends with status 0 in all three.
TEST(RemTroj, ALongContainerPathIsCutBeforeTheName) {
    for (size_t length : {4094u, 4095u, 5000u}) {
        std::string path(length, 'p');
        RemovalObjectSettings s;
        // This points into path, which is declared before the settings and the machine and so
        // outlives both.
        s.directory = path.c_str();
        s.parameters = {605};
        RemovalMachine m(kContent, s);
        ASSERT_TRUE(m.Ready());
        CRemTroj removal(m.Analyser(), REM_TROJ_DELETE);
        removal.Arm();
        EXPECT_EQ(0u, removal.Run());
        // An ASSERT, because the report is indexed a few lines down.
        ASSERT_EQ(1u, m.reported.size()) << length;
        std::string expected(length < 4095 ? length : 4095, 'P');
        // The name's component fits only behind a shorter path.
        if (length == 4094) expected += "/";
        EXPECT_EQ(expected, m.reported[0]) << length;
    }
}

// Rows 78, 205 and 427 through repair programs.
TEST(RemovalOps, DeleteAndRemoveRows) {
    // The columns are independent of one another: a result of 1 does not imply a stop, since 427
    // leaves 1 and the program still continues.
    struct Case {
        const char* what;
        std::string body;
        RemovalObjectSettings settings;
        u16 result;
        u16 outcome;
        bool continued;
        bool deleted;
    };
    RemovalObjectSettings base;
    RemovalObjectSettings stuck;
    stuck.deletable = false;
    // Parameter 561 masks the flags of row 205: 0x1FF & 0x100 leaves 0x100, bit 8 is gone, and
    // nothing is deleted although the program asked for it.
    RemovalObjectSettings flagsOnly;
    flagsOnly.parameters = {561};
    RemovalObjectSettings noContainer;
    noContainer.directory = nullptr;
    // A failed deletion looks different by row: 78 leaves the outcome at 0, while 205 sets
    // REPAIR_OUTCOME_FAILED. Row 205 also leaves 0 when its operand has the wrong width, as with
    // u8:8, because it fails before it has any flags to act on.
    Case cases[] = {
        {"78 deletes and ends the repair", "78\n", base, 0, REPAIR_OUTCOME_DELETED, false, true},
        {"78 that cannot delete fails", "78\n", stuck, 1, 0, false, false},
        {"205 with flag 8 deletes and goes on", "205 u16:8\n", base, 0, REPAIR_OUTCOME_DELETED, true, true},
        {"205 without flag 8 removes nothing", "205 u16:0x4\n", base, 0, 0, true, false},
        {"205 under parameter 561 keeps flag 0x100 only", "205 u16:0x1FF\n", flagsOnly, 0, 0, true, false},
        {"205 whose deletion fails stops", "205 u16:8\n", stuck, 1, REPAIR_OUTCOME_FAILED, false, false},
        {"205 with no container stops", "205 u16:8\n", noContainer, 1, REPAIR_OUTCOME_FAILED, false, false},
        {"205 without its flags fails", "205 u8:8\n", base, 1, 0, false, false},
        {"427 checks and goes on", "427 u8:1\n", base, 1, 0, true, false},
        {"427 with no container stops", "427\n", noContainer, 1, REPAIR_OUTCOME_FAILED, false, false},
    };
    for (const Case& c : cases) {
        RemovalMachine m(kContent, c.settings);
        ASSERT_TRUE(m.Ready()) << c.what;
        RepairRun run = m.Repair(c.body);
        EXPECT_EQ(c.result, run.result) << c.what;
        EXPECT_EQ(c.outcome, run.outcome) << c.what;
        EXPECT_EQ(c.continued, run.continued) << c.what;
        EXPECT_EQ(c.deleted, m.Object()->IsDeleted()) << c.what;
    }
}

// The program is loaded by hand here because the mode has to be detection, where the other tests
// go through Repair. The deletion must happen in this mode as well.
TEST(RemovalOps, RemoveFileRunsInDetectionModeToo) {
    RemovalMachine m(kContent);
    ASSERT_TRUE(m.Ready());
    std::vector<u8> program = VmProgram("129 u8:1 u16:0x7FFF u32:0\n205 u16:8\n");
    // The order matters: the machine's current program is ended, the new one is loaded, and the
    // mode is chosen last, just before Run. LoadProgram gets a bare pointer, so the vector stays
    // in scope until Run has returned.
    m.vm->Control(VIRTRAN_CONTROL_END);
    m.vm->LoadProgram(program.data());
    m.vm->Control(VIRTRAN_CONTROL_DETECT);
    EXPECT_EQ(0, m.vm->Run());
    EXPECT_TRUE(m.Object()->IsDeleted());
    // There is no RepairRun to look at on this path, so the outcome is read from the interpreter's
    // state.
    EXPECT_EQ(REPAIR_OUTCOME_DELETED, m.State().repairOutcome);
}

// Row 26: the object's full name against the interpreter's two names
// (edited by 402) picks the form; the host's operations are recorded.
TEST(RemovalOps, RestoreFileNameForms) {
    // In a row, edits is the program text put before row 26, answers gives the host's reply by
    // slot (a slot left out succeeds), and calls is the exact sequence the host must see.
    struct Case {
        const char* what;
        std::string edits;
        std::map<u32, bool> answers;
        std::vector<u16> parameters;
        bool deletable;
        std::vector<ExtNameCall> calls;
        u16 result;
        u16 outcome;
        u16 status;
        bool deleted;
    };
    const std::string original = "402 u8:6 text:\"orig.com\"\n";  // the object name's file name
    const std::string wanted = "402 u8:7 text:\"good.com\"\n";     // the second name's file name
    const std::string o = "/scan/dir/orig.com", g = "/scan/dir/good.com";
    // Which names the edits change picks the form: the object name alone gives the first, both
    // give the second, the second name alone gives the third. The first form deletes the object
    // and then asks slot 14 for the original; if the deletion fails it goes to slot 9 and skips
    // 14. The third form falls back to slot 9 when slot 13 refuses. Slot 9 accepting means
    // RENAME_PENDING, which still counts as a failed repair with result 1.
    Case cases[] = {
        {"first form: the original comes back", original, {}, {}, true, {{14, 0, o, ""}}, 0,
         REPAIR_OUTCOME_REPAIRED, RENAME_DONE, true},
        {"first form: deleted, the original stays away", original, {{14, false}}, {}, true, {{14, 0, o, ""}}, 0,
         REPAIR_OUTCOME_DELETED, RENAME_DONE, true},
        {"first form: parameter 606 keeps the original away", original, {}, {606}, true, {}, 0,
         REPAIR_OUTCOME_DELETED, RENAME_DONE, true},
        {"first form: not deleted, the host finishes later", original, {}, {}, false, {{9, 2, o, ""}}, 1,
         REPAIR_OUTCOME_FAILED, RENAME_PENDING, false},
        {"first form: not deleted and refused", original, {{9, false}}, {}, false, {{9, 2, o, ""}}, 1,
         REPAIR_OUTCOME_FAILED, RENAME_REFUSED, false},
        {"second form: the other file is renamed", original + wanted, {}, {}, true,
         {{15, 0, g, ""}, {16, 0, o, g}}, 0, REPAIR_OUTCOME_REPAIRED, RENAME_DONE, false},
        {"second form: refused", original + wanted, {{16, false}}, {}, true, {{15, 0, g, ""}, {16, 0, o, g}}, 1,
         REPAIR_OUTCOME_FAILED, RENAME_DONE, false},
        {"second form: parameter 606", original + wanted, {}, {606}, true, {}, 1, REPAIR_OUTCOME_FAILED,
         RENAME_DONE, false},
        {"third form: the object is renamed", wanted, {}, {}, true, {{15, 0, g, ""}, {13, 0, g, ""}}, 0,
         REPAIR_OUTCOME_REPAIRED, RENAME_DONE, false},
        {"third form: the host finishes later", wanted, {{13, false}}, {}, true,
         {{15, 0, g, ""}, {13, 0, g, ""}, {9, 1, g, ""}}, 1, REPAIR_OUTCOME_FAILED, RENAME_PENDING, false},
        {"third form: refused", wanted, {{13, false}, {9, false}}, {}, true,
         {{15, 0, g, ""}, {13, 0, g, ""}, {9, 1, g, ""}}, 1, REPAIR_OUTCOME_FAILED, RENAME_REFUSED, false},
        {"third form: parameter 606", wanted, {}, {606}, true, {}, 1, REPAIR_OUTCOME_FAILED, RENAME_REFUSED,
         false},
    };
    for (const Case& c : cases) {
        RemovalObjectSettings s;
        s.parameters = c.parameters;
        s.deletable = c.deletable;
        RemovalMachine m(kContent, s);
        ASSERT_TRUE(m.Ready()) << c.what;
        // The replies must be in place before Repair, which makes the calls.
        m.Ext()->answers = c.answers;
        m.Ext()->restoredContent = {'o', 'k'};
        RepairRun run = m.Repair(c.edits + "26\n");
        EXPECT_EQ(c.calls, m.Ext()->nameCalls) << c.what;
        EXPECT_EQ(c.result, run.result) << c.what;
        EXPECT_EQ(c.outcome, run.outcome) << c.what;
        EXPECT_EQ(c.status, run.status) << c.what;
        // Row 26 ends the program whatever came of it, a successful repair included.
        EXPECT_FALSE(run.continued) << c.what;
        EXPECT_EQ(c.deleted, m.Object()->IsDeleted()) << c.what;
        // The outcome is tested first because the rows under parameter 606 have no calls to index.
        // None of them is repaired, so calls[0] exists whenever it is read.
        if (c.outcome == REPAIR_OUTCOME_REPAIRED && c.calls[0].slot == 14) {
            // The restored file shows through the record.
            EXPECT_EQ(2u, m.record->size) << c.what;
            // The object is open for writing again although IsDeleted still answers true for it in
            // this same row.
            EXPECT_TRUE(m.Object()->IsOpenForWrite()) << c.what;
        }
    }
}

TEST(RemovalOps, RestoreFileNameNeedsInterface19) {
    RemovalObjectSettings s;
    s.extension = false;
    RemovalMachine m(kContent, s);
    ASSERT_TRUE(m.Ready());
    RepairRun run = m.Repair("402 u8:7 text:\"good.com\"\n26\n");
    EXPECT_EQ(1, run.result);
    // The outcome stays 0 rather than REPAIR_OUTCOME_FAILED, which tells a host without the
    // interface from a rename that was tried and failed.
    EXPECT_EQ(0, run.outcome);
    EXPECT_FALSE(run.continued);
}

// Names handed to the host stay in the object's directory.
TEST(RemovalOps, NamesOutsideTheDirectoryAreRefused) {
    struct Case {
        const char* name;
        bool inside;
    } cases[] = {
        {"/scan/dir/good.com", true},
        {"/scan/dir/.hidden", true},
        {"/scan/dir/a..b", true},
        {"../x", false},
        {"/scan/dir/../x", false},
        {"/scan/dir/..", false},
        {"/scan/dir/.", false},
        {"/scan/dir/", false},
        {"a/b", false},
        {"/scan/dir/a/b", false},
        {"/scan/other/x", false},
        {"/scan/dir2/x", false},
        {"/scan/x", false},
        {"good.com", false},
        {"/scan/dir/a\\b", false},
        {"/scan/dir/c:x", false},
        {"/scan/dir/a\nb", false},
        {"/scan/dir/a\tb", false},
        {"/scan/dir/a\x7f", false},
        {"/scan/dir/\x1b[2J", false},
    };
    for (const Case& c : cases) {
        RemovalMachine m(kContent);
        ASSERT_TRUE(m.Ready());
        EXPECT_EQ(c.inside, m.Analyser()->NameInObjectDirectory(c.name)) << c.name;
        // Through the rename itself (third form): nothing reaches the host
        // for a refused name.
        u16 outcome = 0;
        // The outcome comes back through the last argument, and the status must agree with it: a
        // refused name gives RENAME_NOT_POSSIBLE, not RENAME_REFUSED, because the host was not
        // asked.
        u32 status = m.Analyser()->RestoreFileName(RENAME_OBJECT, c.name, nullptr, outcome);
        EXPECT_EQ(c.inside ? RENAME_DONE : RENAME_NOT_POSSIBLE, status) << c.name;
        EXPECT_EQ(c.inside ? REPAIR_OUTCOME_REPAIRED : REPAIR_OUTCOME_FAILED, outcome) << c.name;
        // Two calls for an accepted name are slots 15 and 13, as in the third form above.
        EXPECT_EQ(c.inside ? 2u : 0u, m.Ext()->nameCalls.size()) << c.name;
    }
}

// The same directory rule, reached through a program's edits to the interpreter's names instead of
// a direct call.
TEST(RemovalOps, ANameMovedOutOfTheDirectoryByAProgramRenamesNothing) {
    struct Case {
        const char* what;
        // The hex operand 610162 is the letter a, the byte 0x01 and the letter b. In the last row
        // orig.com is acceptable by itself, yet one name outside is enough to stop the whole
        // rename.
        std::string edits;
    } cases[] = {
        {"second name moved up", "402 u8:9 text:\"../x\"\n"},
        {"second name moved down", "402 u8:9 text:\"sub/x\"\n"},
        {"object name moved up (first form)", "402 u8:8 text:\"../x\"\n"},
        {"second name with a control character", "402 u8:5 hex:610162\n"},
        {"both, one outside (second form)", "402 u8:6 text:\"orig.com\"\n402 u8:9 text:\"/tmp/x\"\n"},
    };
    for (const Case& c : cases) {
        RemovalMachine m(kContent);
        ASSERT_TRUE(m.Ready());
        RepairRun run = m.Repair(c.edits + "26\n");
        EXPECT_EQ(RENAME_NOT_POSSIBLE, run.status) << c.what;
        EXPECT_EQ(REPAIR_OUTCOME_FAILED, run.outcome) << c.what;
        EXPECT_EQ(1, run.result) << c.what;
        EXPECT_TRUE(m.Ext()->nameCalls.empty()) << c.what;
        // The first form begins by deleting the object, so this shows that the names are checked
        // before the deletion.
        EXPECT_FALSE(m.Object()->IsDeleted()) << c.what;
    }
}

}  // namespace removal_test
