/*
 * Tests get_api_param_list, which hands out the parameter list for a named API call, built on the
 * TARVIK_INFO of the algorithm that asks. The tests check several things: repeated calls return
 * the same parameter objects, constructing or destroying any TARVIK_INFO empties the cache, and
 * two live algorithms never share parameters. They also check each list's entry types and sizes,
 * and that unknown names or a null algorithm raise internal errors. A reset hook empties the cache
 * and the dynamic name strings, so no list carries over from one test to the next.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tarvik_api.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

// The bool exists only to run add_reset during static initialization. The lambda empties both the
// parameter cache and the dynamic name registry, since each holds state that would leak between
// tests.
const bool cache_reset = tarvik_test::add_reset([] {
    clear_api_param_list();
    TARVIK_DYN_JSTR::get_instance()->clear_jstr();
});

// What an algorithm object looks like to the cache: anything that hands out its metadata.
struct ALGO {
    TARVIK_INFO info;
    // get_api_param_list accepts either the algorithm or its TARVIK_INFO; the first test passes
    // both and gets the same list back.
    TARVIK_INFO* get_info() { return &info; }
};

// True when every parameter in pl is among the ones info owns, so it is also true for an empty pl.
// This is what proves a list was built on that algorithm's metadata.
bool owns(const TARVIK_INFO& info, const std::vector<TARVIK_PARAM*>& pl) {
    const auto& own = info.get_param_list();
    return std::all_of(pl.begin(), pl.end(),
                       [&](TARVIK_PARAM* p) { return std::find(own.begin(), own.end(), p) != own.end(); });
}

// True when any pointer appears in both lists; two empty lists share nothing.
bool shares_any(const std::vector<TARVIK_PARAM*>& a, const std::vector<TARVIK_PARAM*>& b) {
    return std::any_of(a.begin(), a.end(), [&](TARVIK_PARAM* p) { return std::find(b.begin(), b.end(), p) != b.end(); });
}

using ParamListCache = TarvikTest;

TEST_F(ParamListCache, OneAlgorithmGetsTheSameParametersUntilMetadataIsMadeOrDestroyed) {
    ALGO algo;
    const auto first = get_api_param_list(&algo, "SEND_PACKET");
    const auto again = get_api_param_list(&algo.info, "SEND_PACKET");
    EXPECT_EQ(first, again);
    EXPECT_TRUE(owns(algo.info, first));
    // Different API names on the same algorithm get disjoint parameters, not overlapping slots.
    EXPECT_FALSE(shares_any(first, get_api_param_list(&algo, "SDM2MM_WRITE")));

    // A value an engine set stays with the cached parameter.
    first[0]->set_dword(1500000, 0);
    // The lookup returns the same objects, so 1500000 written through first is read back through a
    // new lookup.
    EXPECT_EQ(get_api_param_list(&algo, "SEND_PACKET")[0]->get_dword(0), 1500000u);

    std::vector<TARVIK_PARAM*> after_new;
    {
        // Constructing any TARVIK_INFO, even one unrelated to algo, invalidates every cached list.
        // The next lookup therefore builds new, zeroed parameters that are still owned by
        // algo.info.
        TARVIK_INFO other;  // making metadata empties the cache
        after_new = get_api_param_list(&algo, "SEND_PACKET");
        EXPECT_FALSE(shares_any(first, after_new));
        EXPECT_TRUE(owns(algo.info, after_new));
        EXPECT_EQ(after_new[0]->get_dword(0), 0u);
        EXPECT_EQ(get_api_param_list(&algo, "SEND_PACKET"), after_new);
    }  // and so does destroying it
    const auto after_destroyed = get_api_param_list(&algo, "SEND_PACKET");
    // The list after destruction is again new, so destroying metadata also empties the cache.
    EXPECT_FALSE(shares_any(after_new, after_destroyed));
    EXPECT_TRUE(owns(algo.info, after_destroyed));
}

// Two algorithms alive at once never share parameters, whichever asks first: each list is built on
// the metadata of the algorithm that asks and freed with it.
TEST_F(ParamListCache, TwoLiveAlgorithmsNeverShareParameters) {
    auto a = std::make_unique<ALGO>();
    auto b = std::make_unique<ALGO>();
    const auto from_b = get_api_param_list(b.get(), "GET_FUSE_BANK_INFO");
    const auto from_a = get_api_param_list(a.get(), "GET_FUSE_BANK_INFO");
    EXPECT_FALSE(shares_any(from_a, from_b));
    EXPECT_TRUE(owns(a->info, from_a));
    EXPECT_TRUE(owns(b->info, from_b));
    // Repeat lookups hit the cache per algorithm, in whichever order the two asked first.
    EXPECT_EQ(get_api_param_list(b.get(), "GET_FUSE_BANK_INFO"), from_b);
    EXPECT_EQ(get_api_param_list(a.get(), "GET_FUSE_BANK_INFO"), from_a);

    b.reset();  // frees its parameters; a's list must not be among them
    const auto a_later = get_api_param_list(a.get(), "GET_FUSE_BANK_INFO");
    EXPECT_TRUE(owns(a->info, a_later));
    // Writing into every parameter of a_later would touch freed memory if any of them had belonged
    // to b.
    for (TARVIK_PARAM* p : a_later) p->set_dword(7, 0);  // ASan would catch a freed parameter
}

TEST_F(ParamListCache, EntryShapesOfEveryList) {
    struct ENTRY {
        TARVIK_PARAM_TYPE type;
        bool is_static;
        u32 bits_or_capacity;  // bit-array length, chain capacity; 0 for dwords
    };
    const ENTRY dword0{TARVIK_PARAM_TYPE_DWORD, false, 0};
    const ENTRY word34{TARVIK_PARAM_TYPE_BOOL_ARRAY, false, 34};
    const struct {
        const char* name;
        std::vector<ENTRY> entries;
    } lists[] = {
        {"SEND_PACKET",
         {{TARVIK_PARAM_TYPE_DWORD, true, 0},
          {TARVIK_PARAM_TYPE_COMMANDS, false, 1032},
          {TARVIK_PARAM_TYPE_RESPONSES, false, 1032}}},
        {"SDM2MM_WRITE", {word34, word34, dword0}},
        {"SDM2MM_READ", {word34, word34, word34, dword0}},
        {"GET_FUSE_BANK_INFO", {dword0, dword0, dword0, dword0, dword0}},
        {"GET_FUSE_ROW_INFO", {dword0, dword0, dword0, dword0}},
    };
    ALGO algo;
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        const auto pl = get_api_param_list(&algo, list.name);
        // ASSERT stops this list on a size mismatch, so the per-entry loop never indexes past
        // list.entries.
        ASSERT_EQ(pl.size(), list.entries.size());
        for (size_t i = 0; i < pl.size(); ++i) {
            SCOPED_TRACE(i);
            const ENTRY& e = list.entries[i];
            TARVIK_PARAM* p = pl[i];
            EXPECT_EQ(p->get_type(), e.type);
            EXPECT_EQ(p->is_static(), e.is_static);
            EXPECT_EQ(p->get_jstr().rfind("DJ", 0), 0u) << p->get_jstr();  // allocated without a name
            switch (e.type) {
                case TARVIK_PARAM_TYPE_DWORD: EXPECT_EQ(p->get_dword(0), 0u); break;
                case TARVIK_PARAM_TYPE_BOOL_ARRAY: {
                    const TARVIK_BOOL_ARRAY ba = p->get_bool_array();
                    EXPECT_EQ(ba.m_n_bits, e.bits_or_capacity);
                    // A 34-bit array spans two dwords, and both start at zero.
                    EXPECT_EQ(p->get_dword(0), 0u);
                    EXPECT_EQ(p->get_dword(1), 0u);
                    break;
                }
                case TARVIK_PARAM_TYPE_COMMANDS:
                    ASSERT_NE(p->get_commands(), nullptr);
                    EXPECT_EQ(p->get_commands()->get_capacity(), i32(e.bits_or_capacity));
                    EXPECT_TRUE(p->get_commands()->get_cmd_list()->empty());
                    break;
                case TARVIK_PARAM_TYPE_RESPONSES:
                    ASSERT_NE(p->get_responses(), nullptr);
                    EXPECT_EQ(p->get_responses()->get_capacity(), e.bits_or_capacity);
                    EXPECT_TRUE(p->get_responses()->get_resp_list()->empty());
                    break;
                default: ADD_FAILURE() << "unexpected type";
            }
        }
    }
}

TEST_F(ParamListCache, UnknownNameIsAnInternalErrorNamingIt) {
    ALGO algo;
    // Counted before the failing calls, so the count can show that a rejected name leaves no
    // parameters behind on the metadata.
    const size_t owned = algo.info.get_owned_param_count();
    EXPECT_INTERNAL_ERROR(get_api_param_list(&algo, "SEND_PACKETS"),
                          "Unsupported API in get_api_param_list: SEND_PACKETS");
    // Names compare exactly, case included.
    EXPECT_INTERNAL_ERROR(get_api_param_list(&algo, "send_packet"),
                          "Unsupported API in get_api_param_list: send_packet");
    EXPECT_INTERNAL_ERROR(get_api_param_list(&algo, ""), "Unsupported API in get_api_param_list: ");
    EXPECT_EQ(algo.info.get_owned_param_count(), owned);
    // A null algorithm is an internal error whose text mentions the info it could not get.
    EXPECT_INTERNAL_ERROR(get_api_param_list(static_cast<ALGO*>(nullptr), "SEND_PACKET"), "info");
}

}  // namespace
