#include "tarvik_api.h"

#include <climits>
#include <map>
#include <utility>

#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"

TARVIK_MEM_CATEGORY

TARVIK_API::~TARVIK_API() = default;

void TARVIK_API_CALLBACK::init() {
    m_function = nullptr;
    m_cancel = nullptr;
}

void TARVIK_API_CALLBACK::report(u32 percent) const {
    if (m_function) m_function(percent);
}

void TARVIK_API_CALLBACK::report_ratio(u64 done, u64 total) const {
    // A zero total would divide by zero; the engines' totals come from the element data, so an empty
    // range simply reports nothing.
    if (!m_function || total == 0) return;

    // done × 100 / total without a 128-bit product: the whole part of done / total times 100, plus
    // the fraction (rest / total) scaled by 100 through repeated modular addition, which never
    // exceeds total.
    const u64 whole = done / total;
    const u64 rest = done % total;
    u64 fraction = 0;
    u64 acc = 0;
    for (int i = 0; i < 100; ++i) {
        if (acc >= total - rest) {
            acc -= total - rest;
            ++fraction;
        } else {
            acc += rest;
        }
    }
    const u64 limit = UINT_MAX;
    u64 percent = limit;
    if (whole <= (limit - fraction) / 100) percent = whole * 100 + fraction;
    m_function(static_cast<unsigned>(percent));
}

namespace {

typedef std::pair<const TARVIK_INFO*, std::string> PARAM_LIST_KEY;

// Made on first use, so metadata built by another file's static initialiser finds it; gone at
// unload, after which metadata that a static destructor tears down has nothing left to empty.
struct API_PARAM_LIST_MAP {
    static bool gone;  // constant-initialised, readable after the map is destroyed
    std::map<PARAM_LIST_KEY, std::vector<TARVIK_PARAM*>> lists;
    API_PARAM_LIST_MAP() = default;
    API_PARAM_LIST_MAP(const API_PARAM_LIST_MAP&) = delete;
    API_PARAM_LIST_MAP& operator=(const API_PARAM_LIST_MAP&) = delete;
    ~API_PARAM_LIST_MAP() { gone = true; }
};
bool API_PARAM_LIST_MAP::gone = false;

std::map<PARAM_LIST_KEY, std::vector<TARVIK_PARAM*>>& api_param_list_map() {
    static API_PARAM_LIST_MAP map;
    return map.lists;
}

void empty_cache_for(TARVIK_INFO*) { clear_api_param_list(); }

// Every TARVIK_INFO made or destroyed from now on empties the cache.
const bool cache_hook_installed = (TARVIK_INFO::set_param_list_cache_hook(empty_cache_for), true);

std::vector<TARVIK_PARAM*> build_api_param_list(TARVIK_INFO* info, const std::string& name) {
    std::vector<TARVIK_PARAM*> pl;
    if (name == "SEND_PACKET") {
        pl.push_back(TARVIK_PARAM::alloc_dword(info, 0, true, ""));  // response time-out in microseconds
        pl.push_back(TARVIK_PARAM::alloc_commands(info, new TARVIK_COMMANDS(1032), false));
        pl.push_back(TARVIK_PARAM::alloc_responses(info, new TARVIK_RESPONSES(1032), false));
    } else if (name == "SDM2MM_WRITE") {
        pl.push_back(TARVIK_PARAM::alloc_bool_array(info, 34, nullptr, false));  // address word
        pl.push_back(TARVIK_PARAM::alloc_bool_array(info, 34, nullptr, false));  // data word
        pl.push_back(TARVIK_PARAM::alloc_dword(info, 0, false, ""));             // time-out
    } else if (name == "SDM2MM_READ") {
        pl.push_back(TARVIK_PARAM::alloc_bool_array(info, 34, nullptr, false));  // address word
        pl.push_back(TARVIK_PARAM::alloc_bool_array(info, 34, nullptr, false));  // expected word
        pl.push_back(TARVIK_PARAM::alloc_bool_array(info, 34, nullptr, false));  // mask word
        pl.push_back(TARVIK_PARAM::alloc_dword(info, 0, false, ""));             // time-out
    } else if (name == "GET_FUSE_BANK_INFO") {
        for (int i = 0; i < 5; ++i) pl.push_back(TARVIK_PARAM::alloc_dword(info, 0, false, ""));
    } else if (name == "GET_FUSE_ROW_INFO") {
        for (int i = 0; i < 4; ++i) pl.push_back(TARVIK_PARAM::alloc_dword(info, 0, false, ""));
    } else {
        TARVIK_INTERNAL_ERROR("Unsupported API in get_api_param_list: %s", name.c_str());
    }
    return pl;
}

}  // namespace

std::vector<TARVIK_PARAM*> get_api_param_list(TARVIK_INFO* info, const std::string& name) {
    (void)cache_hook_installed;
    TARVIK_ASSERT(info);
    TARVIK_ASSERT(!API_PARAM_LIST_MAP::gone);
    auto& map = api_param_list_map();
    const PARAM_LIST_KEY key(info, name);
    auto found = map.find(key);
    if (found == map.end()) found = map.emplace(key, build_api_param_list(info, name)).first;
    return found->second;
}

void clear_api_param_list() {
    if (!API_PARAM_LIST_MAP::gone) api_param_list_map().clear();
}
