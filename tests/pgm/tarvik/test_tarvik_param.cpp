/*
 * Checks parameter objects: allocation through an algorithm-like object or through metadata, dword
 * and bit-array access, same-type assignment and conversions, comparisons, text formatting, and
 * the companion parameters made for command and response chains. It also checks
 * TARVIK_UTIL::match_dword_list. The Params fixture holds a FakeAlgo whose metadata owns every
 * parameter the helpers create, so parameters live until the fixture is destroyed. Bit arrays are
 * little endian: bit 0 is the low bit of byte 0, so bytes 11 22 33 44 read as the dword
 * 0x44332211.
 */
#include <vector>

#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"
#include "tarvik_util.h"

using tarvik_test::TarvikTest;

namespace {

// Clears the registry between tests, so unnamed parameters in each test are numbered from DJ0.
const bool registry_reset = tarvik_test::add_reset([] { TARVIK_DYN_JSTR::get_instance()->clear_jstr(); });

// Stands for the algorithm object: the allocators reach its metadata through get_info().
struct FakeAlgo {
    TARVIK_INFO info;
    TARVIK_INFO* get_info() { return &info; }
};

class Params : public TarvikTest {
protected:
    FakeAlgo algo;
    // An empty init passes nullptr, which gives an all-zero array; array(16) reads back as two
    // zero bytes.
    TARVIK_PARAM* array(u32 n_bits, std::vector<u8> init = {}, bool is_static = false) {
        return TARVIK_PARAM::alloc_bool_array(&algo, n_bits, init.empty() ? nullptr : init.data(), is_static);
    }
    TARVIK_PARAM* dword(u32 v, bool is_static = false, const char* jstr = "") {
        return TARVIK_PARAM::alloc_dword(&algo, v, is_static, jstr);
    }
    // Fills the list by pushing directly onto its value vector after allocation.
    TARVIK_PARAM* list(std::vector<u32> values) {
        TARVIK_PARAM* p = TARVIK_PARAM::alloc_dword_list(&algo, false);
        for (u32 v : values) p->get_value_list()->push_back(v);
        return p;
    }
    // Copies ceil(n_bits / 8) bytes: 10 bits give 2 bytes, and 0 bits give an empty range, so a
    // null m_addr is never read.
    static std::vector<u8> bytes(const TARVIK_PARAM* p) {
        const TARVIK_BOOL_ARRAY ba = p->get_bool_array();
        return std::vector<u8>(ba.m_addr, ba.m_addr + (ba.m_n_bits + 7) / 8);
    }
};

TEST_F(Params, AllocationThroughTheAlgorithm) {
    TARVIK_PARAM* p = TARVIK_PARAM::alloc_bool(&algo, true, true, "V7");
    EXPECT_TRUE(p->is_bool());
    EXPECT_TRUE(p->is_static());
    EXPECT_FALSE(p->is_abstract());
    EXPECT_FALSE(p->is_exclude());
    p->set_exclude(true);
    EXPECT_TRUE(p->is_exclude());
    EXPECT_EQ(algo.info.get_param_list(), std::vector<TARVIK_PARAM*>{p});
    FakeAlgo* none = nullptr;
    // A null algorithm fails the same check whether it reaches the allocator as an algorithm
    // object or as a metadata pointer.
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_dword(none, 0, false, ""), "algo");
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_dword_list(static_cast<TARVIK_INFO*>(nullptr), false), "algo");

    // Pad bits past the length stay clear whatever the initial data holds.
    EXPECT_EQ(bytes(array(10, {0xFF, 0xFF})), (std::vector<u8>{0xFF, 0x03}));
    EXPECT_EQ(bytes(array(16)), (std::vector<u8>{0, 0}));
    // A zero-bit array gets no storage at all.
    EXPECT_EQ(array(0)->get_bool_array().m_addr, nullptr);
}

