// The reference host: a small command-line stand-in for the programmer application. It loads
// libtarvik and calls it only through the library's exported classes, as the application does.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "sim_chain.h"
#include "sim_flash_loader.h"
#include "sim_fpga.h"
#include "sim_sdm_sdmmc.h"
#include "sim_jam_player.h"
#include "sim_svf_player.h"
#include "tarvik.h"
#include "tarvik_db.h"
#include "tarvik_do_sdm_util.h"
#include "tarvik_jam_program.h"
#include "tarvik_qv_sim.h"
#include "tarvik_string.h"
#include "tarvik_sweep.h"
#include "tarvik_trace_log_mgr.h"
#include "prg_flashcat.h"
#include "prg_shared.h"

namespace {

const char* const program_name = "tarvik-host";

void print_usage(FILE* out);
void print_command_help(const std::string& name);

// User text (arguments, file contents, paths) shown back in a message: control bytes and bytes that
// are not UTF-8 are shown as \xHH, so a message cannot drive the terminal or hide what was read.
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

// The system's reason for the last failed call, for a message.
std::string system_reason(int error) {
    const char* const text = error != 0 ? std::strerror(error) : nullptr;
    return text ? std::string(": ") + text : std::string();
}

// Every input file of a run is a regular file: a FIFO or a device would hold the run forever or
// never end. An error text that names `what` and the reason, or empty.
std::string check_input_file(const std::string& path, const std::string& what) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return "cannot read " + what + " '" + path + "': " + ec.message();
    if (!std::filesystem::is_regular_file(status)) return "cannot read " + what + " '" + path + "': not a regular file";
    return std::string();
}

// The settings file TARVIK_INI names is read by the library when a setting is first asked for,
// where a file that is not there reads as no settings at all: a name that was given and cannot
// be read is refused before anything runs.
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

// Decimal, or hexadecimal after "0x": nothing else, so that "010" is ten and not eight, and
// signs, spaces and trailing text are refused rather than read around.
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

// Back-end types by bit of the row's api_mask.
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

// keys FAMILY MASK: asks the library for the keys of every engine type, as the application does
// for each device of its chain, and prints each key with its database row.
int cmd_keys(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("keys takes a device family and an operation mask");
    const std::string& family = args[0];
    if (family.empty() || family.find(':') != std::string::npos)
        return usage_error("invalid device family '" + family + "'");
    u32 mask = 0;
    if (!parse_u32(args[1], mask)) return usage_error("invalid operation mask '" + args[1] + "'");

    std::map<std::string, TARVIK_ENGINE_TYPE> keys;
    for (int type = 0;; ++type) {
        const TARVIK_ENGINE_TYPE engine_type = static_cast<TARVIK_ENGINE_TYPE>(type);
        const std::string engine_name = TARVIK_STRING::get_engine_type_name(engine_type);
        if (engine_name.empty()) break;
        TARVIK_DB::gen_operation_keys(mask, family + ":" + engine_name + ":", engine_type, &keys);
    }
    if (keys.empty()) {
        std::fprintf(stderr, "%s: no algorithm keys for family '%s' with mask 0x%X\n", program_name,
                     family.c_str(), static_cast<unsigned>(mask));
        return 1;
    }
    for (const auto& entry : keys) {
        const TARVIK_DB_INFO row = TARVIK_DB::get_algo_db_info(entry.first);
        std::printf("%-32s %-13s %-16s %-16s %-16s 0x%08X\n", entry.first.c_str(),
                    TARVIK_STRING::get_engine_type_name(entry.second).c_str(), row.object_name.c_str(),
                    row.m_action_name.c_str(), back_end_names(row.api_mask).c_str(),
                    static_cast<unsigned>(row.op_flags));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// chain: the host's description of a JTAG chain, and what the library offers for its target.

// The device families the host knows, by the name keys use.
struct FAMILY_NAME {
    const char* name = "";
    DEV_FAMILY_ENUM family = DEV_FAMILY_UNKNOWN;
    bool sdm = false;  // an FPGA with a secure device manager
};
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

struct DEVICE_DESC {
    const FAMILY_NAME* family = nullptr;
    u32 idcode = 0;
    u32 ir_length = 0;
};

struct CHAIN_DESC {
    std::vector<DEVICE_DESC> devices;
    u32 target = 0;
};

// The number of the device at a position in the host's lines: from 1, as the library's messages
// number devices ("device index 1" is the one next to TDI). Positions, which --target and a chain
// file's 'target' take, count from 0.
unsigned device_number(size_t position) { return static_cast<unsigned>(position + 1); }

// Far beyond any real chain; keeps a runaway file from holding the machine.
constexpr size_t max_chain_devices = 1024;
constexpr size_t max_chain_line = 1024;
// Blank and comment lines count too, so an endless stream of them ends.
constexpr size_t max_chain_lines = 65536;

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

// One line of at most max_chain_line characters, without its end; false at the end of the input.
// A longer line leaves `too_long` set.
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

// The whole file; an error text when it is missing, empty or too large for a size field.
// `max_bytes` bounds what is read: a larger file is refused before any of it is.
std::string read_data_file(const std::string& path, std::vector<u8>& data, const std::string& what = "bitstream",
                           u64 max_bytes = 0xFFFFFFFFull);

std::string read_chain_file(const std::string& path, CHAIN_DESC& chain) {
    const std::string not_a_file = check_input_file(path, "chain file");
    if (!not_a_file.empty()) return not_a_file;
    std::ifstream in(path, std::ios_base::binary);
    if (!in) return "cannot read chain file '" + path + "'";
    std::string line;
    bool too_long = false;
    for (size_t number = 1; read_line(in, line, too_long); ++number) {
        if (number > max_chain_lines)
            return "chain file '" + path + "' has more than " + std::to_string(max_chain_lines) + " lines";
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (too_long) return where + "line longer than " + std::to_string(max_chain_line) + " characters";
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.empty()) continue;
        if (words[0] == "target") {
            if (words.size() != 2 || !parse_u32(words[1].c_str(), chain.target))
                return where + "expected 'target N'";
            continue;
        }
        if (words.size() != 3) return where + "expected 'FAMILY IDCODE IR_LENGTH'";
        DEVICE_DESC device;
        std::string error = parse_device(words[0], words[1], words[2], device);
        if (error.empty()) error = add_device(chain, device);
        if (!error.empty()) return where + error;
    }
    // A directory or a read failure ends the loop like the end of the file does.
    if (in.bad()) return "cannot read chain file '" + path + "'";
    return std::string();
}

// What the host hands the library: its element list (owned here) and a chain handle. The chain is
// a simulated one holding the described devices.
class HOST_CHAIN {
public:
    explicit HOST_CHAIN(const CHAIN_DESC& desc) {
        std::map<DEV_FAMILY_ENUM, std::map<std::string, TARVIK_ENGINE_TYPE>> keys_by_family;
        for (size_t i = 0; i < desc.devices.size(); ++i) {
            const DEVICE_DESC& d = desc.devices[i];
            TARVIK_ELEMENT* element = new TARVIK_ELEMENT(d.family->family, 0,
                                                         TARVIK_JTAG_INFO(d.ir_length, d.idcode, 0xFFFFFFFF),
                                                         static_cast<u32>(i), 0, nullptr);
            m_elements.push_back(element);
            // Every device of a family has the same keys: ask the library once per family.
            auto known = keys_by_family.find(d.family->family);
            if (known == keys_by_family.end()) {
                fill_keys(d.family, element);
                keys_by_family.emplace(d.family->family, *element->get_engine_key_to_type_map());
            } else {
                *element->get_engine_key_to_type_map() = known->second;
            }
            // Devices of a family with JTAG instructions are the standard simulated FPGA.
            std::string name = std::string(d.family->name) + "_" + std::to_string(i);
            if (JAPI::get_family_jtag_instruction(d.family->family)) {
                m_fpgas.push_back(std::make_unique<SIM_FPGA>(m_sim, d.idcode, d.family->family, name, d.ir_length));
                m_fpga_of.push_back(m_fpgas.back().get());
            } else {
                m_sim.add_device(std::make_unique<SIM_DEVICE>(d.idcode, d.ir_length, name, d.family->family));
                m_fpga_of.push_back(nullptr);
            }
        }
    }
    ~HOST_CHAIN() {
        for (TARVIK_ELEMENT* e : m_elements) delete e;
        m_fpgas.clear();
    }
    HOST_CHAIN(const HOST_CHAIN&) = delete;
    HOST_CHAIN& operator=(const HOST_CHAIN&) = delete;

    std::vector<TARVIK_ELEMENT*>* elements() { return &m_elements; }
    ZOJ_CHAIN handle() { return &m_sim; }
    u32 tck_frequency() const { return m_sim.get_jtag_clock(); }
    void set_tck_frequency(u32 hz) { m_sim.set_jtag_clock(hz); }
    SIM_CHAIN& sim() { return m_sim; }
    // The simulated FPGA at a position; null for a device without an SDM.
    SIM_FPGA* fpga(u32 position) const { return position < m_fpga_of.size() ? m_fpga_of[position] : nullptr; }

private:
    // As the application does per device: every operation of every engine, for the device's own
    // family and, on the library's FPGA families, for the family-independent algorithms.
    static void fill_keys(const FAMILY_NAME* family, TARVIK_ELEMENT* element) {
        if (family->family == DEV_FAMILY_UNKNOWN) return;
        const u32 all_operations = 0x8FF;
        for (int type = 0;; ++type) {
            const TARVIK_ENGINE_TYPE engine_type = static_cast<TARVIK_ENGINE_TYPE>(type);
            const std::string engine = TARVIK_STRING::get_engine_type_name(engine_type);
            if (engine.empty()) break;
            TARVIK::gen_operation_keys(all_operations, std::string(family->name) + ":" + engine + ":", engine_type,
                                       element->get_engine_key_to_type_map());
            if (family->family != DEV_FAMILY_GENERIC)
                TARVIK::gen_operation_keys(all_operations, "GENERIC:" + engine + ":", engine_type,
                                           element->get_engine_key_to_type_map());
        }
    }

    std::vector<TARVIK_ELEMENT*> m_elements;
    SIM_CHAIN m_sim;
    std::vector<std::unique_ptr<SIM_FPGA>> m_fpgas;
    std::vector<SIM_FPGA*> m_fpga_of;
};

const char* const back_end_names_by_type[] = {"hardware", "jam", "svf"};

// The temporary files and directories of the run, which an interrupt removes before the run ends
// (see watch_interrupts). A file is made and listed in one step under the list's lock, and taken
// off once it is gone or in place, so that no temporary file outlives an interrupt.
class TEMPORARIES {
public:
    // Runs `make`, which makes the file or directory `path`, and lists it when it was made.
    bool make(const std::string& path, bool directory, const std::function<bool()>& make) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!make()) return false;
        m_paths.emplace_back(path, directory);
        return true;
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto i = m_paths.begin(); i != m_paths.end(); ++i)
            if (i->first == path) {
                m_paths.erase(i);
                return;
            }
    }
    // Removes them all, and keeps the list locked so that the run can make no other: the process
    // ends next.
    void remove_all_for_good() {
        m_mutex.lock();
        std::error_code ec;
        for (const auto& p : m_paths)
            // A directory the run is still writing into may take more than one go.
            for (int attempt = 0; attempt < 3; ++attempt) {
                if (p.second)
                    std::filesystem::remove_all(p.first, ec);
                else
                    std::filesystem::remove(p.first, ec);
                if (!std::filesystem::exists(std::filesystem::symlink_status(p.first, ec))) break;
            }
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, bool>> m_paths;
};
TEMPORARIES temporaries;

// An interrupt (SIGINT, SIGTERM) removes every temporary file, says so and ends the run with 128
// plus the signal's number, the status a shell gives a command a signal ended.
[[noreturn]] void end_interrupted(int signal_number) {
    temporaries.remove_all_for_good();
    std::fprintf(stderr, "\n%s: interrupted\n", program_name);
    std::_Exit(128 + signal_number);
}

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

// Makes a new file with only its owner allowed to read and write it when `secret`, whatever the
// umask; false (errno set) when it cannot be made or already exists.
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

// Whether an output is to be readable by its owner alone.
enum class OUTPUT_ACCESS { SHARED, SECRET };

// An output file. The text goes to a new file beside the target, which replaces the target only
// once everything is written: a run that writes nothing, fails or is interrupted leaves whatever
// was there as it was. Only a regular file is ever replaced; the rename replaces a name, so it never
// writes through a link. Opening it is the one check of an output path, made before any device work.
class OUTPUT_FILE {
public:
    OUTPUT_FILE() = default;
    OUTPUT_FILE(const OUTPUT_FILE&) = delete;
    OUTPUT_FILE& operator=(const OUTPUT_FILE&) = delete;
    ~OUTPUT_FILE() { discard(); }

