// The reference host's test command: the interface test key on any back-end.
#include "tarvik_host_common.h"

namespace reference_host {

namespace {

constexpr const char* test_setting = "pgm_uni_engine_test_device_pos";

// Why the test cannot pass on this chain, which the engine tells only in its debug text: it checks
// the device at the position its setting gives, and without one it checks none. Empty when the
// setting names a device of the chain.
std::string setting_problem(const CHAIN_DESC& desc) {
    const std::string text = cfg_get_value(test_setting);
    if (text.empty())
        return std::string("the test checks the device at the chain position the setting ") + test_setting +
               " gives, and the setting is unset (TARVIK_INI=tools/examples/test_position_1.ini sets it to 1)";
    const int position = cfg_get_int_value(test_setting, -1);
    if (position < 0 || static_cast<size_t>(position) >= desc.devices.size())
        return std::string("the setting ") + test_setting + " is " + text + ", which is not a position of the chain";
    return std::string();
}

// The test reads the IDCODE of the device at the setting's position through the library's
// instruction tables, which have none for a device of family OTHER: why the run cannot be made, or
// empty. (The target has them: a device of that family has no key, the test's neither.)
std::string missing_instructions(HOST_CHAIN& chain, const CHAIN_DESC& desc) {
    const int position = cfg_get_int_value(test_setting, -1);
    if (position < 0 || static_cast<size_t>(position) >= desc.devices.size()) return std::string();
    const TARVIK_ELEMENT* element = TARVIK::get_element(chain.elements(), static_cast<u32>(position));
    const PGMDEV_JTAG_INSTR* entry = element ? element->get_jtag_instr_entry(JAPI_INSTR_IDCODE) : nullptr;
    if (entry && entry->ir_length > 0) return std::string();
    return "the test reads the IDCODE of device " + std::to_string(device_number(position)) + " (family " +
           desc.devices[position].family->name + "), at the position the setting " + test_setting + " gives (" +
           std::to_string(position) + "), and the library has no JTAG instructions for a device of that family";
}

}  // namespace

int cmd_test(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, back_end_options, {}, desc, values);
    if (parsed != 0) return parsed;
    BACK_END_CHOICE choice;
    const std::string choice_error = read_back_end_choice(values, choice);
    if (!choice_error.empty()) return usage_error(choice_error);

    const std::string key = "GENERIC:TEST:PROGRAM";
    const DEVICE_DESC& target = desc.devices[desc.target];
    HOST_CHAIN chain(desc);
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    if (!find_device_key(chain, desc, key, engine_type)) return 2;
    const std::string missing = missing_instructions(chain, desc);
    if (!missing.empty()) {
        print_failure("%s refused, nothing run or written: %s\n", key.c_str(), printable(missing).c_str());
        return 2;
    }
    const int position = cfg_get_int_value(test_setting, -1);
    std::printf("Testing device %u (%s, IDCODE 0x%08X) with %s on the %s back-end, %s %s\n",
                device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode), key.c_str(),
                choice.name(), test_setting, position == -1 ? "unset" : std::to_string(position).c_str());
    OUTPUT_FILE out;
    if (open_program_output(choice, out) != 0) return 2;
    // A written test fails the same way on its chain: it is not written.
    const std::string problem = setting_problem(desc);
    if (choice.writes() && !problem.empty()) {
        print_failure("%s failed: %s; nothing is written\n", key.c_str(), printable(problem).c_str());
        return 1;
    }
    const int status = run_key(chain, desc.target, key, engine_type, choice, out);
    if (choice.writes()) return status;
    if (status == 0)
        std::printf("%s passed\n", key.c_str());
    else
        print_failure("%s failed%s%s\n", key.c_str(), problem.empty() ? "" : ": ", printable(problem).c_str());
    return status;
}

}  // namespace reference_host