TEST_F(Params, GetAndSetDword) {
    // Word indexes count 32-bit words, (n_bits + 31) / 32. With 40 bits that gives 2 words, so
    // index 2 is out of range. Word 1 holds only byte 4, so it reads 0xA5.
    TARVIK_PARAM* a40 = array(40, {0x11, 0x22, 0x33, 0x44, 0xA5});
    EXPECT_EQ(a40->get_dword(0), 0x44332211u);
    EXPECT_EQ(a40->get_dword(1), 0xA5u);
    EXPECT_INTERNAL_ERROR(a40->get_dword(2), "index < ((m_value.m_content.m_ba.m_n_bits+31)/32)");
    // Writing a partial word stores only the bits in range: 0xFFFFFFFF into word 1 of 40 bits
    // keeps 0xFF.
    a40->set_dword(0xFFFFFFFF, 1);
    EXPECT_EQ(a40->get_dword(1), 0xFFu);
    EXPECT_EQ(bytes(a40)[4], 0xFF);

    TARVIK_PARAM* a16 = array(16);
    // Only the low 16 bits of 0xDEADBEEF fit, stored low byte first as EF BE.
    a16->set_dword(0xDEADBEEF, 0);
    EXPECT_EQ(bytes(a16), (std::vector<u8>{0xEF, 0xBE}));
    EXPECT_EQ(a16->get_dword(0), 0xBEEFu);
    TARVIK_PARAM* a12 = array(12, {0xFF, 0xFF});
    EXPECT_EQ(a12->get_dword(0), 0xFFFu);
    EXPECT_INTERNAL_ERROR(array(0)->get_dword(0), "index < ((m_value.m_content.m_ba.m_n_bits+31)/32)");

    TARVIK_PARAM* d = dword(7);
    d->set_dword(9, 0);
    EXPECT_EQ(d->get_dword(0), 9u);
    // Checks on a parameter's value read it without an index.
    EXPECT_EQ(d->get_dword(), 9u);
    // Without an index a bit array also reads word 0.
    EXPECT_EQ(a40->get_dword(), 0x44332211u);
    // A plain dword has only index 0, for reads and for writes.
    EXPECT_INTERNAL_ERROR(d->get_dword(1), "index == 0");
    EXPECT_INTERNAL_ERROR(d->set_dword(1, 1), "index == 0");

    TARVIK_PARAM* l = list({10, 20});
    EXPECT_EQ(l->get_dword(1), 20u);
    l->set_dword(21, 1);
    EXPECT_EQ(l->get_dword(1), 21u);
    EXPECT_INTERNAL_ERROR(l->get_dword(2), "index < m_value_list.size()");

    // A bool reads as 1 through get_dword but cannot be written that way. A commands parameter
    // cannot even be read.
    TARVIK_PARAM* b = TARVIK_PARAM::alloc_bool(&algo, true, false, "");
    EXPECT_EQ(b->get_dword(0), 1u);
    EXPECT_INTERNAL_ERROR(b->set_dword(0, 0), "Found unsupported param type in set_dword function");
    TARVIK_PARAM* c = TARVIK_PARAM::alloc_commands(&algo, nullptr, false);
    EXPECT_INTERNAL_ERROR(c->get_dword(0), "Found unsupported param type in get_dword function");
}

