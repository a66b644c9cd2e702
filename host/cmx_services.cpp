// Paths, general utility and version services.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "cmx_paths.h"
#include "cmx_release.h"
#include "cmx_utility.h"

namespace {
// These are the test overrides: a non-empty date_time replaces the clock, and random_fixed makes
// rand_s give random_value.
struct UTIL_STATE {
    std::string date_time;
    bool random_fixed = false;
    unsigned int random_value = 0;
};
// Allocated once and never deleted, so the state stays usable in calls made while other statics
// are being destroyed.
UTIL_STATE& state() {
    static auto* s = new UTIL_STATE;
    return *s;
}
}  // namespace

std::string fio_get_unc_full_path(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    const auto full = std::filesystem::absolute(path, ec);
    return ec ? path : full.lexically_normal().string();
}

bool fio_file_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::string fio_get_extension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    return path.substr(dot);
}

std::string fio_remove_extension(const std::string& path) {
    return path.substr(0, path.size() - fio_get_extension(path).size());
}

// An empty override means the real clock. The 19-character strftime text fits the 32-byte buffer
// with room to spare.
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

// A null pointer gives 22 and nothing is written. The random_device is built on the first call
// that is not fixed and is kept for later calls.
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

std::string rel_get_product_name() { return "Korvel Programmer"; }
std::string rel_get_version_text() { return "Version 1.0.0 Build 1"; }

namespace util_test {
void set_date_time_text(const std::string& text) { state().date_time = text; }
// Passing false sends rand_s back to the device; the stored value is kept but ignored.
void set_random(bool fixed, unsigned int value) {
    state().random_fixed = fixed;
    state().random_value = value;
}
}  // namespace util_test
