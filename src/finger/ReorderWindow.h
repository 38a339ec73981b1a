#pragma once

#include <QHash>

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace shopshell {

// Items taken up in list order whose answers may arrive in any order, handed on in list
// order: an answer that comes early waits until every item before it has been handed on.
// An item that needs no answer is ready as soon as those before it are. The caller keeps
// the window within its capacity (full()), so early answers wait in bounded memory.
template <typename Item, typename Answer> class ReorderWindow
{
public:
    using Ticket = qsizetype;

    // The item at the head, with its answer (unset for an item that needed none).
    struct Ready
    {
        Item item;
        std::optional<Answer> answer;
    };

    explicit ReorderWindow(std::size_t capacity) : m_capacity(capacity) {}
    ReorderWindow(const ReorderWindow&) = delete;
    ReorderWindow& operator=(const ReorderWindow&) = delete;

    std::size_t capacity() const { return m_capacity; }
    std::size_t size() const { return m_slots.size(); }
    bool empty() const { return m_slots.empty(); }
    bool full() const { return m_slots.size() >= m_capacity; }
    // Items still waiting for their answers.
    int awaiting() const { return int(m_byTicket.size()); }

    // Takes up an item that needs no answer.
    void add(Item item) { m_slots.push_back(Slot{std::move(item), false, std::nullopt}); }

    // Takes up an item whose answer will come under `ticket`. False (nothing taken up) when
    // an item already awaits an answer under that ticket.
    bool addAwaiting(Item item, Ticket ticket)
    {
        if (m_byTicket.contains(ticket))
            return false;
        Slot& slot = m_slots.emplace_back(Slot{std::move(item), true, std::nullopt});
        m_byTicket.insert(ticket, &slot); // a deque keeps its elements in place at both ends
        return true;
    }

    // Hands in the answer for `ticket`. False when no item awaits it (never taken up, or
    // answered already): the answer is dropped.
    bool answer(Ticket ticket, Answer answer)
    {
        Slot* slot = m_byTicket.take(ticket);
        if (!slot)
            return false;
        slot->answer = std::move(answer);
        return true;
    }

    // The head once it is ready, taken out of the window; unset while the head still waits
    // for its answer, or when the window is empty.
    std::optional<Ready> takeReady()
    {
        if (m_slots.empty())
            return std::nullopt;
        Slot& head = m_slots.front();
        if (head.needsAnswer && !head.answer)
            return std::nullopt;
        Ready ready{std::move(head.item), std::move(head.answer)};
        m_slots.pop_front();
        return ready;
    }

private:
    struct Slot
    {
        Item item;
        bool needsAnswer = false;
        std::optional<Answer> answer;
    };

    std::size_t m_capacity;
    std::deque<Slot> m_slots;
    QHash<Ticket, Slot*> m_byTicket;
};

} // namespace shopshell