TEST_F(Params, SetBoolArray) {
    // The fill form takes a value, a bit count and an offset. On an empty array it grows the array
    // to count plus offset: 8 set bits at offset 4 give 12 bits, F0 0F. Clearing 2 bits at offset
    // 10 turns 0F into 03.
    TARVIK_PARAM* grow = array(0);
    grow->set_bool_array(true, 8, 4);
    EXPECT_EQ(grow->get_bool_array().m_n_bits, 12u);
    EXPECT_EQ(bytes(grow), (std::vector<u8>{0xF0, 0x0F}));
    grow->set_bool_array(false, 2, 10);
    EXPECT_EQ(bytes(grow), (std::vector<u8>{0xF0, 0x03}));
    // Once the array is non-empty the range must fit: 4 + 9 = 13 is more than 12 bits.
    EXPECT_INTERNAL_ERROR(grow->set_bool_array(true, 4, 9),
                          "m_value.m_content.m_ba.m_n_bits == 0 || m_value.m_content.m_ba.m_n_bits >= (n_bits + offset)");
    EXPECT_INTERNAL_ERROR(grow->set_bool_array(true, 0, 0), "m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY && n_bits > 0");
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, yet the call is still refused.
    EXPECT_INTERNAL_ERROR(array(16)->set_bool_array(true, 0xFFFFFFFF, 2),
                          "m_value.m_content.m_ba.m_n_bits == 0 || m_value.m_content.m_ba.m_n_bits >= (n_bits + offset)");

    TARVIK_PARAM* a = array(16, {0xFF, 0xFF});
    const u8 src[1] = {0x05};
    // The copy form writes the low n_bits of the source, starting at the given bit offset.
    a->set_bool_array(src, 3, 6);
    EXPECT_EQ(bytes(a), (std::vector<u8>{0x7F, 0xFF}));  // bits 6, 7, 8 = 1, 0, 1
    // 8 bits at offset 9 reach bit 17, past the 16 bits of the array.
    EXPECT_INTERNAL_ERROR(a->set_bool_array(src, 8, 9), "m_value.m_content.m_ba.m_n_bits >= (n_bits + offset)");
    // The sum must not wrap around to pass the check.
    EXPECT_INTERNAL_ERROR(a->set_bool_array(src, 0xFFFFFFF0, 0x20), "m_value.m_content.m_ba.m_n_bits >= (n_bits + offset)");
    // A null source is refused, and so is any target that is not a bit array.
    EXPECT_INTERNAL_ERROR(a->set_bool_array(nullptr, 1, 0), "m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY && value");
    EXPECT_INTERNAL_ERROR(dword(0)->set_bool_array(src, 1, 0), "m_type == TARVIK_PARAM_TYPE_BOOL_ARRAY && value");
}

TEST_F(Params, AssignSameType) {
    TARVIK_PARAM* d = dword(1);
    d->assign(dword(0xABCD));
    EXPECT_EQ(d->get_dword(0), 0xABCDu);
    TARVIK_PARAM* b = TARVIK_PARAM::alloc_bool(&algo, false, false, "");
    b->assign(TARVIK_PARAM::alloc_bool(&algo, true, false, ""));
    EXPECT_TRUE(b->get_bool());
    // Same-type bit-array assignment copies as many bits as the shorter side holds. 12 of the 16
    // set bits land in shorter; only the low 4 bits of longer change, so byte 1 keeps FF.
    TARVIK_PARAM* shorter = array(12);
    shorter->assign(array(16, {0xFF, 0xFF}));
    EXPECT_EQ(bytes(shorter), (std::vector<u8>{0xFF, 0x0F}));
    TARVIK_PARAM* longer = array(16, {0x00, 0xFF});
    longer->assign(array(4, {0x0A}));
    EXPECT_EQ(bytes(longer), (std::vector<u8>{0x0A, 0xFF}));

    EXPECT_INTERNAL_ERROR(d->assign(b), "m_type == s->get_type()");
    // Dword lists are not supported here; the failure surfaces through get_dword.
    EXPECT_INTERNAL_ERROR(list({1})->assign(list({2})), "Found unsupported param type in get_dword function");
}

