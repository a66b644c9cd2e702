// The reference host's shared helpers.
#include "tarvik_host_common.h"

#include "cmx_templates.h"
#include "tarvik_host_svf_check.h"

namespace reference_host {

namespace {

// The family names a chain file or --device may give, matched exactly, letter case included, by
// find_family.
const FAMILY_NAME family_names[] = {
    {"ORMELT", DEV_FAMILY_ORMELT, true},       {"BRISKWATER", DEV_FAMILY_BRISKWATER, true},
    {"COPPERGLADE", DEV_FAMILY_COPPERGLADE, true}, {"GENERIC", DEV_FAMILY_GENERIC, false},
    {"OTHER", DEV_FAMILY_UNKNOWN, false},
};

// Returns a pointer into the static table, valid for the whole run, or nullptr for an unknown
// name.
const FAMILY_NAME* find_family(const std::string& name) {
    for (const FAMILY_NAME& f : family_names)
        if (name == f.name) return &f;
    return nullptr;
}

// Far beyond any real chain; keeps a runaway file from holding the machine.
constexpr size_t max_chain_devices = 1024;

std::string add_device(CHAIN_DESC& chain, const DEVICE_DESC& device) {
    // Checked before the push, so a chain stops at exactly max_chain_devices devices; --chain and
    // --device both add through here.
    if (chain.devices.size() >= max_chain_devices)
        return "a chain has at most " + std::to_string(max_chain_devices) + " devices";
    chain.devices.push_back(device);
    return std::string();
}

// "FAMILY", "IDCODE", "IR_LENGTH" into a device; an error text when they do not make one.
std::string parse_device(const std::string& family, const std::string& idcode, const std::string& ir_length,
                         DEVICE_DESC& device) {
    device.family = find_family(family);
    if (device.family == nullptr) return "unknown device family '" + family + "'";
    // The whole 32-bit range is accepted, zero included.
    std::string error = parse_number("IDCODE", idcode, 0u, 0xFFFFFFFFu, device.idcode);
    // A TAP has an instruction register of 1 to 32 bits.
    if (error.empty()) error = parse_number("IR length", ir_length, 1u, 32u, device.ir_length);
    return error;
}

// The target from one more place: refused when an earlier place gave another, for a run on the
// wrong device cannot be taken back. `from` says where ("--target 1"), `start` how the error begins.
std::string set_target(CHAIN_DESC& chain, u32 target, const std::string& from, const std::string& start) {
    // Giving the same target again from a second place is allowed; only a different number is
    // refused, and target_from keeps the first place so the error names it.
    if (!chain.target_from.empty() && chain.target != target)
        return start + " contradicts " + chain.target_from + ": give the target once";
    chain.target = target;
    if (chain.target_from.empty()) chain.target_from = from;
    return std::string();
}

std::string read_chain_file(const std::string& path, CHAIN_DESC& chain) {
    // Lives across the lambda's calls: read_word_lines calls it once for each non-empty line.
    std::string first_target;  // where the file's 'target' line is
    return read_word_lines(path, "chain file", [&](const std::string& where, const std::vector<std::string>& words) {
        if (words[0] == "target") {
            if (words.size() != 2) return where + "expected 'target N'";
            // where ends in ": ", so dropping its last two characters leaves "path:N", the line's
            // own place.
            const std::string line = where.substr(0, where.size() - 2);
            if (!first_target.empty())
                return where + "a second 'target' line (the first is " + first_target + ")";
            first_target = line;
            u32 target = 0;
            // The target is a position counted from 0; whether the chain has that device is
            // checked only by check_chain, once every device is read.
            std::string error = parse_number("target", words[1], 0u, 0xFFFFFFFFu, target);
            if (error.empty())
                error = set_target(chain, target, "the chain file's 'target " + words[1] + "' (" + line + ")",
                                   "'target " + words[1] + "'");
            return error.empty() ? error : where + error;
        }
        // Any first word other than 'target' is taken as a family name.
        if (words.size() != 3) return where + "expected 'FAMILY IDCODE IR_LENGTH'";
        DEVICE_DESC device;
        std::string error = parse_device(words[0], words[1], words[2], device);
        if (error.empty()) error = add_device(chain, device);
        if (!error.empty()) return where + error;
        return std::string();
    });
}

// What the run printed before an interrupt reaches its file or pipe, ahead of the interrupt's line:
// a file holding only "interrupted" would not tell which steps were done (a flash already erased).
void flush_interrupted_output() {
#ifdef _WIN32
    std::fflush(stdout);
#else
    // Should the flush wait on a reader that stopped, a second interrupt ends the process at once
    // (the temporary files are gone by now); a reader that is gone fails the write instead.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // watch_interrupts blocked both signals; unblocked here, a second SIGINT or SIGTERM arriving
    // while the flush hangs takes its default action and ends the process.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    // With SIGPIPE blocked, a write to a closed pipe returns an error instead of ending the
    // process before the interrupt line is printed.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The run may be in the middle of a line: the stream is its for a moment, never for good (a run
    // blocked on a full pipe holds it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // ftrylockfile rather than flockfile: the run's thread may hold stdout's lock while it is
    // blocked, and waiting for it could hang; after 200 ms the flush is given up.
    while (ftrylockfile(stdout) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::yield();
    }
    std::fflush(stdout);
    funlockfile(stdout);
#endif
}

// An interrupt (SIGINT, SIGTERM) removes every temporary file, says so and ends the run with 128
// plus the signal's number, the status a shell gives a command a signal ended.
[[noreturn]] void end_interrupted(int signal_number) {
    // The files go first, before anything that may block on output, so they are removed even when
    // the flush never finishes.
    temporaries.remove_all_for_good();
    flush_interrupted_output();
    std::fprintf(stderr, "\n%s: interrupted\n", program_name);
    // _Exit skips atexit handlers and static destructors; SIGINT, signal 2, gives status 130.
    std::_Exit(128 + signal_number);
}

// The run's messages and a progress bar, one console line each: the host shows the messages
// posted so far before it redraws the bar, so the two never share a line.
struct CONSOLE {
    // An index into msg_test::posted(): the entries before it are printed or belong to before the
    // run.
    size_t shown = 0;          // messages printed so far
    int percent = -1;          // the bar's value; -1 while no bar is drawn
    bool bar_on_line = false;  // the cursor stands behind the bar
};

CONSOLE console;

const char* level_text(MSG_LEVEL level) {
    switch (level) {
    case MSG_LEVEL_ERROR: return "Error";
    case MSG_LEVEL_INFO: return "Info";
    case MSG_LEVEL_WARNING: return "Warning";
    case MSG_LEVEL_PROMPT: return "Prompt";
    }
    return "?";
}

void draw_bar() {
    const int width = 40;
    // Integer division: 37 percent gives 37 * 40 / 100 = 14 filled columns.
    const int filled = console.percent * width / 100;
    // The precision takes that many '=' from the 40-character string and the width pads the rest
    // with spaces, so the bar stays 40 columns wide.
    std::printf("\r  [%.*s%*s] %3d%%", filled, "========================================", width - filled, "",
                console.percent);
    console.bar_on_line = true;
}

void show_messages() {
    const std::vector<msg_test::POSTED>& posted = msg_test::posted();
    // With nothing new posted, the bar is left as it is.
    if (console.shown >= posted.size()) return;
    // Sixty spaces blank the bar's line and the second carriage return goes back to its start, so
    // the message is written over it.
    if (console.bar_on_line) std::printf("\r%60s\r", "");
    console.bar_on_line = false;
    for (; console.shown < posted.size(); ++console.shown) {
        const msg_test::POSTED& m = posted[console.shown];
        // Errors go through print_failure, which flushes stdout before writing to stderr, so they
        // keep their place among the other messages.
        if (m.level == MSG_LEVEL_ERROR)
            print_failure("%s (%d): %s\n", level_text(m.level), m.id, printable(m.text).c_str());
        else
            std::printf("%s (%d): %s\n", level_text(m.level), m.id, printable(m.text).c_str());
    }
    // Redrawn below the messages only while a run stands between 0 and 99 percent; at 100,
    // show_progress has already ended the bar's line.
    if (console.percent >= 0 && console.percent < 100) draw_bar();
}

// The bar redraws its line with carriage returns, which only a terminal shows as one line: output
// that goes to a file or a pipe gets the messages alone.
bool stdout_is_terminal() {
#ifdef _WIN32
    // Static: asked once per process, whatever later happens to stdout.
    static const bool terminal = _isatty(_fileno(stdout)) != 0;
#else
    static const bool terminal = isatty(fileno(stdout)) != 0;
#endif
    return terminal;
}

}  // namespace

const char* const program_name = "tarvik-host";

// Every byte that does not begin a well-formed printable UTF-8 sequence becomes \xHH, so a message
// keeps to one line: "a\nb" gives "a\x0Ab".
std::string printable(const std::string& text) {
    std::string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 0;  // of a well-formed, printable UTF-8 sequence starting here
        if (c >= 0x20 && c < 0x7F) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xF4) {
            const size_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            size_t k = 1;
            while (k < want && i + k < n && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
            const unsigned char next = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0;
            // E0 followed by less than A0, or F0 by less than 90, encodes a value that has a
            // shorter form.
            const bool overlong = (c == 0xE0 && next < 0xA0) || (c == 0xF0 && next < 0x90);
            // ED A0 and above are UTF-16 surrogates; F4 90 and above lie beyond U+10FFFF.
            const bool out_of_range = (c == 0xED && next >= 0xA0) || (c == 0xF4 && next >= 0x90);
            // C2 80 to C2 9F are the C1 control characters U+0080 to U+009F.
            const bool c1_control = c == 0xC2 && next < 0xA0;
            if (k == want && !overlong && !out_of_range && !c1_control) length = want;
        }
        if (length == 0) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
            // One byte is escaped at a time, so the bytes after a bad lead byte are looked at
            // afresh: E2 41 gives \xE2 then A.
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// In this code status 2 answers a usage or input error, and 1 a run that failed.
int usage_error(const std::string& message) {
    print_error(message);
    std::fprintf(stderr, "Run '%s --help' for usage.\n", program_name);
    return 2;
}

int input_error(const std::string& message) {
    print_error(message);
    return 2;
}

void print_error(const std::string& message) {
    // Flushing stdout first keeps the error after what was already printed when both streams go to
    // one terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_name, printable(message).c_str());
}

void print_failure(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

std::string system_reason(int error) {
    // An errno of 0 adds no reason, so the message simply ends after the path.
    const char* const text = error != 0 ? std::strerror(error) : nullptr;
    return text ? std::string(": ") + text : std::string();
}

std::string check_input_file(const std::string& path, const std::string& what) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return "cannot read " + what + " '" + path + "': " + ec.message();
    // Directories, devices and pipes are refused here; a regular file is then recorded, so no
    // output of the run may take its name.
    if (!std::filesystem::is_regular_file(status)) return "cannot read " + what + " '" + path + "': not a regular file";
    return record_run_file(path, what, false);
}

namespace {

struct RUN_FILE {
    std::string path;
    std::string what;
    bool output = false;
    // A name no output may take, though the run does not read it: why, or empty for a file of the run.
    std::string reserved_because;
};

// Every input checked and every output or reserved name of this run, in the order given;
// record_run_file compares each new path against all of them.
std::vector<RUN_FILE> run_files;

// Whether two paths name one file: by device and inode where both exist, and for outputs still to be
// made by their directory and name.
bool same_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // When either path exists, equivalent compares the files themselves, so links and different
    // spellings of one path match, and one existing path against a missing one never does.
    const bool a_exists = fs::exists(a, ec);
    const bool b_exists = fs::exists(b, ec);
    if (a_exists || b_exists) return a_exists && b_exists && fs::equivalent(a, b, ec);
    const fs::path pa(a), pb(b);
    std::string name_a = pa.filename().string(), name_b = pb.filename().string();
#ifdef _WIN32
    // Names that differ in the case of their letters alone name one file there.
    for (std::string* name : {&name_a, &name_b})
        for (char& c : *name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
    // Neither exists: the names must be equal and their folders one folder, so "out.bin" and
    // "./out.bin" match through the folder ".".
    if (name_a != name_b) return false;
    const fs::path da = pa.has_parent_path() ? pa.parent_path() : fs::path(".");
    const fs::path db = pb.has_parent_path() ? pb.parent_path() : fs::path(".");
    return fs::equivalent(da, db, ec);
}

std::string run_file_text(const RUN_FILE& f) {
    return (f.output ? std::string("the output") : "the " + f.what) + " '" + f.path + "'";
}

}  // namespace

std::string record_run_file(const std::string& path, const std::string& what, bool output) {
    const RUN_FILE file{path, what, output, std::string()};
    for (const RUN_FILE& earlier : run_files) {
        // Two inputs may be one file; any pair with an output in it may not.
        if (!output && !earlier.output) continue;  // a file may be read twice
        if (!same_file(path, earlier.path)) continue;
        // A reserved name carries its own reason, such as the settings file's.
        if (!earlier.reserved_because.empty())
            return run_file_text(file) + " is " + run_file_text(earlier) + ", " + earlier.reserved_because +
                   ": give the output another name";
        return run_file_text(file) + " is the same file as " + run_file_text(earlier) +
               (output && earlier.output ? ": a run writes each file once" : ": an output never replaces what its run reads");
    }
    // Only a path with no clash is recorded, so a refused output blocks no later check.
    run_files.push_back(file);
    return std::string();
}

// Recorded as an input, so only an output ever clashes with it.
void reserve_run_file_name(const std::string& path, const std::string& what, const std::string& because) {
    run_files.push_back(RUN_FILE{path, what, false, because});
}

std::string open_input_file(const std::string& path, const std::string& what, std::ifstream& in) {
    const std::string not_a_file = check_input_file(path, what);
    if (!not_a_file.empty()) return not_a_file;
    in.open(path, std::ios_base::binary);
    // check_input_file has recorded the path already, even when this open fails.
    if (!in) return "cannot read " + what + " '" + path + "'";
    return std::string();
}

std::string read_word_lines(const std::string& path, const std::string& what,
                            const std::function<std::string(const std::string&, const std::vector<std::string>&)>& take) {
    std::ifstream in;
    const std::string not_read = open_input_file(path, what, in);
    if (!not_read.empty()) return not_read;
    std::string line;
    bool too_long = false;
    // read_line returns false only when it read no byte at all, so a last line without a newline
    // is still taken.
    for (size_t number = 1; read_line(in, line, too_long); ++number) {
        // A file of one line more than max_chain_lines is refused on that line, before its words
        // are used.
        if (number > max_chain_lines)
            return what + " '" + path + "' has more than " + std::to_string(max_chain_lines) + " lines";
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // read_line stopped at max_chain_line characters, leaving the rest of the line unread; the
        // file is refused at once.
        if (too_long) return where + "line longer than " + std::to_string(max_chain_line) + " characters";
        // '#' starts a comment anywhere on a line, so no word can contain it.
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream fields(line);
        std::vector<std::string> words;
        // Words are split on any whitespace, so tabs and repeated spaces separate words alike.
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.empty()) continue;
        const std::string error = take(where, words);
        if (!error.empty()) return error;
    }
    // A directory or a read failure ends the loop like the end of the file does.
    if (in.bad()) return "cannot read " + what + " '" + path + "'";
    return std::string();
}

std::string check_settings_file() {
    const char* const named = std::getenv("TARVIK_INI");
    // An empty TARVIK_INI counts as unset.
    const bool from_environment = named && *named;
    const std::string path = cfg_ini_path();
    std::error_code ec;
    // Without TARVIK_INI, a working folder without tarvik.ini has no settings.
    const bool read = from_environment || std::filesystem::exists(std::filesystem::status(path, ec));
    std::string error = read ? check_input_file(path, "settings file") : std::string();
    if (read && error.empty()) {
        // Its size, the opened file's, before a byte of it is read: a huge file would be read whole
        // before the run starts.
        errno = 0;
        // errno is cleared first so a failure that sets none adds no stale reason; ate opens at
        // the end, so tellg gives the size without reading.
        std::ifstream in(path, std::ios_base::binary | std::ios_base::ate);
        const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
        if (size < 0)
            error = "cannot read settings file '" + path + "'" + system_reason(errno);
        else if (static_cast<u64>(size) > cfg_max_ini_bytes)
            error = "settings file '" + path + "' has " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(cfg_max_ini_bytes) + " a settings file may hold";
    }
    // The suffix tells that the path came from the environment.
    if (!error.empty()) return from_environment ? error + " (TARVIK_INI)" : error;
    // The working folder's settings file gives every later run there without TARVIK_INI its
    // settings: an output never takes its name, whether or not this run reads it or it exists.
    if (from_environment || !read)
        reserve_run_file_name(cfg_default_ini_path, "working folder's settings file",
                              "which later runs there read their settings from");
    return std::string();
}

// Decimal, or hex after 0x or 0X, with no sign, spaces or suffix: "0x" alone has no digits and is
// refused, while "0" takes the decimal path.
bool parse_u64(const std::string& text, u64& value) {
    unsigned base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) return false;
    u64 parsed = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // A character that is no digit keeps digit equal to base and fails the check below; hex
        // letters in a decimal number fail the same way.
        unsigned digit = base;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        if (digit >= base) return false;
        // parsed * base + digit fits in 64 bits only when parsed is at most (max - digit) / base,
        // so the test comes before the multiplication.
        if (parsed > (~u64{0} - digit) / base) return false;
        parsed = parsed * base + digit;
    }
    value = parsed;
    return true;
}

