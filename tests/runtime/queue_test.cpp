// The result queue as the host drains it through IQueue.
#include <gtest/gtest.h>

#include <vector>

#include "host/raw_call.h"
#include "host/services/test_allocator.h"
#include "runtime/queue.h"

namespace queue_test {

namespace {

using testhost::RawCall;
using testhost::ScopedAllocator;
using testhost::TestAllocator;

// IQueue slots as a host calls them.
enum QueueSlot : unsigned {
    // These numbers index the table behind the interface pointer. The table of the class itself
    // has another order (PushBack is 6 here and 8 there), so a slot number is valid for one of the
    // two pointers only.
    Q_IS_EMPTY = 0,
    Q_GET_COUNT = 1,
    Q_PEEK_FRONT = 2,
    Q_PEEK_BACK = 3,
    Q_NEXT = 4,
    Q_PREV = 5,
    Q_PUSH_BACK = 6,
    Q_PUSH_FRONT = 7,
    Q_POP_FRONT = 8,
    Q_POP_BACK = 9,
    Q_CLEAR = 10,
    Q_DESTROY = 11,
    Q_GET_ERROR = 12,
    Q_CLEAR_ERROR = 13,
};

// The members are built in declaration order, so the allocator exists before the scope that takes
// its address. The queue is created in the constructor body, when the scope is already in place.
class QueueTest : public ::testing::Test {
protected:
    QueueTest() : scope(&allocator) {
        queue = new CQueue;
        itf = queue->Interface();
    }
    ~QueueTest() override {
        // A test that destroys the queue itself must set the pointer to null, or this would
        // destroy it a second time.
        if (queue) queue->Destroy();
    }

    void PushBack(addr_word value) {
        // 9 is a status that no test expects, so a call that leaves the status unwritten fails the
        // check below.
        u32 status = 9;
        RawCall<void>(itf, Q_PUSH_BACK, value, &status);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(0u, status);
    }
    void PushFront(addr_word value) {
        u32 status = 9;
        RawCall<void>(itf, Q_PUSH_FRONT, value, &status);
        ASSERT_EQ(0u, status);
    }
    ErrorRecord* Error() { return RawCall<ErrorRecord*>(itf, Q_GET_ERROR); }

