// What the reference host's commands share: the chain they describe, the options that describe it,
// the output files they write and the runs of algorithm objects with the console's progress bar.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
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

namespace reference_host {

extern const char* const program_name;

// User text (arguments, file contents, paths) shown back in a message: control bytes and bytes that
// are not UTF-8 are shown as \xHH, so a message cannot drive the terminal or hide what was read.
std::string printable(const std::string& text);

// A command given wrongly: the error, then the pointer to the usage; exit status 2.
int usage_error(const std::string& message);
// An input file refused for what it holds, or because it cannot be read: the command was given
// right, so no pointer to the usage follows; exit status 2.
int input_error(const std::string& message);

// Standard output carries the run (progress, the library's information and warnings, what was read
// and written, what succeeded); standard error every failure and error. Each goes after what standard
// output holds so far, so that the two keep their order in one file.
// The host's own error, after the program's name.
void print_error(const std::string& message);
// The line that says what failed and why (a step, a key, a played file), as printf takes it.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_failure(const char* format, ...);

// The system's reason for the last failed call, for a message.
std::string system_reason(int error);

// Every input file of a run is a regular file: a FIFO or a device would hold the run forever or
// never end. An error text that names `what` and the reason, or empty. A file that passes is an
// input of the run (see record_run_file).
std::string check_input_file(const std::string& path, const std::string& what);

// The files a run reads and writes, by what they are on disk (device and inode, so links and other
// spellings of a path count): an output that is the same file as an input or as another output would
// destroy what the run reads or writes, and is refused before any device work. `what` names an input
// ("bitstream"); outputs are "output". An error text, or empty once the file is recorded.
std::string record_run_file(const std::string& path, const std::string& what, bool output);

// A name that no output of the run may take though the run does not read the file (it may not
// exist): `what` names it, `because` says why.
void reserve_run_file_name(const std::string& path, const std::string& what, const std::string& because);

// Opens an input file for reading after the check above; the error text that names `what`, or empty.
std::string open_input_file(const std::string& path, const std::string& what, std::ifstream& in);

// The settings file (TARVIK_INI's, else tarvik.ini in the working folder) is read by the library
// when a setting is first asked for, where a file that is not there, or larger than a settings file
// may be, reads as no settings at all. Before anything runs, a name that was given and cannot be
// read is refused, and so is a file of either kind past the bound; the file is an input of the run,
// which no output may replace. Nor may an output take the working folder's tarvik.ini, which this
// run may not read but later runs would, whether or not it exists.
std::string check_settings_file();

// Decimal, or hexadecimal after "0x": the whole text and nothing else, so that "010" is ten and not
// eight, and signs, spaces, trailing text and numbers too large for the type are refused rather than
// read around or wrapped.
bool parse_u64(const std::string& text, u64& value);
bool parse_u32(const std::string& text, u32& value);

// Every number the user gives, in an option or a file's field: `name` is what it is for ("--flashes",
// "IDCODE"), which the error text names with the text given and the range `min` to `max`; empty once
// `value` holds it.
std::string parse_number(const std::string& name, const std::string& text, u64 min, u64 max, u64& value);
std::string parse_number(const std::string& name, const std::string& text, u32 min, u32 max, u32& value);

// Back-end types by bit of the row's api_mask.
std::string back_end_names(u32 api_mask);

// The device families the host knows, by the name keys use.
struct FAMILY_NAME {
    const char* name = "";
    DEV_FAMILY_ENUM family = DEV_FAMILY_UNKNOWN;
    bool sdm = false;  // an FPGA with a secure device manager
};

struct DEVICE_DESC {
    const FAMILY_NAME* family = nullptr;
    u32 idcode = 0;
    u32 ir_length = 0;
};

struct CHAIN_DESC {
    std::vector<DEVICE_DESC> devices;
    u32 target = 0;
    // Where the target was given ("--target 1", a chain file's line), for the error when another
    // place gives another one; empty while the default holds.
    std::string target_from;
};

// The number of the device at a position in the host's lines: from 1, as the library's messages
// number devices ("device index 1" is the one next to TDI). Positions, which --target and a chain
// file's 'target' take, count from 0.
unsigned device_number(size_t position);

constexpr size_t max_chain_line = 1024;

// Blank and comment lines count too, so an endless stream of them ends.
constexpr size_t max_chain_lines = 65536;

// One line of at most max_chain_line characters, without its end; false at the end of the input.
// A longer line leaves `too_long` set.
bool read_line(std::istream& in, std::string& line, bool& too_long);

// A text file of at most max_chain_lines lines of max_chain_line characters, its lines split into
// words with '#' comments and blank lines gone; `take` has each line's words with the "PATH:LINE: "
// its errors start with, and its first error ends the read. An error text, or empty.
std::string read_word_lines(const std::string& path, const std::string& what,
                            const std::function<std::string(const std::string&, const std::vector<std::string>&)>& take);

// What bounds an input file's size (a flash, a card, a back-end's limit), asked with the size of the
// opened file before a byte of it is read: the refusal, with the size and the bound, or empty.
using SIZE_CHECK = std::function<std::string(u64 size)>;

// The check of a bound of `max_bytes` that `bound` says what sets ("of flash QSPI_16MB_A"): "WHAT
// 'PATH' has SIZE bytes, more than the MAX_BYTES bytes BOUND".
SIZE_CHECK size_at_most(const std::string& what, const std::string& path, u64 max_bytes, const std::string& bound);

// The largest data file any run takes: the library counts a bitstream's or an image's bytes in 32
// bits.
constexpr u64 max_data_bytes = 0xFFFFFFFFull;

// The whole file; an error text when it is missing or empty (unless `empty_is_data`, when it reads
// as no data), when `check` refuses its size or when it has more than max_data_bytes, each before
// any of it is read (a file of gigabytes costs no memory to refuse).
std::string read_data_file(const std::string& path, std::vector<u8>& data, const std::string& what = "bitstream",
                           const SIZE_CHECK& check = nullptr, bool empty_is_data = false);

// A certificate file of at most `max_bytes`, which `bound` names, in whole 32-bit words; an error
// text, or empty.
std::string read_certificate_file(const std::string& path, std::vector<u8>& certificate, u64 max_bytes,
                                  const std::string& bound);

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

extern const char* const back_end_names_by_type[3];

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

extern TEMPORARIES temporaries;

// Removes the run's temporary files when an interrupt ends it, and writes out what standard output
// holds, so that a file or pipe keeps what was printed before the interrupt.
void watch_interrupts();

// Makes a new file with only its owner allowed to read and write it when `secret`, whatever the
// umask; its descriptor, open for writing, or -1 (errno set) when it cannot be made or already exists.
int create_new_file(const std::string& path, bool secret);

// Opens `stream` on the file that `fd` (made as `path` by create_new_file or create_output_file)
// holds, never on whatever the name holds by then, and closes `fd`; false (errno set) when the
// stream could not be opened.
bool open_created_file(std::ofstream& stream, int fd, const std::string& path);

// Whether an output is to be readable by its owner alone.
enum class OUTPUT_ACCESS { SHARED, SECRET };

// What an existing output has that the file written in its place keeps: its access and its owner.
struct OUTPUT_TARGET {
    bool exists = false;
    u32 mode = 0;
    u32 owner = 0;
    u32 group = 0;
};

// Whether an output path may take a new file: an existing file is replaced only when the user may
// write it and it has no other hard link (a new file in its place would leave the other names with
// the old data), and never when it is the same file as an input or another output of the run.
// An error text, or empty with what the existing file has in `target`.
std::string check_output_target(const std::string& path, OUTPUT_TARGET& target);

// Makes the new file that is to replace `target` at `path`: with the target's owner, group and mode
// (never wider: a secret output stays readable by its owner alone), or as create_new_file does when
// there is no target. Its descriptor, open for writing, or -1 (errno set) when it cannot be made,
// `owner_lost` set when it could not take the target's owner or group.
int create_output_file(const std::string& path, OUTPUT_ACCESS access, const OUTPUT_TARGET& target,
                       bool& owner_lost);

// An output file. The text goes to a new file beside the target, which replaces the target only
// once everything is written: a run that writes nothing, fails or is interrupted leaves whatever
// was there as it was. Only a regular file is ever replaced, with its owner and mode kept (see
// check_output_target); the rename replaces a name, so it never writes through a link. Opening it is
// the one check of an output path, made before any device work.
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
        OUTPUT_TARGET target;
        const std::string refused = check_output_target(path, target);
        if (!refused.empty()) return refused;
        int error = EEXIST;
        bool owner_lost = false;
        // The stream opens the file it made before an interrupt could remove it, and through the
        // descriptor that made it: the name is never opened again, so a link or file put there
        // meanwhile cannot take what is written (a secret above all).
        auto try_create = [&](const std::string& candidate) {
            temporaries.make(candidate, false, [&] {
                const int fd = create_output_file(candidate, access, target, owner_lost);
                if (fd < 0) {
                    error = errno;
                    return false;
                }
                m_temp_path = candidate;
                // The library's stream class is its own; the host opens it as the standard stream it is.
                if (!open_created_file(m_stream, fd, candidate)) error = errno;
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
            return "cannot write '" + path + "'" +
                   (owner_lost ? ": a file written in its place cannot keep its owner and group" : "") +
                   system_reason(error);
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
bool run_algorithm(std::unique_ptr<TARVIK>& algo);

// Puts a finished output in place; false once it said why it could not.
bool commit_output(OUTPUT_FILE& out);

// Opens an output before any device work, so that a path that cannot take it is refused before
// the device is touched; 0, or 2 once it said why.
int open_output(OUTPUT_FILE& out, const std::string& path, OUTPUT_ACCESS access = OUTPUT_ACCESS::SHARED);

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
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out);

// Runs the key on the SVF writer into `out`; the file is put in place only when the run succeeded.
int write_svf(const std::string& key, HOST_CHAIN& chain, u32 target, TARVIK_ENGINE_TYPE engine_type,
              const TARVIK_DB_INFO& row, OUTPUT_FILE& out);

// The back-end a command runs its keys on (--backend hardware|jam|svf), the file a writer's run goes
// to (--out) and the TCK frequency (--tck): on hardware the chain's clock, in an SVF file its
// frequency. Every command that runs keys reads them through read_back_end_choice.
struct BACK_END_CHOICE {
    TARVIK_API_TYPE api_type = TARVIK_API_TYPE_PGM;
    std::string out_path;
    u32 tck = 0;  // 0: the chain's own
    bool writes() const { return api_type != TARVIK_API_TYPE_PGM; }
    const char* name() const;
    // " on the jam back-end" for a writer, for the line that announces a run; empty on hardware.
    std::string on_writer() const { return writes() ? std::string(" on the ") + name() + " back-end" : std::string(); }
};

// The options read_back_end_choice reads, to list among a command's own.
extern const std::vector<std::string> back_end_options;

// The choice from a command's option values. `hardware_out` says what --out is on the hardware
// back-end for a command that writes a file of its own there (empty: none, and --out is for the
// writers alone). An error text, or empty.
std::string read_back_end_choice(std::map<std::string, std::string>& values, BACK_END_CHOICE& choice,
                                 const std::string& hardware_out = std::string());

// A written file holds one operation, as the SVF and JAM files users exchange do: the refusal of
// `count` operations (named by `option`) on a writer, or empty.
std::string one_operation_error(const BACK_END_CHOICE& choice, size_t count, const std::string& option);

// What bounds a bitstream that a configuration key streams on the chosen back-end, beyond the
// library's count: on the JAM back-end what a program for the chain's target holds.
SIZE_CHECK bitstream_size(const CHAIN_DESC& desc, const BACK_END_CHOICE& choice);

// Why `key` cannot run on the chosen back-end by its database row, or empty.
std::string back_end_refusal(const std::string& key, const BACK_END_CHOICE& choice);

// Opens a writer's output before any device work (on hardware there is none): 0, or 2 once it said
// why. Programs that carry a secret key are readable by their owner only.
int open_program_output(const BACK_END_CHOICE& choice, OUTPUT_FILE& out,
                        OUTPUT_ACCESS access = OUTPUT_ACCESS::SHARED);

// Runs one key on the target the way every command does: on hardware with the library's messages
// and the progress bar; on a writer into `out`, which is put in place only when the run held.
// 0 when it held, 1 when it failed, 2 when the output could not be written.
int run_key(HOST_CHAIN& chain, u32 target, const std::string& key, TARVIK_ENGINE_TYPE engine_type,
            const BACK_END_CHOICE& choice, OUTPUT_FILE& out);

// A TCK frequency in Hz: 1 to 2^31 - 1 (the library takes it as a signed 32-bit number).
std::string parse_tck(const std::string& value, u32& hz);

// A chain option (--chain, --device, --target) into `desc`: an error text, empty when it was taken.
std::string parse_chain_option(const std::string& option, const std::string& value, CHAIN_DESC& desc);

std::string check_chain(const CHAIN_DESC& desc);

// A run's console: messages from now on go through show_messages, in order with the bar.
void begin_console_run();

void end_console_run();

void show_progress(unsigned percent);

// The refusal of an option of one value given a second time, naming both values; `why` ends it.
std::string given_twice_error(const std::string& option, const std::string& first, const std::string& second,
                              const std::string& why = "it takes one value");

// The chain options, plus the command's own: `own` lists options that take a value, `flags` those
// that do not; the values land in `values`, or, for an option that is a key of `lists` (one the
// command takes more than once), are appended to its list. --device and the options of `lists`
// alone may repeat: any other option given twice is refused with both values (given_twice_error).
int parse_device_command(const std::vector<std::string>& args, const std::vector<std::string>& own,
                         const std::vector<std::string>& flags, CHAIN_DESC& desc,
                         std::map<std::string, std::string>& values,
                         std::map<std::string, std::vector<std::string>>* lists = nullptr);

// The start a player command (jam-play, svf-play) shares: the file to play first, `needs` refusing
// a command without one, then the chain options with --tck and `own` (`flags` and `lists` as for
// parse_device_command); the file named `what` is opened into `in`. 0, or the usage error's code.
int parse_play_command(const std::vector<std::string>& args, const std::string& needs, const std::string& what,
                       const std::vector<std::string>& own, std::string& path, CHAIN_DESC& desc,
                       std::map<std::string, std::string>& values, u32& tck, std::ifstream& in,
                       const std::vector<std::string>& flags = {},
                       std::map<std::string, std::vector<std::string>>* lists = nullptr);

// An optional limit of a player, `option` of `values`, into `limit`, which keeps its default when the
// option is not given; 0 lifts the limit. 0, or the usage error's code.
int read_play_limit(std::map<std::string, std::string>& values, const std::string& option, u64& limit);

// One line for each device the played file reached: its SDM commands, whether it is configured and
// the bitstream bytes it received; then what it holds of keys and fuses: each fuse row that reads
// other than 0, the key slots that hold a key (never the key itself) and the certificates it took.
void print_played_devices(HOST_CHAIN& chain, const CHAIN_DESC& desc);

// The target's simulated FPGA, or null once the usage error saying the device `lacks` (what it has
// not) is shown.
SIM_FPGA* target_fpga(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& lacks);

// Whether the target has `key`, with its engine type; false once the usage error is shown.
bool find_device_key(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& key, TARVIK_ENGINE_TYPE& engine_type);

// The key of `engine` and `operation` for the target, or empty (with the usage error shown).
std::string device_key(HOST_CHAIN& chain, const CHAIN_DESC& desc, const std::string& engine,
                       const std::string& operation, TARVIK_ENGINE_TYPE& engine_type);

// The commands, one source each; `args` are the arguments after the command's name.
int cmd_keys(const std::vector<std::string>& args);
int cmd_chain(const std::vector<std::string>& args);
int cmd_configure(const std::vector<std::string>& args);
int cmd_trace(const std::vector<std::string>& args);
int cmd_util(const std::vector<std::string>& args);
int cmd_sweep(const std::vector<std::string>& args);
int cmd_test(const std::vector<std::string>& args);
int cmd_fuse(const std::vector<std::string>& args);
int cmd_cert(const std::vector<std::string>& args);
int cmd_puf(const std::vector<std::string>& args);
int cmd_qspi(const std::vector<std::string>& args);
int cmd_sdmmc(const std::vector<std::string>& args);
int cmd_sfl(const std::vector<std::string>& args);
int cmd_jam_play(const std::vector<std::string>& args);
int cmd_svf_play(const std::vector<std::string>& args);

}  // namespace reference_host