bool parse_u32(const std::string& text, u32& value) {
    u64 parsed = 0;
    if (!parse_u64(text, parsed) || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<u32>(parsed);
    return true;
}

std::string parse_number(const std::string& name, const std::string& text, u64 min, u64 max, u64& value) {
    u64 parsed = 0;
    if (parse_u64(text, parsed) && parsed >= min && parsed <= max) {
        value = parsed;
        return std::string();
    }
    // A range that reaches the type's top is described by its bits instead of a long number.
    const bool whole_type = max == ~u64{0} || max == 0xFFFFFFFFull;
    // Min 1 and max 32 give "1 to 32"; min 0 and max 0xFFFFFFFF give "a 32-bit number"; min 1 and
    // max 0xFFFFFFFF give "a number of at least 1".
    const std::string range = !whole_type ? std::to_string(min) + " to " + std::to_string(max)
                              : min > 0   ? "a number of at least " + std::to_string(min)
                                          : std::string(max == ~u64{0} ? "a 64" : "a 32") + "-bit number";
    return "invalid " + name + " '" + text + "' (" + range + ", decimal or 0x hex)";
}

std::string parse_number(const std::string& name, const std::string& text, u32 min, u32 max, u32& value) {
    u64 parsed = 0;
    // The u32 bounds keep the value within u32, so the narrowing cast below loses nothing.
    const std::string error = parse_number(name, text, u64{min}, u64{max}, parsed);
    if (error.empty()) value = static_cast<u32>(parsed);
    return error;
}

std::string back_end_names(u32 api_mask) {
    // Bit N of api_mask names names[N], in the order of back_end_names_by_type; higher bits are
    // ignored.
    static const char* const names[] = {"hardware", "jam", "svf"};
    std::string out;
    for (u32 bit = 0; bit < sizeof(names) / sizeof(names[0]); ++bit) {
        if ((api_mask & (1u << bit)) == 0) continue;
        if (!out.empty()) out += ',';
        out += names[bit];
    }
    // "-" marks a key on no back-end; a mask of 5 gives "hardware,svf".
    return out.empty() ? "-" : out;
}

// Positions count from 0; the device numbers users see count from 1.
unsigned device_number(size_t position) { return static_cast<unsigned>(position + 1); }

// The newline is consumed and not stored; a carriage return before it stays in the line and is
// split off as whitespace by read_word_lines.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n') break;
        // Checked before appending, so a line of exactly max_chain_line characters passes, and the
        // character that would exceed it is consumed.
        if (line.size() == max_chain_line) {
            too_long = true;
            break;
        }
        line += static_cast<char>(c);
    }
    return any;
}

