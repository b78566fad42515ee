// The three dispatchers, built at compile time from the opcode families.
#include "machine/interpreter/vm_ops_hot.h"
#include "machine/detection/vm_ops_code_match.h"
#include "machine/detection/vm_ops_detection_tests.h"
#include "machine/analyser/vm_ops_digests.h"
#include "machine/external/vm_ops_external.h"
#include "machine/interpreter/vm_ops_checksum.h"
#include "machine/interpreter/vm_ops_condition.h"
#include "machine/interpreter/vm_ops_service.h"
#include "machine/interpreter/vm_ops_workbuffer.h"
#include "machine/analyser/vm_ops_analyser.h"
#include "machine/search/vm_ops_analyser_search.h"
#include "machine/repair/vm_ops_pe_edits.h"
#include "machine/detection/vm_ops_nested_runs.h"
#include "machine/fingerprint/vm_ops_fingerprint.h"
#include "machine/repair/vm_ops_file_edits.h"
#include "machine/repair/vm_ops_documents.h"
#include "machine/repair/vm_ops_removal.h"
#include "machine/disk/vm_ops_boot.h"

namespace {

typedef void (*Filler)(OpTable&);

constexpr Filler kCommonFamilies[] = {
    FillPositionOps, FillFlowOps,      FillExpressionOps, FillSearchOps,    FillExternalOps,
    FillConditionOps, FillChecksumOps, FillServiceOps,    FillWorkBufferOps, FillAnalyserOps,
    FillObjectRegionOps, FillAnalyserSearchOps, FillFingerprintOps, FillRemovalCommonOps, FillBootCommonOps,
};
constexpr Filler kDetectionFamilies[] = {FillDetectionOps, FillCodeMatchOps, FillDigestOps, FillDetectionTestOps,
                                         FillNestedRunOps};
constexpr Filler kRepairFamilies[] = {FillRepairOps,    FillPEEditOps,  FillFileEditOps,
                                      FillDocumentOps, FillRemovalOps, FillBootRepairOps};

template <size_t N>
constexpr OpTable Make(const Filler (&families)[N]) {
    OpTable t{};
    for (Filler fill : families) fill(t);
    return t;
}

// Each opcode belongs to one family of a dispatcher: a second family that
// filled the same slot would silently take it over.
template <size_t N>
constexpr bool FamiliesDisjoint(const Filler (&families)[N]) {
    u32 owners[VM_OPCODE_LIMIT] = {};
    for (Filler fill : families) {
        OpTable t{};
        fill(t);
        for (u32 op = 0; op < VM_OPCODE_LIMIT; ++op)
            if (t.handlers[op] && ++owners[op] > 1) return false;
    }
    return true;
}

// Sanitized builds cannot compare function addresses at compile time; the
// plain builds check the tables.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define VM_CHECK_FAMILIES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VM_CHECK_FAMILIES 0
#endif
#endif
#ifndef VM_CHECK_FAMILIES
#define VM_CHECK_FAMILIES 1
#endif

#if VM_CHECK_FAMILIES
static_assert(FamiliesDisjoint(kCommonFamilies), "two common families fill one opcode");
static_assert(FamiliesDisjoint(kDetectionFamilies), "two detection families fill one opcode");
static_assert(FamiliesDisjoint(kRepairFamilies), "two repair families fill one opcode");
#endif

constexpr OpTable MakeCommon() { return Make(kCommonFamilies); }
constexpr OpTable MakeDetection() { return Make(kDetectionFamilies); }
constexpr OpTable MakeRepair() { return Make(kRepairFamilies); }

#if VM_CHECK_FAMILIES
// The common dispatcher runs first: an opcode it serves never reaches the
// detection or repair one.
constexpr bool Disjoint(const OpTable& a, const OpTable& b) {
    for (u32 op = 0; op < VM_OPCODE_LIMIT; ++op)
        if (a.handlers[op] && b.handlers[op]) return false;
    return true;
}

static_assert(Disjoint(MakeCommon(), MakeDetection()), "an opcode both common and detection");
static_assert(Disjoint(MakeCommon(), MakeRepair()), "an opcode both common and repair");

// The run loop executes these opcodes in place with the bodies their
// handlers run (vm_ops_hot.h): the common dispatcher must still give each of
// them to that handler.
constexpr bool HotOpcodesKept() {
    using namespace vmhot;
    constexpr OpTable t = MakeCommon();
    return t.handlers[VM_OP_POSITION_TO_END] == OpPositionToEnd &&
           t.handlers[VM_OP_POSITION_TO_START] == OpPositionToStart &&
           t.handlers[VM_OP_SAVE_POSITION] == OpSavePosition &&
           t.handlers[VM_OP_RESTORE_POSITION] == OpRestorePosition &&
           t.handlers[VM_OP_SKIP_WHEN_NOTHING] == OpSkipWhenNothing &&
           t.handlers[VM_OP_SKIP_WHEN_DETECTED] == OpSkipWhenDetected &&
           t.handlers[VM_OP_CLEAR_RESULT] == OpClearResult &&
           t.handlers[VM_OP_POSITION_FROM_REGISTER] == OpPositionFromRegister &&
           t.handlers[VM_OP_REGISTER_FROM_POSITION] == OpRegisterFromPosition &&
           t.handlers[VM_OP_EXPRESSION] == OpExpression;
}

static_assert(HotOpcodesKept(), "an opcode the run loop executes in place has another handler");
#endif

}  // namespace

constexpr OpTable g_commonOps = MakeCommon();
constexpr OpTable g_detectionOps = MakeDetection();
constexpr OpTable g_repairOps = MakeRepair();
