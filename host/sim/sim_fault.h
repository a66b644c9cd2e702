// One fault queue for every simulated model: "after `skip` further occurrences of KIND, the next
// one answers VALUE". Faults queue up per kind; only the oldest fault of a kind counts down, so
// two faults of one kind with skip 0 hit two occurrences in a row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

template <class KIND, class VALUE = uint32_t>
class SIM_FAULT_QUEUE {
public:
    void inject(KIND kind, uint32_t skip = 0, VALUE value = VALUE()) {
        m_faults.push_back(FAULT{kind, skip, std::move(value)});
    }

    // Called once for each occurrence of `kind`: the fault that is due now, if any.
    std::optional<VALUE> take(KIND kind) {
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            if (it->kind != kind) continue;
            if (it->skip > 0) {
                --it->skip;
                return std::nullopt;
            }
            VALUE v = std::move(it->value);
            m_faults.erase(it);
            return v;
        }
        return std::nullopt;
    }

    // Faults not yet used up (a test can check that each one was reached).
    size_t pending() const { return m_faults.size(); }
    bool none() const { return m_faults.empty(); }
    size_t pending(KIND kind) const {
        size_t n = 0;
        for (const FAULT& f : m_faults) n += f.kind == kind;
        return n;
    }
    void clear() { m_faults.clear(); }

private:
    struct FAULT {
        KIND kind;
        uint32_t skip;
        VALUE value;
    };
    std::deque<FAULT> m_faults;
};
