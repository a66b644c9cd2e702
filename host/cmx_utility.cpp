// General utility service of the host: date and time text, secure random words.
#include <ctime>
#include <random>

#include "cmx_utility.h"

namespace {
// These are the test overrides: a non-empty date_time replaces the clock, and random_fixed makes
// rand_s return random_value.
struct UTIL_STATE {
    std::string date_time;
    bool random_fixed = false;
    unsigned int random_value = 0;
};
// Never deleted, so the state outlives static destruction in other translation units.
UTIL_STATE& state() {
    static auto* s = new UTIL_STATE;
    return *s;
}
}  // namespace

// The 19-character strftime text fits the 32-byte buffer.
std::string util_get_date_time_text() {
    if (!state().date_time.empty()) return state().date_time;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string gen_get_current_date_and_time() { return util_get_date_time_text(); }

// A null pointer gives 22 and nothing is written. The random_device is built on the first call
// that is not fixed and is reused afterwards.
int rand_s(unsigned int* value) {
    if (!value) return 22;  // EINVAL
    if (state().random_fixed) {
        *value = state().random_value;
        return 0;
    }
    static std::random_device device;
    *value = device();
    return 0;
}

namespace util_test {
void set_date_time_text(const std::string& text) { state().date_time = text; }
// Passing false sends rand_s back to the device; the value is kept but ignored.
void set_random(bool fixed, unsigned int value) {
    state().random_fixed = fixed;
    state().random_value = value;
}
}  // namespace util_test
