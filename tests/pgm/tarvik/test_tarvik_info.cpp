/*
 * Checks the registry that hands out names for parameters and procedures, and the metadata object
 * that owns parameters, procedures, APIs and actions. The tests expect unnamed allocations to be
 * numbered from DJ0, which rests on the reset registered below clearing the registry before each
 * test. The registry tests cover fixed-table lookups, dynamic registration, flash name formatting
 * and writing the dynamic table to a file. The metadata tests cover per-list name uniqueness,
 * single ownership, the active procedure rules, destruction and the cache hook.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cmx_settings.h"
#include "scratch_dir.h"
#include "tarvik_info.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"

using tarvik_test::TarvikTest;

namespace {

// The value is kept only so that the registration runs during static initialization. The lambda
// empties the dynamic table and restarts the name counter.
const bool registry_reset = tarvik_test::add_reset([] { TARVIK_DYN_JSTR::get_instance()->clear_jstr(); });

TARVIK_DYN_JSTR* reg() { return TARVIK_DYN_JSTR::get_instance(); }

// Collects names in list order, so a test can compare a parameter list against a plain vector of
// strings.
std::vector<std::string> jstrs(const std::vector<TARVIK_PARAM*>& list) {
    std::vector<std::string> out;
    for (const TARVIK_PARAM* p : list) out.push_back(p->get_jstr());
    return out;
}

using Registry = TarvikTest;

// An empty name takes the next counter value, so a, b and c get DJ0, DJ1 and DJ2. Each one also
// adds a dynamic row keyed AUTOn, so the rows mirror the counter one to one.
TEST_F(Registry, UnnamedParametersGetNumberedNames) {
    TARVIK_INFO info;
    TARVIK_PARAM* a = TARVIK_PARAM::alloc_dword(&info, 1, false, "");
    TARVIK_PARAM* b = TARVIK_PARAM::alloc_bool_array(&info, 8, nullptr, false);
    TARVIK_PARAM* c = TARVIK_PARAM::alloc_dword_list(&info, false);
    EXPECT_EQ(a->get_jstr(), "DJ0");
    EXPECT_EQ(b->get_jstr(), "DJ1");
    EXPECT_EQ(c->get_jstr(), "DJ2");
    const auto& rows = reg()->get_dynamic_table();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].key, "AUTO" + std::to_string(i));
        EXPECT_EQ(rows[i].jstr, "DJ" + std::to_string(i));
    }
    // With must_exist set the lookup succeeds, because b registered AUTO1 when it was allocated.
    EXPECT_EQ(reg()->find_jstr("AUTO1", true), "DJ1");
    reg()->clear_jstr();
    EXPECT_EQ(reg()->alloc_jstr(), "DJ0");  // numbering starts again
}

TEST_F(Registry, RegisterAndFind) {
    // Every one of the 26 fixed rows must be reachable by its key through find_jstr.
    const auto& fixed = TARVIK_DYN_JSTR::get_fixed_table();
    ASSERT_EQ(fixed.size(), 26u);
    for (const auto& row : fixed) EXPECT_EQ(reg()->find_jstr(row.key, true), row.jstr);
    EXPECT_EQ(reg()->find_jstr("DO_UNI_API_ACCESS_DR", true), "J60");

    // A fixed key with allow_exist set returns its fixed name and adds no dynamic row. Without
    // allow_exist the same call is an internal error.
    EXPECT_EQ(reg()->register_jstr("DO_UNI_API_SEND_PACKET", false, true), "J75");
    EXPECT_TRUE(reg()->get_dynamic_table().empty());
    EXPECT_INTERNAL_ERROR(reg()->register_jstr("DO_UNI_API_SEND_PACKET", false, false), "allow_exist || str.empty()");

    // With the second argument true the key becomes its own name. A kept name still uses up a
    // counter value, which is why OTHER gets DJ1 rather than DJ0.
    EXPECT_EQ(reg()->register_jstr("MY_PROC", true, false), "MY_PROC");
    EXPECT_EQ(reg()->register_jstr("OTHER", false, false), "DJ1");
    // Registering OTHER again with allow_exist returns the existing DJ1. Without allow_exist it
    // fails whichever naming flag is passed.
    EXPECT_EQ(reg()->register_jstr("OTHER", false, true), "DJ1");
    EXPECT_INTERNAL_ERROR(reg()->register_jstr("OTHER", true, false), "allow_exist || str.empty()");
    EXPECT_EQ(reg()->get_dynamic_table().size(), 2u);
    EXPECT_EQ(reg()->find_jstr("MY_PROC", false), "MY_PROC");

    // A missing key gives an empty string when must_exist is false and an internal error when it
    // is true.
    EXPECT_EQ(reg()->find_jstr("NOT_THERE", false), "");
    EXPECT_INTERNAL_ERROR(reg()->find_jstr("NOT_THERE", true), "!(must_exist && str.empty())");
}

TEST_F(Registry, FlashNames) {
    // The prefix is followed by a, b and c, joined by underscores. A b of -1 ends the name even
    // when c is set (3, -1, 7 gives F_3), and a c of -1 drops only c. A negative a is still
    // written, and zero is an ordinary value.
    struct { i32 a, b, c; const char* want; } cases[] = {
        {3, -1, 7, "F_3"}, {3, 4, -1, "F_3_4"}, {3, 4, 5, "F_3_4_5"}, {-2, -1, -1, "F_-2"}, {0, 0, 0, "F_0_0_0"},
    };
    for (const auto& c : cases) EXPECT_EQ(TARVIK_DYN_JSTR::get_flash_jstr("F", c.a, c.b, c.c), c.want);
}

// Reads the whole file into one string; a file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output writes only dynamic rows, as key,name lines in registration order. The fixed key added no
// row, so it does not appear, and the kept name KEEP consumed DJ1, so PROC is DJ2.
TEST_F(Registry, OutputWritesDynamicRowsInOrder) {
    const tarvik_test::ScratchDir dir;
    const std::string path = dir.file("tbl.txt");
    reg()->alloc_jstr();
    reg()->register_jstr("DO_UNI_API_SEND_PACKET", false, true);  // fixed: not written
    reg()->register_jstr("KEEP", true, false);
    reg()->register_jstr("PROC", false, false);

    reg()->output();  // setting unset: nothing
    // No file is created while the setting has no path.
    EXPECT_FALSE(std::ifstream(path).good());

    cfg_test::set("tarvik_output_dynamic_jstr_tbl", path);
    reg()->output();
    EXPECT_EQ(read_file(path), "AUTO0,DJ0\nKEEP,KEEP\nPROC,DJ2\n");

    msg_test::set_debug(true);
    // The parent directories do not exist, so opening fails; the only trace is one debug line that
    // names the path.
    cfg_test::set("tarvik_output_dynamic_jstr_tbl", dir.file("no/such/dir/tbl.txt"));
    reg()->output();
    ASSERT_EQ(msg_test::debug_lines().size(), 1u);
    EXPECT_NE(msg_test::debug_lines()[0].find("Fail to open '"), std::string::npos);
    EXPECT_NE(msg_test::debug_lines()[0].find("no/such/dir/tbl.txt' file for tarvik_output_dynamic_jstr INI"),
              std::string::npos);
}

using Metadata = TarvikTest;

TEST_F(Metadata, Defaults) {
    TARVIK_INFO info;
    EXPECT_EQ(info.get_engine_type(), TARVIK_ENGINE_TYPE_UNKNOWN);
    EXPECT_EQ(info.get_key(), "");
    EXPECT_EQ(info.get_object_name(), "");
    EXPECT_EQ(info.get_object_jstr(), "");
    EXPECT_EQ(info.get_action_name(), "");
    EXPECT_EQ(info.get_active_proc(), nullptr);
    EXPECT_TRUE(info.get_param_list().empty());
    info.set_engine_type(TARVIK_ENGINE_TYPE_SDM_QSPI);
    info.set_key("ORMELT:SDM_QSPI:PROGRAM");
    EXPECT_EQ(info.get_engine_type(), TARVIK_ENGINE_TYPE_SDM_QSPI);
    EXPECT_EQ(info.get_key(), "ORMELT:SDM_QSPI:PROGRAM");
}

// A name must be unique only within the list the new parameter joins. That is the metadata's own
// list when no procedure is active, and the active procedure's local list otherwise. So V1 can
// exist three times, and the owned count includes all three.
TEST_F(Metadata, ParameterNamesAreUniquePerList) {
    TARVIK_INFO info;
    TARVIK_PARAM::alloc_dword(&info, 0, false, "V1");
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_bool(&info, false, false, "V1"), "!found");

    auto* proc_a = new TARVIK_INFO_PROC("A", "PA", {});
    auto* proc_b = new TARVIK_INFO_PROC("B", "PB", {});
    info.set_active_proc(proc_a);
    TARVIK_PARAM* in_a = TARVIK_PARAM::alloc_dword(&info, 0, false, "V1");  // another list: fine
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_dword(&info, 0, false, "V1"), "!found");
    // The active procedure is cleared before the next one is set, because set_active_proc refuses
    // to replace an active procedure.
    info.clear_active_proc();
    info.set_active_proc(proc_b);
    TARVIK_PARAM::alloc_dword(&info, 0, false, "V1");
    info.clear_active_proc();

    EXPECT_EQ(jstrs(info.get_param_list()), std::vector<std::string>{"V1"});
    EXPECT_EQ(jstrs(proc_a->get_local_param_list()), std::vector<std::string>{"V1"});
    EXPECT_EQ(jstrs(proc_b->get_local_param_list()), std::vector<std::string>{"V1"});
    // The owned count covers parameters in procedure lists too: one in the metadata list plus one
    // in each procedure gives 3.
    EXPECT_EQ(info.get_owned_param_count(), 3u);

    // A parameter has one owner.
    EXPECT_INTERNAL_ERROR(info.add_param(in_a), "m_info == NULL");
    // free refuses a parameter that still has an owner, in the same way add_param does.
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::free(in_a), "m_info == NULL");

    // The procedures are ours again after clear_active_proc; the parameters stay the metadata's.
    delete proc_a;
    delete proc_b;
    in_a->set_jstr("V9");  // its list is gone: only the name changes
    EXPECT_EQ(in_a->get_jstr(), "V9");
}

// Renaming moves the entry in the name index: the old name becomes free and the new one is taken.
// The parameter keeps its place in the list, so flag, renamed twice, is still listed first in the
// final check.
TEST_F(Metadata, RenameKeepsTheIndexRight) {
    TARVIK_INFO info;
    TARVIK_PARAM* flag = TARVIK_PARAM::alloc_bool(&info, true, false, "V102");
    TARVIK_PARAM::alloc_dword(&info, 0, false, "V108");
    flag->set_jstr("V100");
    TARVIK_PARAM* again = TARVIK_PARAM::alloc_dword(&info, 0, false, "V102");  // the old name is free
    EXPECT_EQ(again->get_jstr(), "V102");
    EXPECT_INTERNAL_ERROR(TARVIK_PARAM::alloc_dword(&info, 0, false, "V100"), "!found");
    // A rename to a name that is already taken fails and leaves the old name in place.
    EXPECT_INTERNAL_ERROR(flag->set_jstr("V108"), "!found");
    EXPECT_EQ(flag->get_jstr(), "V100");
    // Renaming to the current name is accepted, even though that name is in the index.
    flag->set_jstr("V100");  // same name: nothing changes
    flag->set_jstr("V103");
    TARVIK_PARAM::alloc_dword(&info, 0, false, "V100");
    EXPECT_EQ(jstrs(info.get_param_list()), (std::vector<std::string>{"V103", "V108", "V102", "V100"}));
}

// add_api and add_proc are ignored while no procedure is active. Under an active procedure,
// add_api keeps only the first entry per key, so SEND_PACKET with "other" is dropped and two
// entries remain.
TEST_F(Metadata, ProceduresApisAndActions) {
    TARVIK_INFO info;
    info.add_api("SEND_PACKET", "");  // no active procedure: nothing recorded
    info.add_proc("poll", {});
    // An empty registry confirms that the ignored add_proc registered nothing.
    EXPECT_TRUE(reg()->get_dynamic_table().empty());

    // A null procedure is refused even when none is active.
    EXPECT_INTERNAL_ERROR(info.set_active_proc(nullptr), "m_active_proc == NULL && proc");
    info.set_active_proc("TARVIK_DO_SDM_QSPI", "");
    TARVIK_INFO_PROC* top = info.get_active_proc();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->get_name(), "TARVIK_DO_SDM_QSPI");
    EXPECT_EQ(top->get_header(), "");
    EXPECT_FALSE(top->is_duplicated());
    EXPECT_INTERNAL_ERROR(info.set_active_proc("X", ""), "m_active_proc == NULL");

    info.add_api("SEND_PACKET", "");
    info.add_api("InttoBA", "L850");
    info.add_api("SEND_PACKET", "other");
    ASSERT_EQ(top->get_api_list().size(), 2u);
    EXPECT_EQ(top->get_api_list()[1].key, "InttoBA");
    EXPECT_EQ(top->get_api_list()[1].jstr, "L850");

    // add_proc looks up its name in the registry and registers it when missing. poll takes DJ1
    // because known already holds DJ0, and the second poll is ignored. p was allocated while top
    // was active, so it belongs to top's local list.
    reg()->register_jstr("known", false, false);  // DJ0
    TARVIK_PARAM* p = TARVIK_PARAM::alloc_dword(&info, 0, false, "V5");
    info.add_proc("poll", {p});
    info.add_proc("known", {});
    info.add_proc("poll", {});
    ASSERT_EQ(top->get_proc_list().size(), 2u);
    EXPECT_EQ(top->get_proc_list()[0]->get_name(), "poll");
    EXPECT_EQ(top->get_proc_list()[0]->get_jstr(), "DJ1");
    EXPECT_EQ(top->get_proc_list()[0]->get_input_param_list(), std::vector<TARVIK_PARAM*>{p});
    EXPECT_EQ(top->get_proc_list()[1]->get_jstr(), "DJ0");  // existing registration reused
    EXPECT_EQ(jstrs(top->get_local_param_list()), std::vector<std::string>{"V5"});

    // Repeating an action with the same procedure name is accepted, but a different name fails.
    // Optional flags are appended with no duplicate check.
    info.add_action("PROGRAM", "DJ7");
    info.add_action("PROGRAM", "DJ7");
    EXPECT_INTERNAL_ERROR(info.add_action("PROGRAM", "DJ8"), "jstr.compare((*i).second) == 0");
    EXPECT_EQ(info.get_action_to_proc_map().at("PROGRAM"), "DJ7");
    info.add_action_optional_flag("PROGRAM", "DO_VERIFY");
    info.add_action_optional_flag("PROGRAM", "DO_VERIFY");
    EXPECT_EQ(info.get_action_to_optional_flag_map().at("PROGRAM"), (std::vector<std::string>{"DO_VERIFY", "DO_VERIFY"}));
}

// Destroying the metadata frees every parameter once, wherever it was registered; the sanitizer
// run reports a leak or a double free otherwise.
TEST_F(Metadata, DestructionFreesEveryParameterOnce) {
    // Owned count: one dword, the commands chain with its two companions (3), the responses chain
    // with its five companions (6), and the list (1) make 11. The first four go to the metadata
    // list because they were allocated before the procedure was active; the other seven go to the
    // procedure's local list.
    auto* info = new TARVIK_INFO;
    TARVIK_PARAM::alloc_dword(info, 0, false, "");
    TARVIK_PARAM::alloc_commands(info, new TARVIK_COMMANDS(4), false);
    info->set_active_proc("ALGO", "");
    TARVIK_PARAM::alloc_responses(info, new TARVIK_RESPONSES(8), true);
    TARVIK_PARAM* list = TARVIK_PARAM::alloc_dword_list(info, false);
    list->get_value_list()->push_back(5);
    info->add_proc("child", {list});
    EXPECT_EQ(info->get_owned_param_count(), 1u + 3u + 6u + 1u);
    EXPECT_EQ(info->get_param_list().size(), 4u);
    EXPECT_EQ(info->get_active_proc()->get_local_param_list().size(), 7u);
    delete info;
}

// A function-local static, so the capture-free hook lambda can record each metadata pointer it
// receives.
std::vector<TARVIK_INFO*>& hook_calls() {
    static std::vector<TARVIK_INFO*> calls;
    return calls;
}

TEST_F(Metadata, CacheHookRunsOnConstructionAndDestruction) {
    hook_calls().clear();
    // The setter returns the hook it replaces. Restoring that hook at the end keeps later tests
    // from recording calls.
    const auto previous = TARVIK_INFO::set_param_list_cache_hook([](TARVIK_INFO* info) { hook_calls().push_back(info); });
    auto* info = new TARVIK_INFO;
    EXPECT_EQ(hook_calls(), std::vector<TARVIK_INFO*>{info});
    delete info;
    EXPECT_EQ(hook_calls(), (std::vector<TARVIK_INFO*>{info, info}));
    TARVIK_INFO::set_param_list_cache_hook(previous);
}

// A large generated algorithm; its timing against a plain map is in bench/bench_params.cpp.
TEST_F(Metadata, ManyParametersOnOneAlgorithm) {
    TARVIK_INFO info;
    TARVIK_PARAM* last = nullptr;
    // 200000 unnamed allocations are numbered DJ0 to DJ199999, each with a matching AUTOn row.
    for (int i = 0; i < 200000; ++i) last = TARVIK_PARAM::alloc_dword(&info, static_cast<u32>(i), false, "");
    EXPECT_EQ(last->get_jstr(), "DJ199999");
    EXPECT_EQ(reg()->find_jstr("AUTO123456", true), "DJ123456");
    EXPECT_EQ(info.get_owned_param_count(), 200000u);
    // Renaming the last parameter frees DJ199999 in the index, so a new parameter may then take
    // that name explicitly.
    last->set_jstr("V100");
    TARVIK_PARAM::alloc_dword(&info, 0, false, "DJ199999");
}

}  // namespace