// Indexed by TARVIK_API_TYPE: read_back_end_choice and BACK_END_CHOICE::name index it with every
// type below TARVIK_API_TYPE_LAST.
const char* const back_end_names_by_type[] = {"hardware", "jam", "svf"};

TEMPORARIES temporaries;

#ifdef _WIN32
// The C library runs the handler in a thread of its own, where the file system may be used.
void on_signal(int signal_number) { end_interrupted(signal_number); }
void watch_interrupts() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
}
#else
// The signals are taken by a thread that waits for them, so that removing the files runs outside a
// signal handler; the run's own threads never see them.
void watch_interrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the thread starts, so it and every later thread inherit the mask and only
    // sigwait receives the signals; when blocking fails they keep their default action.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread([signals] {
        int signal_number = 0;
        // sigwait returns nonzero only on an error, so it is called again until a signal arrives.
        while (sigwait(&signals, &signal_number) != 0) {
        }
        end_interrupted(signal_number);
    }).detach();
}
#endif

int create_new_file(const std::string& path, bool secret) {
#ifdef _WIN32
    // _O_EXCL fails when the name exists, so the file opened is always a new one.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    (void)secret;  // a new file's access follows its folder's
    return fd;
#else
    // O_EXCL refuses a name that exists, a link included, so the file is always new; O_CLOEXEC
    // keeps the descriptor from child processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0) return -1;
    // The umask may take bits away from 0600, never add any; the owner keeps reading and writing.
    if (secret && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    return fd;
#endif
}

// Takes fd over: it is closed here in every case, and errno afterwards is the open's.
bool open_created_file(std::ofstream& stream, int fd, const std::string& path) {
#ifdef _WIN32
    // The descriptor, held open without sharing delete access, keeps the name from being removed or
    // renamed meanwhile: the name still names the file it made.
    stream.open(path, std::ios_base::out | std::ios_base::binary);
    // Saved before _close can change errno.
    const int error = errno;
    _close(fd);
#else
    // Through the descriptor: a link put in the new file's place is never followed, nor a file put
    // there written.
    (void)path;
    const bool opened = rvl_open_descriptor(*stream.rdbuf(), fd, std::ios_base::out | std::ios_base::binary);
    const int error = errno;
    ::close(fd);
    // On success, clear drops any error state the stream held from an earlier use.
    if (opened)
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
#endif
    errno = error;
    return stream.is_open();
}

std::string check_output_target(const std::string& path, OUTPUT_TARGET& target) {
    // Reset first, so a failure leaves target saying that no file is to be replaced.
    target = OUTPUT_TARGET();
    const std::string same = record_run_file(path, "output", true);
    if (!same.empty()) return same;
    std::error_code ec;
    // The link count doubles as an existence test: an error means there is no file at path yet.
    const uintmax_t links = std::filesystem::hard_link_count(path, ec);
    if (ec) return std::string();  // nothing there yet; a path that cannot take a file fails to make one
#ifdef _WIN32
    if (_access(path.c_str(), 2) != 0) return "cannot write '" + path + "'" + system_reason(errno);
#else
    struct stat st;
    // stat follows a symbolic link, so mode, owner and group are those of the file it points at.
    if (::stat(path.c_str(), &st) != 0) return "cannot write '" + path + "'" + system_reason(errno);
    // AT_EACCESS checks with the effective user and group, the ones the run writes with.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return "cannot write '" + path + "'" + system_reason(errno);
    // Kept so create_output_file can give the replacement the old file's permission bits, owner
    // and group.
    target.mode = static_cast<u32>(st.st_mode & 0777);
    target.owner = static_cast<u32>(st.st_uid);
    target.group = static_cast<u32>(st.st_gid);
#endif
    // A new file in its place would leave the other names with the old data; writing into the file
    // instead would lose the run's guarantee that an output is replaced whole or not at all.
    if (links > 1)
        return "'" + path + "' has " + std::to_string(links) +
               " hard links: a new file in its place would leave the other names with the old data (remove them, "
               "or write to another name)";
    // Set only once every check has passed.
    target.exists = true;
    return std::string();
}

int create_output_file(const std::string& path, OUTPUT_ACCESS access, const OUTPUT_TARGET& target,
                       bool& owner_lost) {
    owner_lost = false;
    const bool secret = access == OUTPUT_ACCESS::SECRET;
#ifdef _WIN32
    (void)target;  // a new file's access follows its folder's
    return create_new_file(path, secret);
#else
    // A new output takes the umask's mode, or 0600 when secret.
    if (!target.exists) return create_new_file(path, secret);
    // Readable by its owner alone until it has the target's owner and mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int error = 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if ((st.st_uid != target.owner || st.st_gid != target.group) &&
               ::fchown(fd, target.owner, target.group) != 0) {
        error = errno;
        owner_lost = true;
    }
    // A secret output keeps at most the owner's bits of the old mode: 0644 becomes 0600 and 0444
    // becomes 0400.
    if (error == 0 && ::fchmod(fd, static_cast<mode_t>(target.mode & (secret ? 0600u : 0777u))) != 0) error = errno;
    if (error == 0) return fd;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
    return -1;
#endif
}

