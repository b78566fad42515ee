// The Forth stack and the expression calculator: every word on enough and on
// too few cells, capacity, the step counter and rotations.
#include <gtest/gtest.h>

#include <vector>

#include "host/services/test_allocator.h"
#include "machine/interpreter/forth_stack.h"
#include "machine/interpreter/rpn_calculator.h"

namespace forth_stack_test {

using namespace testhost;

namespace {

// Checks a stack of 64-bit cells, then the calculator derived from it, which adds an execution
// counter with a limit and rotations. The table-driven tests push cells through Load, run one
// operation and compare the whole stack, read back through Cells, so a failing operation that
// disturbs a cell is caught too. LiveCheck ends each fixture test by requiring that the allocator
// holds no block, after the test's own stacks are gone.
struct LiveCheck {
    TestAllocator* allocator;
    ~LiveCheck() { EXPECT_EQ(0, allocator->LiveBlocks()); }
};

// Members are destroyed in reverse order, so live counts the blocks while allocator still exists
// and is still installed. Declaring live before the other two would run the check too late.
class ForthTest : public ::testing::Test {
protected:
    TestAllocator allocator;
    ScopedAllocator scoped{&allocator};
    LiveCheck live{&allocator};
};

// Peek counts from the top, so this returns the cells bottom first, in the order Load pushed them:
// at depth 3 it calls Peek(2), Peek(1), Peek(0).
std::vector<u64> Cells(const ForthStack& stack) {
    std::vector<u64> cells;
    for (u32 i = stack.Depth(); i > 0; --i) {
        u64 cell = 0;
        stack.Peek(i - 1, &cell);
        cells.push_back(cell);
    }
    return cells;
}

// Resets first so that cases in a loop don't see each other's cells; on a calculator this restores
// the step counter as well. The ASSERT leaves Load alone, not the calling test, so the cells must
// fit the capacity.
void Load(ForthStack* stack, const std::vector<u64>& cells) {
    stack->Reset();
    for (u64 cell : cells) ASSERT_EQ(static_cast<u32>(FORTH_PUSHED), stack->Push(&cell));
}

const u64 kOnes = ~0ull;

}  // namespace

TEST_F(ForthTest, PushPopAndCapacity) {
    ForthStack stack(32);
    EXPECT_EQ(32u, stack.Capacity());
    u64 out = 7;
    EXPECT_FALSE(stack.Pop(&out));
    EXPECT_EQ(7u, out);
    for (u64 i = 0; i < 32; ++i) ASSERT_EQ(static_cast<u32>(FORTH_PUSHED), stack.Push(&i));
    u64 extra = 99;
    EXPECT_EQ(static_cast<u32>(FORTH_FULL), stack.Push(&extra)) << "a 33rd cell";
    // Each of these words needs a free cell for its copy, so on a full stack they fail and the
    // depth stays.
    EXPECT_FALSE(stack.Dup());
    EXPECT_FALSE(stack.Over());
    EXPECT_FALSE(stack.Tuck());
    EXPECT_EQ(32u, stack.Depth());
    ASSERT_TRUE(stack.Pop(&out));
    EXPECT_EQ(31u, out);
    // TrimTo can shorten 31 cells to 10, but then refuses 11, which would mean growing.
    EXPECT_TRUE(stack.TrimTo(10));
    EXPECT_FALSE(stack.TrimTo(11));
    EXPECT_EQ(10u, stack.Depth());
    stack.Reset();
    EXPECT_EQ(0u, stack.Depth());
}

TEST_F(ForthTest, WithoutMemoryEveryPushFails) {
    // The constructor gets no cell storage. Lifting the refusal before the push shows that the
    // stack does not try to allocate again later.
    allocator.RefuseAfter(0);
    ForthStack stack(32);
    allocator.RefuseAfter(-1);
    EXPECT_EQ(0u, stack.Capacity());
    u64 one = 1;
    EXPECT_EQ(static_cast<u32>(FORTH_FULL), stack.Push(&one));
    EXPECT_FALSE(stack.Pop(&one));
}

TEST_F(ForthTest, Words) {
    // Cells are listed bottom first and the lower one is the left operand: {5, 3} subtracts to 2.
    // Arithmetic wraps at 64 bits, so 2^32 times 2^32 + 1 leaves 2^32. PICK counts from 0 below
    // its index: in {10, 20, 30, 2} it reaches 10, and index 3 is out of range.
    struct Case {
        u32 word;
        std::vector<u64> before;
        // True does not mean that the stack changed: DROP on an empty stack, SWAP and NIP on one
        // cell, and shifts by 64 or more succeed and leave the cells alone.
        bool ok;
        std::vector<u64> after;
    } cases[] = {
        {FORTH_ADD, {9, 5, 3}, true, {9, 8}},
        {FORTH_ADD, {kOnes, 2}, true, {1}},
        {FORTH_SUBTRACT, {5, 3}, true, {2}},
        {FORTH_SUBTRACT, {3, 5}, true, {kOnes - 1}},
        {FORTH_MULTIPLY, {0x100000000ull, 0x100000001ull}, true, {0x100000000ull}},
        {FORTH_NEGATE, {1}, true, {kOnes}},
        {FORTH_DIVIDE, {kOnes, 2}, true, {kOnes / 2}},
        {FORTH_DIVIDE, {7, 0}, false, {7, 0}},
        {FORTH_REMAINDER, {17, 5}, true, {2}},
        {FORTH_REMAINDER, {17, 0}, false, {17, 0}},
        {FORTH_NOT, {0}, true, {kOnes}},
        {FORTH_AND, {0xF0F0, 0xFF00}, true, {0xF000}},
        {FORTH_OR, {0xF0F0, 0xFF00}, true, {0xFFF0}},
        {FORTH_XOR, {0xF0F0, 0xFF00}, true, {0x0FF0}},
        {FORTH_DROP, {1, 2}, true, {1}},
        {FORTH_DROP, {}, true, {}},
        {FORTH_SWAP, {1, 2}, true, {2, 1}},
        {FORTH_SWAP, {1}, true, {1}},
        {FORTH_NIP, {1, 2}, true, {2}},
        {FORTH_NIP, {1}, true, {1}},
        {FORTH_DUP, {4}, true, {4, 4}},
        {FORTH_DUP, {}, false, {}},
        {FORTH_TUCK, {1, 2}, true, {2, 1, 2}},
        {FORTH_TUCK, {1}, false, {1}},
        {FORTH_OVER, {1, 2}, true, {1, 2, 1}},
        {FORTH_OVER, {1}, false, {1}},
        {FORTH_EQUAL, {4, 4}, true, {1}},
        {FORTH_EQUAL, {4, 5}, true, {0}},
        {FORTH_LESS, {3, 5}, true, {1}},
        {FORTH_LESS, {kOnes, 1}, true, {0}},  // unsigned
        {FORTH_GREATER, {kOnes, 1}, true, {1}},
        {FORTH_GREATER, {1, 1}, true, {0}},
        {FORTH_NOT_LESS, {1, 1}, true, {1}},
        {FORTH_NOT_LESS, {0, 1}, true, {0}},
        {FORTH_NOT_GREATER, {1, 1}, true, {1}},
        {FORTH_NOT_GREATER, {2, 1}, true, {0}},
        {FORTH_PICK, {10, 20, 30, 0}, true, {10, 20, 30, 30}},
        {FORTH_PICK, {10, 20, 30, 2}, true, {10, 20, 30, 10}},
        {FORTH_PICK, {10, 20, 30, 3}, false, {10, 20, 30, 3}},
        {FORTH_PICK, {10, kOnes}, false, {10, kOnes}},
        {FORTH_PICK, {0}, false, {0}},
        {FORTH_PICK, {}, false, {}},
        {FORTH_SHIFT_LEFT, {1, 4}, true, {16}},
        {FORTH_SHIFT_LEFT, {1, 63}, true, {0x8000000000000000ull}},
        {FORTH_SHIFT_LEFT, {1, 64}, true, {1, 64}},
        {FORTH_SHIFT_RIGHT, {kOnes, 60}, true, {15}},
        {FORTH_SHIFT_RIGHT, {kOnes, 1000}, true, {kOnes, 1000}},
        {26, {1, 2}, false, {1, 2}},
        {38, {1, 2}, false, {1, 2}},
    };
    const u32 twoCellWords[] = {FORTH_ADD,   FORTH_SUBTRACT, FORTH_MULTIPLY, FORTH_DIVIDE,     FORTH_REMAINDER,
                                FORTH_AND,   FORTH_OR,       FORTH_XOR,      FORTH_EQUAL,      FORTH_LESS,
                                FORTH_GREATER, FORTH_NOT_LESS, FORTH_NOT_GREATER, FORTH_SHIFT_LEFT, FORTH_SHIFT_RIGHT};
    const u32 oneCellWords[] = {FORTH_NEGATE, FORTH_NOT};
    ForthStack stack(8);
    for (const Case& c : cases) {
        Load(&stack, c.before);
        EXPECT_EQ(c.ok, stack.RunWord(c.word)) << c.word;
        EXPECT_EQ(c.after, Cells(stack)) << c.word;
    }
    // Too few cells: the word fails and the stack stays.
    for (u32 word : twoCellWords) {
        Load(&stack, {5});
        EXPECT_FALSE(stack.RunWord(word)) << word;
        // The braces make a vector holding the one value 5; parentheses would make five zeros.
        EXPECT_EQ(std::vector<u64>{5}, Cells(stack)) << word;
    }
    for (u32 word : oneCellWords) {
        Load(&stack, {});
        EXPECT_FALSE(stack.RunWord(word)) << word;
        EXPECT_EQ(0u, stack.Depth());
    }
}

TEST_F(ForthTest, CalculatorCountsStepsAndResets) {
    RPNcalculator rpn;
    EXPECT_EQ(RPN_CAPACITY, rpn.Capacity());
    EXPECT_EQ(RPN_DEFAULT_STEP_LIMIT, rpn.StepLimit());
    EXPECT_EQ(0u, rpn.Owner());
    // A limit of 10 set by the first execution: the tenth fails.
    ASSERT_TRUE(rpn.CountStep());
    // The step already taken counts towards the new limit: steps 2 to 9 pass, and the tenth brings
    // the count to 10 and fails.
    rpn.SetStepLimit(10);
    for (int i = 2; i <= 9; ++i) EXPECT_TRUE(rpn.CountStep()) << i;
    EXPECT_FALSE(rpn.CountStep());
    EXPECT_FALSE(rpn.CountStep());
    u64 value = 3;
    for (u32 i = 0; i < RPN_CAPACITY; ++i) ASSERT_EQ(static_cast<u32>(FORTH_PUSHED), rpn.Push(&value));
    EXPECT_EQ(static_cast<u32>(FORTH_FULL), rpn.Push(&value));
    // Emptying the stack keeps the counter; a reset restores everything.
    rpn.Clear();
    EXPECT_EQ(0u, rpn.Depth());
    EXPECT_FALSE(rpn.CountStep());
    // Resetting through a base pointer shows that the call reaches the calculator's own Reset,
    // which restores the counter and the limit besides the cells.
    ForthStack* base = &rpn;
    base->Reset();
    EXPECT_EQ(0u, rpn.Executions());
    EXPECT_EQ(RPN_DEFAULT_STEP_LIMIT, rpn.StepLimit());
    EXPECT_TRUE(rpn.CountStep());
    // A limit of 0 or 1 stops the first execution.
    rpn.Reset();
    rpn.SetStepLimit(1);
    EXPECT_FALSE(rpn.CountStep());
}

TEST_F(ForthTest, Rotations) {
    // A rotation turns the low width bits of the top cell and keeps the bits above. At width 8 the
    // low byte of 0xFF81 is 10000001: one step left gives 00000011, so 0xFF03, and one step right
    // gives 11000000, so 0xFFC0. A count equal to the width fails, while a count of 0 is accepted.
    struct Case {
        bool left;
        u32 width;
        u32 count;
        u64 before;
        bool ok;
        u64 after;
    } cases[] = {
        {true, 16, 8, 0xAAAABBBBCCCC1234ull, true, 0xAAAABBBBCCCC3412ull},
        {false, 16, 8, 0xAAAABBBBCCCC1234ull, true, 0xAAAABBBBCCCC3412ull},
        {true, 8, 1, 0xFF81ull, true, 0xFF03ull},
        {false, 8, 1, 0xFF81ull, true, 0xFFC0ull},
        {true, 32, 4, 0x1111111180000001ull, true, 0x1111111100000018ull},
        {false, 32, 0, 0x12345678ull, true, 0x12345678ull},
        {true, 64, 63, 1, true, 0x8000000000000000ull},
        {false, 64, 4, 0x0123456789ABCDEFull, true, 0xF0123456789ABCDEull},
        {true, 16, 16, 0x1234, false, 0x1234},
        {true, 64, 64, 0x1234, false, 0x1234},
        {true, 12, 1, 0x1234, false, 0x1234},
        {false, 0, 0, 0x1234, false, 0x1234},
    };
    RPNcalculator rpn;
    for (const Case& c : cases) {
        Load(&rpn, {c.before});
        bool ok = c.left ? rpn.RotateLeft(c.width, c.count) : rpn.RotateRight(c.width, c.count);
        EXPECT_EQ(c.ok, ok) << c.width << " " << c.count;
        EXPECT_EQ(std::vector<u64>{c.after}, Cells(rpn)) << std::hex << c.before;
    }
    rpn.Reset();
    EXPECT_FALSE(rpn.RotateLeft(8, 1)) << "empty stack";
}

}  // namespace forth_stack_test
