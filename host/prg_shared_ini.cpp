// The programmer's hidden switches.
#include <map>

#include "prg_shared.h"

namespace {

// A function-local static, so the map is built on first use and is shared by the lookup below and
// the prg_test setters.
std::map<int, bool>& switches() {
    static std::map<int, bool> s;
    return s;
}

}  // namespace

// A number never set, or cleared since, reads as default_value.
bool PRG_SHARED_INI::get_encrypted_boolean(int number, bool default_value, bool) {
    const auto it = switches().find(number);
    return it == switches().end() ? default_value : it->second;
}

namespace prg_test {

void set_encrypted_boolean(int number, bool on) { switches()[number] = on; }

void clear_encrypted_booleans() { switches().clear(); }

}  // namespace prg_test
