// The reference host's shared helpers.
#include "tarvik_host_common.h"

namespace reference_host {

namespace {

const FAMILY_NAME family_names[] = {
    {"ORMELT", DEV_FAMILY_ORMELT, true},       {"BRISKWATER", DEV_FAMILY_BRISKWATER, true},
    {"COPPERGLADE", DEV_FAMILY_COPPERGLADE, true}, {"GENERIC", DEV_FAMILY_GENERIC, false},
    {"OTHER", DEV_FAMILY_UNKNOWN, false},
};

const FAMILY_NAME* find_family(const std::string& name) {
    for (const FAMILY_NAME& f : family_names)
        if (name == f.name) return &f;
    return nullptr;
}

// Far beyond any real chain; keeps a runaway file from holding the machine.
constexpr size_t max_chain_devices = 1024;

std::string add_device(CHAIN_DESC& chain, const DEVICE_DESC& device) {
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
    if (!parse_u32(idcode, device.idcode)) return "invalid IDCODE '" + idcode + "'";
    // A TAP has an instruction register of 1 to 32 bits.
    if (!parse_u32(ir_length, device.ir_length) || device.ir_length < 1 || device.ir_length > 32)
        return "invalid IR length '" + ir_length + "' (1 to 32)";
    return std::string();
}

std::string read_chain_file(const std::string& path, CHAIN_DESC& chain) {
    return read_word_lines(path, "chain file", [&](const std::string& where, const std::vector<std::string>& words) {
        if (words[0] == "target") {
            if (words.size() != 2 || !parse_u32(words[1].c_str(), chain.target))
                return where + "expected 'target N'";
            return std::string();
        }
        if (words.size() != 3) return where + "expected 'FAMILY IDCODE IR_LENGTH'";
        DEVICE_DESC device;
        std::string error = parse_device(words[0], words[1], words[2], device);
        if (error.empty()) error = add_device(chain, device);
        if (!error.empty()) return where + error;
        return std::string();
    });
}

// An interrupt (SIGINT, SIGTERM) removes every temporary file, says so and ends the run with 128
// plus the signal's number, the status a shell gives a command a signal ended.
[[noreturn]] void end_interrupted(int signal_number) {
    temporaries.remove_all_for_good();
    std::fprintf(stderr, "\n%s: interrupted\n", program_name);
    std::_Exit(128 + signal_number);
}

// The run's messages and a progress bar, one console line each: the host shows the messages
// posted so far before it redraws the bar, so the two never share a line.
struct CONSOLE {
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
    const int filled = console.percent * width / 100;
    std::printf("\r  [%.*s%*s] %3d%%", filled, "========================================", width - filled, "",
                console.percent);
    console.bar_on_line = true;
}

void show_messages() {
    const std::vector<msg_test::POSTED>& posted = msg_test::posted();
    if (console.shown >= posted.size()) return;
    if (console.bar_on_line) std::printf("\r%60s\r", "");
    console.bar_on_line = false;
    for (; console.shown < posted.size(); ++console.shown) {
        const msg_test::POSTED& m = posted[console.shown];
        std::printf("%s (%d): %s\n", level_text(m.level), m.id, printable(m.text).c_str());
    }
    if (console.percent >= 0 && console.percent < 100) draw_bar();
}

// The bar redraws its line with carriage returns, which only a terminal shows as one line: output
// that goes to a file or a pipe gets the messages alone.
bool stdout_is_terminal() {
#ifdef _WIN32
    static const bool terminal = _isatty(_fileno(stdout)) != 0;
#else
    static const bool terminal = isatty(fileno(stdout)) != 0;
#endif
    return terminal;
}

}  // namespace

const char* const program_name = "tarvik-host";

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
            const bool overlong = (c == 0xE0 && next < 0xA0) || (c == 0xF0 && next < 0x90);
            const bool out_of_range = (c == 0xED && next >= 0xA0) || (c == 0xF4 && next >= 0x90);
            const bool c1_control = c == 0xC2 && next < 0xA0;
            if (k == want && !overlong && !out_of_range && !c1_control) length = want;
        }
        if (length == 0) {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nRun '%s --help' for usage.\n", program_name, printable(message).c_str(),
                 program_name);
    return 2;
}

std::string system_reason(int error) {
    const char* const text = error != 0 ? std::strerror(error) : nullptr;
    return text ? std::string(": ") + text : std::string();
}

std::string check_input_file(const std::string& path, const std::string& what) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return "cannot read " + what + " '" + path + "': " + ec.message();
    if (!std::filesystem::is_regular_file(status)) return "cannot read " + what + " '" + path + "': not a regular file";
    return std::string();
}