bool run_algorithm(std::unique_ptr<TARVIK>& algo) {
    // execute runs only after init succeeds; terminate always runs and is told whether both did.
    const bool ok = algo->init() && algo->execute();
    algo->terminate(ok);
    // The caller's pointer is empty afterwards, the algorithm object destroyed before any output
    // is committed.
    algo.reset();
    return ok;
}

bool commit_output(OUTPUT_FILE& out) {
    const std::string error = out.commit();
    if (error.empty()) return true;
    print_error(error);
    return false;
}

int open_output(OUTPUT_FILE& out, const std::string& path, OUTPUT_ACCESS access) {
    const std::string error = out.open(path, std::string(), access);
    if (error.empty()) return 0;
    print_error(error);
    return 2;
}

int write_jam(const std::string& key, HOST_CHAIN& chain, u32 target, TARVIK_ENGINE_TYPE engine_type,
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out) {
    // The program goes to out's stream; the output appears under its final name only on commit.
    const TARVIK_JAM_GENERATION generation =
        tarvik_generate_jam(key, chain.elements(), target, chain.handle(), engine_type, out.stream());
    if (!generation.created) {
        print_failure("  no algorithm object: %s\n",
                    printable("this build of the library has no engine for the key's object " + row.object_name).c_str());
        return 1;
    }
    // The procedure bodies print even when the run is then refused or fails, so the user sees what
    // was generated.
    std::printf("  object %s: %zu procedure bodies\n", printable(row.object_name).c_str(), generation.bodies.size());
    for (const auto& body : generation.bodies)
        std::printf("    %-8s %s\n", printable(body.first).c_str(), printable(body.second).c_str());
    // A refusal returns 2 and a failed algorithm 1; neither reaches commit.
    if (!generation.refused.empty()) {
        print_error(generation.refused);
        return 2;
    }
    if (!generation.result) {
        print_failure("  the algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    return 0;
}

int write_svf(const std::string& key, HOST_CHAIN& chain, u32 target, TARVIK_ENGINE_TYPE engine_type,
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out) {
    // The chain check is written before anything the algorithm writes, at the head of the file.
    const std::string check = svf_chain_check(*chain.elements(), chain.tck_frequency());
    out.stream()->write(check.data(), static_cast<std::streamsize>(check.size()));
    if (out.stream()->fail()) {
        commit_output(out);
        return 2;
    }
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(), engine_type,
                                                            TARVIK_API_TYPE_SVF, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), out.stream()));
    if (!algo) {
        print_failure("  no algorithm object: %s\n",
                    printable("this build of the library has no engine for the key's object " + row.object_name).c_str());
        return 1;
    }
    const TARVIK_INFO* info = algo->get_info();
    std::printf("  object %s, action %s, TCK %u Hz\n", printable(info->get_object_name()).c_str(),
                printable(info->get_action_name()).c_str(), static_cast<unsigned>(chain.tck_frequency()));
    const bool ok = run_algorithm(algo);
    if (!ok) {
        print_failure("  the algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    return 0;
}

const char* BACK_END_CHOICE::name() const { return back_end_names_by_type[api_type]; }

const std::vector<std::string> back_end_options = {"--backend", "--out", "--tck"};

std::string read_back_end_choice(std::map<std::string, std::string>& values, BACK_END_CHOICE& choice,
                                 const std::string& hardware_out) {
    // Without --backend the key runs on hardware.
    const std::string back_end = values.count("--backend") ? values["--backend"] : "hardware";
    u32 api_type = TARVIK_API_TYPE_LAST;
    // The names are distinct, so at most one index matches.
    for (u32 t = 0; t < TARVIK_API_TYPE_LAST; ++t)
        if (back_end == back_end_names_by_type[t]) api_type = t;
    if (api_type == TARVIK_API_TYPE_LAST) return "unknown back-end '" + back_end + "' (hardware, jam or svf)";
    choice.api_type = static_cast<TARVIK_API_TYPE>(api_type);
    choice.out_path = values.count("--out") ? values["--out"] : std::string();
    if (choice.writes() && choice.out_path.empty())
        return "the " + back_end + " back-end writes to a file: give --out FILE";
    // A non-empty hardware_out means the command gives --out a use on hardware, so --out is let
    // through there.
    if (!choice.writes() && !choice.out_path.empty() && hardware_out.empty())
        return "--out is for the jam and svf back-ends";
    choice.tck = 0;
    // A TCK of 0 means none was given: run_key then leaves the chain's own frequency.
    if (values.count("--tck")) return parse_tck(values["--tck"], choice.tck);
    return std::string();
}

std::string one_operation_error(const BACK_END_CHOICE& choice, size_t count, const std::string& option) {
    // The hardware back-end may run several operations; a count of 0 or 1 needs no check.
    if (!choice.writes() || count <= 1) return std::string();
    return std::string("a written file holds one operation: with --backend ") + choice.name() + ", " + option +
           " takes one (write a file for each)";
}

std::string back_end_refusal(const std::string& key, const BACK_END_CHOICE& choice) {
    const TARVIK_DB_INFO row = TARVIK::get_algo_db_info(key);
    // A row with an empty action name is never refused here.
    if (row.m_action_name.empty() || (row.api_mask & (1u << choice.api_type)) != 0) return std::string();
    return "'" + key + "' does not run on the " + choice.name() + " back-end (it runs on: " +
           back_end_names(row.api_mask) + ")";
}

SIZE_CHECK bitstream_size(const CHAIN_DESC& desc, const BACK_END_CHOICE& choice) {
    // Only the JAM back-end bounds the bitstream by the chain's shape; nullptr leaves just the
    // general bound of read_data_file.
    if (choice.api_type != TARVIK_API_TYPE_JAM) return nullptr;
    const u32 n_devices = static_cast<u32>(desc.devices.size()), target = desc.target;
    // The count and target are copied, so the check does not depend on desc staying alive.
    return [n_devices, target](u64 size) { return tarvik_jam_bitstream_refusal(size, n_devices, target); };
}

int open_program_output(const BACK_END_CHOICE& choice, OUTPUT_FILE& out, OUTPUT_ACCESS access) {
    return choice.writes() ? open_output(out, choice.out_path, access) : 0;
}

int run_key(HOST_CHAIN& chain, u32 target, const std::string& key, TARVIK_ENGINE_TYPE engine_type,
            const BACK_END_CHOICE& choice, OUTPUT_FILE& out) {
    // --tck overrides the chain's frequency before any back-end reads it.
    if (choice.tck != 0) chain.set_tck_frequency(choice.tck);
    const TARVIK_DB_INFO row = TARVIK::get_algo_db_info(key);
    int written = 1;
    if (choice.api_type == TARVIK_API_TYPE_JAM) {
        written = write_jam(key, chain, target, engine_type, row, out);
        if (written == 0) std::printf("  JAM program written to %s\n", printable(choice.out_path).c_str());
        return written;
    }
    if (choice.api_type == TARVIK_API_TYPE_SVF) {
        written = write_svf(key, chain, target, engine_type, row, out);
        if (written == 0) std::printf("  SVF written to %s\n", printable(choice.out_path).c_str());
        return written;
    }
    bool cancel = false;
    // Messages posted before the run are counted as shown, so only the run's own messages print.
    begin_console_run();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(), engine_type,
                                                            TARVIK_API_TYPE_PGM, show_progress, &cancel,
                                                            static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) {
        // end_console_run runs on every path, so message posting goes back to the console and the
        // bar's line is ended.
        end_console_run();
        print_failure("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return 1;
    }
    const bool ok = run_algorithm(algo);
    end_console_run();
    return ok ? 0 : 1;
}

std::string parse_tck(const std::string& value, u32& hz) {
    // The top bound fits the i32 the frequency is cast to when an algorithm object is created.
    return parse_number("TCK frequency", value, 1u, 0x7FFFFFFFu, hz);
}

std::string parse_chain_option(const std::string& option, const std::string& value, CHAIN_DESC& desc) {
    if (option == "--chain") {
        // The file's devices come first whatever the order of the options, so that its 'target'
        // line names the device it was written for: --device options given before it follow them.
        CHAIN_DESC file;
        // The copy starts with the target already given, so a 'target' line that differs from it
        // is refused by set_target.
        file.target = desc.target;
        file.target_from = desc.target_from;
        std::string error = read_chain_file(value, file);
        // Devices from earlier --device options go after the file's; on any error desc is left
        // untouched.
        for (size_t i = 0; error.empty() && i < desc.devices.size(); ++i) error = add_device(file, desc.devices[i]);
        if (error.empty()) desc = std::move(file);
        return error;
    }
    if (option == "--device") {
        // a and b are the first two colons: "ORMELT:0x1234:10" splits into ORMELT, 0x1234 and 10,
        // and a third colon stays in the IR length, which then fails to parse.
        const size_t a = value.find(':');
        const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
        if (b == std::string::npos) return "expected --device FAMILY:IDCODE:IR_LENGTH, got '" + value + "'";
        DEVICE_DESC device;
        std::string error = parse_device(value.substr(0, a), value.substr(a + 1, b - a - 1), value.substr(b + 1), device);
        if (error.empty()) error = add_device(desc, device);
        return error;
    }
    // Any other option reaching here is --target.
    u32 target = 0;
    const std::string error = parse_number("--target", value, 0u, 0xFFFFFFFFu, target);
    return error.empty() ? set_target(desc, target, "--target " + value, "--target " + value) : error;
}

std::string check_chain(const CHAIN_DESC& desc) {
    if (desc.devices.empty()) return "the chain has no devices (use --chain or --device)";
    // The target is a position from 0: a chain of 3 devices takes 0 to 2.
    if (desc.target >= desc.devices.size())
        return "target " + std::to_string(desc.target) + " is not a device of the chain";
    return std::string();
}

SIZE_CHECK size_at_most(const std::string& what, const std::string& path, u64 max_bytes, const std::string& bound) {
    // Captured by value, so the check keeps its own copies of what and path.
    return [=](u64 size) {
        if (size <= max_bytes) return std::string();
        return what + " '" + path + "' has " + std::to_string(size) + " bytes, more than the " +
               std::to_string(max_bytes) + " bytes " + bound;
    };
}

// A whole data file (`what` names it in the error texts). Its size is the opened file's, so that
// what is checked is what is read.
std::string read_data_file(const std::string& path, std::vector<u8>& data, const std::string& what,
                           const SIZE_CHECK& check, bool empty_is_data) {
    const std::string not_a_file = check_input_file(path, what);
    if (!not_a_file.empty()) return not_a_file;
    std::ifstream in(path, std::ios_base::binary | std::ios_base::ate);
    if (!in) return "cannot read " + what + " '" + path + "'";
    // The size of the stream opened at its end, so the size checked is that of the file read
    // below.
    const std::streamoff size = in.tellg();
    if (size < 0) return "cannot read " + what + " '" + path + "'";
    // An empty file is an error unless empty_is_data, which yields empty data instead.
    if (size == 0) {
        if (!empty_is_data) return what + " '" + path + "' is empty";
        data.clear();
        return std::string();
    }
    // The caller's check runs first, so its message wins when both bounds refuse.
    std::string refused = check ? check(static_cast<u64>(size)) : std::string();
    if (refused.empty())
        refused = size_at_most(what, path, max_data_bytes, "a run takes (the library counts them in 32 bits)")(
            static_cast<u64>(size));
    if (!refused.empty()) return refused;
    // Memory is taken only after both checks, never for a refused file.
    data.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), size);
    // A file that shrank between the size and the read gives a short gcount and is refused.
    if (!in || in.gcount() != size) return "cannot read " + what + " '" + path + "'";
    return std::string();
}