TEST_F(Params, AssignConversions) {
    // The conversion form takes the source, a bit count, a destination offset and a source offset.
    // An array source into a dword clears the dword first; the low nibble 5 of 0xA5 placed at bit
    // 8 gives 0x500.
    TARVIK_PARAM* d = dword(0xFFFFFFFF);
    d->assign(array(8, {0xA5}), 4, 8, 0);  // low 4 bits of the array at bit 8 of a cleared dword
    EXPECT_EQ(d->get_dword(0), 0x500u);
    // 32 bits from a 40-bit array take word 0 and ignore byte 4.
    d->assign(array(40, {0x78, 0x56, 0x34, 0x12, 0xFF}), 32, 0, 0);
    EXPECT_EQ(d->get_dword(0), 0x12345678u);
    // From an array only source offset 0 is allowed. The bits must fit the dword (8 + 28 = 36
    // fails), and the count cannot exceed the source length (9 > 8 fails).
    EXPECT_INTERNAL_ERROR(d->assign(array(8), 4, 0, 1), "s_offset == 0");
    EXPECT_INTERNAL_ERROR(d->assign(array(8), 8, 28, 0), "n_bits + d_offset <= 32");
    EXPECT_INTERNAL_ERROR(d->assign(array(8), 9, 0, 0), "n_bits <= s->get_bool_array().m_n_bits");

    auto* cmds = new TARVIK_COMMANDS(4);
    cmds->get_cmd_list()->push_back(TARVIK_SDM_COMMAND(0, 0, 2, 0x10, 1, 0xFFFFFFFFu));
    TARVIK_PARAM* c = TARVIK_PARAM::alloc_commands(&algo, cmds, false);
    // For a commands target the third argument picks an argument word and the fourth the bit
    // position inside it. Here the low 4 bits of 3 go to bits 8..11 of word 2, turning 0xFFFFFFFF
    // into 0xFFFFF3FF, and word 1 is untouched.
    c->assign(dword(0x3), 4, 1, 8);  // argument word 1 is word 2
    const auto& words = *cmds->get_cmd_list()->front().get_words();
    EXPECT_EQ(words[2].word, 0xFFFFF3FFu);
    EXPECT_EQ(words[1].word, 0xFFFFFFFFu);
    c->assign(dword(0x12345678), 32, 0, 0);
    EXPECT_EQ(words[1].word, 0x12345678u);
    // The word written must exist: argument word 2 of a two-argument command does not.
    EXPECT_INTERNAL_ERROR(c->assign(dword(1), 1, 2, 0), "d_offset + 1 < cmd->get_words()->size()");
    // 8 bits at position 25 would reach bit 33.
    EXPECT_INTERNAL_ERROR(c->assign(dword(1), 8, 0, 25), "n_bits + s_offset <= 32");
    cmds->get_cmd_list()->push_back(TARVIK_SDM_COMMAND());
    // The chain must hold exactly one command, and a null chain is refused.
    EXPECT_INTERNAL_ERROR(c->assign(dword(1), 1, 0, 0), "cmds->get_cmd_list()->size() == 1");
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_commands(&algo, nullptr, false)->assign(dword(1), 1, 0, 0), "cmds");

    // Conversions other than array to dword and dword to commands are refused.
    EXPECT_INTERNAL_ERROR(dword(0)->assign(dword(1), 1, 0, 0), "Unsupported conversion in assign_param");
    EXPECT_INTERNAL_ERROR(array(8)->assign(dword(1), 1, 0, 0), "Unsupported conversion in assign_param");
}

TEST_F(Params, Compare) {
    // A null mask compares exactly. Otherwise only the mask bits count: 0x1F and 0x2F differ only
    // in 0x30, which 0x0F hides and 0xF0 exposes.
    EXPECT_TRUE(dword(5)->compare_dword(dword(5), nullptr));
    EXPECT_FALSE(dword(5)->compare_dword(dword(4), nullptr));
    EXPECT_TRUE(dword(0x1F)->compare_dword(dword(0x2F), dword(0x0F)));
    EXPECT_FALSE(dword(0x1F)->compare_dword(dword(0x2F), dword(0xF0)));
    EXPECT_INTERNAL_ERROR(dword(1)->compare_dword(array(8), nullptr), "m_type == p->get_type()");

    TARVIK_PARAM* t = TARVIK_PARAM::alloc_bool(&algo, true, false, "");
    // The static flag plays no part in a bool comparison.
    EXPECT_TRUE(t->compare_bool(TARVIK_PARAM::alloc_bool(&algo, true, true, "")));
    EXPECT_FALSE(t->compare_bool(TARVIK_PARAM::alloc_bool(&algo, false, true, "")));

    // Only the 12 declared bits are compared, so the second array's pad bits do not count. Arrays
    // of different lengths are unequal, two empty arrays are equal, and bit arrays take no mask.
    EXPECT_TRUE(array(12, {0xAB, 0x0C})->compare_bool_array(array(12, {0xAB, 0xFC}), nullptr));  // pad bits clear
    EXPECT_FALSE(array(12, {0xAB, 0x0C})->compare_bool_array(array(12, {0xAB, 0x0D}), nullptr));
    EXPECT_FALSE(array(12)->compare_bool_array(array(16), nullptr));
    EXPECT_TRUE(array(0)->compare_bool_array(array(0), nullptr));
    EXPECT_INTERNAL_ERROR(array(8)->compare_bool_array(array(8), array(8)), "m == NULL");

    EXPECT_FALSE(list({1})->compare_dword_list(list({1}), list({})));
    // A dword-list comparison refuses a mask that is not itself a dword list.
    EXPECT_INTERNAL_ERROR(list({1})->compare_dword_list(list({1}), dword(0)), "TARVIK_PARAM_TYPE_DWORD_LIST");
}