std::string open_input_file(const std::string& path, const std::string& what, std::ifstream& in) {
    const std::string not_a_file = check_input_file(path, what);
    if (!not_a_file.empty()) return not_a_file;
    in.open(path, std::ios_base::binary);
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
    for (size_t number = 1; read_line(in, line, too_long); ++number) {
        if (number > max_chain_lines)
            return what + " '" + path + "' has more than " + std::to_string(max_chain_lines) + " lines";
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (too_long) return where + "line longer than " + std::to_string(max_chain_line) + " characters";
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream fields(line);
        std::vector<std::string> words;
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
    const char* const path = std::getenv("TARVIK_INI");
    if (!path || !*path) return std::string();
    std::string error = check_input_file(path, "settings file");
    if (error.empty()) {
        std::ifstream in(path);
        if (!in) error = "cannot read settings file '" + std::string(path) + "'" + system_reason(errno);
    }
    return error.empty() ? error : error + " (TARVIK_INI)";
}

bool parse_u32(const std::string& text, u32& value) {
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
        unsigned digit = base;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        if (digit >= base) return false;
        parsed = parsed * base + digit;
        if (parsed > 0xFFFFFFFFull) return false;
    }
    value = static_cast<u32>(parsed);
    return true;
}

std::string back_end_names(u32 api_mask) {
    static const char* const names[] = {"hardware", "jam", "svf"};
    std::string out;
    for (u32 bit = 0; bit < sizeof(names) / sizeof(names[0]); ++bit) {
        if ((api_mask & (1u << bit)) == 0) continue;
        if (!out.empty()) out += ',';
        out += names[bit];
    }
    return out.empty() ? "-" : out;
}

unsigned device_number(size_t position) { return static_cast<unsigned>(position + 1); }

bool read_line(std::istream& in, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    bool any = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        any = true;
        if (c == '\n') break;
        if (line.size() == max_chain_line) {
            too_long = true;
            break;
        }
        line += static_cast<char>(c);
    }
    return any;
}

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
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread([signals] {
        int signal_number = 0;
        while (sigwait(&signals, &signal_number) != 0) {
        }
        end_interrupted(signal_number);
    }).detach();
}
#endif

bool create_new_file(const std::string& path, bool secret) {
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    (void)secret;  // a new file's access follows its folder's
    if (fd < 0) return false;
    _close(fd);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0) return false;
    // The umask may take bits away from 0600, never add any; the owner keeps reading and writing.
    if (secret && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return false;
    }
    ::close(fd);
#endif
    return true;
}

bool run_algorithm(std::unique_ptr<TARVIK>& algo) {
    const bool ok = algo->init() && algo->execute();
    algo->terminate(ok);
    algo.reset();
    return ok;
}

bool commit_output(OUTPUT_FILE& out) {
    const std::string error = out.commit();
    if (error.empty()) return true;
    std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
    return false;
}

int open_output(OUTPUT_FILE& out, const std::string& path, OUTPUT_ACCESS access) {
    const std::string error = out.open(path, std::string(), access);
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
    return 2;
}

int write_jam(const std::string& key, HOST_CHAIN& chain, u32 target, TARVIK_ENGINE_TYPE engine_type,
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out) {
    const TARVIK_JAM_GENERATION generation =
        tarvik_generate_jam(key, chain.elements(), target, chain.handle(), engine_type, out.stream());
    if (!generation.created) {
        std::printf("  no algorithm object: %s\n",
                    printable("this build of the library has no engine for the key's object " + row.object_name).c_str());
        return 1;
    }
    std::printf("  object %s: %zu procedure bodies\n", printable(row.object_name).c_str(), generation.bodies.size());
    for (const auto& body : generation.bodies)
        std::printf("    %-8s %s\n", printable(body.first).c_str(), printable(body.second).c_str());
    if (!generation.refused.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_name, printable(generation.refused).c_str());
        return 2;
    }
    if (!generation.result) {
        std::printf("  the algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    return 0;
}

std::string parse_tck(const std::string& value, u32& hz) {
    if (!parse_u32(value, hz) || hz == 0 || hz > 0x7FFFFFFFu) return "invalid TCK frequency '" + value + "'";
    return std::string();
}

std::string parse_chain_option(const std::string& option, const std::string& value, CHAIN_DESC& desc) {
    if (option == "--chain") return read_chain_file(value, desc);
    if (option == "--device") {
        const size_t a = value.find(':');
        const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
        if (b == std::string::npos) return "expected --device FAMILY:IDCODE:IR_LENGTH, got '" + value + "'";
        DEVICE_DESC device;
        std::string error = parse_device(value.substr(0, a), value.substr(a + 1, b - a - 1), value.substr(b + 1), device);
        if (error.empty()) error = add_device(desc, device);
        return error;
    }
    if (!parse_u32(value, desc.target)) return "invalid target '" + value + "'";
    return std::string();
}

std::string check_chain(const CHAIN_DESC& desc) {
    if (desc.devices.empty()) return "the chain has no devices (use --chain or --device)";
    if (desc.target >= desc.devices.size())
        return "target " + std::to_string(desc.target) + " is not a device of the chain";
    return std::string();
}

// A whole data file (`what` names it in the error texts). The default bound is the largest
// bitstream a run takes (the library counts bitstream bytes in 32 bits).
std::string read_data_file(const std::string& path, std::vector<u8>& data, const std::string& what, u64 max_bytes) {
    const std::string not_a_file = check_input_file(path, what);
    if (!not_a_file.empty()) return not_a_file;
    std::ifstream in(path, std::ios_base::binary | std::ios_base::ate);
    if (!in) return "cannot read " + what + " '" + path + "'";
    const std::streamoff size = in.tellg();
    if (size <= 0) return what + " '" + path + "' is empty";
    if (static_cast<u64>(size) > max_bytes)
        return what + " '" + path + "' is larger than " +
               (max_bytes == 0xFFFFFFFFull ? std::string("4 GiB") : std::to_string(max_bytes) + " bytes");
    data.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), size);
    if (!in || in.gcount() != size) return "cannot read " + what + " '" + path + "'";
    return std::string();
}