std::string read_certificate_file(const std::string& path, std::vector<u8>& certificate, u64 max_bytes,
                                  const std::string& bound) {
    // Both bounds need the size alone: a file refused by either is not read.
    const SIZE_CHECK at_most = size_at_most("certificate", path, max_bytes, bound);
    // at_most is captured by reference; read_data_file calls the lambda only while at_most is
    // still alive.
    return read_data_file(path, certificate, "certificate", [&at_most](u64 size) {
        std::string refused = at_most(size);
        // A 10-byte file within the bound is still refused: 10 % 4 = 2.
        if (refused.empty() && size % 4 != 0)
            refused = "a certificate has whole 32-bit words, this one has " + std::to_string(size) + " bytes";
        return refused;
    });
}

void begin_console_run() {
    console = CONSOLE();
    console.shown = msg_test::posted().size();
    // With the console off, messages print only through show_messages and never in the middle of
    // the bar.
    msg_test::set_console(false);
}

void end_console_run() {
    show_messages();
    if (console.bar_on_line) std::printf("\n");
    console.bar_on_line = false;
    msg_test::set_console(true);
}

// Messages first, so each one lands above the redrawn bar.
void show_progress(unsigned percent) {
    show_messages();
    // Off a terminal the messages still print, without any bar.
    if (!stdout_is_terminal()) return;
    const int value = static_cast<int>(percent > 100 ? 100 : percent);
    // The same percent twice draws nothing; anything above 100 counts as 100.
    if (value == console.percent) return;
    console.percent = value;
    draw_bar();
    // At 100 the bar's line is ended, so later output starts on a new line and show_messages does
    // not redraw it.
    if (value == 100) {
        std::printf("\n");
        console.bar_on_line = false;
    }
    std::fflush(stdout);
}

