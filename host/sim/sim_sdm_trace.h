// The firmware's debug reads of a simulated SDM (code 0x100, arguments: the area and the number
// of words), as the trace engine collects them. Each area holds words tests may set; an area
// never set reads a pattern made of its selector.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "host_export.h"
#include "sim_sdm.h"

class HOST_API SIM_SDM_TRACE : public SIM_SDM_FAMILY {
public:
    static constexpr uint32_t DEBUG_READ = 0x100;
    void install(SIM_SDM& sdm) override;

    void set_area(uint32_t selector, std::vector<uint32_t> words) { m_areas[selector] = std::move(words); }
    // The words a read of `count` words of the area answers.
    std::vector<uint32_t> read(uint32_t selector, uint32_t count) const;

private:
    std::map<uint32_t, std::vector<uint32_t>> m_areas;
};
