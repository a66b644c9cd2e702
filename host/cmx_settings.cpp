/*
 * Reads named settings: each lookup tries the in-process overrides first and then the INI file,
 * which is parsed on the first lookup that no override answers. The parsed pairs and the overrides
 * share one process-wide state that the cfg_test functions change; reset drops the overrides and
 * marks the file unread, so the next miss reads it again. The typed readers parse the text they
 * find, and a malformed value logs a debug line and gives the caller's default.
 */
#include "cmx_settings.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "cmx_messages.h"

namespace {

// loaded becomes true even when the file is missing or too large, so a failed read is not tried
// again until cfg_test::reset.
struct CFG_STATE {
    bool loaded = false;
    std::unordered_map<std::string, std::string> ini;
    std::unordered_map<std::string, std::string> overrides;
    std::unordered_map<int, bool> user_ini;
};

CFG_STATE& state() {
    static auto* s = new CFG_STATE;
    return *s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void debug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    msg_local_vdebug("CFG", 2, format, args);
    va_end(args);
}

// A missing file leaves ini empty with no message. Lines starting with ';', '#' or '[' are
// skipped, so sections are ignored and the keys of every section share one namespace. A repeated
// key keeps its last value, and "a = b = c" gives key "a" with value "b = c".
void load_ini(CFG_STATE& s) {
    s.loaded = true;
    s.ini.clear();
    const std::string path = cfg_ini_path();
    std::ifstream in(path, std::ios_base::binary);
    // Read a block at a time up to one byte past the bound: a huge file (or an endless stream)
    // costs no more memory than a settings file may take.
    std::string text;
    char block[4096];
    while (in && text.size() <= cfg_max_ini_bytes) {
        in.read(block, sizeof block);
        text.append(block, static_cast<size_t>(in.gcount()));
    }
    if (text.size() > cfg_max_ini_bytes) {
        debug("Settings file %s holds more than %llu bytes: none of its settings are taken", path.c_str(),
              static_cast<unsigned long long>(cfg_max_ini_bytes));
        return;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        s.ini[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
}

const std::string* lookup(const char* name) {
    CFG_STATE& s = state();
    if (!name) return nullptr;
    const std::string key(name);
    auto o = s.overrides.find(key);
    if (o != s.overrides.end()) return &o->second;
    if (!s.loaded) load_ini(s);
    auto i = s.ini.find(key);
    return i == s.ini.end() ? nullptr : &i->second;
}

}  // namespace

std::string cfg_ini_path() {
    const char* const env = std::getenv("TARVIK_INI");
    return env && *env ? env : cfg_default_ini_path;
}

// Example: "-0x10" sets neg, switches to base 16, builds 16 and returns -16. "0xFFFFFFFF" reads
// back as -1. "0x" or "-" alone reaches the no-digits check and gives the default.
int cfg_get_int_value(const char* name, int default_value) {
    const std::string* v = lookup(name);
    if (!v) return default_value;
    const std::string& t = *v;
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    int base = 10;
    if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size()) {
        debug("Setting %s: '%s' is not a number", name, t.c_str());
        return default_value;
    }
    unsigned long long value = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // The check runs before each multiply, so value never passes 36 bits and cannot overflow
        // the 64-bit accumulator.
        if (d < 0 || value > 0xFFFFFFFFull) {
            debug("Setting %s: '%s' is not a number", name, t.c_str());
            return default_value;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // Positive values may use all 32 bits (hex masks read back as their bit pattern); a negative
    // one must fit an int, so negating it cannot overflow.
    if (value > (neg ? 0x80000000ull : 0xFFFFFFFFull)) {
        debug("Setting %s: '%s' is out of range", name, t.c_str());
        return default_value;
    }
    const uint32_t u = static_cast<uint32_t>(value);
    // Negation is done unsigned: "-2147483648" gives u = 0x80000000, and 0u - u is again
    // 0x80000000, which becomes INT_MIN.
    return static_cast<int>(neg ? 0u - u : u);
}

std::string cfg_get_value(const char* name) {
    const std::string* v = lookup(name);
    return v ? *v : std::string();
}

// Only ASCII letters are folded, so "ON" and "True" match. Override values were never trimmed, so
// " on" set through cfg_test::set is not a switch.
KORVEL_BOOL cfg_is_on(const char* name, KORVEL_BOOL default_value) {
    const std::string* v = lookup(name);
    if (!v) return default_value;
    std::string t;
    for (char c : *v) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (t == "on" || t == "true" || t == "1") return 1;
    if (t == "off" || t == "false" || t == "0") return 0;
    debug("Setting %s: '%s' is not a switch", name, v->c_str());
    return default_value;
}

// Numbers set through cfg_test::set_user_ini win over overrides and the file; otherwise number 3
// looks up "user_ini_3".
bool cfg_user_ini_is_on(int number, bool default_value) {
    const auto& u = state().user_ini;
    auto it = u.find(number);
    if (it != u.end()) return it->second;
    const std::string name = "user_ini_" + std::to_string(number);
    return cfg_is_on(name.c_str(), default_value ? 1 : 0) != 0;
}

namespace cfg_test {
void set(const std::string& name, const std::string& value) { state().overrides[name] = value; }
void unset(const std::string& name) { state().overrides.erase(name); }
void set_user_ini(int number, bool on) { state().user_ini[number] = on; }
// ini itself is kept here; load_ini clears it when the next miss rereads the file.
void reset() {
    CFG_STATE& s = state();
    s.overrides.clear();
    s.user_ini.clear();
    s.loaded = false;
}
}  // namespace cfg_test
