/*
 * Harness behind the end-to-end tests: it builds the simulated FPGAs and matching host elements,
 * then drives one algorithm key through create, init, execute, terminate and delete against that
 * chain. Messages posted during the run are gathered by taking the position of the global posted
 * list before the run and reading everything after it. That lets several runs in one test each see
 * only their own messages.
 */
#include "run_key.h"

#include "cmx_messages.h"
#include "tarvik_element.h"
#include "tarvik_string.h"

RUN_KEY_CHAIN::~RUN_KEY_CHAIN() {
    // The chain owns its elements as raw pointers, so it deletes them here.
    for (TARVIK_ELEMENT* e : elements) delete e;
    // The models leave the chain before it goes.
    fpgas.clear();
}

SIM_FPGA& RUN_KEY_CHAIN::add_fpga(u32 idcode, DEV_FAMILY_ENUM family, u32 ir_length) {
    // The new device's position is the list size before appending: the third FPGA gets position 2
    // and the name "FPGA_2".
    const u32 position = static_cast<u32>(elements.size());
    fpgas.push_back(std::make_unique<SIM_FPGA>(sim, idcode, family, "FPGA_" + std::to_string(position), ir_length));
    elements.push_back(
        new TARVIK_ELEMENT(family, DEV_DEVICE_ENUM(0), TARVIK_JTAG_INFO(ir_length, idcode, 0xFFFFFFFF), position, 0, nullptr));
    return *fpgas.back();
}

TARVIK_ENGINE_TYPE engine_type_of(const std::string& key) {
    // "ORMELT:SRAM:PROGRAM" gives first 6 and second 11, so the name is the 4 characters from
    // index 7, "SRAM", found by comparing it against each known engine type name.
    const size_t first = key.find(':');
    const size_t second = key.find(':', first + 1);
    const std::string name = key.substr(first + 1, second - first - 1);
    for (int type = 0; type < TARVIK_ENGINE_TYPE_UNKNOWN; ++type)
        if (TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE(type)) == name) return TARVIK_ENGINE_TYPE(type);
    return TARVIK_ENGINE_TYPE_UNKNOWN;
}

RUN_KEY_RESULT run_key(RUN_KEY_CHAIN& chain, const std::string& key, u32 target, TARVIK_API_TYPE api_type,
                       std::korvel_ofstream* out, TARVIK::PROGRESS_FUNC progress, bool* cancel) {
    RUN_KEY_RESULT r;
    // Messages from earlier runs in the same test are skipped by starting from this count.
    const size_t already_posted = msg_test::posted().size();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, &chain.elements, target, chain.handle(),
                                                            engine_type_of(key), api_type, progress, cancel,
                                                            static_cast<i32>(chain.sim.get_jtag_clock()), out));
    // A null object from the factory leaves every flag false, while the messages it posted are
    // still collected.
    if (algo) {
        r.created = true;
        r.init = algo->init();
        if (r.init) r.execute = algo->execute();
        r.result = r.init && r.execute;
        // The object is deleted before messages are read, so anything posted by terminate or by
        // destruction counts toward this run.
        algo->terminate(r.result);
        algo.reset();
    }
    const std::vector<msg_test::POSTED>& posted = msg_test::posted();
    for (size_t i = already_posted; i < posted.size(); ++i) r.posted_ids.push_back(posted[i].id);
    r.posted = posted_since(already_posted);
    return r;
}

std::vector<std::string> posted_since(size_t first) {
    std::vector<std::string> lines;
    const std::vector<msg_test::POSTED>& posted = msg_test::posted();
    for (size_t i = first; i < posted.size(); ++i) {
        const msg_test::POSTED& m = posted[i];
        // Any level other than error, info or warning gets the letter O.
        const char* letter = m.level == MSG_LEVEL_ERROR     ? "E"
                             : m.level == MSG_LEVEL_INFO    ? "I"
                             : m.level == MSG_LEVEL_WARNING ? "W"
                                                            : "O";
        lines.push_back(letter + std::to_string(m.id) + ":" + m.text);
    }
    return lines;
}
