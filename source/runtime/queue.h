// A double-ended linked queue of address words (record addresses or numbers)
// that the library fills and the host drains through IQueue. The queue has no
// reference count: it lives as long as its owner, and IQueue::Destroy deletes
// it outright.
#pragma once

#include "runtime/component/error_record.h"
#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

class CQueue;

// Status written by the queue operations (only through a non-null pointer).
enum QueueStatus : u32 {
    QUEUE_DONE = 0,
    QUEUE_NOTHING = 1,  // empty or end reached; for pops: the queue is empty after the pop
    QUEUE_FAILED = 2,   // the queue's error record says why
};

class CQueueItem : public MemoryBase {
public:
    explicit CQueueItem(addr_word value) : m_next(nullptr), m_prev(nullptr), m_value(value) {}

    virtual void SetNext(CQueueItem* next) { m_next = next; }  // slot 2
    virtual void SetPrev(CQueueItem* prev) { m_prev = prev; }  // slot 3
    virtual addr_word GetValue() { return m_value; }                 // slot 4
    virtual void SetValue(addr_word value) { m_value = value; }      // slot 5

    CQueueItem* Next() const { return m_next; }
    CQueueItem* Prev() const { return m_prev; }

private:
    CQueueItem* m_next;  // toward the back
    CQueueItem* m_prev;  // toward the front
    addr_word m_value;
};

// The caller's iterator record; the queue writes both words.
struct QueuePosition {
    CQueueItem* item;
    addr_word value;
};

HOST_LAYOUT_ASSERT(sizeof(QueuePosition) == 8, "QueuePosition layout");
HOST_LAYOUT_ASSERT(offsetof(QueuePosition, value) == 4, "QueuePosition layout");

// The queue as the host sees it: fourteen operations, then the two destructor
// slots of the interface object.
class IQueue {
public:
    virtual bool IsEmpty() = 0;                                          // slot 0
    virtual u32 GetCount() = 0;                                          // slot 1
    virtual QueuePosition* PeekFront(QueuePosition* out, u32* status) = 0;  // slot 2
    virtual QueuePosition* PeekBack(QueuePosition* out, u32* status) = 0;   // slot 3
    virtual QueuePosition* Next(QueuePosition* position, u32* status) = 0;  // slot 4
    virtual QueuePosition* Prev(QueuePosition* position, u32* status) = 0;  // slot 5
    virtual void PushBack(addr_word value, u32* status) = 0;                   // slot 6
    virtual void PushFront(addr_word value, u32* status) = 0;                  // slot 7
    virtual addr_word PopFront(u32* status) = 0;                               // slot 8
    virtual addr_word PopBack(u32* status) = 0;                                // slot 9
    virtual void Clear() = 0;                                            // slot 10
    virtual void Destroy() = 0;                                          // slot 11
    virtual ErrorRecord* GetError() = 0;                                 // slot 12
    virtual void ClearError() = 0;                                       // slot 13
    virtual ~IQueue() {}                                                 // slots 14, 15
};

class CQueue : public MemoryBase {
public:
    // The queue's interface object; every slot forwards to the queue.
    class XQueue : public IQueue {
    public:
        explicit XQueue(CQueue* outer) : m_outer(outer) {}
        bool IsEmpty() override { return m_outer->IsEmpty(); }
        u32 GetCount() override { return m_outer->GetCount(); }
        QueuePosition* PeekFront(QueuePosition* out, u32* status) override { return m_outer->PeekFront(out, status); }
        QueuePosition* PeekBack(QueuePosition* out, u32* status) override { return m_outer->PeekBack(out, status); }
        QueuePosition* Next(QueuePosition* position, u32* status) override { return m_outer->Next(position, status); }
        QueuePosition* Prev(QueuePosition* position, u32* status) override { return m_outer->Prev(position, status); }
        void PushBack(addr_word value, u32* status) override { m_outer->PushBack(value, status); }
        void PushFront(addr_word value, u32* status) override { m_outer->PushFront(value, status); }
        addr_word PopFront(u32* status) override { return m_outer->PopFront(status); }
        addr_word PopBack(u32* status) override { return m_outer->PopBack(status); }
        void Clear() override { m_outer->Clear(); }
        void Destroy() override { m_outer->Destroy(); }
        ErrorRecord* GetError() override { return m_outer->GetError(); }
        void ClearError() override { m_outer->ClearError(); }

    private:
        CQueue* m_outer;
    };

    CQueue() : m_xQueue(this), m_front(nullptr), m_back(nullptr), m_count(0) {}
    ~CQueue() override { Clear(); }
    CQueue(const CQueue&) = delete;
    CQueue& operator=(const CQueue&) = delete;

    virtual bool IsEmpty();                                           // slot 2
    virtual u32 GetCount();                                           // slot 3
    virtual QueuePosition* PeekFront(QueuePosition* out, u32* status);  // slot 4
    virtual QueuePosition* PeekBack(QueuePosition* out, u32* status);   // slot 5
    virtual QueuePosition* Next(QueuePosition* position, u32* status);  // slot 6
    virtual QueuePosition* Prev(QueuePosition* position, u32* status);  // slot 7
    virtual void PushBack(addr_word value, u32* status);                    // slot 8
    virtual addr_word PopFront(u32* status);                                // slot 9
    virtual void Clear();                                             // slot 10
    virtual void PushFront(addr_word value, u32* status);                   // slot 11
    virtual addr_word PopBack(u32* status);                                 // slot 12
    // Deletes the queue with its items; only for a queue made with new.
    virtual void Destroy();                                           // slot 13
    virtual ErrorRecord* GetError();                                  // slot 14
    virtual void ClearError();                                        // slot 15

    IQueue* Interface() { return &m_xQueue; }

private:
    QueuePosition* Peek(CQueueItem* item, QueuePosition* out, u32* status);
    QueuePosition* Step(QueuePosition* position, bool towardBack, u32* status);
    void Fail(u32 code, u32* status);

    XQueue m_xQueue;
    CQueueItem* m_front;
    CQueueItem* m_back;
    ErrorRecord m_error;
    u32 m_count;
};