std::string given_twice_error(const std::string& option, const std::string& first, const std::string& second,
                              const std::string& why) {
    return option + " is given twice ('" + first + "', then '" + second + "'): " + why;
}

int parse_device_command(const std::vector<std::string>& args, const std::vector<std::string>& own,
                         const std::vector<std::string>& flags, CHAIN_DESC& desc,
                         std::map<std::string, std::string>& values,
                         std::map<std::string, std::vector<std::string>>* lists) {
    std::string chain_file;
    std::string target_text;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        bool is_flag = false;
        // A flag given twice is simply set again, with no error.
        for (const std::string& f : flags) is_flag = is_flag || option == f;
        if (is_flag) {
            values[option] = "1";
            continue;
        }
        // With lists null the default iterator is never used, since is_list is then false.
        const auto list = lists ? lists->find(option) : std::map<std::string, std::vector<std::string>>::iterator();
        const bool is_list = lists && list != lists->end();
        // An option named both in lists and in own is treated as a list option.
        bool is_own = is_list;
        for (const std::string& o : own) is_own = is_own || option == o;
        const bool is_chain = option == "--chain" || option == "--device" || option == "--target";
        if (!is_own && !is_chain) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (is_list) {
            list->second.push_back(value);
            continue;
        }
        // An option of one value given twice is a contradiction, or a slip that the run would
        // otherwise settle by keeping the last value.
        if (is_own) {
            const auto given = values.find(option);
            if (given != values.end()) return usage_error(given_twice_error(option, given->second, value));
            values[option] = value;
            continue;
        }
        // Two files would make one chain of both, whose target neither file names.
        if (option == "--chain" && !chain_file.empty())
            return usage_error(given_twice_error(option, chain_file, value, "a run takes one chain file"));
        if (option == "--chain") chain_file = value;
        if (option == "--target" && !target_text.empty())
            return usage_error(given_twice_error(option, target_text, value));
        if (option == "--target") target_text = value;
        const std::string error = parse_chain_option(option, value, desc);
        // A chain file's error is an input error, a --device or --target one a usage error; both
        // give status 2, but only the latter prints the --help line.
        if (!error.empty()) return option == "--chain" ? input_error(error) : usage_error(error);
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    return 0;
}

