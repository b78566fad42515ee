/*
 * Implements the queue as a doubly linked list of heap items, with PushBack and PushFront linking
 * at the ends and the pops deleting there. Peek and Step serve the four reading calls by filling
 * the caller's position record, which points straight at an item. Failures go through Fail into
 * the error record, and later successes leave it as it is until ClearError. Nothing here locks, so
 * callers that share a queue must take turns.
 */
#include "runtime/queue.h"

namespace {
void SetStatus(u32* status, u32 value) {
    if (status) *status = value;
}
}  // namespace

void CQueue::Fail(u32 code, u32* status) {
    m_error.SetError(code);
    SetStatus(status, QUEUE_FAILED);
}

bool CQueue::IsEmpty() { return m_count == 0; }

u32 CQueue::GetCount() { return m_count; }

// An empty queue is no failure: the position is zeroed and the status is QUEUE_NOTHING. Only a
// null `out` sets the error record.
QueuePosition* CQueue::Peek(CQueueItem* item, QueuePosition* out, u32* status) {
    if (!out) {
        Fail(ERR_PARAMETER, status);
        return nullptr;
    }
    if (!item) {
        out->item = nullptr;
        out->value = 0;
        SetStatus(status, QUEUE_NOTHING);
        return out;
    }
    out->item = item;
    out->value = item->GetValue();
    SetStatus(status, QUEUE_DONE);
    return out;
}

QueuePosition* CQueue::PeekFront(QueuePosition* out, u32* status) { return Peek(m_front, out, status); }

QueuePosition* CQueue::PeekBack(QueuePosition* out, u32* status) { return Peek(m_back, out, status); }

// Walking off the end still reports QUEUE_DONE, so callers must test the item. With 7 and 9
// queued, PeekFront gives 7, Next gives 9, the second Next gives a null item, and a third fails
// with ERR_PARAMETER. The item must still be queued, since pops and Clear delete theirs.
QueuePosition* CQueue::Step(QueuePosition* position, bool towardBack, u32* status) {
    if (!position) {
        Fail(ERR_PARAMETER, status);
        return nullptr;
    }
    if (!position->item) {
        position->value = 0;
        Fail(ERR_PARAMETER, status);
        return position;
    }
    CQueueItem* item = towardBack ? position->item->Next() : position->item->Prev();
    position->item = item;
    position->value = item ? item->GetValue() : 0;
    SetStatus(status, QUEUE_DONE);
    return position;
}

QueuePosition* CQueue::Next(QueuePosition* position, u32* status) { return Step(position, true, status); }

QueuePosition* CQueue::Prev(QueuePosition* position, u32* status) { return Step(position, false, status); }

void CQueue::PushBack(addr_word value, u32* status) {
    CQueueItem* item = new CQueueItem(value);
    if (!item) {
        Fail(ERR_OUT_OF_MEMORY, status);
        return;
    }
    // The last item must have no successor; if it has one, the new item is dropped before anything
    // is linked and the queue stays unchanged.
    if (m_back && m_back->Next()) {
        delete item;
        Fail(ERR_COMPONENT_FAILED, status);
        return;
    }
    item->SetPrev(m_back);
    if (m_back)
        m_back->SetNext(item);
    else
        m_front = item;
    m_back = item;
    ++m_count;
    SetStatus(status, QUEUE_DONE);
}

void CQueue::PushFront(addr_word value, u32* status) {
    CQueueItem* item = new CQueueItem(value);
    if (!item) {
        Fail(ERR_OUT_OF_MEMORY, status);
        return;
    }
    if (m_front && m_front->Prev()) {
        delete item;
        Fail(ERR_COMPONENT_FAILED, status);
        return;
    }
    // Mirror of PushBack: in an empty queue the new item becomes the back as well.
    item->SetNext(m_front);
    if (m_front)
        m_front->SetPrev(item);
    else
        m_back = item;
    m_front = item;
    ++m_count;
    SetStatus(status, QUEUE_DONE);
}

// QUEUE_NOTHING can come with a real value: popping a lone 5 returns 5 with that status, because
// the queue is now empty. A caller that must tell this from a pop on an empty queue checks IsEmpty
// first.
addr_word CQueue::PopFront(u32* status) {
    if (!m_front) {
        SetStatus(status, QUEUE_NOTHING);
        return 0;
    }
    CQueueItem* item = m_front;
    addr_word value = item->GetValue();
    m_front = item->Next();
    delete item;
    if (m_count) --m_count;
    if (m_front) {
        m_front->SetPrev(nullptr);
        SetStatus(status, QUEUE_DONE);
    } else {
        m_back = nullptr;
        SetStatus(status, QUEUE_NOTHING);
    }
    return value;
}

addr_word CQueue::PopBack(u32* status) {
    if (!m_back) {
        SetStatus(status, QUEUE_NOTHING);
        return 0;
    }
    CQueueItem* item = m_back;
    addr_word value = item->GetValue();
    m_back = item->Prev();
    delete item;
    // The test keeps the unsigned count from wrapping below zero.
    if (m_count) --m_count;
    if (m_back) {
        m_back->SetNext(nullptr);
        SetStatus(status, QUEUE_DONE);
    } else {
        m_front = nullptr;
        SetStatus(status, QUEUE_NOTHING);
    }
    return value;
}

void CQueue::Clear() {
    CQueueItem* item = m_front;
    while (item) {
        // Read before the delete, which takes the link with it.
        CQueueItem* next = item->Next();
        delete item;
        item = next;
    }
    m_front = nullptr;
    m_back = nullptr;
    m_count = 0;
}

void CQueue::Destroy() { delete this; }

ErrorRecord* CQueue::GetError() { return &m_error; }

void CQueue::ClearError() { m_error.Clear(); }
