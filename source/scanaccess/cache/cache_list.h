// A small doubly linked list with a cursor, used for the decoded-block cache.
// Cells come from the host allocator.
#pragma once

#include "runtime/memory/memory_base.h"
#include "runtime/types.h"

template <class T>
class LIST_CELL : public MemoryBase {
public:
    explicit LIST_CELL(const T& v) : value(v), next(nullptr), prev(nullptr) {}
    T value;
    LIST_CELL* next;  // toward the last cell
    LIST_CELL* prev;  // toward the first cell
};

template <class T>
class BASICLIST : public MemoryBase {
public:
    typedef LIST_CELL<T> Cell;

    BASICLIST() : m_first(nullptr), m_last(nullptr), m_current(nullptr) {}
    ~BASICLIST() override { RemoveAll(); }

    bool IsEmpty() const { return m_current == nullptr; }
    void Rewind() { m_current = m_first; }
    void ToLast() { m_current = m_last; }
    bool Next() {
        if (!m_current || !m_current->next) return false;
        m_current = m_current->next;
        return true;
    }
    T& GetCurrent() { return m_current->value; }
    // The current cell itself, to come back to it later without a search.
    Cell* CurrentCell() const { return m_current; }
    void SetCurrentCell(Cell* cell) { m_current = cell; }
    void SetCurrent(const T& v) {
        if (m_current) m_current->value = v;
    }
    void MoveCurrentToFront() {
        Cell* cell = m_current;
        if (!cell || cell == m_first) return;
        Unlink(cell);
        cell->next = m_first;
        cell->prev = nullptr;
        if (m_first) m_first->prev = cell;
        m_first = cell;
        if (!m_last) m_last = cell;
    }
    void RemoveCurrent() {
        Cell* cell = m_current;
        if (!cell) return;
        m_current = cell->prev ? cell->prev : cell->next;
        Unlink(cell);
        delete cell;
    }
    bool InsertBeforeCurrent(const T& v) {
        Cell* cell = new Cell(v);
        if (!cell) return false;
        if (!m_current) {
            m_first = m_last = cell;
        } else {
            cell->next = m_current;
            cell->prev = m_current->prev;
            if (m_current->prev) m_current->prev->next = cell;
            else m_first = cell;
            m_current->prev = cell;
        }
        m_current = cell;
        return true;
    }
    void RemoveAll() {
        Cell* cell = m_first;
        while (cell) {
            Cell* next = cell->next;
            delete cell;
            cell = next;
        }
        m_first = m_last = m_current = nullptr;
    }

private:
    void Unlink(Cell* cell) {
        if (cell->prev) cell->prev->next = cell->next;
        else m_first = cell->next;
        if (cell->next) cell->next->prev = cell->prev;
        else m_last = cell->prev;
        cell->next = cell->prev = nullptr;
    }

    Cell* m_first;
    Cell* m_last;
    Cell* m_current;
};

template <class T>
class FixedLIST : public BASICLIST<T> {};
