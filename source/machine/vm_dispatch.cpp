// The three dispatchers, built at compile time from the opcode families.
#include "machine/vm_ops.h"
#include "machine/vm_ops_analyser.h"
#include "machine/vm_ops_analyser_search.h"

namespace {

// Each table starts value-initialised, so opcodes that no filler claims keep the default entry. A
// new family needs its filler called here.
constexpr OpTable MakeCommon() {
    OpTable t{};
    FillPositionOps(t);
    FillFlowOps(t);
    FillExpressionOps(t);
    FillSearchOps(t);
    FillAnalyserOps(t);
    FillAnalyserSearchOps(t);
    return t;
}

constexpr OpTable MakeDetection() {
    OpTable t{};
    FillDetectionOps(t);
    return t;
}

constexpr OpTable MakeRepair() {
    OpTable t{};
    FillRepairOps(t);
    return t;
}

}  // namespace

// Being constexpr, the tables need no start-up code and cannot be used before they are ready.
constexpr OpTable g_commonOps = MakeCommon();
constexpr OpTable g_detectionOps = MakeDetection();
constexpr OpTable g_repairOps = MakeRepair();