TEST_F(Params, JamText) {
    TARVIK_PARAM* unnamed = array(0);
    // A static dword prints as a signed decimal (0xFFFFFFFF gives -1), a static bool as 1, and a
    // named non-static value as its name. A static array prints as $ plus hex, most significant
    // byte first. A non-static array prints as its name with [n_bits-1..0], so zero bits give
    // [-1..0].
    struct { TARVIK_PARAM* p; std::string want; } cases[] = {
        {dword(0xFFFFFFFF, true), "-1"},
        {dword(42, true), "42"},
        {dword(0xFFFFFFFF, false, "V42"), "V42"},
        {TARVIK_PARAM::alloc_bool(&algo, true, true, ""), "1"},
        {TARVIK_PARAM::alloc_bool(&algo, true, false, "V9"), "V9"},
        {array(10, {0xA5, 0x02}, true), "$02A5"},
        {array(16, {0x34, 0x12}, true), "$1234"},
        {unnamed, unnamed->get_jstr() + "[-1..0]"},
        {array(40, {}, false), ""},
    };
    // This unnamed array gets its DJ name only when it is allocated inside the initializer, so its
    // expected text is filled in afterwards.
    cases[8].want = cases[8].p->get_jstr() + "[39..0]";
    for (const auto& c : cases) EXPECT_EQ(c.p->to_jam_format(), c.want);
    // The top index of an array of 2^31 bits does not fit an int: it is written in full, not negative.
    TARVIK_PARAM* huge = array(0x80000000u);
    // The 2^31-bit array needs 256 MiB, and that allocation must succeed for the format check to
    // mean anything.
    ASSERT_NE(huge->get_bool_array().m_addr, nullptr);
    EXPECT_EQ(huge->to_jam_format(), huge->get_jstr() + "[2147483647..0]");
    // Dword lists and responses have no text form.
    EXPECT_INTERNAL_ERROR(list({1})->to_jam_format(), "dword_list_to_jam_format is not support");
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_responses(&algo, nullptr, true)->to_jam_format(),
                          "Found unsupported param type in to_jam_format function");
}