    TestAllocator allocator;
    ScopedAllocator scope;
    CQueue* queue = nullptr;
    void* itf = nullptr;
};

// PushFront(0) goes ahead of 1 and 2, so the pops give 0, 1, 2. The pop that takes the last item
// already reports status 1, and so does a pop on the empty queue, which gives the value 0. Status
// 1 therefore means that nothing is left, not that no value was returned.
TEST_F(QueueTest, PopsFromTheFrontInOrderThroughRawSlots) {
    EXPECT_TRUE(RawCall<bool>(itf, Q_IS_EMPTY));
    PushBack(1);
    PushBack(2);
    PushFront(0);
    EXPECT_FALSE(RawCall<bool>(itf, Q_IS_EMPTY));
    EXPECT_EQ(3u, RawCall<u32>(itf, Q_GET_COUNT));

    struct Pop {
        addr_word value;
        u32 status;
    } expected[] = {{0, 0}, {1, 0}, {2, 1}, {0, 1}};
    for (const Pop& pop : expected) {
        u32 status = 9;
        EXPECT_EQ(pop.value, RawCall<addr_word>(itf, Q_POP_FRONT, &status));
        EXPECT_EQ(pop.status, status);
    }
    EXPECT_EQ(0u, RawCall<u32>(itf, Q_GET_COUNT));
    // Popping an empty queue is an ordinary result and does not set the error record.
    EXPECT_FALSE(Error()->IsSet());
}

// The order is 0, 1, 2 again but is taken from the other end, so 2 comes first and 0 is the last
// item, with status 1.
TEST_F(QueueTest, PopsFromTheBackMirrored) {
    PushBack(1);
    PushBack(2);
    PushFront(0);
    struct Pop {
        addr_word value;
        u32 status;
    } expected[] = {{2, 0}, {1, 0}, {0, 1}, {0, 1}};
    for (const Pop& pop : expected) {
        u32 status = 9;
        EXPECT_EQ(pop.value, RawCall<addr_word>(itf, Q_POP_BACK, &status));
        EXPECT_EQ(pop.status, status);
    }
    // Usable again after emptying, with null status pointers.
    RawCall<void>(itf, Q_PUSH_FRONT, addr_word{5}, static_cast<u32*>(nullptr));
    // The item pushed at the front comes out at the back, because a single item is both ends at
    // once.
    EXPECT_EQ(5u, RawCall<addr_word>(itf, Q_POP_BACK, static_cast<u32*>(nullptr)));
    EXPECT_EQ(1, allocator.LiveBlocks());  // the queue alone
}

TEST_F(QueueTest, PeekOnEmptyQueueGivesNullAndStatus1WithoutError) {
    for (unsigned slot : {Q_PEEK_FRONT, Q_PEEK_BACK}) {
        // The record starts with a bogus pointer and value, so the checks below prove that the
        // peek overwrites both fields.
        QueuePosition position = {reinterpret_cast<CQueueItem*>(0x1234), 77};
        u32 status = 9;
        // The call answers the caller's own record, not one owned by the queue.
        EXPECT_EQ(&position, RawCall<QueuePosition*>(itf, slot, &position, &status));
        EXPECT_EQ(nullptr, position.item);
        EXPECT_EQ(0u, position.value);
        EXPECT_EQ(1u, status);
        EXPECT_FALSE(Error()->IsSet());
        // The record holds code 10 while IsSet is false, so the code alone does not tell whether
        // an error occurred.
        EXPECT_EQ(10u, Error()->code);
    }
}

TEST_F(QueueTest, WalksBothWaysAndEndsWithNullAndStatus0) {
    for (u32 value : {10u, 20u, 30u}) PushBack(value);

    QueuePosition position;
    u32 status = 9;
    RawCall<QueuePosition*>(itf, Q_PEEK_FRONT, &position, &status);
    std::vector<addr_word> forward;
    // A null item ends the walk. The step past the last item still reports status 0, unlike a peek
    // on an empty queue, which reports 1.
    while (position.item) {
        forward.push_back(position.value);
        EXPECT_EQ(&position, RawCall<QueuePosition*>(itf, Q_NEXT, &position, &status));
        EXPECT_EQ(0u, status);
    }
    EXPECT_EQ((std::vector<addr_word>{10, 20, 30}), forward);
    EXPECT_EQ(0u, position.value);

    // The record that ran off the end can be used again, since the peek fills it anew.
    RawCall<QueuePosition*>(itf, Q_PEEK_BACK, &position, &status);
    std::vector<addr_word> backward;
    while (position.item) {
        backward.push_back(position.value);
        RawCall<QueuePosition*>(itf, Q_PREV, &position, &status);
        EXPECT_EQ(0u, status);
    }
    EXPECT_EQ((std::vector<addr_word>{30, 20, 10}), backward);
    EXPECT_FALSE(Error()->IsSet());
}

// Two kinds of bad input are refused alike with status 2 and code 13: no record at all, and for
// Next and Prev a record whose item is null. A null item is fine for the peeks, which only write
// the record.
TEST_F(QueueTest, NullIteratorRecordsGiveErrParameter) {
    PushBack(1);
    struct Case {
        unsigned slot;
        bool nullRecord;
    } cases[] = {{Q_PEEK_FRONT, true}, {Q_PEEK_BACK, true}, {Q_NEXT, true},
                 {Q_PREV, true},       {Q_NEXT, false},     {Q_PREV, false}};
    for (const Case& c : cases) {
        // Clearing first makes sure that IsSet below comes from this case and not from the one
        // before.
        RawCall<void>(itf, Q_CLEAR_ERROR);
        QueuePosition position = {nullptr, 55};
        u32 status = 9;
        QueuePosition* result =
            RawCall<QueuePosition*>(itf, c.slot, c.nullRecord ? nullptr : &position, &status);
        EXPECT_EQ(2u, status) << c.slot;
        EXPECT_TRUE(Error()->IsSet()) << c.slot;
        EXPECT_EQ(13u, Error()->code) << c.slot;
        if (c.nullRecord) {
            EXPECT_EQ(nullptr, result) << c.slot;
        } else {
            // The value 55 must be reset to 0 even though the step is refused.
            EXPECT_EQ(0u, position.value) << c.slot;
        }
    }
    RawCall<void>(itf, Q_CLEAR_ERROR);
    EXPECT_FALSE(Error()->IsSet());
    // Clearing drops the set state but keeps the last code.
    EXPECT_EQ(13u, Error()->code);
    EXPECT_EQ(1u, RawCall<u32>(itf, Q_GET_COUNT));
}

TEST_F(QueueTest, RefusedAllocationLeavesTheQueueUnchanged) {
    PushBack(1);
    // From here allocations are refused until RefuseAfter(-1) lifts the limit.
    allocator.RefuseAfter(0);
    for (unsigned slot : {Q_PUSH_BACK, Q_PUSH_FRONT}) {
        u32 status = 9;
        RawCall<void>(itf, slot, addr_word{2}, &status);
        EXPECT_EQ(2u, status);
        EXPECT_EQ(12u, Error()->code);
        EXPECT_EQ(1u, RawCall<u32>(itf, Q_GET_COUNT));
    }
    allocator.RefuseAfter(-1);
    u32 status = 9;
    // The old item is still linked: it comes out with its value, and status 1 shows that it was
    // the only one.
    EXPECT_EQ(1u, RawCall<addr_word>(itf, Q_POP_FRONT, &status));
    EXPECT_EQ(1u, status);
}

TEST_F(QueueTest, BrokenLinkAtTheEndIsRefused) {
    PushBack(1);
    PushBack(2);
    QueuePosition front, back;
    RawCall<QueuePosition*>(itf, Q_PEEK_FRONT, &front, nullptr);
    RawCall<QueuePosition*>(itf, Q_PEEK_BACK, &back, nullptr);
    // Taken before the refused pushes, this count shows that they leave no stray item behind.
    long blocks = allocator.LiveBlocks();

    // The last item's next link should be null. Pointing it at the front item makes the end
    // inconsistent, and the push must refuse with code 5 instead of linking onto it.
    back.item->SetNext(front.item);
    u32 status = 9;
    RawCall<void>(itf, Q_PUSH_BACK, addr_word{3}, &status);
    EXPECT_EQ(2u, status);
    EXPECT_EQ(5u, Error()->code);
    EXPECT_EQ(blocks, allocator.LiveBlocks());
    // The link is restored so that the next part meets a fault at the front end only.
    back.item->SetNext(nullptr);

    front.item->SetPrev(back.item);
    RawCall<void>(itf, Q_PUSH_FRONT, addr_word{0}, &status);
    EXPECT_EQ(2u, status);
    EXPECT_EQ(blocks, allocator.LiveBlocks());
    front.item->SetPrev(nullptr);

    EXPECT_EQ(2u, RawCall<u32>(itf, Q_GET_COUNT));
    PushBack(3);
    EXPECT_EQ(3u, RawCall<u32>(itf, Q_GET_COUNT));
}

TEST_F(QueueTest, ClearAndDestroyReleaseEveryItem) {
    for (u32 value = 0; value < 50; ++value) PushBack(value);
    RawCall<void>(itf, Q_CLEAR);
    EXPECT_EQ(0u, RawCall<u32>(itf, Q_GET_COUNT));
    EXPECT_EQ(1, allocator.LiveBlocks());

    for (u32 value = 0; value < 50; ++value) PushFront(value);
    RawCall<void>(itf, Q_DESTROY);
    // The queue is gone, so the fixture must not destroy it again.
    queue = nullptr;
    EXPECT_EQ(0, allocator.LiveBlocks());
}

TEST_F(QueueTest, QueueClassSlotsFollowItsOwnOrder) {
    // The class's own table: destructors, then IsEmpty, GetCount, PeekFront,
    // PeekBack, Next, Prev, PushBack, PopFront, Clear, PushFront, PopBack,
    // Destroy, GetError, ClearError.
    void* self = queue;
    u32 status = 9;
    // The destructors take slots 0 and 1, so IsEmpty is 2, PushBack 8 and PushFront 11. The queue
    // now holds 3, 4.
    RawCall<void>(self, 8, addr_word{4}, &status);
    RawCall<void>(self, 11, addr_word{3}, &status);
    EXPECT_EQ(2u, RawCall<u32>(self, 3));
    EXPECT_FALSE(RawCall<bool>(self, 2));
    EXPECT_EQ(4u, RawCall<addr_word>(self, 12, &status));
    EXPECT_EQ(3u, RawCall<addr_word>(self, 9, &status));
    EXPECT_EQ(1u, status);
    // Both tables lead to the same error record.
    EXPECT_EQ(&*Error(), RawCall<ErrorRecord*>(self, 14));
    RawCall<void>(self, 13);
    queue = nullptr;
    EXPECT_EQ(0, allocator.LiveBlocks());
}

}  // namespace

}  // namespace queue_test
