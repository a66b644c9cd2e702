/*
 * Keeps the host's message state in one process-wide object that is created on first use and never
 * destroyed: posted messages, registered ids, suppressed ids, debug lines and the internal-error
 * handler. Message text comes from numbered placeholders. Posting records each message and, unless
 * console output is off, prints it, with errors going to stderr. The msg_test functions read and
 * reset this state for tests and benches.
 */
#include "cmx_messages.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "cmx_alloc.h"

namespace {

// Function-local statics: the library's registrar runs at load, possibly before this
// library's own namespace-scope objects are constructed.
struct MSG_STATE {
    std::vector<msg_test::POSTED> posted;
    std::unordered_map<uint32_t, MSG_POST_TYPE> registered;
    std::unordered_map<int, bool> suppressed;
    std::vector<std::string> debug_lines;
    bool console = true;
    bool debug = false;
    bool debug_echo = false;
    bool debug_from_env = false;
    MSG_INTERNAL_ERROR::HANDLER handler = nullptr;
};

MSG_STATE& state() {
    // TARVIK_DEBUG counts as on when it is set, non-empty and not starting with '0'. It is read
    // once, so later changes to the environment go unseen.
    static MSG_STATE* s = [] {
        auto* st = new MSG_STATE;  // never destroyed: messages may be posted during unload
        const char* env = std::getenv("TARVIK_DEBUG");
        st->debug_from_env = env != nullptr && *env != '\0' && *env != '0';
        return st;
    }();
    return *s;
}

const char* level_name(MSG_LEVEL level) {
    switch (level) {
    case MSG_LEVEL_ERROR: return "Error";
    case MSG_LEVEL_INFO: return "Info";
    case MSG_LEVEL_WARNING: return "Warning";
    case MSG_LEVEL_PROMPT: return "Prompt";
    }
    return "?";
}

void show(const MSG_BASE& msg) {
    MSG_STATE& s = state();
    s.posted.push_back({msg.get_level(), msg.get_id(), msg.get_text()});
    // Recording happens before the console check, so msg_test::posted still sees messages while
    // console output is off.
    if (!s.console) return;
    // Errors go with the program's other errors, after what standard output holds so far.
    if (msg.get_level() == MSG_LEVEL_ERROR) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s (%d): %s\n", level_name(msg.get_level()), msg.get_id(), msg.get_text().c_str());
    } else {
        std::printf("%s (%d): %s\n", level_name(msg.get_level()), msg.get_id(), msg.get_text().c_str());
    }
}

}  // namespace

MSG_BASE::~MSG_BASE() = default;

void MSG_BASE::fill_args(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfill_args(format, args);
    va_end(args);
}

void MSG_BASE::vfill_args(const char* format, va_list args) {
    const std::string fmt = format ? format : "";
    // A placeholder is "%n!k!" with n in 1..3 and k in s, d.
    auto placeholder_at = [&fmt](size_t i) {
        return i + 4 < fmt.size() && fmt[i] == '%' && fmt[i + 1] >= '1' && fmt[i + 1] <= '3' && fmt[i + 2] == '!' &&
               (fmt[i + 3] == 's' || fmt[i + 3] == 'd') && fmt[i + 4] == '!';
    };
    // First pass: the kind of each numbered placeholder, so the values can be read in number order.
    char kinds[4] = {0, 0, 0, 0};
    // For "%2!d! of %1!s!", this gives kinds[1]='s' and kinds[2]='d', so the first variadic value
    // is read as const char* and the second as int.
    for (size_t i = 0; i < fmt.size(); ++i)
        if (placeholder_at(i)) kinds[fmt[i + 1] - '0'] = fmt[i + 3];
    std::string values[4];
    // With only %1 and %3 in the format, reading stops at 2, so %3 expands to an empty string.
    for (int n = 1; n <= 3; ++n) {
        if (kinds[n] == 's') {
            const char* v = va_arg(args, const char*);
            values[n] = v ? v : "";
        } else if (kinds[n] == 'd') {
            values[n] = std::to_string(va_arg(args, int));
        } else {
            break;  // values stop at the first missing number
        }
    }
    std::string out;
    out.reserve(fmt.size() + 64);
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (placeholder_at(i)) {
            out += values[fmt[i + 1] - '0'];
            // Adding 4 here plus the loop's ++i steps past all five placeholder characters.
            i += 4;
        } else {
            out += fmt[i];
        }
    }
    m_text = std::move(out);
}