    // An error text, or empty once the stream is open. `temp_path`, when given, names the file
    // beside the target to write: a writer that makes two files names the second after the first.
    std::string open(const std::string& path, const std::string& temp_path = std::string(),
                     OUTPUT_ACCESS access = OUTPUT_ACCESS::SHARED) {
        namespace fs = std::filesystem;
        if (path == "-")
            return "'-' names no file here (this output is not written to standard output): give a file name, "
                   "./- for a file named '-'";
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (fs::exists(status) && !fs::is_regular_file(status)) return "'" + path + "' is not a regular file";
        int error = EEXIST;
        // The stream opens the file it made before an interrupt could remove it.
        auto try_create = [&](const std::string& candidate) {
            temporaries.make(candidate, false, [&] {
                if (!create_new_file(candidate, access == OUTPUT_ACCESS::SECRET)) {
                    error = errno;
                    return false;
                }
                m_temp_path = candidate;
                // The library's stream class is its own; the host opens it as the standard stream it is.
                static_cast<std::ofstream&>(m_stream).open(
                    m_temp_path, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
                if (!m_stream.is_open()) error = errno;
                return true;
            });
        };
        if (!temp_path.empty()) {
            try_create(temp_path);
        } else {
            std::random_device random;
            for (int attempt = 0; attempt < 16 && m_temp_path.empty() && error == EEXIST; ++attempt)
                try_create(path + ".partial-" + std::to_string(random() % 1000000));
        }
        if (!m_stream.is_open()) {
            discard();
            return "cannot write '" + path + "'" + system_reason(error);
        }
        m_path = path;
        return std::string();
    }

    std::korvel_ofstream* stream() { return &m_stream; }

    // For a writer that opens the file itself (the library's trace log): the file beside the
    // target that it is to write, which commit then puts in place.
    const std::string& writer_path() {
        if (m_stream.is_open()) m_stream.close();
        return m_temp_path;
    }

    // A writer's text (an error, a header) with the file it wrote named as the output it becomes.
    std::string as_output(std::string text) const {
        if (m_temp_path.empty()) return text;
        for (size_t at = 0; (at = text.find(m_temp_path, at)) != std::string::npos; at += m_path.size())
            text.replace(at, m_temp_path.size(), m_path);
        return text;
    }

    // For a writer that names the file it writes within it (the library's dump of a trace log):
    // rewrites the written text so that it names the output instead. An error text, or empty.
    std::string name_output_within() {
        if (m_stream.is_open()) m_stream.close();
        std::ifstream in(m_temp_path, std::ios_base::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) return "cannot read back '" + m_temp_path + "'";
        const std::string named = as_output(text.str());
        if (named == text.str()) return std::string();
        std::ofstream out(m_temp_path, std::ios_base::binary | std::ios_base::trunc);
        out << named;
        out.close();
        if (!out) return "cannot write '" + m_path + "'" + system_reason(errno);
        return std::string();
    }

    // Puts the written text in place; an error text, with the system's reason, when it could not be
    // written.
    std::string commit() {
        int error = errno;
        if (m_stream.is_open()) {
            m_stream.flush();
            if (m_stream.fail()) error = errno;
            m_stream.close();
            if (m_stream.fail() && error == 0) error = errno;
        }
        std::error_code ec;
        if (!m_stream.fail()) std::filesystem::rename(m_temp_path, m_path, ec);
        if (m_stream.fail() || ec) {
            discard();
            return "cannot write '" + m_path + "'" + (ec ? ": " + ec.message() : system_reason(error));
        }
        temporaries.remove(m_temp_path);
        m_temp_path.clear();
        return std::string();
    }

private:
    void discard() {
        if (m_stream.is_open()) m_stream.close();
        if (m_temp_path.empty()) return;
        std::error_code ec;
        std::filesystem::remove(m_temp_path, ec);
        temporaries.remove(m_temp_path);
        m_temp_path.clear();
    }

    std::korvel_ofstream m_stream;
    std::string m_path;
    std::string m_temp_path;
};

// Runs an algorithm object the way a host does (init, execute, terminate with the result) and
// deletes it, so that what it left in the element is the host's to read; the result.
bool run_algorithm(std::unique_ptr<TARVIK>& algo) {
    const bool ok = algo->init() && algo->execute();
    algo->terminate(ok);
    algo.reset();
    return ok;
}

// Puts a finished output in place; false once it said why it could not.
bool commit_output(OUTPUT_FILE& out) {
    const std::string error = out.commit();
    if (error.empty()) return true;
    std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
    return false;
}

// Opens an output before any device work, so that a path that cannot take it is refused before
// the device is touched; 0, or 2 once it said why.
int open_output(OUTPUT_FILE& out, const std::string& path, OUTPUT_ACCESS access = OUTPUT_ACCESS::SHARED) {
    const std::string error = out.open(path, std::string(), access);
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
    return 2;
}

// What reading a trace log back writes: its dump as text, and beside it (the dump's name with .bin)
// the log's content. Both replace their files only once whole.
class DUMP_FILES {
public:
    // An error text, or empty once both can be written.
    std::string open(const std::string& path) {
        std::string error = m_text.open(path);
        if (error.empty()) error = m_bin.open(path + ".bin", m_text.writer_path() + ".bin");
        m_bin.writer_path();
        return error;
    }
    // Where the reader is to write the dump (it adds .bin for the content itself).
    const std::string& writer_path() { return m_text.writer_path(); }
    // The reader's text (its errors) naming the outputs instead of the files it wrote.
    std::string as_output(const std::string& text) const { return m_text.as_output(text); }
    // The dump's header names the file the reader wrote, which becomes the output.
    std::string commit() {
        std::string error = m_text.name_output_within();
        if (error.empty()) error = m_text.commit();
        return error.empty() ? m_bin.commit() : error;
    }

private:
    OUTPUT_FILE m_text;
    OUTPUT_FILE m_bin;
};

// Generates the key's JAM text and records into `out`; the file takes them only when the algorithm
// held and everything was written.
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
    if (!generation.result) {
        std::printf("  the algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    return 0;
}

// Runs the key on the SVF writer into `out`; the file is put in place only when the run succeeded.
int write_svf(const std::string& key, HOST_CHAIN& chain, u32 target, TARVIK_ENGINE_TYPE engine_type,
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out) {
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(), engine_type,
                                                            TARVIK_API_TYPE_SVF, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), out.stream()));
    if (!algo) {
        std::printf("  no algorithm object: %s\n",
                    printable("this build of the library has no engine for the key's object " + row.object_name).c_str());
        return 1;
    }
    const TARVIK_INFO* info = algo->get_info();
    std::printf("  object %s, action %s, TCK %u Hz\n", printable(info->get_object_name()).c_str(),
                printable(info->get_action_name()).c_str(), static_cast<unsigned>(chain.tck_frequency()));
    const bool ok = run_algorithm(algo);
    if (!ok) {
        std::printf("  the algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    std::printf("  SVF written\n");
    return 0;
}

// What the key's engine reads from the target that this run has not given it: an error text, empty
// when the run can go ahead. The engines take missing element data as a broken call, so the host
// asks for it before running anything.
std::string missing_element_data(const std::string& key, const TARVIK_DB_INFO& row, const TARVIK_ELEMENT* element,
                                 TARVIK_API_TYPE api_type) {
    const std::string& object = row.object_name;
    if ((object == "SDM_QSPI" || object == "SDM_SDMMC" || object == "SFL_QSPI") && element->get_flash_count() == 0)
        return "'" + key + "' works on a flash or card, which the chain command does not describe" +
               (object == "SDM_QSPI"   ? std::string(": use the qspi command with --flash NAME")
                : object == "SFL_QSPI" ? std::string(": use the sfl command with --flash NAME")
                                       : std::string(": use the sdmmc command"));
    // A JAM program holds every action of the key's object, the ones that write the key among them.
    const bool key_engine = key.find("_PUBKEY:") != std::string::npos || key.find("_AESKEY:") != std::string::npos;
    const bool writes_key = api_type == TARVIK_API_TYPE_JAM || key.find(":PROGRAM") != std::string::npos ||
                            key.find(":VERIFY") != std::string::npos;
    if (object == "SDM_FUSE" && key_engine && writes_key && element->get_key_bv_size() == 0)
        return "'" + key + "' needs key data, which the chain command does not take: use the fuse command with "
               "--key-data FILE";
    if (object == "SDM_COMPACT_CERT")
        return "'" + key + "' needs a certificate, which the chain command does not take: use the cert command with "
               "--certificate FILE";
    if (object == "SDM_CONFIGURE" && element->get_bv_size() == 0) return "'" + key + "' needs --bitstream FILE";
    return std::string();
}

// Asks the library for the key's object and reports it, or why there is none.
int report_algorithm(HOST_CHAIN& chain, const CHAIN_DESC& desc, u32 target, const std::string& key,
                     TARVIK_API_TYPE api_type, const std::string& out_path) {
    const char* const back_end = back_end_names_by_type[api_type];
    std::printf("Key %s on the %s back-end for device %u:\n", printable(key).c_str(), back_end,
                device_number(target));
    auto none = [](const std::string& why) {
        std::printf("  no algorithm object: %s\n", printable(why).c_str());
        return 1;
    };

    if (!TARVIK::is_algo_exist(key)) return none("the library has no algorithm key '" + key + "'");
    TARVIK_ELEMENT* element = TARVIK::get_element(chain.elements(), target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end())
        return none("the key is not among the keys of device " + std::to_string(device_number(target)) + " (family " +
                    desc.devices[target].family->name + ")");
    const TARVIK_DB_INFO row = TARVIK::get_algo_db_info(key);
    if ((row.api_mask & (1u << api_type)) == 0)
        return none("the key does not run on the " + std::string(back_end) + " back-end (it runs on: " +
                    back_end_names(row.api_mask) + ")");

    // Only the writers run the algorithm; the hardware back-end here just names the object.
    if (api_type != TARVIK_API_TYPE_PGM) {
        const std::string missing = missing_element_data(key, row, element, api_type);
        if (!missing.empty()) return usage_error(missing);
        // The key's operation is the element's only operation flag, as the engines expect of a host.
        element->set_flags(row.op_flags & TARVIK_DB_F_OP_MASK);
    }

    OUTPUT_FILE out;
    if (api_type != TARVIK_API_TYPE_PGM) {
        if (open_output(out, out_path) != 0) return 2;
    }
    if (api_type == TARVIK_API_TYPE_JAM) return write_jam(key, chain, target, found->second, row, out);
    if (api_type == TARVIK_API_TYPE_SVF) return write_svf(key, chain, target, found->second, row, out);
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(
        key, chain.elements(), target, chain.handle(), found->second, api_type, nullptr, nullptr,
        static_cast<i32>(chain.tck_frequency()), api_type == TARVIK_API_TYPE_PGM ? nullptr : out.stream()));
    // Without an object nothing was written, and the output file is left as it was.
    if (!algo) return none("this build of the library has no engine for the key's object " + row.object_name);

    const TARVIK_INFO* info = algo->get_info();
    std::printf("  would run object %s, action %s, engine type %s\n", info->get_object_name().c_str(),
                info->get_action_name().c_str(), TARVIK_STRING::get_engine_type_name(info->get_engine_type()).c_str());
    algo.reset();
    if (api_type != TARVIK_API_TYPE_PGM) {
        if (!commit_output(out)) return 2;
    }
    return 0;
}

// A TCK frequency in Hz: 1 to 2^31 - 1 (the library takes it as a signed 32-bit number).
std::string parse_tck(const std::string& value, u32& hz) {
    if (!parse_u32(value, hz) || hz == 0 || hz > 0x7FFFFFFFu) return "invalid TCK frequency '" + value + "'";
    return std::string();
}

// A chain option (--chain, --device, --target) into `desc`: an error text, empty when it was taken.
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

