// Internal to the JAM player (sim_jam_player.cpp and its stages), never included elsewhere.
// The memory budget of a play, and the containers that charge it before they grow.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_jam_common.h"

namespace sim_jam {

// What a play holds at once: the compiled program (with what compiling it holds for a while), the
// variables, the scan and padding buffers and the PRINT lines kept. Memory is charged before it is
// taken: past the budget is an error with the line, not an allocation.
class BUDGET {
public:
    explicit BUDGET(uint64_t max_bytes) : m_max(max_bytes) {}
    // `what` names what was growing, with its verb ("the compiled program takes").
    void charge(uint64_t bytes, uint64_t line, const char* what) {
        if (bytes > m_max - m_used)
            throw FAILURE{
                line, std::string(what) + " more than the memory budget of " + std::to_string(m_max) + " bytes", true};
        m_used += bytes;
    }
    void release(uint64_t bytes) { m_used -= std::min(bytes, m_used); }

private:
    uint64_t m_max;
    uint64_t m_used = 0;
};

inline const char* const COMPILED = "the compiled program takes";
inline const char* const VARIABLES = "the program and its variables take";
inline const char* const BUFFERS = "the program, its variables and scan buffers take";
inline const char* const KEPT_LINES = "the program, its variables and printed lines take";
// What an entry of a hash map costs besides its key's text: its node and its bucket.
inline constexpr uint64_t MAP_ENTRY = 64;

// Room for `more` elements in a vector or string, what it grows by charged first.
template <class V>
void reserve_more(V& v, size_t more, BUDGET& budget, uint64_t line, const char* what) {
    const size_t need = v.size() + more;
    if (need <= v.capacity()) return;
    const size_t cap = std::max<size_t>({need, v.capacity() * 2, 16});
    budget.charge(static_cast<uint64_t>(cap - v.capacity()) * sizeof(typename V::value_type), line, what);
    v.reserve(cap);
}

// The compiled program's parts, in blocks that never move once full: growing copies nothing (a
// vector that doubles holds its contents three times over for a moment), and every part is
// charged as it is added. The first block grows from small, so a small program takes little.
template <class T>
class BLOCKS {
public:
    size_t size() const { return m_n; }
    T& operator[](size_t i) { return m_blocks[i >> SHIFT][i & MASK]; }
    const T& operator[](size_t i) const { return m_blocks[i >> SHIFT][i & MASK]; }

    // The new part's index, below `limit`.
    uint32_t push(const T& v, BUDGET& budget, uint64_t line, size_t limit = NONE) {
        if (m_n >= limit) fail(line, "a program of more parts than the player indexes");
        budget.charge(sizeof(T), line, COMPILED);
        if ((m_n >> SHIFT) == m_blocks.size()) {
            m_blocks.emplace_back();
            if (m_n != 0) m_blocks.back().reserve(SIZE);
        }
        m_blocks.back().push_back(v);
        return static_cast<uint32_t>(m_n++);
    }
    // Drops the parts from `n` on.
    void pop_to(size_t n, BUDGET& budget) {
        for (; m_n > n; --m_n) {
            m_blocks.back().pop_back();
            if (m_blocks.back().empty()) m_blocks.pop_back();
            budget.release(sizeof(T));
        }
    }

private:
    static constexpr unsigned SHIFT = 12;
    static constexpr size_t SIZE = size_t{1} << SHIFT;
    static constexpr size_t MASK = SIZE - 1;
    std::vector<std::vector<T>> m_blocks;
    size_t m_n = 0;
};

// Names kept once each, in chunks that never move: the tables that find variables by name hold
// views into them.
class NAMES {
public:
    std::string_view add(const std::string& n, BUDGET& budget, uint64_t line) {
        budget.charge(n.size(), line, COMPILED);
        if (m_chunks.empty() || n.size() > m_room - m_used) {
            // Chunks grow from small, so a small program takes little.
            m_room = std::max(n.size(), m_chunks.empty() ? size_t{256} : std::min<size_t>(m_room * 2, 1 << 16));
            m_chunks.emplace_back(new char[m_room]);
            m_used = 0;
        }
        char* const at = m_chunks.back().get() + m_used;
        std::memcpy(at, n.data(), n.size());
        m_used += n.size();
        return std::string_view(at, n.size());
    }

private:
    std::vector<std::unique_ptr<char[]>> m_chunks;
    size_t m_room = 0, m_used = 0;
};

// Entries found by name: an open table of their indexes, whose names `name_of(index)` gives (a
// hash map's node for each would take more than a short declaration's text).
class NAME_TABLE {
public:
    template <class F>
    uint32_t find(std::string_view n, F name_of) const {
        if (m_slots.empty()) return NONE;
        for (size_t i = hash(n) & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
            if (m_slots[i] == NONE) return NONE;
            if (name_of(m_slots[i]) == n) return m_slots[i];
        }
    }
    // Adds an entry whose name is not in the table yet.
    template <class F>
    void insert(uint32_t index, F name_of, BUDGET& budget, uint64_t line) {
        if (2 * (m_n + 1) > m_slots.size()) {
            const size_t size = std::max<size_t>(16, m_slots.size() * 2);
            budget.charge((size - m_slots.size()) * sizeof(uint32_t), line, COMPILED);
            std::vector<uint32_t> old(size, NONE);
            old.swap(m_slots);
            for (uint32_t k : old)
                if (k != NONE) place(k, name_of(k));
        }
        place(index, name_of(index));
        ++m_n;
    }
    size_t bytes() const { return m_slots.capacity() * sizeof(uint32_t); }
    template <class F>
    void each(F f) const {
        for (uint32_t k : m_slots)
            if (k != NONE) f(k);
    }

private:
    static size_t hash(std::string_view n) { return std::hash<std::string_view>()(n); }
    void place(uint32_t index, std::string_view n) {
        size_t i = hash(n) & (m_slots.size() - 1);
        while (m_slots[i] != NONE) i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = index;
    }

    std::vector<uint32_t> m_slots;
    size_t m_n = 0;
};

}  // namespace sim_jam