std::string device_key(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& engine,
                       const std::string& operation, TARVIK_ENGINE_TYPE& engine_type) {
    const DEVICE_DESC& target = desc.devices[desc.target];
    // Family ORMELT, engine COMPACT_CERT and operation EXAMINE give "ORMELT:COMPACT_CERT:EXAMINE".
    const std::string key = std::string(target.family->name) + ":" + engine + ":" + operation;
    // find_device_key prints the error itself; the empty key tells the caller it is already
    // reported.
    return find_device_key(chain, desc, key, engine_type) ? key : std::string();
}

SIM_FPGA* target_fpga(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& lacks) {
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    // The error is printed here; a caller given nullptr only returns.
    if (!fpga) usage_error("device " + std::to_string(device_number(desc.target)) + " " + lacks);
    return fpga;
}

bool find_device_key(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& key, TARVIK_ENGINE_TYPE& engine_type) {
    const DEVICE_DESC& target = desc.devices[desc.target];
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end()) {
        usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) + " (family " +
                    target.family->name + ")");
        return false;
    }
    engine_type = found->second;
    return true;
}

int parse_play_command(const std::vector<std::string>& args, const std::string& needs, const std::string& what,
                       const std::vector<std::string>& own, std::string& path, CHAIN_DESC& desc,
                       std::map<std::string, std::string>& values, u32& tck, std::ifstream& in,
                       const std::vector<std::string>& flags, std::map<std::string, std::vector<std::string>>* lists) {
    // The file comes first and may not look like an option.
    if (args.empty() || args[0].compare(0, 2, "--") == 0) return usage_error(needs);
    path = args[0];
    std::vector<std::string> options{"--tck"};
    options.insert(options.end(), own.begin(), own.end());
    const int parsed = parse_device_command(std::vector<std::string>(args.begin() + 1, args.end()), options, flags,
                                            desc, values, lists);
    if (parsed != 0) return parsed;
    tck = 0;
    if (values.count("--tck")) {
        const std::string error = parse_tck(values["--tck"], tck);
        if (!error.empty()) return usage_error(error);
    }
    const std::string not_read = open_input_file(path, what, in);
    if (!not_read.empty()) return input_error(not_read);
    return 0;
}