int cmd_chain(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::string key;
    std::string back_end = "hardware";
    bool back_end_given = false;
    std::string out_path;
    std::vector<u8> data;
    u32 tck = 0;
    static const char* const options[] = {"--chain",  "--device",    "--target", "--key",
                                          "--backend", "--out", "--bitstream", "--tck"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        bool known = false;
        for (const char* o : options) known = known || option == o;
        if (!known) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (option == "--chain" || option == "--device" || option == "--target") {
            const std::string error = parse_chain_option(option, value, desc);
            if (!error.empty()) return usage_error(error);
        } else if (option == "--key") {
            key = value;
        } else if (option == "--backend") {
            back_end = value;
            back_end_given = true;
        } else if (option == "--bitstream") {
            const std::string error = read_data_file(value, data);
            if (!error.empty()) return usage_error(error);
        } else if (option == "--tck") {
            const std::string error = parse_tck(value, tck);
            if (!error.empty()) return usage_error(error);
        } else {
            out_path = value;
        }
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    u32 api_type = TARVIK_API_TYPE_LAST;
    for (u32 t = 0; t < TARVIK_API_TYPE_LAST; ++t)
        if (back_end == back_end_names_by_type[t]) api_type = t;
    if (api_type == TARVIK_API_TYPE_LAST) return usage_error("unknown back-end '" + back_end + "' (hardware, jam or svf)");
    if (key.empty() && (back_end_given || !out_path.empty())) return usage_error("--backend and --out need --key");
    if (!key.empty() && api_type != TARVIK_API_TYPE_PGM && out_path.empty())
        return usage_error("the " + back_end + " back-end writes to a file: give --out FILE");

    HOST_CHAIN chain(desc);
    if (tck != 0) chain.set_tck_frequency(tck);
    // The buffer stays the host's; the element only points at it.
    if (!data.empty()) {
        TARVIK_ELEMENT* const target = TARVIK::get_element(chain.elements(), desc.target);
        target->set_bv(data.data());
        target->set_bv_size(static_cast<u32>(data.size()));
    }
    std::printf("Chain of %zu device%s:\n", desc.devices.size(), desc.devices.size() == 1 ? "" : "s");
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const DEVICE_DESC& d = desc.devices[i];
        std::printf("  device %u  position %zu  %-12s IDCODE 0x%08X  IR length %2u%s\n", device_number(i), i,
                    d.family->name,
                    static_cast<unsigned>(d.idcode), static_cast<unsigned>(d.ir_length),
                    i == desc.target ? "  <- target" : "");
    }
    const auto& keys = *TARVIK::get_element(chain.elements(), desc.target)->get_engine_key_to_type_map();
    std::printf("Algorithm keys of device %u: %zu\n", device_number(desc.target), keys.size());
    for (const auto& entry : keys)
        std::printf("  %-36s %s\n", entry.first.c_str(),
                    back_end_names(TARVIK::get_algo_db_info(entry.first).api_mask).c_str());

    if (key.empty()) return 0;
    return report_algorithm(chain, desc, desc.target, key, static_cast<TARVIK_API_TYPE>(api_type), out_path);
}

// ---------------------------------------------------------------------------------------------
// configure: a bitstream into the target device of a simulated chain.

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

// A run's console: messages from now on go through show_messages, in order with the bar.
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

int cmd_configure(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::string key;
    std::string bitstream_path;
    static const char* const options[] = {"--chain", "--device", "--target", "--key", "--bitstream"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        bool known = false;
        for (const char* o : options) known = known || option == o;
        if (!known) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (option == "--key") {
            key = value;
        } else if (option == "--bitstream") {
            bitstream_path = value;
        } else {
            const std::string error = parse_chain_option(option, value, desc);
            if (!error.empty()) return usage_error(error);
        }
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    if (bitstream_path.empty()) return usage_error("configure needs --bitstream FILE");
    const DEVICE_DESC& target = desc.devices[desc.target];
    if (key.empty()) key = std::string(target.family->name) + ":SRAM:PROGRAM";
    std::vector<u8> bitstream;
    const std::string read_error = read_data_file(bitstream_path, bitstream);
    if (!read_error.empty()) return usage_error(read_error);

    HOST_CHAIN chain(desc);
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end())
        return usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) +
                           " (family " + target.family->name + ")");
    // Only the configuration object takes a bitstream; other keys have commands of their own.
    if (TARVIK::get_algo_db_info(key).object_name != "SDM_CONFIGURE")
        return usage_error("'" + key + "' is not a configuration key");
    element->set_bv(bitstream.data());
    element->set_bv_size(static_cast<u32>(bitstream.size()));
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (fpga) fpga->config.expect_bitstream(bitstream.size());

    std::printf("Configuring device %u (%s, IDCODE 0x%08X) with %s, %zu bytes, key %s\n",
                device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode),
                printable(bitstream_path).c_str(), bitstream.size(), printable(key).c_str());
    bool cancel = false;
    begin_console_run();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), desc.target, chain.handle(),
                                                            found->second, TARVIK_API_TYPE_PGM, show_progress,
                                                            &cancel, static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) {
        std::printf("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return 1;
    }
    const bool ok = run_algorithm(algo);
    end_console_run();
    if (fpga && ok)
        std::printf("Device %u: %s, CONF_DONE %s, %zu bytes received\n", device_number(desc.target),
                    fpga->config.is_configured() ? "configured" : "not configured",
                    (fpga->config.get_status().soft_function & 1) ? "high" : "low",
                    fpga->config.get_bitstream().size());
    std::printf("%s\n", ok ? "Configuration succeeded" : "Configuration failed");
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// trace and util: the target device's trace log and its SDM mailbox.

// The chain options shared by trace and util, plus the command's own: `own` lists options that
// take a value, `flags` those that do not; the values land in `values`.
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

int cmd_trace(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--out", "--dump"}, {"--firmware"}, desc, values);
    if (parsed != 0) return parsed;
    const std::string out_path = values["--out"];
    if (out_path.empty()) return usage_error("trace needs --out FILE");
    const std::string dump_path = values.count("--dump") ? values["--dump"] : out_path + ".txt";
    const DEVICE_DESC& target = desc.devices[desc.target];
    const std::string key = std::string(target.family->name) + ":TRACE:TRACE";

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM to trace");
    if (values.count("--firmware")) fpga->config.set_configured();
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end())
        return usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) +
                           " (family " + target.family->name + ")");
    // The trace log replaces the file only once it is whole.
    OUTPUT_FILE out;
    if (open_output(out, out_path) != 0) return 2;
    element->set_path(out.writer_path());
    DUMP_FILES dump_files;
    const std::string dump_error = dump_files.open(dump_path);
    if (!dump_error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_name, printable(dump_error).c_str());
        return 2;
    }

    std::printf("Tracing device %u (%s, IDCODE 0x%08X) into %s\n", device_number(desc.target),
                target.family->name, static_cast<unsigned>(target.idcode), printable(out_path).c_str());
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), desc.target, chain.handle(),
                                                            found->second, TARVIK_API_TYPE_PGM, nullptr, nullptr,
                                                            static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) {
        std::printf("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return 1;
    }
    const bool ok = run_algorithm(algo);
    if (!ok) {
        std::printf("Trace failed\n");
        return 1;
    }
    if (!commit_output(out)) return 2;

    TARVIK_TRACE_LOG_MGR reader;
    reader.set_src_path(out_path);
    reader.set_dst_path(dump_files.writer_path());
    std::string error;
    if (!reader.parse(error)) {
        std::printf("Cannot read the trace log back: %s\n", printable(dump_files.as_output(error)).c_str());
        return 1;
    }
    error = dump_files.commit();
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
        return 2;
    }
    std::ifstream dump(dump_path, std::ios_base::binary);
    std::stringstream text;
    text << dump.rdbuf();
    std::fwrite(text.str().data(), 1, text.str().size(), stdout);
    std::printf("Trace log %s, dump %s\n", printable(out_path).c_str(), printable(dump_path).c_str());
    return 0;
}