TEST_F(Params, ChainsComeWithCompanions) {
    // A commands chain brings a dword count companion set to 0 and a bit-array data companion.
    // Both are static and are listed right after the chain, with names in that order. The data
    // companion holds 34 bits per entry of capacity: 34 × 1032 = 35088.
    auto* cmds = new TARVIK_COMMANDS(1032);
    TARVIK_PARAM* c = TARVIK_PARAM::alloc_commands(&algo, cmds, true);
    EXPECT_TRUE(c->is_commands());
    EXPECT_TRUE(c->is_abstract());
    EXPECT_EQ(c->get_commands(), cmds);
    EXPECT_EQ(algo.info.get_param_list(), (std::vector<TARVIK_PARAM*>{c, c->get_count_param(), c->get_data_param()}));
    EXPECT_EQ(c->get_jstr(), "DJ0");
    EXPECT_EQ(c->get_count_param()->get_jstr(), "DJ1");
    EXPECT_EQ(c->get_data_param()->get_jstr(), "DJ2");
    EXPECT_TRUE(c->get_count_param()->is_dword());
    EXPECT_EQ(c->get_count_param()->get_dword(0), 0u);
    EXPECT_EQ(c->get_data_param()->get_bool_array().m_n_bits, 35088u);
    for (const TARVIK_PARAM* p : c->get_companions()) EXPECT_TRUE(p->is_static());
    // A commands chain has no mask companion.
    EXPECT_INTERNAL_ERROR(c->get_mask_param(), "m_type == owner_type");

    // A responses chain brings five companions. The expected and mask arrays hold 34 × 8 = 272
    // bits each. With the three commands parameters that makes 9 in the list.
    TARVIK_PARAM* r = TARVIK_PARAM::alloc_responses(&algo, new TARVIK_RESPONSES(8), false);
    ASSERT_EQ(r->get_companions().size(), 5u);
    EXPECT_TRUE(r->get_count_param()->is_dword());
    EXPECT_EQ(r->get_expected_param()->get_bool_array().m_n_bits, 272u);
    EXPECT_EQ(r->get_mask_param()->get_bool_array().m_n_bits, 272u);
    EXPECT_TRUE(r->get_second_flag_param()->is_bool());
    EXPECT_FALSE(r->get_ignore_length_param()->get_bool());
    EXPECT_FALSE(r->get_mask_param()->is_static());
    EXPECT_EQ(algo.info.get_param_list().size(), 3u + 6u);

    // A null responses chain still gets companions, with zero-bit arrays. A capacity of 0 likewise
    // gives a zero-bit data companion.
    TARVIK_PARAM* empty = TARVIK_PARAM::alloc_responses(&algo, nullptr, false);
    EXPECT_EQ(empty->get_expected_param()->get_bool_array().m_n_bits, 0u);
    EXPECT_EQ(empty->get_responses(), nullptr);
    EXPECT_EQ(TARVIK_PARAM::alloc_commands(&algo, new TARVIK_COMMANDS(0), false)->get_data_param()->get_bool_array().m_n_bits, 0u);

    // A chain without a capacity is refused and stays the caller's.
    auto* unsized = new TARVIK_COMMANDS;
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_commands(&algo, unsized, false), "capacity >= 0");
    delete unsized;
    // So is one whose data companion would need more bits than a bit array holds, rather than
    // getting a companion cut down to what the bit count wraps to.
    auto* huge_cmds = new TARVIK_COMMANDS(0x7FFFFFFF);
    // 34 × 0x7FFFFFFF exceeds 2^32, so both chain kinds are refused.
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_commands(&algo, huge_cmds, false), "34 * capacity fits in 32 bits");
    delete huge_cmds;
    auto* huge_resps = new TARVIK_RESPONSES(0x7FFFFFFF);
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_responses(&algo, huge_resps, false), "34 * capacity fits in 32 bits");
    delete huge_resps;
}

TEST_F(Params, MatchDwordList) {
    // A value matches when it equals some list entry under the mask at the same index. An empty
    // mask list means exact comparison.
    TARVIK_PARAM* p = list({0x12, 0x34});
    struct { u32 value; TARVIK_PARAM* m; bool want; } cases[] = {
        {0x34, list({}), true},
        {0x12, list({}), true},
        {0x56, list({}), false},
        {0x3F, list({0xF0, 0xF0}), true},   // 0x34 & 0xF0 == 0x3F & 0xF0
        {0x4F, list({0xF0, 0xF0}), false},
        {0x99, list({0x00, 0xFF}), true},   // a zero mask matches anything
    };
    for (const auto& c : cases) EXPECT_EQ(TARVIK_UTIL::match_dword_list(c.value, p, c.m), c.want) << c.value;
    // An empty value list never matches, and non-empty value and mask lists of different sizes are
    // an internal error.
    EXPECT_FALSE(TARVIK_UTIL::match_dword_list(0, list({}), list({})));
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::match_dword_list(0x34, p, list({0xF0})),
                          "!(pl->size() > 0 && ml->size() > 0 && pl->size() != ml->size())");
    EXPECT_INTERNAL_ERROR(TARVIK_UTIL::match_dword_list(0x34, p, dword(0)), "TARVIK_PARAM_TYPE_DWORD_LIST");
}

}  // namespace
