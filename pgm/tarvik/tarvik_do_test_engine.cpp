// The test engine. Each step runs only when the one before held, so the first failure is the one
// the result reports; the engine posts nothing of its own.
#include "tarvik_do_test_engine.h"

#include "cmx_settings.h"
#include "drv_scanengine.h"
#include "tarvik_api.h"
#include "tarvik_param.h"
#include "tarvik_string.h"

// Runs one fixed sequence of back-end operations around an IDCODE read, each attempted only when
// the previous one held, so the run's result is its first failure. `execute` scans IDCODE and
// compares the captured word into the flag `found`, makes a conditional call on that flag, runs a
// counted loop, makes a second conditional call, and ends with a nested pair of procedure calls.
// The back-end reaches the private procedures by name through `do_func` and the `procs` table.
// `init` starts the back-end action and then checks the one user setting, the device position,
// which `execute` also reads.
TARVIK_MEM_CATEGORY

namespace {

// Unset, the procedures check every device of the chain.
constexpr int DEVICE_POS_UNSET = -1;

}  // namespace

// do_func compares names in this order. Each string must match a name that execute or
// cb_proc_check_idcode_1 passes to the back-end.
const TARVIK_PROC<TARVIK_DO_TEST_ENGINE> TARVIK_DO_TEST_ENGINE::procs[] = {
    {"cb_loop_check_idcode", &TARVIK_DO_TEST_ENGINE::cb_loop_check_idcode},
    {"cb_if_match_idcode", &TARVIK_DO_TEST_ENGINE::cb_if_match_idcode},
    {"cb_if_loop_fail", &TARVIK_DO_TEST_ENGINE::cb_if_loop_fail},
    {"cb_proc_check_idcode_1", &TARVIK_DO_TEST_ENGINE::cb_proc_check_idcode_1},
    {"cb_proc_check_idcode_2", &TARVIK_DO_TEST_ENGINE::cb_proc_check_idcode_2},
};

TARVIK_DO_TEST_ENGINE::TARVIK_DO_TEST_ENGINE(std::vector<TARVIK_ELEMENT*>* elements, u32 device_index,
                                             ZOJ_CHAIN chain, TARVIK_ENGINE_TYPE, TARVIK_API_TYPE api_type,
                                             PROGRESS_FUNC progress, bool* cancel, i32 tck_frequency,
                                             std::korvel_ofstream* outfp)
    : TARVIK(elements, device_index, chain) {
    attach_api(api_type, progress, cancel, tck_frequency, outfp);
    // Every method after this uses m_api without checking it.
    TARVIK_ASSERT(m_api);
}

// The back-end goes with the base, the parameters with the metadata.
TARVIK_DO_TEST_ENGINE::~TARVIK_DO_TEST_ENGINE() = default;

bool TARVIK_DO_TEST_ENGINE::do_func(std::string name, std::vector<TARVIK_PARAM*> params) {
    // An unknown name is an internal error with this text. The list is emptied after a known
    // procedure runs.
    return TARVIK_RUN_PROC(*this, procs, name, params, "Unrecognize function name");
}

bool TARVIK_DO_TEST_ENGINE::init() {
    m_api->print_identity();
    // The settings check runs only after start has held. Its minimum is DEVICE_POS_UNSET, so -1
    // (unset) passes, and the maximum is the default 0x7FFFFFFF.
    return m_api->start("TEST_ENGINE", 2) &&
           tarvik_check_settings({tarvik_number_setting("pgm_uni_engine_test_device_pos", DEVICE_POS_UNSET)});
}

// The result is dropped on purpose: the action always ends as a success.
void TARVIK_DO_TEST_ENGINE::terminate(bool) { m_api->end(true); }