int cmd_util(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--send", "--status"}, {"--firmware", "--qv-sim"}, desc, values);
    if (parsed != 0) return parsed;
    if (values.count("--send") == values.count("--status")) return usage_error("util needs --send or --status");
    if (values.count("--status") && values["--status"].empty()) return usage_error("--status needs CONFIG, PR or RSU");
    std::vector<u32> words;
    if (values.count("--send")) {
        std::stringstream list(values["--send"]);
        std::string item;
        while (std::getline(list, item, ',')) {
            u32 w = 0;
            const std::string hex = item.compare(0, 2, "0x") == 0 || item.compare(0, 2, "0X") == 0 ? item : "0x" + item;
            if (!parse_u32(hex, w)) return usage_error("invalid command word '" + item + "'");
            words.push_back(w);
        }
        if (words.empty() || words.size() > 1024) return usage_error("--send takes 1 to 1024 words");
    }

    const bool qv_sim = values.count("--qv-sim") != 0;
    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga && !qv_sim) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM mailbox");
    if (fpga && values.count("--firmware")) fpga->config.set_configured();
    // The simulator outlives the algorithm that scans it.
    QV_SIM sim;
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_UTIL, chain.elements(), desc.target, chain.handle()));
    TARVIK_DO_SDM_UTIL* const util = dynamic_cast<TARVIK_DO_SDM_UTIL*>(algo.get());
    if (!util) {
        std::printf("No utility engine in this build of the library\n");
        return 1;
    }
    if (qv_sim) {
        if (!util->attach_qv_sim(&sim)) {
            std::printf("The SDM simulator cannot be attached\n");
            return 1;
        }
        std::printf("The library's SDM simulator answers for device %u\n", device_number(desc.target));
    }
    if (!util->init()) {
        util->terminate(false);
        std::printf("Synchronization failed\n");
        return 1;
    }
    bool ok = false;
    if (!words.empty()) {
        u32* resp = nullptr;
        u32 count = 0;
        ok = util->send_packet(words.data(), static_cast<u32>(words.size()), resp, count);
        std::unique_ptr<u32[]> owned(resp);
        std::printf("Sent %zu word(s), %s; %u response word(s):\n", words.size(), ok ? "response OK" : "failed",
                    static_cast<unsigned>(count));
        for (u32 i = 0; i < count; ++i) std::printf("  0x%08X\n", static_cast<unsigned>(resp[i]));
        if (count > 0) {
            bool generic = false;
            const std::string text = util->decode_response(words[0] & 0x7FF, resp, count, generic);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    } else {
        std::string status;
        std::string error;
        ok = util->get_device_status(values["--status"], &status, &error);
        if (!error.empty()) std::printf("%s\n", error.c_str());
        std::fwrite(status.data(), 1, status.size(), stdout);
        // A status whose last part did not come ends without its line break.
        if (!status.empty() && status.back() != '\n') std::printf("\n");
        if (!ok) std::printf("No %s status from the device\n", printable(values["--status"]).c_str());
    }
    util->terminate(ok);
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// sweep: every key on every back-end its row allows, on simulated chains set up for its engine.

int cmd_sweep(const std::vector<std::string>& args) {
    std::string prefix;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--keys") return usage_error("unknown option '" + args[i] + "'");
        if (i + 1 >= args.size()) return usage_error("'--keys' needs a value");
        prefix = args[++i];
    }
    if (!prefix.empty() && !TARVIK::is_algo_exist(prefix)) {
        bool any = false;
        const TARVIK_DB db;
        for (const auto& row : *db.get_key_to_object_name_map())
            any = any || row.first.compare(0, prefix.size(), prefix) == 0;
        if (!any) return usage_error("no algorithm key starts with '" + prefix + "'");
    }
    // The runs' files go to a directory of their own, removed afterwards.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path scratch;
    std::random_device random;
    for (int attempt = 0; attempt < 16 && scratch.empty(); ++attempt) {
        const fs::path candidate = fs::temp_directory_path(ec) / ("tarvik-sweep-" + std::to_string(random() % 1000000));
        if (ec) break;
        if (temporaries.make(candidate.string(), true, [&] { return fs::create_directory(candidate, ec) && !ec; }))
            scratch = candidate;
    }
    if (scratch.empty()) {
        std::fprintf(stderr, "%s: cannot make a scratch directory\n", program_name);
        return 2;
    }
    size_t passed = 0, failed = 0, missing = 0;
    // The library's messages belong to the runs, not to the console.
    msg_test::set_console(false);
    tarvik_sweep(scratch.string(), prefix, [&](const TARVIK_SWEEP_RUN& run) {
        const char* status = run.status == TARVIK_SWEEP_PASSED   ? "passed"
                             : run.status == TARVIK_SWEEP_FAILED ? "FAILED"
                                                                 : "no engine";
        std::printf("%-35s %-8s %-9s %s\n", printable(run.key).c_str(), tarvik_sweep_back_end_name(run.api_type),
                    status, printable(run.detail).c_str());
        std::fflush(stdout);
        passed += run.status == TARVIK_SWEEP_PASSED;
        failed += run.status == TARVIK_SWEEP_FAILED;
        missing += run.status == TARVIK_SWEEP_NO_ENGINE;
    });
    msg_test::set_console(true);
    fs::remove_all(scratch, ec);
    temporaries.remove(scratch.string());
    std::printf("%zu runs: %zu passed, %zu failed, %zu without an engine in this build of the library\n",
                passed + failed + missing, passed, failed, missing);
    // A key without an engine is as much a gap as one that fails.
    return failed == 0 && missing == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// test: the interface test key on any back-end.

int cmd_test(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--backend", "--out"}, {}, desc, values);
    if (parsed != 0) return parsed;
    const std::string back_end = values.count("--backend") ? values["--backend"] : "hardware";
    u32 api_type = TARVIK_API_TYPE_LAST;
    for (u32 t = 0; t < TARVIK_API_TYPE_LAST; ++t)
        if (back_end == back_end_names_by_type[t]) api_type = t;
    if (api_type == TARVIK_API_TYPE_LAST) return usage_error("unknown back-end '" + back_end + "' (hardware, jam or svf)");
    const std::string out_path = values["--out"];
    if (api_type != TARVIK_API_TYPE_PGM && out_path.empty())
        return usage_error("the " + back_end + " back-end writes to a file: give --out FILE");
    if (api_type == TARVIK_API_TYPE_PGM && !out_path.empty()) return usage_error("--out is for the jam and svf back-ends");

    const std::string key = "GENERIC:TEST:PROGRAM";
    const DEVICE_DESC& target = desc.devices[desc.target];
    HOST_CHAIN chain(desc);
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end())
        return usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) +
                           " (family " + target.family->name + ")");
    const int position = cfg_get_int_value("pgm_uni_engine_test_device_pos", -1);
    std::printf("Testing device %u (%s, IDCODE 0x%08X) with %s on the %s back-end, "
                "pgm_uni_engine_test_device_pos %s\n",
                device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode),
                key.c_str(), back_end.c_str(), position == -1 ? "unset" : std::to_string(position).c_str());

    OUTPUT_FILE out;
    if (api_type != TARVIK_API_TYPE_PGM) {
        if (open_output(out, out_path) != 0) return 2;
    }
    if (api_type == TARVIK_API_TYPE_JAM) {
        const int written = write_jam(key, chain, desc.target, found->second, TARVIK::get_algo_db_info(key), out);
        if (written == 0) std::printf("JAM program written to %s\n", printable(out_path).c_str());
        return written;
    }
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(
        key, chain.elements(), desc.target, chain.handle(), found->second, static_cast<TARVIK_API_TYPE>(api_type),
        nullptr, nullptr, static_cast<i32>(chain.tck_frequency()), api_type == TARVIK_API_TYPE_PGM ? nullptr : out.stream()));
    if (!algo) {
        std::printf("No algorithm object for %s in this build of the library\n", key.c_str());
        return 1;
    }
    const bool ok = run_algorithm(algo);
    if (api_type == TARVIK_API_TYPE_PGM) {
        std::printf("%s %s\n", key.c_str(), ok ? "passed" : "failed");
        return ok ? 0 : 1;
    }
    if (!ok) {
        std::printf("The algorithm failed: nothing is written\n");
        return 1;
    }
    if (!commit_output(out)) return 2;
    std::printf("SVF written to %s\n", printable(out_path).c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// fuse: key and fuse keys on the target device of a simulated chain.

// The largest key file: the engines take hashes of 32 or 48 bytes and AES keys of 32.
constexpr u64 max_key_bytes = 1024;

// Reads the key into a buffer the element takes over (and wipes when done); no other copy of the
// bytes is made.
std::string read_key(const std::string& path, TARVIK_ELEMENT* element) {
    const std::string not_a_file = check_input_file(path, "key data");
    if (!not_a_file.empty()) return not_a_file;
    // Unbuffered, so that the stream keeps no copy of the key of its own.
    std::ifstream in;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    in.open(path, std::ios_base::binary | std::ios_base::ate);
    if (!in) return "cannot read key data '" + path + "'";
    const std::streamoff size = in.tellg();
    if (size <= 0) return "key data '" + path + "' is empty";
    if (static_cast<u64>(size) > max_key_bytes)
        return "key data '" + path + "' is larger than " + std::to_string(max_key_bytes) + " bytes";
    std::unique_ptr<u8[]> key(new u8[static_cast<size_t>(size)]());
    in.seekg(0);
    in.read(reinterpret_cast<char*>(key.get()), size);
    if (!in || in.gcount() != size) {
        volatile u8* p = key.get();
        for (std::streamoff i = 0; i < size; ++i) p[i] = 0;
        return "cannot read key data '" + path + "'";
    }
    element->set_key_bv_and_size(key.release(), static_cast<u32>(size));
    return std::string();
}

// One fuse bank as the fuse file gives it.
struct FUSE_BANK_DESC {
    u32 bank = 0;
    u32 first_row = 0;
    std::vector<u32> data;
    std::vector<u32> mask;
    std::vector<TARVIK_FUSE_INFO> fuses;
};

// A bank holds rows 0 to 63 of one of four banks.
constexpr u32 fuse_bank_ids = 4;
constexpr u32 fuse_rows = 64;
constexpr size_t max_fuse_banks = 16;

std::string read_fuse_file(const std::string& path, std::vector<FUSE_BANK_DESC>& banks) {
    const std::string not_a_file = check_input_file(path, "fuse file");
    if (!not_a_file.empty()) return not_a_file;
    std::ifstream in(path, std::ios_base::binary);
    if (!in) return "cannot read fuse file '" + path + "'";
    std::string line;
    bool too_long = false;
    for (size_t number = 1; read_line(in, line, too_long); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (number > max_chain_lines)
            return "fuse file '" + path + "' has more than " + std::to_string(max_chain_lines) + " lines";
        if (too_long) return where + "line longer than " + std::to_string(max_chain_line) + " characters";
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.empty()) continue;
        u32 a = 0, b = 0;
        if (words.size() != 3 || !parse_u32(words[1], a) || !parse_u32(words[2], b))
            return where + "expected 'bank ID FIRST_ROW', 'row DATA MASK' or 'fuse FIRST_ROW ROWS'";
        if (words[0] == "bank") {
            if (a >= fuse_bank_ids) return where + "bank " + words[1] + " is not 0 to 3";
            if (b >= fuse_rows) return where + "first row " + words[2] + " is not 0 to 63";
            if (banks.size() == max_fuse_banks) return where + "more than " + std::to_string(max_fuse_banks) + " banks";
            banks.push_back(FUSE_BANK_DESC{a, b, {}, {}, {}});
            continue;
        }
        if (banks.empty()) return where + "'" + words[0] + "' before the first 'bank'";
        FUSE_BANK_DESC& bank = banks.back();
        if (words[0] == "row") {
            if (bank.first_row + bank.data.size() >= fuse_rows) return where + "rows past 63";
            // PROGRAM blows the DATA bits as they are and VERIFY compares the MASK bits alone: a bit
            // outside the mask would be blown for good and never checked.
            if ((a & ~b) != 0) {
                char text[96];
                std::snprintf(text, sizeof text, "DATA 0x%08X sets bits outside its MASK 0x%08X (0x%08X)",
                              static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(a & ~b));
                return where + text;
            }
            bank.data.push_back(a);
            bank.mask.push_back(b);
        } else if (words[0] == "fuse") {
            // A fuse lies within the rows its bank has been given so far.
            if (b == 0 || a < bank.first_row || u64(a) + b > bank.first_row + bank.data.size())
                return where + "a fuse of " + words[2] + " rows from row " + words[1] + " is not inside the bank";
            bank.fuses.emplace_back(bank.bank, a, b);
        } else {
            return where + "expected 'bank ID FIRST_ROW', 'row DATA MASK' or 'fuse FIRST_ROW ROWS'";
        }
    }
    if (in.bad()) return "cannot read fuse file '" + path + "'";
    return std::string();
}

// Hands the banks to the element; `buffers` keeps their data and masks, which stay the host's.
void add_fuse_banks(const std::vector<FUSE_BANK_DESC>& banks, TARVIK_ELEMENT* element,
                    std::vector<std::unique_ptr<u8[]>>& buffers) {
    auto bytes_of = [&buffers](const std::vector<u32>& words) {
        buffers.emplace_back(new u8[words.size() * 4 + 1]());
        u8* const bytes = buffers.back().get();
        for (size_t i = 0; i < words.size(); ++i)
            for (u32 k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<u8>(words[i] >> (8 * k));
        return bytes;
    };
    for (const FUSE_BANK_DESC& b : banks) {
        TARVIK_FUSE_BANK_INFO info(b.bank, b.first_row, static_cast<u32>(b.data.size()), bytes_of(b.data),
                                   bytes_of(b.mask));
        for (const TARVIK_FUSE_INFO& f : b.fuses) info.add_fuse_info(f);
        element->add_fuse_bank_info(std::move(info));
    }
}

bool is_fuse_key(const std::string& key) {
    const size_t first = key.find(':');
    if (first == std::string::npos) return false;
    const std::string engine = key.substr(first + 1, key.find(':', first + 1) - first - 1);
    for (int type = TARVIK_ENGINE_TYPE_VOL_PUBKEY; type <= TARVIK_ENGINE_TYPE_BBRAM_AESKEY; ++type)
        if (engine == TARVIK_STRING::get_engine_type_name(static_cast<TARVIK_ENGINE_TYPE>(type))) return true;
    return false;
}

int cmd_fuse(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::vector<std::string> keys;
    std::string key_path, fuse_path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        const bool own = option == "--key" || option == "--key-data" || option == "--fuses";
        const bool chain_option = option == "--chain" || option == "--device" || option == "--target";
        if (!own && !chain_option) return usage_error("unknown option '" + option + "'");
        if (i + 1 >= args.size()) return usage_error("'" + option + "' needs a value");
        const std::string& value = args[++i];
        if (option == "--key") {
            if (!is_fuse_key(value)) return usage_error("'" + value + "' is not a key or fuse key");
            keys.push_back(value);
        } else if (option == "--key-data") {
            key_path = value;
        } else if (option == "--fuses") {
            fuse_path = value;
        } else {
            const std::string error = parse_chain_option(option, value, desc);
            if (!error.empty()) return usage_error(error);
        }
    }
    const std::string chain_error = check_chain(desc);
    if (!chain_error.empty()) return usage_error(chain_error);
    if (keys.empty()) return usage_error("fuse needs at least one --key KEY");
    std::vector<FUSE_BANK_DESC> banks;
    if (!fuse_path.empty()) {
        const std::string error = read_fuse_file(fuse_path, banks);
        if (!error.empty()) return usage_error(error);
    }

    // The fuse data must outlive the elements that point at it.
    std::vector<std::unique_ptr<u8[]>> buffers;
    HOST_CHAIN chain(desc);
    const DEVICE_DESC& target = desc.devices[desc.target];
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM for keys and fuses");
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& known = *element->get_engine_key_to_type_map();
    for (const std::string& key : keys)
        if (known.find(key) == known.end())
            return usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) +
                               " (family " + target.family->name + ")");
    if (!key_path.empty()) {
        const std::string error = read_key(key_path, element);
        if (!error.empty()) return usage_error(error);
    }
    // The library takes a key of the wrong size as a broken call: refuse it here instead.
    const u32 key_bytes = element->get_key_bv_size();
    for (const std::string& key : keys) {
        const bool pubkey = key.find("_PUBKEY:") != std::string::npos;
        const bool aeskey = key.find("_AESKEY:") != std::string::npos;
        const bool uses_key = (pubkey || aeskey) && (key.find(":PROGRAM") != std::string::npos ||
                                                     key.find(":VERIFY") != std::string::npos);
        if (!uses_key) continue;
        if (key_bytes == 0) return usage_error("'" + key + "' needs --key-data FILE");
        if (pubkey && key_bytes != 32 && key_bytes != 48)
            return usage_error("a public-key hash has 32 or 48 bytes, the key data has " + std::to_string(key_bytes));
        if (aeskey && key_bytes != 32)
            return usage_error("an AES key has 32 bytes, the key data has " + std::to_string(key_bytes));
    }
    // A fuse key without banks would run, blow nothing and report success.
    for (const std::string& key : keys)
        if (banks.empty() && key.find("_FUSE:") != std::string::npos)
            return usage_error("'" + key + "' works on the fuse banks of --fuses FILE, and none were given (" +
                               "tools/examples/fuse_banks.fuses shows the form)");
    add_fuse_banks(banks, element, buffers);

    for (const std::string& key : keys) {
        // The key's operation is the element's only operation flag.
        element->set_flags(TARVIK::get_algo_db_info(key).op_flags & TARVIK_DB_F_OP_MASK);
        std::printf("Running %s on device %u (%s, IDCODE 0x%08X)\n", printable(key).c_str(),
                    device_number(desc.target), target.family->name, static_cast<unsigned>(target.idcode));
        std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), desc.target, chain.handle(),
                                                                known.at(key), TARVIK_API_TYPE_PGM, nullptr, nullptr,
                                                                static_cast<i32>(chain.tck_frequency()), nullptr));
        if (!algo) {
            std::printf("No algorithm object for %s in this build of the library\n", printable(key).c_str());
            return 1;
        }
        const bool ok = run_algorithm(algo);
        // What an examine read back, then cleared so that the next examine may read again.
        for (u32 i = 0; i < element->get_fuse_bank_count(); ++i) {
            TARVIK_FUSE_BANK_INFO* const bank = element->get_fuse_bank_info(i);
            const u8* const rows = bank->get_readback_bv();
            if (!rows) continue;
            std::printf("  bank %u, rows %u to %u:\n", static_cast<unsigned>(bank->get_bank()),
                        static_cast<unsigned>(bank->get_start_row()),
                        static_cast<unsigned>(bank->get_start_row() + bank->get_row_count() - 1));
            for (u32 r = 0; r < bank->get_row_count(); ++r)
                std::printf("    row %2u  0x%08X\n", static_cast<unsigned>(bank->get_start_row() + r),
                            static_cast<unsigned>(u32(rows[4 * r]) | u32(rows[4 * r + 1]) << 8 |
                                                  u32(rows[4 * r + 2]) << 16 | u32(rows[4 * r + 3]) << 24));
            bank->set_readback_bv(nullptr);
        }
        std::printf("%s %s\n", printable(key).c_str(), ok ? "succeeded" : "failed");
        if (!ok) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// cert and puf: certificates, PUF data and PUF-wrapped keys on the target device.