std::string read_certificate_file(const std::string& path, std::vector<u8>& certificate, u64 max_bytes) {
    const std::string error = read_data_file(path, certificate, "certificate", max_bytes);
    if (!error.empty()) return error;
    if (certificate.size() % 4 != 0)
        return "a certificate has whole 32-bit words, this one has " + std::to_string(certificate.size()) + " bytes";
    return std::string();
}

void begin_console_run() {
    console = CONSOLE();
    console.shown = msg_test::posted().size();
    msg_test::set_console(false);
}

void end_console_run() {
    show_messages();
    if (console.bar_on_line) std::printf("\n");
    console.bar_on_line = false;
    msg_test::set_console(true);
}

void show_progress(unsigned percent) {
    show_messages();
    if (!stdout_is_terminal()) return;
    const int value = static_cast<int>(percent > 100 ? 100 : percent);
    if (value == console.percent) return;
    console.percent = value;
    draw_bar();
    if (value == 100) {
        std::printf("\n");
        console.bar_on_line = false;
    }
    std::fflush(stdout);
}

int parse_device_command(const std::vector<std::string>& args, const std::vector<std::string>& own,
                         const std::vector<std::string>& flags, CHAIN_DESC& desc,
                         std::map<std::string, std::string>& values) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        bool is_flag = false;
        for (const std::string& f : flags) is_flag = is_flag || option == f;
        if (is_flag) {
            values[option] = "1";
            continue;
        }
        bool is_own = false;
        for (const std::string& o : own) is_own = is_own || option == o;
        const bool is_chain = option == "--chain" || option == "--device" || option == "--target";
        if (!is_own && !is_chain) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (is_own) {
            values[option] = value;
            continue;
        }
        const std::string error = parse_chain_option(option, value, desc);
        if (!error.empty()) return usage_error(error);
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    return 0;
}

bool run_device_key(HOST_CHAIN& chain, u32 target, const std::string& key, TARVIK_ENGINE_TYPE engine_type,
                    bool& created) {
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(),
                                                            engine_type, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), nullptr));
    created = algo != nullptr;
    if (!algo) {
        std::printf("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return false;
    }
    return run_algorithm(algo);
}

std::string device_key(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& engine,
                       const std::string& operation, TARVIK_ENGINE_TYPE& engine_type) {
    const DEVICE_DESC& target = desc.devices[desc.target];
    const std::string key = std::string(target.family->name) + ":" + engine + ":" + operation;
    return find_device_key(chain, desc, key, engine_type) ? key : std::string();
}

SIM_FPGA* target_fpga(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& lacks) {
    SIM_FPGA* const fpga = chain.fpga(desc.target);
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
                       std::map<std::string, std::string>& values, u32& tck, std::ifstream& in) {
    if (args.empty() || args[0].compare(0, 2, "--") == 0) return usage_error(needs);
    path = args[0];
    std::vector<std::string> options{"--tck"};
    options.insert(options.end(), own.begin(), own.end());
    const int parsed =
        parse_device_command(std::vector<std::string>(args.begin() + 1, args.end()), options, {}, desc, values);
    if (parsed != 0) return parsed;
    tck = 0;
    if (values.count("--tck")) {
        const std::string error = parse_tck(values["--tck"], tck);
        if (!error.empty()) return usage_error(error);
    }
    const std::string not_read = open_input_file(path, what, in);
    if (!not_read.empty()) return usage_error(not_read);
    return 0;
}

void print_played_devices(HOST_CHAIN& chain, const CHAIN_DESC& desc) {
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const SIM_FPGA* fpga = chain.fpga(static_cast<u32>(i));
        if (!fpga || (fpga->config.get_run_count() == 0 && fpga->sdm.log().empty())) continue;
        std::printf("  device %u: %zu SDM command%s, %s, %zu bitstream bytes received\n", device_number(i),
                    fpga->sdm.log().size(), fpga->sdm.log().size() == 1 ? "" : "s",
                    fpga->config.is_configured() ? "configured" : "not configured",
                    static_cast<size_t>(fpga->config.get_bitstream_size()));
    }
}

}  // namespace reference_host