bool TARVIK_DO_TEST_ENGINE::execute() {
    // `found` receives the scan's comparison and is the condition of both conditional calls. `yes`
    // is the value it is compared against.
    TARVIK_PARAM* const found = TARVIK_PARAM::alloc_bool(this, true, false, "");
    TARVIK_PARAM* const yes = TARVIK_PARAM::alloc_bool(this, true, true, "");
    // An unset setting gives -1, which the cast turns into 0xFFFFFFFF. The check below casts
    // DEVICE_POS_UNSET the same way, so an unset position skips the element lookup.
    const u32 position = static_cast<u32>(cfg_get_int_value("pgm_uni_engine_test_device_pos", DEVICE_POS_UNSET));
    // The setting is the user's: a position the chain does not have fails the test instead of
    // reaching the back-ends, for which it is a broken call.
    if (position != static_cast<u32>(DEVICE_POS_UNSET) && !TARVIK::get_element(m_elements, position)) {
        tarvik_debug_printf(2, "Test Engine: pgm_uni_engine_test_device_pos %u is not a device of the chain",
                            static_cast<unsigned>(position));
        // Returns before any scan is made. Apart from the debug line, nothing is posted.
        return false;
    }

    bool ok = m_api->access_ir(JAPI_INSTR_IDCODE, 0, 16);
    if (ok) {
        // Only position 1 selects the other value. An unset position and every other position
        // expect IDCODE_DEFAULT.
        const u32 expected = position == 1 ? IDCODE_AT_POSITION_1 : IDCODE_DEFAULT;
        const u8 update[4] = {};
        // The expected word is split low byte first; for example, 0x029030DD becomes DD 30 90 02.
        const u8 expected_bits[4] = {u8(expected), u8(expected >> 8), u8(expected >> 16), u8(expected >> 24)};
        const u8 mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // A 32-bit scan that shifts in zeros and compares every bit under the full mask; the
        // outcome is captured into `found`.
        ok = m_api->access_dr(update, nullptr, expected_bits, mask, 32, 32, found);
    }
    // A static 1234, which cb_if_match_idcode prints back.
    TARVIK_PARAM* const token = TARVIK_PARAM::alloc_dword(this, TOKEN, true, "");
    // Calls cb_if_match_idcode when `found` equals `yes`, that is, when the IDCODE matched.
    if (ok) ok = m_api->if_state_call(found, yes, yes, "cb_if_match_idcode", {token}, "", {token}, true);
    // One parameter serves as both the loop's destination and its source: the writers then have
    // nothing to assign before the loop.
    TARVIK_PARAM* const device = TARVIK_PARAM::alloc_dword(this, position, true, "");
    if (ok) {
        TARVIK_PARAM* const first = TARVIK_PARAM::alloc_dword(this, 0, true, "");
        // The loop counts from 0 toward LOOP_PASSES in steps of 1, and each pass hands the counter
        // to cb_loop_check_idcode.
        TARVIK_PARAM* const last = TARVIK_PARAM::alloc_dword(this, LOOP_PASSES, true, "");
        TARVIK_PARAM* const step = TARVIK_PARAM::alloc_dword(this, 1, true, "");
        ok = m_api->loop_state(first, last, step, "cb_loop_check_idcode", {device}, {device}, 0xFFFFFFFF, 0, found,
                               nullptr);
    }
    // The first procedure slot is empty and cb_if_loop_fail sits in the second, so it is the one
    // named to run on the other outcome.
    if (ok) ok = m_api->if_state_call(found, yes, yes, "", {token}, "cb_if_loop_fail", {token}, false);
    // The nested call: cb_proc_check_idcode_1 forwards its list unchanged to
    // cb_proc_check_idcode_2.
    if (ok) ok = m_api->call_proc("cb_proc_check_idcode_1", {device}, "", nullptr, false);
    return ok;
}

bool TARVIK_DO_TEST_ENGINE::check_idcode(u32 device_index, bool expect_match) {
    // A one-entry list of IDCODE_AT_POSITION_1, paired with an empty mask list.
    TARVIK_PARAM* const ids = TARVIK_PARAM::alloc_dword_list(this, true);
    ids->get_value_list()->push_back(IDCODE_AT_POSITION_1);
    TARVIK_PARAM* const masks = TARVIK_PARAM::alloc_dword_list(this, true);
    return m_api->check_idcode(device_index, ids, masks, nullptr, expect_match, nullptr, nullptr);
}

// Every back-end's loop hands [counter, done flag, source list]: the device index comes last.
bool TARVIK_DO_TEST_ENGINE::cb_loop_check_idcode(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT((pl.size() == 3) && pl.at(0)->is_dword() && pl.at(1)->is_bool() && pl.at(2)->is_dword());
    TARVIK_PARAM* const counter = pl.at(0);
    tarvik_debug_printf(2, "Test Engine: cb_loop_check_idcode index %d", static_cast<int>(counter->get_dword(0)));
    // The counter's program variable text follows the quoted literal, so the writers print the
    // running value rather than a fixed number.
    m_api->print_text("\"Test loop_state: cb_loop_check_idcode index \", " + counter->get_jstr());
    // The loop checks without expecting a match, while cb_proc_check_idcode_2 expects one.
    return check_idcode(pl.at(2)->get_dword(0), false);
}

bool TARVIK_DO_TEST_ENGINE::cb_if_match_idcode(std::vector<TARVIK_PARAM*>& pl) {
    // The single entry must be the static token that the conditional call passes.
    TARVIK_ASSERT((pl.size() == 1) && pl.at(0)->is_static());
    m_api->print_text("\"Test if_state: cb_if_match_idcode get value " +
                      std::to_string(static_cast<int>(pl.at(0)->get_dword(0))) + "\"");
    return true;
}

bool TARVIK_DO_TEST_ENGINE::cb_if_loop_fail(std::vector<TARVIK_PARAM*>&) {
    m_api->print_text("\"Test if_state: cb_if_loop_fail\"");
    return true;
}

bool TARVIK_DO_TEST_ENGINE::cb_proc_check_idcode_1(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT((pl.size() == 1));
    tarvik_debug_printf(2, "Test Engine: cb_proc_check_idcode_1");
    m_api->print_text("\"Test proc: cb_proc_check_idcode_1\"");
    return m_api->call_proc("cb_proc_check_idcode_2", pl, "", nullptr, false);
}

bool TARVIK_DO_TEST_ENGINE::cb_proc_check_idcode_2(std::vector<TARVIK_PARAM*>& pl) {
    TARVIK_ASSERT((pl.size() == 1));
    tarvik_debug_printf(2, "Test Engine: cb_proc_check_idcode_2");
    m_api->print_text("\"Test proc: cb_proc_check_idcode_2\"");
    // The device index is the one execute put into `device`.
    return check_idcode(pl.at(0)->get_dword(0), true);
}