int MSG_POST::post() {
    // Empty messages such as MSG_I_NULL are neither recorded nor printed, and count as 0 shown.
    if (is_empty()) return 0;
    show(*this);
    return 1;
}

// Unlike post, this ignores is_empty.
int MSG_O::prompt(void*) {
    show(*this);
    return 0;
}

MSG_INDEX* MSG_INDEX::get_default_index() {
    static MSG_INDEX* index = new MSG_INDEX;
    return index;
}

// An id never passed to msg_test::suppress, or passed with false, is not suppressed.
bool MSG_INDEX::is_msg_suppressed(int id) const {
    const auto& sup = state().suppressed;
    auto it = sup.find(id);
    return it != sup.end() && it->second;
}

// Registering an id again overwrites its type; destroying either registrar erases the id.
MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const uint32_t* ids, const MSG_POST_TYPE* types, int count) {
    for (int i = 0; i < count; ++i) {
        state().registered[ids[i]] = types[i];
        m_ids.push_back(ids[i]);
    }
}

MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR() {
    for (uint32_t id : m_ids) state().registered.erase(id);
}

void MSG_INTERNAL_ERROR::report(const char* expression, const char* category, const char* file, int line) {
    // If an installed handler returns, the message is still printed and the process aborts; a
    // handler that throws skips both.
    if (HANDLER h = state().handler) h(expression, category, file, line);
    std::fprintf(stderr, "Internal error: %s (category %s, %s:%d)\n", expression ? expression : "",
                 category ? category : "", file ? file : "", line);
    std::fflush(stderr);
    std::abort();
}

MSG_INTERNAL_ERROR::HANDLER MSG_INTERNAL_ERROR::set_handler(HANDLER handler) {
    HANDLER old = state().handler;
    state().handler = handler;
    return old;
}

bool msg_local_debug_is_on(const char*, int) {
    const MSG_STATE& s = state();
    return s.debug || s.debug_from_env;
}

bool msg_local_vdebug(const char* category, int level, const char* format, va_list args) {
    MSG_STATE& s = state();
    // Lines are kept only under msg_test::set_debug, and printed to stderr with echo set or the
    // environment switch on.
    if (!s.debug && !s.debug_from_env) return false;
    std::string text;
    MEM_DETAIL::stl_raw_vsprintf(text, format, args);
    if (s.debug) s.debug_lines.push_back(text);
    if (s.debug_echo || s.debug_from_env) std::fprintf(stderr, "[%s:%d] %s\n", category ? category : "", level, text.c_str());
    return true;
}

namespace msg_test {
const std::vector<POSTED>& posted() { return state().posted; }
void clear_posted() { state().posted.clear(); }
void set_console(bool on) { state().console = on; }
void suppress(int id, bool on) { state().suppressed[id] = on; }
void clear_suppressed() { state().suppressed.clear(); }
bool is_registered(uint32_t id) { return state().registered.count(id) != 0; }
// at throws std::out_of_range for an unregistered id.
MSG_POST_TYPE registered_type(uint32_t id) { return state().registered.at(id); }
size_t registered_count() { return state().registered.size(); }
void set_debug(bool on, bool echo) {
    state().debug = on;
    state().debug_echo = echo;
}
const std::vector<std::string>& debug_lines() { return state().debug_lines; }
void clear_debug() { state().debug_lines.clear(); }
}  // namespace msg_test
