#pragma once
// An algorithm that is only its hardware back-end, for tests and benchmarks that drive the operation
// interface themselves: its procedures succeed and do nothing.
#include <string>
#include <vector>

#include "tarvik.h"
#include "tarvik_api.h"

namespace tarvik_test {

class BARE_ALGO : public TARVIK {
public:
    BARE_ALGO(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index, ZOJ_CHAIN chain)
        : TARVIK(elements, device_index, chain) {
        m_api = create_api_object(TARVIK_API_TYPE_PGM, this, nullptr, nullptr, 0, nullptr);
    }
    TARVIK_API* api() { return m_api; }
    bool do_func(std::string, std::vector<TARVIK_PARAM*>) override { return true; }
    bool execute() override { return true; }
    bool init() override { return true; }
    void terminate(bool) override {}
};

}  // namespace tarvik_test