int read_play_limit(std::map<std::string, std::string>& values, const std::string& option, u64& limit) {
    if (!values.count(option)) return 0;
    const std::string error = parse_number(option, values[option], u64{0}, ~u64{0}, limit);
    // Any 64-bit value is accepted; the message adds that 0 sets no limit.
    return error.empty() ? 0 : usage_error(error + "; 0: no limit");
}

void print_played_devices(HOST_CHAIN& chain, const CHAIN_DESC& desc) {
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const SIM_FPGA* fpga = chain.fpga(static_cast<u32>(i));
        // Devices the run never reached are skipped.
        if (!fpga || (fpga->config.get_run_count() == 0 && fpga->sdm.log().empty())) continue;
        std::printf("  device %u: %zu SDM command%s, %s, %zu bitstream bytes received\n", device_number(i),
                    fpga->sdm.log().size(), fpga->sdm.log().size() == 1 ? "" : "s",
                    fpga->config.is_configured() ? "configured" : "not configured",
                    static_cast<size_t>(fpga->config.get_bitstream_size()));
        const SIM_SDM_FUSES& fuses = fpga->fuses;
        for (u32 bank = 0; bank < SIM_SDM_FUSES::N_BANKS; ++bank)
            for (u32 row = 0; row < SIM_SDM_FUSES::N_ROWS; ++row) {
                const u32 blown = fuses.blown(bank, row), overlay = fuses.overlay(bank, row);
                // Rows with nothing blown and nothing volatile are left out.
                if ((blown | overlay) == 0) continue;
                char how[64];
                if (overlay == 0)
                    std::snprintf(how, sizeof how, "blown");
                else if (blown == 0)
                    std::snprintf(how, sizeof how, "volatile");
                else
                    std::snprintf(how, sizeof how, "blown 0x%08X, volatile 0x%08X", static_cast<unsigned>(blown),
                                  static_cast<unsigned>(overlay));
                std::printf("  device %u: fuse bank %u row %2u: 0x%08X (%s)\n", device_number(i),
                            static_cast<unsigned>(bank), static_cast<unsigned>(row),
                            static_cast<unsigned>(blown | overlay), how);
            }
        // Whether a slot holds a key, and how long it is; the key itself stays unseen.
        static const char* const slot_names[SIM_SDM_FUSES::SLOT_COUNT] = {"non-volatile", "volatile", "battery-backed"};
        for (u32 slot = 0; slot < SIM_SDM_FUSES::SLOT_COUNT; ++slot) {
            // Only the key's length in words is printed.
            const size_t words = fuses.aes_key(static_cast<SIM_SDM_FUSES::SLOT>(slot)).size();
            if (words != 0)
                std::printf("  device %u: an AES key of %zu words in the %s slot\n", device_number(i), words,
                            slot_names[slot]);
        }
        for (const SIM_SDM_CERT::COMPACT& c : fpga->cert.certificates())
            std::printf("  device %u: took a compact certificate of %u words with %s fusing\n", device_number(i),
                        static_cast<unsigned>(c.words.size()), c.fusing ? "virtual" : "physical");
    }
}

}  // namespace reference_host