// Runs one key on the target on the hardware back-end with the element's flags as they are.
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

// The key of `engine` and `operation` for the target, or empty (with the usage error shown).
std::string device_key(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& engine,
                       const std::string& operation, TARVIK_ENGINE_TYPE& engine_type) {
    const DEVICE_DESC& target = desc.devices[desc.target];
    const std::string key = std::string(target.family->name) + ":" + engine + ":" + operation;
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const auto& keys = *element->get_engine_key_to_type_map();
    const auto found = keys.find(key);
    if (found == keys.end()) {
        usage_error("'" + key + "' is not an algorithm key of device " + std::to_string(device_number(desc.target)) + " (family " +
                    target.family->name + ")");
        return std::string();
    }
    engine_type = found->second;
    return key;
}

int cmd_cert(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--certificate", "--out", "--dump"},
                                            {"--hps", "--examine", "--virtual-fusing"}, desc, values);
    if (parsed != 0) return parsed;
    const bool hps = values.count("--hps") != 0;
    const bool program = values.count("--certificate") != 0;
    const bool examine = hps || values.count("--examine") != 0;
    if (hps && program) return usage_error("--hps takes no --certificate");
    if (!program && !examine) return usage_error("cert needs --hps, --certificate FILE or --examine");
    const std::string out_path = values["--out"];
    if (examine && out_path.empty()) return usage_error("what is examined goes to --out FILE");
    const std::string dump_path = values.count("--dump") ? values["--dump"] : out_path + ".txt";
    std::vector<u8> certificate;
    if (program) {
        // A command carries at most 0x7FF words, its header among them.
        const std::string error = read_data_file(values["--certificate"], certificate, "certificate", 0x7FE * 4);
        if (!error.empty()) return usage_error(error);
        if (certificate.size() % 4 != 0)
            return usage_error("a certificate has whole 32-bit words, this one has " +
                               std::to_string(certificate.size()) + " bytes");
    }

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM for certificates");
    fpga->config.set_configured();
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    const std::string key = device_key(chain, desc, hps ? "HPS_CERT" : "COMPACT_CERT", program ? "PROGRAM" : "EXAMINE",
                                       engine_type);
    if (key.empty()) return 2;
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    element->set_flags((program ? TARVIK_DB_F_OP_PROGRAM : 0) | (examine ? TARVIK_DB_F_OP_EXAMINE : 0));
    if (program) {
        element->set_bv(certificate.data());
        element->set_bv_size(static_cast<u32>(certificate.size()));
    }
    // The programmer's hidden switch; this host sets it for the run it was asked for.
    prg_test::set_encrypted_boolean(11, values.count("--virtual-fusing") != 0);
    // What an examine reads replaces the file only once it is whole.
    OUTPUT_FILE out;
    DUMP_FILES dump_files;
    if (examine) {
        std::string error = out.open(out_path);
        if (error.empty()) error = dump_files.open(dump_path);
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
            return 2;
        }
    }

    std::printf("Running %s on device %u (chip id 0x%016llX)\n", printable(key).c_str(),
                device_number(desc.target), static_cast<unsigned long long>(fpga->config.get_chip_id()));
    bool created = false;
    const bool ok = run_device_key(chain, desc.target, key, engine_type, created);
    element->set_bv(nullptr);
    element->set_bv_size(0);
    if (!created) return 1;
    for (const SIM_SDM_CERT::COMPACT& c : fpga->cert.certificates())
        std::printf("Device took a compact certificate of %u words with %s fusing\n",
                    static_cast<unsigned>(c.words.size()), c.fusing ? "virtual" : "physical");

    const std::vector<TARVIK_TRACE_LOG_PACKET>& packets = *element->get_trace_log_packet_list();
    if (examine && !packets.empty()) {
        TARVIK_TRACE_LOG_MGR writer;
        writer.set_packet_list(packets);
        writer.set_dst_path(out.writer_path());
        std::string error;
        if (!writer.write(error) || !(error = out.commit()).empty()) {
            std::printf("Cannot write %s: %s\n", printable(out_path).c_str(), printable(out.as_output(error)).c_str());
            return 1;
        }
        TARVIK_TRACE_LOG_MGR reader;
        reader.set_src_path(out_path);
        reader.set_dst_path(dump_files.writer_path());
        if (!reader.parse(error)) {
            std::printf("Cannot read %s back: %s\n", printable(out_path).c_str(),
                        printable(dump_files.as_output(error)).c_str());
            return 1;
        }
        error = dump_files.commit();
        if (!error.empty()) {
            std::printf("Cannot write %s: %s\n", printable(dump_path).c_str(), printable(error).c_str());
            return 1;
        }
        std::ifstream dump(dump_path, std::ios_base::binary);
        std::stringstream text;
        text << dump.rdbuf();
        std::fwrite(text.str().data(), 1, text.str().size(), stdout);
        std::printf("Trace log %s, dump %s\n", printable(out_path).c_str(), printable(dump_path).c_str());
    }
    std::printf("%s %s\n", printable(key).c_str(), ok ? "succeeded" : "failed");
    return ok ? 0 : 1;
}

int cmd_puf(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed =
        parse_device_command(args, {"--certificate", "--puf-type", "--out"}, {"--wrapped-key"}, desc, values);
    if (parsed != 0) return parsed;
    const bool wrapped_key = values.count("--wrapped-key") != 0;
    const std::string out_path = values["--out"];
    if (out_path.empty()) return usage_error("puf needs --out FILE");
    if (wrapped_key != (values.count("--certificate") != 0))
        return usage_error("--wrapped-key and --certificate FILE go together");
    u32 puf_type = 1;
    if (values.count("--puf-type") && !parse_u32(values["--puf-type"], puf_type))
        return usage_error("--puf-type takes a number");
    std::vector<u8> certificate;
    if (wrapped_key) {
        // The certificate goes to the device as one command's data of at most 0x7FF words.
        const std::string error = read_data_file(values["--certificate"], certificate, "certificate", 0x7FF * 4);
        if (!error.empty()) return usage_error(error);
        if (certificate.size() % 4 != 0)
            return usage_error("a certificate has whole 32-bit words, this one has " +
                               std::to_string(certificate.size()) + " bytes");
    }

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM with a PUF");
    fpga->config.set_configured();
    TARVIK_ENGINE_TYPE engine_type = TARVIK_ENGINE_TYPE_UNKNOWN;
    const std::string key = device_key(chain, desc, wrapped_key ? "PUF_WKEY" : "PUF", "EXAMINE", engine_type);
    if (key.empty()) return 2;
    // The PUF data replaces the file only once it is whole: data enrolled earlier stays until then.
    // It is a secret, and so is the file that takes it on the way.
    OUTPUT_FILE out;
    if (open_output(out, out_path, OUTPUT_ACCESS::SECRET) != 0) return 2;
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    element->set_flags(TARVIK_DB_F_OP_EXAMINE);
    TARVIK_PUF_INFO info(puf_type);
    if (wrapped_key) {
        u8* const bv = new u8[certificate.size() + 1];
        std::copy(certificate.begin(), certificate.end(), bv);
        info.set_bv(bv, static_cast<u32>(certificate.size()));
    }
    element->set_puf_info(std::move(info));

    std::printf("Running %s on device %u\n", printable(key).c_str(), device_number(desc.target));
    bool created = false;
    const bool ok = run_device_key(chain, desc.target, key, engine_type, created);
    if (!created) return 1;
    TARVIK_PUF_INFO* const puf = element->get_puf_info();
    if (ok && puf->get_readback_bv()) {
        out.stream()->write(reinterpret_cast<const char*>(puf->get_readback_bv()),
                            static_cast<std::streamsize>(puf->get_readback_bv_size()));
        const std::string error = out.commit();
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", program_name, printable(error).c_str());
            return 1;
        }
        std::printf("%u bytes of %s written to %s\n", static_cast<unsigned>(puf->get_readback_bv_size()),
                    wrapped_key ? "wrapped key" : "PUF data", printable(out_path).c_str());
    }
    // The element wipes the secret when it lets it go.
    element->set_puf_info(TARVIK_PUF_INFO());
    std::printf("%s %s\n", printable(key).c_str(), ok ? "succeeded" : "failed");
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// qspi: the QSPI flash behind the SDM of the target device.

// The QSPI operations in the order a run takes them, with their element operation flags.
struct QSPI_OPERATION {
    const char* name = "";
    u32 flag = 0;
};
const QSPI_OPERATION qspi_operations[] = {
    {"ERASE", TARVIK_DB_F_OP_ERASE},     {"BLANK_CHECK", TARVIK_DB_F_OP_BLANKCHECK},
    {"PROGRAM", TARVIK_DB_F_OP_PROGRAM}, {"VERIFY", TARVIK_DB_F_OP_VERIFY},
    {"EXAMINE", TARVIK_DB_F_OP_EXAMINE},
};

// Runs one key on the target on the hardware back-end, with the progress bar.
bool run_qspi_key(HOST_CHAIN& chain, u32 target, const std::string& key, TARVIK_ENGINE_TYPE engine_type) {
    bool cancel = false;
    begin_console_run();
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, chain.elements(), target, chain.handle(), engine_type,
                                                            TARVIK_API_TYPE_PGM, show_progress, &cancel,
                                                            static_cast<i32>(chain.tck_frequency()), nullptr));
    if (!algo) {
        std::printf("No algorithm object for %s in this build of the library\n", printable(key).c_str());
        return false;
    }
    const bool ok = run_algorithm(algo);
    end_console_run();
    return ok;
}

// The operations of a comma list as their flags; false with the first name it does not know.
bool parse_operations(const std::string& text, u32& asked, std::string& unknown) {
    asked = 0;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        u32 flag = 0;
        for (const QSPI_OPERATION& op : qspi_operations)
            if (item == op.name) flag = op.flag;
        if (flag == 0) {
            unknown = item;
            return false;
        }
        asked |= flag;
    }
    return true;
}

// The image (--image) and examine output (--examine-out) that the asked flash operations need;
// the usage error when one is missing or unreadable, else empty.
std::string read_flash_files(std::map<std::string, std::string>& values, u32 asked, std::vector<u8>& image,
                             std::string& examine_path) {
    if (values.count("--image")) {
        const std::string error = read_data_file(values["--image"], image, "image");
        if (!error.empty()) return error;
    }
    if ((asked & (TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY)) && image.empty())
        return "PROGRAM and VERIFY need --image FILE";
    examine_path = values["--examine-out"];
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && examine_path.empty()) return "EXAMINE needs --examine-out FILE";
    return "";
}

enum class FLASH_RUN { OK, FAILED, NO_KEY };

// Why a flash key failed, where the host can tell: the SDM takes flash and card commands only
// while it runs its firmware, and the library sees no more than a refused command.
std::string flash_failure_reason(HOST_CHAIN& chain, u32 target, const std::string& engine) {
    const SIM_FPGA* const fpga = chain.fpga(target);
    if (!fpga || fpga->config.is_configured() || (engine != "SDM_QSPI" && engine != "SDM_SDMMC")) return std::string();
    return std::string(": the device does not run its firmware, and its SDM takes ") +
           (engine == "SDM_QSPI" ? "flash" : "card") + " commands only then (run with --firmware)";
}

