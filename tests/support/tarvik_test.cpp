/*
 * Keeps a process-wide list of reset functions that the fixture runs before and after each test.
 * Each reset puts shared state back to its test default; the base one installs a throwing
 * internal-error handler.
 */
#include "tarvik_test.h"

#include <cstdlib>
#include <vector>

#include "cmx_settings.h"
#include "cmx_utility.h"
#include "prg_shared.h"

namespace tarvik_test {
namespace {
// A function-local static, so add_reset works from other files' static initializers whatever their
// order.
std::vector<std::function<void()>>& resets() {
    static std::vector<std::function<void()>> r;
    return r;
}

// Null arguments become empty strings, so InternalError is always built from valid strings.
[[noreturn]] void throwing_handler(const char* expression, const char* category, const char* file, int line) {
    throw InternalError(expression ? expression : "", category ? category : "", file ? file : "", line);
}

// Registered through a static, so it runs at load time before main.
const bool base_reset = add_reset([] {
    MSG_INTERNAL_ERROR::set_handler(throwing_handler);
    msg_test::clear_posted();
    msg_test::set_console(false);
    msg_test::clear_suppressed();
    msg_test::set_debug(false);
    msg_test::clear_debug();
    cfg_test::reset();
    util_test::set_random(false);
    util_test::set_date_time_text("");
    prg_test::set_unshipped_programmer("");
    prg_test::clear_encrypted_booleans();
});
}  // namespace

bool add_reset(std::function<void()> reset) {
    resets().push_back(std::move(reset));
    return true;
}

// Runs the resets in registration order.
void reset_all() {
    for (auto& r : resets()) r();
}

std::string posted_summary() {
    std::string out;
    for (const auto& m : msg_test::posted()) {
        const char* letter = m.level == MSG_LEVEL_ERROR ? "E" : m.level == MSG_LEVEL_INFO ? "I"
                           : m.level == MSG_LEVEL_WARNING ? "W" : "O";
        out += letter + std::to_string(m.id) + ":" + m.text + "\n";
    }
    return out;
}

void set_env(const char* name, const char* value) {
#if defined(_WIN32)
    // Here an empty value removes the variable, so null and "" both remove it.
    _putenv_s(name, value ? value : "");  // an empty value removes the variable there
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

}  // namespace tarvik_test