// Runs the asked operations in their order under the keys FAMILY:ENGINE:OPERATION of the target,
// each announced with `subject` and with `extra_flags` beside its operation flag; stops at the
// first that fails. `release_image` runs once no key left needs the host's image, before an
// examine: the examined copy joins the simulated flash, and a third copy of a large image would
// be one too many.
FLASH_RUN run_flash_operations(HOST_CHAIN& chain, const CHAIN_DESC& desc, TARVIK_ELEMENT* element, u32 asked,
                               const char* engine, const std::string& subject, const std::function<void()>& release_image,
                               u32 extra_flags = 0) {
    const DEVICE_DESC& target = desc.devices[desc.target];
    const auto& keys = *element->get_engine_key_to_type_map();
    for (const QSPI_OPERATION& op : qspi_operations) {
        if ((asked & op.flag) == 0) continue;
        if (op.flag == TARVIK_DB_F_OP_EXAMINE) release_image();
        const std::string key = std::string(target.family->name) + ":" + engine + ":" + op.name;
        const auto found = keys.find(key);
        if (found == keys.end()) {
            std::printf("'%s' is not an algorithm key of device %u\n", printable(key).c_str(),
                        device_number(desc.target));
            return FLASH_RUN::NO_KEY;
        }
        element->set_flags(op.flag | extra_flags);
        std::printf("%s of %s on device %u, key %s\n", op.name, subject.c_str(), device_number(desc.target),
                    key.c_str());
        if (!run_qspi_key(chain, desc.target, key, found->second)) {
            std::printf("%s failed%s\n", op.name, flash_failure_reason(chain, desc.target, engine).c_str());
            return FLASH_RUN::FAILED;
        }
        std::printf("%s succeeded\n", op.name);
    }
    return FLASH_RUN::OK;
}

// Frees the host's image once no key needs it; the descriptor keeps its length, which an examine
// reads back, but no longer points into the freed buffer.
void release_flash_image(TARVIK_FLASH_INFO* info, std::vector<u8>& image) {
    info->set_bv(nullptr);
    std::vector<u8>().swap(image);
}

// Writes the examined flash, from flash address 0, into the output opened before the run; 0, or 2
// once it said why the file was not written.
int write_examined_flash(OUTPUT_FILE& out, const std::string& path, const u8* data, u64 n_bytes) {
    if (!data) return 0;
    out.stream()->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n_bytes));
    if (!commit_output(out)) return 2;
    std::printf("Examined flash written to %s\n", printable(path).c_str());
    return 0;
}

// The records of the flash database a command takes, for the message that refuses another: names,
// or sizes in bytes with their names for cards. `serial_only` keeps those with action lists.
std::string known_flashes(u32 family, bool serial_only) {
    const GFPDB_MGR* const mgr = GFPDB_HELPER::get_flash_manager(family, false);
    std::string list;
    for (size_t i = 0; mgr && i < mgr->get_flash_count(); ++i) {
        GFPDB_FLASH* const flash = mgr->get_flash(i);
        if (serial_only && flash->get_stage_groups(0)->empty()) continue;
        if (!list.empty()) list += ", ";
        list += family == DEV_FAMILY_SDMMC
                    ? std::to_string(flash->get_qword_size_n_bytes()) + " (" + flash->get_name() + ")"
                    : flash->get_name();
    }
    return list.empty() ? std::string(" (the database has none)") : " (known: " + list + ")";
}

// Detection: the library identifies the flash on its own and hands back its ID.
int detect_qspi_flash(HOST_CHAIN& chain, u32 target) {
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_QSPI, chain.elements(), target, chain.handle()));
    if (!algo) {
        std::printf("No QSPI engine in this build of the library\n");
        return 1;
    }
    TARVIK_PARAM* const id = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    algo->do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(algo.get(), true, true, "")});
    const bool found = algo->init() && algo->do_func("get_flash_id", {id});
    const u32 flash_id = id->get_dword();
    algo->terminate(found);
    if (!found) {
        std::printf("No flash found on device %u\n", device_number(target));
        return 1;
    }
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    const GFPDB_FLASH* flash = mgr ? mgr->find_by_id(flash_id, 0xFFFFFFFF) : nullptr;
    std::printf("Flash found on device %u: %s, ID 0x%06X\n", device_number(target),
                flash ? flash->get_name().c_str() : "(not in the flash database)", static_cast<unsigned>(flash_id));
    return 0;
}

int cmd_qspi(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed =
        parse_device_command(args, {"--flash", "--ops", "--image", "--examine-out"}, {"--detect", "--firmware"}, desc,
                             values);
    if (parsed != 0) return parsed;
    const std::string flash_name = values["--flash"];
    if (flash_name.empty()) return usage_error("qspi needs --flash NAME (a flash of the database)");
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    const GFPDB_FLASH* record = mgr ? mgr->find_by_name(flash_name, true) : nullptr;
    if (!record)
        return usage_error("the flash database has no flash '" + flash_name + "'" +
                           known_flashes(DEV_FAMILY_QSPI_FLASH, false));
    const u64 flash_size = record->get_size_n_bytes();
    if (flash_size < 65536 || flash_size > 0x80000000u || (flash_size & (flash_size - 1)) != 0)
        return usage_error("flash '" + flash_name + "' has a size the simulated flash cannot take");

    // The operations asked for, in the order a run takes them whatever the order given.
    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown QSPI operation '" + unknown + "'");
    const bool detect = values.count("--detect") != 0;
    if (detect == (asked != 0)) return usage_error("qspi needs --ops OP[,OP]... or --detect");
    std::vector<u8> image;
    std::string examine_path;
    const std::string files_error = read_flash_files(values, asked, image, examine_path);
    if (!files_error.empty()) return usage_error(files_error);
    OUTPUT_FILE examine_out;
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && open_output(examine_out, examine_path) != 0) return 2;

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM with a QSPI interface");
    if (values.count("--firmware")) fpga->config.set_configured();
    u32 mask = 0;
    const u32 flash_id = record->get_id(true, &mask);
    fpga->insert_qspi_flash(std::make_unique<SIM_QSPI_FLASH>(flash_size, 65536, 256, flash_id));
    if (detect) return detect_qspi_flash(chain, desc.target);

    // The image from flash address 0; without one, the whole flash is the range.
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const u32 range = image.empty() ? flash_size : static_cast<u32>(image.size());
    auto* info = new TARVIK_FLASH_INFO_QSPI(record->get_name(), flash_size, image.empty() ? nullptr : image.data(),
                                            range, 0, 1);
    element->add_flash_info(info);

    const std::string subject = "flash " + record->get_name() + " (" + std::to_string(range) + " bytes)";
    if (run_flash_operations(chain, desc, element, asked, "SDM_QSPI", subject,
                             [&] { release_flash_image(info, image); }) != FLASH_RUN::OK)
        return 1;
    // The examined flash is the descriptor's, as long as the flash: a range the settings cut out of a
    // larger image is not all there.
    if (asked & TARVIK_DB_F_OP_EXAMINE)
        return write_examined_flash(examine_out, examine_path, info->get_bv(), std::min<u64>(range, flash_size));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// sdmmc: the SD card behind the SDM of the target device.

int cmd_sdmmc(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(args, {"--ops", "--partitions", "--card-size", "--examine-out"},
                                            {"--firmware"}, desc, values);
    if (parsed != 0) return parsed;
    u64 card_size = u64(1) << 30;
    if (values.count("--card-size")) {
        char* end = nullptr;
        card_size = std::strtoull(values["--card-size"].c_str(), &end, 0);
        if (!end || *end != 0 || card_size == 0) return usage_error("invalid card size '" + values["--card-size"] + "'");
    }
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_SDMMC, false);
    const GFPDB_FLASH* record = mgr ? mgr->find_by_size(card_size) : nullptr;
    if (!record)
        return usage_error("the flash database has no card of " + std::to_string(card_size) + " bytes" +
                           known_flashes(DEV_FAMILY_SDMMC, false));

    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown SD/MMC operation '" + unknown + "'");
    if (asked == 0) return usage_error("sdmmc needs --ops OP[,OP]...");

    // Partitions as ADDRESS:FILE, each padded with 0xFF to whole sectors; the table sector is the
    // first partition.
    std::vector<std::vector<u8>> images;
    std::vector<std::pair<u64, u64>> entries;
    std::stringstream parts(values["--partitions"]);
    for (std::string item; std::getline(parts, item, ',');) {
        const size_t colon = item.find(':');
        const std::string address_text = item.substr(0, colon);
        char* end = nullptr;
        const u64 address = colon == std::string::npos ? 0 : std::strtoull(address_text.c_str(), &end, 0);
        if (colon == std::string::npos || !end || *end != 0 || address < 512 || address % 512 != 0)
            return usage_error("a partition is ADDRESS:FILE with a sector address past the table, not '" + item + "'");
        std::vector<u8> data;
        const std::string error = read_data_file(item.substr(colon + 1), data, "partition image");
        if (!error.empty()) return usage_error(error);
        data.resize((data.size() + 511) / 512 * 512, 0xFF);
        if (address > card_size || data.size() > card_size - address)
            return usage_error("partition at " + address_text + " does not fit on the card");
        entries.emplace_back(address, data.size());
        images.push_back(std::move(data));
    }
    if ((asked & (TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY)) && images.empty())
        return usage_error("PROGRAM and VERIFY need --partitions ADDRESS:FILE[,ADDRESS:FILE]...");
    const std::string examine_path = values["--examine-out"];
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && examine_path.empty()) return usage_error("EXAMINE needs --examine-out FILE");
    OUTPUT_FILE out;
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && open_output(out, examine_path) != 0) return 2;

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no SDM with an SD/MMC interface");
    if (values.count("--firmware")) fpga->config.set_configured();
    SIM_SDM_SDMMC& card = fpga->sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga->receiver));
    card.insert_card(SIM_SDM_SDMMC::CARD_SD, card_size);

    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    std::vector<u8> table = SIM_SDM_SDMMC::table_sector(entries);
    auto* info = new TARVIK_FLASH_INFO_SDMMC(record->get_name(), card_size, nullptr, 0);
    info->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(table.data(), 0, 512));
    for (size_t i = 0; i < images.size(); ++i)
        info->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(images[i].data(), entries[i].first,
                                                                        entries[i].second));
    element->add_flash_info(info);

    const std::string subject =
        "card " + record->get_name() + " (" + std::to_string(info->get_partition_count()) + " partitions)";
    // The examine reads the card's own table back and describes the partitions anew.
    const auto release_images = [&] {
        for (u32 i = 0; i < info->get_partition_count(); ++i) info->get_flash_partition_info(i)->set_bv(nullptr);
        std::vector<std::vector<u8>>().swap(images);
    };
    if (run_flash_operations(chain, desc, element, asked, "SDM_SDMMC", subject, release_images,
                             TARVIK_DB_F_DEV_QV5REVA) != FLASH_RUN::OK)
        return 1;
    if (asked & TARVIK_DB_F_OP_EXAMINE) {
        // The examined partitions one after the other, as the card's table lists them.
        for (u32 i = 0; i < info->get_partition_count(); ++i) {
            const TARVIK_FLASH_PARTITION_INFO* p = info->get_flash_partition_info(i);
            std::printf("Partition %u: address 0x%llX, %llu bytes\n", static_cast<unsigned>(i),
                        static_cast<unsigned long long>(p->get_address()),
                        static_cast<unsigned long long>(p->get_size()));
            if (p->get_bv()) out.stream()->write(reinterpret_cast<const char*>(p->get_bv()), std::streamsize(p->get_size()));
        }
        if (!commit_output(out)) return 2;
        std::printf("Examined card written to %s\n", printable(examine_path).c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// sfl: a serial configuration flash behind the flash-loader core of the target device.

int cmd_sfl(const std::vector<std::string>& args) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed =
        parse_device_command(args, {"--flash", "--ops", "--image", "--examine-out", "--flashes"}, {}, desc, values);
    if (parsed != 0) return parsed;
    const std::string flash_name = values["--flash"];
    if (flash_name.empty()) return usage_error("sfl needs --flash NAME (a serial flash of the database)");
    const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
    GFPDB_FLASH* record = mgr ? mgr->find_by_name(flash_name, true) : nullptr;
    if (!record || record->get_stage_groups(0)->empty())
        return usage_error("the flash database has no serial flash '" + flash_name + "'" +
                           known_flashes(DEV_FAMILY_QSPI_FLASH, true));
    const u64 flash_size = record->get_size_n_bytes();
    if (flash_size < 65536 || flash_size > 0x80000000u || (flash_size & (flash_size - 1)) != 0)
        return usage_error("flash '" + flash_name + "' has a size the simulated flash cannot take");
    u32 n_flashes = 1;
    if (values.count("--flashes")) {
        n_flashes = static_cast<u32>(std::strtoul(values["--flashes"].c_str(), nullptr, 0));
        if (n_flashes < 1 || n_flashes > 3) return usage_error("--flashes takes 1 to 3");
    }

    u32 asked = 0;
    std::string unknown;
    if (!parse_operations(values["--ops"], asked, unknown))
        return usage_error("unknown serial flash operation '" + unknown + "'");
    if (asked == 0) return usage_error("sfl needs --ops OP[,OP]...");
    std::vector<u8> image;
    std::string examine_path;
    const std::string files_error = read_flash_files(values, asked, image, examine_path);
    if (!files_error.empty()) return usage_error(files_error);
    OUTPUT_FILE examine_out;
    if ((asked & TARVIK_DB_F_OP_EXAMINE) && open_output(examine_out, examine_path) != 0) return 2;

    HOST_CHAIN chain(desc);
    SIM_FPGA* const fpga = chain.fpga(desc.target);
    if (!fpga) return usage_error("device " + std::to_string(device_number(desc.target)) + " has no virtual JTAG hub");
    // The loader on the device's hub with its flashes; they leave the device before the chain goes.
    SIM_VJTAG_HUB hub(*fpga);
    SIM_FLASH_LOADER loader;
    std::vector<std::unique_ptr<SIM_SERIAL_FLASH>> flashes;
    const u32 sector = [&] {
        // The largest erase the record knows is the flash's sector.
        u32 largest = 0x10000;
        for (GFPDB_STAGE_GROUP* g : *record->get_stage_groups(0))
            for (GFPDB_ACTION* a : *g->get_action_list())
                if (a->get_action_type() == GFPDB_ACT_TYPE_ERASE) largest = std::max(largest, a->get_field_u32(34));
        return largest;
    }();
    for (u32 i = 0; i < n_flashes; ++i) {
        flashes.push_back(std::make_unique<SIM_SERIAL_FLASH>(flash_size, sector, record->get_id(true, nullptr),
                                                             record->get_int_attribute(5, nullptr)));
        loader.attach_flash(*flashes.back());
    }
    loader.plug_into(hub);

    // The image from flash address 0; without one, every flash is the range.
    TARVIK_ELEMENT* const element = TARVIK::get_element(chain.elements(), desc.target);
    const u64 range = image.empty() ? u64{flash_size} * n_flashes : image.size();
    auto* info = new TARVIK_FLASH_INFO_QSPI(record->get_name(), flash_size, image.empty() ? nullptr : image.data(),
                                            static_cast<u32>(range), 0, n_flashes);
    element->add_flash_info(info);

    const std::string subject = "serial flash " + record->get_name() + " (" + std::to_string(range) + " bytes)";
    const FLASH_RUN run = run_flash_operations(chain, desc, element, asked, "SFL_QSPI", subject,
                                               [&] { release_flash_image(info, image); });
    if (run == FLASH_RUN::NO_KEY) return 1;
    const int status = run == FLASH_RUN::OK ? 0 : 1;
    for (const std::string& v : loader.violations()) std::printf("Flash loader violation: %s\n", v.c_str());
    if (status == 0 && (asked & TARVIK_DB_F_OP_EXAMINE)) {
        const int written = write_examined_flash(examine_out, examine_path, info->get_bv(), range);
        if (written != 0) return written;
    }
    element->set_flags(0);
    return status;
}

// ---------------------------------------------------------------------------------------------
// jam-play: a JAM program on a simulated chain.

int cmd_jam_play(const std::vector<std::string>& args) {
    if (args.empty() || args[0].compare(0, 2, "--") == 0) return usage_error("jam-play needs a JAM file");
    const std::string path = args[0];
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed = parse_device_command(std::vector<std::string>(args.begin() + 1, args.end()),
                                            {"--tck", "--action"}, {}, desc, values);
    if (parsed != 0) return parsed;
    u32 tck = 0;
    if (values.count("--tck")) {
        const std::string error = parse_tck(values["--tck"], tck);
        if (!error.empty()) return usage_error(error);
    }
    const std::string not_a_file = check_input_file(path, "JAM file");
    if (!not_a_file.empty()) return usage_error(not_a_file);
    std::ifstream in(path, std::ios_base::binary);
    if (!in) return usage_error("cannot read JAM file '" + path + "'");

    HOST_CHAIN chain(desc);
    if (tck == 0) tck = chain.tck_frequency();
    const std::string action = values.count("--action") ? values["--action"] : std::string();
    std::printf("Playing %s%s%s on %zu device%s at TCK %u Hz\n", printable(path).c_str(),
                action.empty() ? "" : " action ", printable(action).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    SIM_JAM_PLAYER player(chain.sim(), tck);
    player.set_print([](const std::string& line) { std::printf("%s\n", printable(line).c_str()); });
    const SIM_JAM_RESULT r = player.play(in, action);
    std::printf("%llu statement%s executed\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const SIM_FPGA* fpga = chain.fpga(static_cast<u32>(i));
        if (!fpga || (fpga->config.get_run_count() == 0 && fpga->sdm.log().empty())) continue;
        std::printf("  device %u: %zu SDM command%s, %s, %zu bitstream bytes received\n", device_number(i),
                    fpga->sdm.log().size(),
                    fpga->sdm.log().size() == 1 ? "" : "s",
                    fpga->config.is_configured() ? "configured" : "not configured",
                    fpga->config.get_bitstream().size());
    }
    if (!r.ok) {
        const std::string where = r.line == 0 ? std::string() : ":" + std::to_string(r.line);
        std::fprintf(stderr, "%s: %s%s: %s\n", program_name, printable(path).c_str(), where.c_str(),
                     printable(r.message).c_str());
        return 2;
    }
    std::printf("Exit code %d\n", static_cast<int>(r.exit_code));
    return r.exit_code == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// svf-play: an SVF file on a simulated chain.

int cmd_svf_play(const std::vector<std::string>& args) {
    if (args.empty() || args[0].compare(0, 2, "--") == 0) return usage_error("svf-play needs an SVF file");
    const std::string path = args[0];
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    const int parsed =
        parse_device_command(std::vector<std::string>(args.begin() + 1, args.end()), {"--tck"}, {}, desc, values);
    if (parsed != 0) return parsed;
    u32 tck = 0;
    if (values.count("--tck")) {
        const std::string error = parse_tck(values["--tck"], tck);
        if (!error.empty()) return usage_error(error);
    }
    const std::string not_a_file = check_input_file(path, "SVF file");
    if (!not_a_file.empty()) return usage_error(not_a_file);
    std::ifstream in(path, std::ios_base::binary);
    if (!in) return usage_error("cannot read SVF file '" + path + "'");

    HOST_CHAIN chain(desc);
    if (tck == 0) tck = chain.tck_frequency();
    std::printf("Playing %s on %zu device%s at TCK %u Hz\n", printable(path).c_str(), desc.devices.size(),
                desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    const SIM_SVF_RESULT r = SIM_SVF_PLAYER(chain.sim(), tck).play(in);
    std::printf("%llu statement%s played\n", static_cast<unsigned long long>(r.statements),
                r.statements == 1 ? "" : "s");
    for (size_t i = 0; i < desc.devices.size(); ++i) {
        const SIM_FPGA* fpga = chain.fpga(static_cast<u32>(i));
        if (!fpga || (fpga->config.get_run_count() == 0 && fpga->sdm.log().empty())) continue;
        std::printf("  device %u: %zu SDM command%s, %s, %zu bitstream bytes received\n", device_number(i), fpga->sdm.log().size(),
                    fpga->sdm.log().size() == 1 ? "" : "s",
                    fpga->config.is_configured() ? "configured" : "not configured",
                    fpga->config.get_bitstream().size());
    }
    if (!r.ok) {
        std::printf("%s:%llu: %s\n", printable(path).c_str(), static_cast<unsigned long long>(r.line),
                    printable(r.message).c_str());
        return 1;
    }
    std::printf("Every statement matched\n");
    return 0;
}

// A command, and what its help shows: the synopsis (after the program name), what it does, and
// examples that run as given from the top of the source tree, in the order listed (the svf-play
// example plays the file the chain example writes).
struct COMMAND {
    const char* name = "";
    int (*run)(const std::vector<std::string>& args) = nullptr;
    const char* synopsis = "";
    const char* description = "";
    std::vector<const char*> examples;
};

const COMMAND commands[] = {
    {"keys", cmd_keys, "keys FAMILY MASK",
     "List the algorithm keys that exist for a device family and an\n"
     "operation mask, one line per key:\n"
     "  key engine-type object action back-ends op-flags\n"
     "MASK bits: 0x80 erase, 0x04 blank-check, 0x01 program,\n"
     "0x02 verify, 0x08 examine, 0x800 trace (decimal or 0x hex).\n"
     "Exits with 1 when no key exists.",
     {"keys ORMELT 0x8FF"}},
    {"chain", cmd_chain,
     "chain [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]\n"
     "      [--key KEY [--backend hardware|jam|svf] [--out FILE] [--bitstream FILE]] [--tck HZ]",
     "Describe a JTAG chain and the algorithm keys of its target\n"
     "device, at position N of the chain (0 is the device next to\n"
     "TDI; default 0). The host's lines number the devices from 1,\n"
     "as the library's messages do: device 1 is at position 0. With\n"
     "--key, ask the library for that key's algorithm object on the\n"
     "back-end (default hardware; jam and svf write to --out) and\n"
     "report the object it would run, or why there is none (exit 1).\n"
     "On jam the algorithm runs and --out takes the JAM statements\n"
     "of every procedure and the records to build the program from;\n"
     "exit 1 when it fails. On svf the algorithm runs and --out\n"
     "takes its Serial Vector Format file, clocked at --tck HZ\n"
     "(default 6000000); exit 1 when it fails. --bitstream gives\n"
     "the target's programming data. A key that needs a flash, key\n"
     "data or a certificate is refused there (exit 2).\n"
     "A chain file holds one device per line, 'FAMILY IDCODE\n"
     "IR_LENGTH', and optionally a line 'target N'; '#' starts a\n"
     "comment. --device adds devices after the file's. Numbers\n"
     "are decimal or 0x hex; at most 1024 devices.\n"
     "FAMILY: ORMELT, BRISKWATER, COPPERGLADE, GENERIC, or OTHER for a\n"
     "device the library has no algorithms for.",
     {"chain --chain tools/examples/two_devices.chain",
      "chain --device ORMELT:0x0234ABCD:10 --device BRISKWATER:0x0345BCDE:10 --target 1 \\\n"
      "    --key BRISKWATER:SRAM:PROGRAM --backend jam --bitstream tools/examples/demo.rbf --out sram.jam",
      "chain --device ORMELT:0x0341B0DD:10 --key ORMELT:SRAM:PROGRAM --backend svf \\\n"
      "    --bitstream tools/examples/demo.rbf --out demo.svf"}},
    {"configure", cmd_configure,
     "configure --bitstream FILE [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]...\n"
     "      [--target N] [--key KEY]",
     "Configure the target device of a simulated chain (described\n"
     "as for chain) with a bitstream, on the hardware back-end: the\n"
     "library's messages and a progress bar on the console, exit 0\n"
     "when the device configured, 1 when not. KEY defaults to\n"
     "FAMILY:SRAM:PROGRAM of the target (PR:PROGRAM reconfigures).",
     {"configure --device ORMELT:0x0341B0DD:10 --bitstream tools/examples/demo.rbf"}},
    {"trace", cmd_trace,
     "trace --out FILE [--dump FILE] [--firmware] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Collect the trace log of the target device of a simulated\n"
     "chain into FILE (key FAMILY:TRACE:TRACE), read it back and\n"
     "print its dump, also written to --dump (default FILE.txt).\n"
     "--firmware: the device runs its firmware (configured).",
     {"trace --device BRISKWATER:0x0362B0DD:10 --firmware --out device.trace"}},
    {"util", cmd_util,
     "util (--send WORD[,WORD]... | --status CONFIG|PR|RSU) [--firmware] [--qv-sim]\n"
     "      [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Talk to the SDM mailbox of the target device: send raw\n"
     "command words (hex, header first) and print the response\n"
     "words and their meaning, or print a device status. The SDM\n"
     "answers only while it runs its firmware (--firmware).\n"
     "--qv-sim: the library's own small SDM simulator answers\n"
     "instead of the device (SYNC echoes its arguments,\n"
     "CONFIG_STATUS gives four zero words, NOOP-like commands an\n"
     "empty OK; other commands with data get no answer).",
     {"util --device BRISKWATER:0x0362B0DD:10 --firmware --send 0x10",
      "util --device ORMELT:0x0341B0DD:10 --qv-sim --send F0001001,1234ABCD"}},
    {"fuse", cmd_fuse,
     "fuse --key KEY [--key KEY]... [--key-data FILE] [--fuses FILE] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Run key and fuse keys (engines VOL_PUBKEY, NONVOL_PUBKEY,\n"
     "VOL_FUSE, NONVOL_FUSE, VOL_AESKEY, NONVOL_AESKEY, BBRAM_AESKEY)\n"
     "one after the other on the target device of a simulated\n"
     "chain, on the hardware back-end; the device keeps what each\n"
     "run left. --key-data: the public-key hash (32 or 48 bytes)\n"
     "or the AES key (32 bytes), a binary file. --fuses: the fuse\n"
     "banks, lines 'bank ID FIRST_ROW', then 'row DATA MASK' for\n"
     "each row of the bank in order, and 'fuse FIRST_ROW ROWS' for\n"
     "each fuse; '#' starts a comment. DATA sets only bits that its\n"
     "MASK sets. PROGRAM blows the DATA bits of each fuse whose rows\n"
     "have a MASK that is not all zero (a fuse whose rows all have\n"
     "a zero MASK is left alone); VERIFY reads the rows of each\n"
     "bank with a MASK back and compares the bits MASK sets; EXAMINE\n"
     "prints the rows read back. The fuse keys need --fuses. Exit 0\n"
     "when every key succeeded, 1 at the first that did not.",
     {"fuse --device ORMELT:0x0341B0DD:10 --fuses tools/examples/fuse_banks.fuses \\\n"
      "    --key ORMELT:VOL_FUSE:PROGRAM --key ORMELT:VOL_FUSE:VERIFY --key ORMELT:VOL_FUSE:EXAMINE",
      "fuse --device ORMELT:0x0341B0DD:10 --key-data tools/examples/sha384.key \\\n"
      "    --key ORMELT:NONVOL_PUBKEY:PROGRAM --key ORMELT:NONVOL_PUBKEY:VERIFY"}},
    {"qspi", cmd_qspi,
     "qspi --flash NAME (--ops OP[,OP]... | --detect) [--image FILE]\n"
     "      [--examine-out FILE] [--firmware] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Work on the QSPI flash behind the SDM of the target device of\n"
     "a simulated chain: a flash of the flash database by NAME. OP:\n"
     "ERASE, BLANK_CHECK, PROGRAM, VERIFY, EXAMINE, run one key each\n"
     "in that order, each only after the one before succeeded;\n"
     "PROGRAM and VERIFY take the image (from flash address 0),\n"
     "EXAMINE writes the flash to --examine-out. --detect reports\n"
     "the flash the library finds. The SDM answers the flash\n"
     "commands only while it runs its firmware (--firmware).\n"
     "Exit 0 when all succeeded.",
     {"qspi --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A \\\n"
      "    --ops ERASE,PROGRAM,VERIFY,EXAMINE --image tools/examples/demo.rbf --examine-out flash.bin"}},
    {"sdmmc", cmd_sdmmc,
     "sdmmc --ops OP[,OP]... [--partitions ADDRESS:FILE[,ADDRESS:FILE]...]\n"
     "      [--card-size BYTES] [--examine-out FILE] [--firmware] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Work on the SD card behind the SDM of the target device of a\n"
     "simulated chain: a card of BYTES (default 1 GiB, a size of the\n"
     "flash database). Each partition is an image FILE at a byte\n"
     "ADDRESS past the first sector, padded to whole sectors; the\n"
     "first sector takes their partition table. OP: ERASE,\n"
     "BLANK_CHECK, PROGRAM, VERIFY, EXAMINE, run one key each in\n"
     "that order, each only after the one before succeeded; EXAMINE\n"
     "reads the card's own table and writes its partitions, one\n"
     "after the other, to --examine-out. The SDM answers the card\n"
     "commands only while it runs its firmware (--firmware).\n"
     "Exit 0 when all succeeded.",
     {"sdmmc --device BRISKWATER:0x0362B0DD:10 --firmware --ops ERASE,PROGRAM,VERIFY,EXAMINE \\\n"
      "    --partitions 0x100000:tools/examples/demo.rbf --examine-out card.bin"}},
    {"sfl", cmd_sfl,
     "sfl --flash NAME --ops OP[,OP]... [--image FILE] [--examine-out FILE]\n"
     "      [--flashes N] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Work on a serial configuration flash behind the flash-loader\n"
     "core on the virtual JTAG hub of the target device: N cascaded\n"
     "flashes (1 to 3) of the serial flash NAME of the flash\n"
     "database. OP: ERASE, BLANK_CHECK, PROGRAM, VERIFY, EXAMINE, run\n"
     "one key each in that order, each only after the one before\n"
     "succeeded; PROGRAM and VERIFY take the image (from flash\n"
     "address 0), EXAMINE writes the flashes to --examine-out.\n"
     "Exit 0 when all succeeded.",
     {"sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A --ops ERASE,PROGRAM,VERIFY,EXAMINE \\\n"
      "    --image tools/examples/demo.rbf --examine-out sfl.bin"}},
    {"svf-play", cmd_svf_play,
     "svf-play FILE [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]\n"
     "      [--tck HZ]",
     "Play an SVF file on a simulated chain (described as for\n"
     "chain) at --tck HZ: every TDO is compared under its MASK.\n"
     "Prints what the devices took; exit 0 when every statement\n"
     "played and matched, 1 at the first that did not (with its\n"
     "line). The example plays the file of chain's svf example.",
     {"svf-play demo.svf --device ORMELT:0x0341B0DD:10"}},
    {"jam-play", cmd_jam_play,
     "jam-play FILE [--action NAME] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]...\n"
     "      [--target N] [--tck HZ]",
     "Play the ACTION NAME (default the file's only one) of a JAM\n"
     "program on a simulated chain (described as for chain) at\n"
     "--tck HZ, printing what it prints. Exit 0 when the program\n"
     "ends with exit code 0, 1 when it exits with another code, 2\n"
     "when it is not a program the player runs (with the line).",
     {"jam-play tools/examples/idcode.jam --device ORMELT:0x0341B0DD:10"}},
    {"test", cmd_test,
     "test [--backend hardware|jam|svf] [--out FILE] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Run the interface test GENERIC:TEST:PROGRAM for the target\n"
     "device of a simulated chain: an IDCODE read through a\n"
     "conditional call, a loop and nested procedures. The\n"
     "setting pgm_uni_engine_test_device_pos of the INI file\n"
     "picks the expected IDCODE (1: 0x020A40DD at position 1, else\n"
     "0x029030DD). On hardware it runs on the chain, exit 0 when\n"
     "it passed; jam and svf write the program to --out.",
     {"test --device GENERIC:0x0234ABCD:10 --device GENERIC:0x020A40DD:10 --target 1 \\\n"
      "    --backend svf --out test.svf"}},
    {"cert", cmd_cert,
     "cert (--hps | [--certificate FILE] [--examine]) [--virtual-fusing] [--out FILE]\n"
     "      [--dump FILE] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Certificates on the target device, running its firmware.\n"
     "--hps gathers the chip id and a security challenge for an\n"
     "HPS debug certificate. --certificate sends a compact\n"
     "certificate (physical fusing, or virtual with\n"
     "--virtual-fusing); --examine reads the chip id and device\n"
     "identity. What was read goes to the trace log --out, shown\n"
     "as text (dump --dump, default --out with .txt added).",
     {"cert --device ORMELT:0x0341B0DD:10 --certificate tools/examples/compact.ccert \\\n"
      "    --virtual-fusing --examine --out cert.trace"}},
    {"puf", cmd_puf,
     "puf [--wrapped-key --certificate FILE] [--puf-type N] --out FILE [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Read the target's PUF data (which enrolls its PUF; type N,\n"
     "default 1), or with --wrapped-key the PUF-wrapped AES key\n"
     "for a wrapped-key certificate, into --out. Secret: never\n"
     "printed, and the file is readable by its owner only.",
     {"puf --device ORMELT:0x0341B0DD:10 --out puf.bin"}},
    {"sweep", cmd_sweep, "sweep [--keys PREFIX]",
     "Run every algorithm key of the library (those starting with\n"
     "PREFIX) on every back-end its database row allows, each on a\n"
     "simulated chain set up for its engine, and check the outcome:\n"
     "on hardware the result and what the device or element holds,\n"
     "on jam the whole program through a structural checker and the\n"
     "JAM player, on svf the file through the SVF player, each on a\n"
     "fresh simulated chain, then what the device holds. One line\n"
     "per key and back-end; exit 0 when every run passed.",
     {"sweep --keys BRISKWATER:SDM_SDMMC:"}},
};

const COMMAND* find_command(const std::string& name) {
    for (const COMMAND& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Each line of `text` after `indent`.
void print_indented(FILE* out, const char* indent, const std::string& text) {
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) std::fprintf(out, "%s%s\n", indent, line.c_str());
}

void print_examples(FILE* out, const COMMAND& c) {
    for (const char* example : c.examples) std::fprintf(out, "  %s %s\n", program_name, example);
}

const char* const environment_help =
    "TARVIK_DEBUG=1 prints the library's debug text to stderr. TARVIK_INI names the\n"
    "settings file (default tarvik.ini in the current directory); a file it names\n"
    "that cannot be read is an error.\n";

void print_usage(FILE* out) {
    std::fprintf(out, "Usage: %s <command> [arguments]\n       %s <command> --help\n\nCommands:\n", program_name,
                 program_name);
    for (const COMMAND& c : commands) {
        print_indented(out, "  ", c.synopsis);
        print_indented(out, "                     ", c.description);
    }
    std::fprintf(out, "  help [COMMAND], --help, -h\n                     Show this text, or a command's.\n\n"
                      "Examples (from the top of the source tree):\n");
    for (const COMMAND& c : commands) print_examples(out, c);
    std::fprintf(out, "\n%s", environment_help);
}

void print_command_help(const std::string& name) {
    const COMMAND* const c = find_command(name);
    std::printf("Usage: %s ", program_name);
    const std::string synopsis = c->synopsis;
    const size_t first_end = synopsis.find('\n');
    std::printf("%s\n", synopsis.substr(0, first_end).c_str());
    if (first_end != std::string::npos) print_indented(stdout, "             ", synopsis.substr(first_end + 1));
    std::printf("\n");
    print_indented(stdout, "  ", c->description);
    std::printf("\nExample%s (from the top of the source tree):\n", c->examples.size() == 1 ? "" : "s");
    print_examples(stdout, *c);
    std::printf("\n%s", environment_help);
}

// An internal error reported by the library, thrown from its report so that the command unwinds.
struct INTERNAL_ERROR : std::runtime_error {
    INTERNAL_ERROR(const std::string& expression, std::string where)
        : std::runtime_error(expression), where(std::move(where)) {}
    std::string where;
};

[[noreturn]] void throw_internal_error(const char* expression, const char* category, const char* file, int line) {
    throw INTERNAL_ERROR(expression ? expression : "", std::string(category ? category : "") + ", " +
                                                           (file ? file : "") + ":" + std::to_string(line));
}

int run(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "help" || command == "--help" || command == "-h") {
        if (args.empty()) {
            print_usage(stdout);
            return 0;
        }
        if (!find_command(args[0])) return usage_error("unknown command '" + args[0] + "'");
        print_command_help(args[0]);
        return 0;
    }
    const COMMAND* const c = find_command(command);
    if (!c) return usage_error("unknown command '" + command + "'");
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            print_command_help(command);
            return 0;
        }
    const std::string settings_error = check_settings_file();
    if (!settings_error.empty()) return usage_error(settings_error);
    return c->run(args);
}

}  // namespace

// Output that did not reach standard output (a full disk, a closed pipe) is a failure too. An internal
// error of the library ends the command with a message and exit status 3 instead of an abort; the
// objects on the way out are destroyed, so a half-written output file is removed.
int main(int argc, char** argv) {
    MSG_INTERNAL_ERROR::set_handler(throw_internal_error);
    watch_interrupts();
    int result = 3;
    try {
        result = run(argc, argv);
    } catch (const INTERNAL_ERROR& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: internal error of the library: %s (%s)\n", program_name, printable(e.what()).c_str(),
                     printable(e.where).c_str());
    }
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout)) {
        // The reason is known when the last write failed; an earlier failure left only its mark.
        std::fprintf(stderr, "%s: cannot write standard output%s\n", program_name,
                     flushed ? "" : system_reason(errno).c_str());
        return result != 0 ? result : 2;
    }
    return result;
}
