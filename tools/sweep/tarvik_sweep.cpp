#include "tarvik_sweep.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include "cmx_messages.h"
#include "cmx_settings.h"
#include "cmx_templates.h"
#include "prg_flashcat.h"
#include "sim_chain.h"
#include "sim_flash_loader.h"
#include "sim_fpga.h"
#include "sim_sdm_sdmmc.h"
#include "sim_serial_flash.h"
#include "sim_jam_player.h"
#include "sim_svf_player.h"
#include "tarvik_db.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_jam_check.h"
#include "tarvik_jam_program.h"
#include "tarvik_string.h"
#include "tarvik_trace_log_mgr.h"

namespace {

constexpr u32 TCK = 1000000;

// The files a run makes in the scratch folder, each made new under its name (never a file or link
// already there, which fails the run instead) and removed when the run is done, so that the next
// run makes it new again.
class SCRATCH_FILES {
public:
    SCRATCH_FILES() = default;
    SCRATCH_FILES(const SCRATCH_FILES&) = delete;
    SCRATCH_FILES& operator=(const SCRATCH_FILES&) = delete;
    ~SCRATCH_FILES() {
        std::error_code ec;
        for (const std::string& path : m_made) std::filesystem::remove(path, ec);
    }
    // The new file's descriptor, open for writing, or -1 with the reason in `error`.
    int make(const std::string& path, std::string& error) {
#ifdef _WIN32
        const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
#endif
        if (fd < 0) {
            error = "cannot make " + path + ": " + std::strerror(errno);
            return -1;
        }
        m_made.push_back(path);
        return fd;
    }
    // A new empty file for a writer that opens it by its name; false with the reason in `error`.
    bool make_empty(const std::string& path, std::string& error) {
        const int fd = make(path, error);
        if (fd < 0) return false;
#ifdef _WIN32
        _close(fd);
#else
        ::close(fd);
#endif
        return true;
    }
    // A new file that `out` writes, through the descriptor that made it where there is one.
    bool open(std::ofstream& out, const std::string& path, std::string& error) {
        const int fd = make(path, error);
        if (fd < 0) return false;
        const std::ios_base::openmode mode = std::ios_base::out | std::ios_base::binary;
#ifdef _WIN32
        _close(fd);
        out.open(path, mode);
#else
        if (rvl_open_descriptor(*out.rdbuf(), fd, mode)) out.clear();
        ::close(fd);
#endif
        if (!out.is_open()) error = "cannot write " + path;
        return out.is_open();
    }

private:
    std::vector<std::string> m_made;
};
constexpr u32 TARGET_ID = 0x0341B0DD;
constexpr u32 OTHER_ID = 0x0234ABCD;

std::string field(const std::string& key, int n) {
    size_t from = 0;
    for (int i = 0; i < n; ++i) from = key.find(':', from) + 1;
    const size_t to = key.find(':', from);
    return key.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

DEV_FAMILY_ENUM family_of(const std::string& key) {
    const std::string f = field(key, 0);
    if (f == "ORMELT") return DEV_FAMILY_ORMELT;
    if (f == "BRISKWATER") return DEV_FAMILY_BRISKWATER;
    if (f == "COPPERGLADE") return DEV_FAMILY_COPPERGLADE;
    return DEV_FAMILY_GENERIC;
}

TARVIK_ENGINE_TYPE engine_type_of(const std::string& key) {
    const std::string name = field(key, 1);
    for (int t = 0; t < TARVIK_ENGINE_TYPE_UNKNOWN; ++t)
        if (TARVIK_STRING::get_engine_type_name(TARVIK_ENGINE_TYPE(t)) == name) return TARVIK_ENGINE_TYPE(t);
    return TARVIK_ENGINE_TYPE_UNKNOWN;
}

std::vector<u8> pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u8((i * 131 + seed) ^ (i >> 7) ^ (i >> 13));
    return v;
}

u32 word_of(const std::vector<u8>& bytes, size_t k) {
    return u32(bytes[4 * k]) | u32(bytes[4 * k + 1]) << 8 | u32(bytes[4 * k + 2]) << 16 | u32(bytes[4 * k + 3]) << 24;
}

std::string hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

// A simulated chain of standard FPGAs with the host's element list over it; the target holds what
// the key's engine needs. Buffers the elements point to live here too.
struct RIG {
    RIG(DEV_FAMILY_ENUM family, const std::vector<u32>& ids, u32 target_position) : target(target_position) {
        sim.set_jtag_clock(TCK);
        for (size_t i = 0; i < ids.size(); ++i) {
            fpgas.push_back(std::make_unique<SIM_FPGA>(sim, ids[i], family, "FPGA_" + std::to_string(i)));
            elements.push_back(new TARVIK_ELEMENT(family, DEV_DEVICE_ENUM(0), TARVIK_JTAG_INFO(10, ids[i], 0xFFFFFFFF),
                                                  u32(i), 0, nullptr));
        }
    }
    ~RIG() {
        for (TARVIK_ELEMENT* e : elements) delete e;
        // The models leave the chain before it goes, the hub's node and flash before the hub.
        serial_flash.reset();
        loader.reset();
        hub.reset();
        fpgas.clear();
    }
    RIG(const RIG&) = delete;
    RIG& operator=(const RIG&) = delete;

    SIM_FPGA& fpga() { return *fpgas.at(target); }
    TARVIK_ELEMENT& element() { return *elements.at(target); }

    SIM_CHAIN sim;
    std::vector<std::unique_ptr<SIM_FPGA>> fpgas;
    std::vector<TARVIK_ELEMENT*> elements;
    u32 target = 0;
    TARVIK_API_TYPE api_type = TARVIK_API_TYPE_PGM;  // the back-end whose run, or whose file's play, the rig takes
    std::vector<u8> data;                       // bitstream or flash image
    std::vector<u8> bank_data, bank_mask;       // the fuse bank's rows
    TARVIK_FLASH_INFO_QSPI* qspi = nullptr;     // owned by the element
    TARVIK_FLASH_INFO_SDMMC* sdmmc = nullptr;   // owned by the element
    std::vector<u8> table;                      // an SD/MMC card's first sector
    std::string path;                           // a file the run writes
    SCRATCH_FILES files;                        // what the run made in the scratch folder
    std::string setup_error;                    // why the set-up could not be made
    // The flash-loader node on the target's virtual JTAG hub, and its serial flash.
    std::unique_ptr<SIM_VJTAG_HUB> hub;
    std::unique_ptr<SIM_FLASH_LOADER> loader;
    std::unique_ptr<SIM_SERIAL_FLASH> serial_flash;
};

struct OUTCOME {
    bool created = false;
    bool result = false;
    std::vector<std::string> posted;  // "L<id>:<text>" since the run began
};

std::vector<std::string> posted_since(size_t from) {
    std::vector<std::string> out;
    const std::vector<msg_test::POSTED>& posted = msg_test::posted();
    for (size_t i = from; i < posted.size(); ++i) {
        const msg_test::POSTED& m = posted[i];
        const char* letter = m.level == MSG_LEVEL_ERROR     ? "E"
                             : m.level == MSG_LEVEL_INFO    ? "I"
                             : m.level == MSG_LEVEL_WARNING ? "W"
                                                            : "O";
        out.push_back(letter + std::to_string(m.id) + ":" + m.text);
    }
    return out;
}

// The row's operations; the element's device flags stay the host's.
void set_operation_flags(RIG& rig, const std::string& key) {
    const u32 device = rig.element().get_flags() & ~TARVIK_DB_F_OP_MASK;
    rig.element().set_flags(device | (TARVIK::get_algo_db_info(key).op_flags & TARVIK_DB_F_OP_MASK));
}

// The key on the hardware or SVF back-end the way a host runs one: create, init, execute,
// terminate, delete. The element's operation flags are the row's.
OUTCOME run_algo(RIG& rig, const std::string& key, TARVIK_API_TYPE api_type, std::korvel_ofstream* out) {
    OUTCOME o;
    const size_t before = msg_test::posted().size();
    set_operation_flags(rig, key);
    std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, &rig.elements, rig.target, &rig.sim,
                                                            engine_type_of(key), api_type, nullptr, nullptr,
                                                            static_cast<i32>(TCK), out));
    if (algo) {
        o.created = true;
        const bool initialised = algo->init();
        o.result = initialised && algo->execute();
        algo->terminate(o.result);
    }
    o.posted = posted_since(before);
    return o;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
    return out;
}

// What a check found: whether the device (or element) holds what it should, and what it holds.
struct CHECKED {
    bool held = false;
    std::string what;
};
CHECKED holds(std::string what) { return {true, std::move(what)}; }
CHECKED wrong(std::string what) { return {false, std::move(what)}; }

// What the sweep knows of one family of keys (the keys of one object name): the chain it runs on,
// the element and device before a run, the result it ends with on the hardware back-end, and what
// the device or the element holds afterwards.
class FAMILY {
public:
    virtual ~FAMILY() = default;
    virtual std::unique_ptr<RIG> build(const std::string& key) const {
        return std::make_unique<RIG>(family_of(key), std::vector<u32>{OTHER_ID, TARGET_ID}, 1);
    }
    // The element and the device as the host and the board give them.
    virtual void setup(RIG& rig, const std::string& key) const = 0;
    // What the device holds before the key runs: what a verify or examine finds there.
    virtual void prepare(RIG&, const std::string&) const {}
    // The message id a hardware run must post and the result it ends with (0: a run that holds).
    // A writer's run must fail with the same error and write no statement.
    virtual int refused_with(const std::string&) const { return 0; }
    // The message with which a run on a writer back-end must fail cleanly (empty: it holds).
    virtual std::string writer_failure(RIG&, const std::string&) const { return std::string(); }
    // Whether the device (and, after a hardware run, the element) holds what the key left.
    virtual CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE api_type) const = 0;
    // Settings the family's keys read, and their undoing.
    virtual void enter() const {}
    virtual void leave() const {}
};

bool is_op(const std::string& key, const char* op) { return field(key, 2) == op; }

// Configuration: SRAM, PR and the HPS certificate's PROGRAM.
class CONFIGURATION : public FAMILY {
public:
    void setup(RIG& rig, const std::string&) const override {
        rig.data = pattern(45000, 3);
        rig.element().set_bv(rig.data.data());
        rig.element().set_bv_size(u32(rig.data.size()));
        rig.fpga().config.expect_bitstream(rig.data.size());
    }
    // A partial reconfiguration (and the certificate sent as one) changes a configured device.
    void prepare(RIG& rig, const std::string& key) const override {
        if (field(key, 1) != "SRAM") rig.fpga().config.set_configured();
    }
    CHECKED check(RIG& rig, const std::string&, TARVIK_API_TYPE) const override {
        if (!rig.fpga().config.is_configured()) return wrong("the device is not configured");
        if (rig.fpga().config.get_bitstream() != rig.data)
            return wrong("the device received " + std::to_string(rig.fpga().config.get_bitstream().size()) +
                         " bytes, not the bitstream");
        return holds("configured with the " + std::to_string(rig.data.size()) + "-byte bitstream");
    }
};

// The QSPI flash behind the SDM, the device running its firmware.
class QSPI : public FAMILY {
public:
    static constexpr u32 IMAGE_BYTES = 0x32A00;
    void setup(RIG& rig, const std::string&) const override {
        const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
        const GFPDB_FLASH* record = mgr ? mgr->find_by_name(FLASH, true) : nullptr;
        if (!record) return;
        u32 mask = 0;
        rig.fpga().config.set_configured();
        rig.fpga().insert_qspi_flash(
            std::make_unique<SIM_QSPI_FLASH>(record->get_size_n_bytes(), 65536, 256, record->get_id(true, &mask)));
        // The flash is still writing at the first write-status poll after a stream, as a real
        // one can be; an SVF file reads the status once, after its wait.
        if (rig.api_type != TARVIK_API_TYPE_SVF) rig.fpga().qspi.set_busy_time_us(250000);
        rig.data = pattern(IMAGE_BYTES, 11);
        rig.qspi = new TARVIK_FLASH_INFO_QSPI(FLASH, record->get_size_n_bytes(), rig.data.data(), IMAGE_BYTES, 0, 1);
        rig.element().add_flash_info(rig.qspi);
    }
    // Verify and examine find the image in the flash, erase something to erase.
    void prepare(RIG& rig, const std::string& key) const override {
        if (is_op(key, "VERIFY") || is_op(key, "EXAMINE") || is_op(key, "ERASE"))
            rig.fpga().qspi.flash()->poke(0, rig.data.data(), IMAGE_BYTES);
    }
    CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE) const override {
        SIM_QSPI_FLASH* flash = rig.fpga().qspi.flash();
        if (!flash) return wrong(std::string("the flash database has no ") + FLASH);
        std::vector<u8> held(IMAGE_BYTES);
        flash->peek(0, held.data(), IMAGE_BYTES);
        if (is_op(key, "PROGRAM") || is_op(key, "VERIFY") || is_op(key, "EXAMINE")) {
            if (held != rig.data) return wrong("the flash does not hold the image");
        } else if (held != std::vector<u8>(IMAGE_BYTES, 0xFF)) {
            return wrong("the flash is not blank");
        }
        if (is_op(key, "EXAMINE")) {
            const u8* read = rig.qspi->get_bv();
            if (!read || std::memcmp(read, rig.data.data(), IMAGE_BYTES) != 0)
                return wrong("the examined data is not the flash");
            return holds("the element holds the flash's " + std::to_string(IMAGE_BYTES) + " bytes");
        }
        return holds(is_op(key, "PROGRAM") || is_op(key, "VERIFY") ? "the flash holds the image" : "the flash is blank");
    }

private:
    static constexpr const char* FLASH = "QSPI_16MB_A";
};

// The SD card behind the SDM, the device running its firmware: the table sector and one image
// partition, on a device of the revision the engine serves.
class SDMMC : public FAMILY {
public:
    static constexpr u32 IMAGE_BYTES = 0x32A00;
    static constexpr u64 IMAGE_ADDRESS = 1u << 20;
    void setup(RIG& rig, const std::string&) const override {
        rig.fpga().config.set_configured();
        SIM_SDM_SDMMC& card = rig.fpga().sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(rig.fpga().receiver));
        card.insert_card(SIM_SDM_SDMMC::CARD_SD, CARD_BYTES);
        // An SVF file reads the write status once, after its wait; the other runs poll it, and
        // find the card busy at first as a real card is.
        if (rig.api_type == TARVIK_API_TYPE_SVF) card.set_busy_polls(0);
        rig.data = pattern(IMAGE_BYTES, 17);
        rig.table = SIM_SDM_SDMMC::table_sector({{IMAGE_ADDRESS, IMAGE_BYTES}});
        rig.sdmmc = new TARVIK_FLASH_INFO_SDMMC(CARD, CARD_BYTES, nullptr, 0);
        rig.sdmmc->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(rig.table.data(), 0, 512));
        rig.sdmmc->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(rig.data.data(), IMAGE_ADDRESS, IMAGE_BYTES));
        rig.element().add_flash_info(rig.sdmmc);
        rig.element().set_flags(TARVIK_DB_F_DEV_QV5REVA);
    }
    void prepare(RIG& rig, const std::string& key) const override {
        if (is_op(key, "VERIFY") || is_op(key, "EXAMINE") || is_op(key, "ERASE")) {
            SIM_SDM_SDMMC& card = *rig.fpga().sdm.get_family<SIM_SDM_SDMMC>();
            card.poke(0, rig.table.data(), rig.table.size());
            card.poke(IMAGE_ADDRESS, rig.data.data(), IMAGE_BYTES);
        }
    }
    CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE) const override {
        const SIM_SDM_SDMMC& card = *rig.fpga().sdm.get_family<SIM_SDM_SDMMC>();
        const std::vector<u8> table = card.peek(0, 512), image = card.peek(IMAGE_ADDRESS, IMAGE_BYTES);
        if (card.is_open()) return wrong("the card interface was left open");
        if (is_op(key, "PROGRAM") || is_op(key, "VERIFY") || is_op(key, "EXAMINE")) {
            if (table != rig.table || image != rig.data) return wrong("the card does not hold the table and the image");
        } else if (table != std::vector<u8>(512, 0xFF) || image != std::vector<u8>(IMAGE_BYTES, 0xFF)) {
            return wrong("the card's partitions are not blank");
        }
        if (is_op(key, "EXAMINE")) {
            // The card's own table: the sector and the image partition, read back.
            if (rig.sdmmc->get_partition_count() != 2) return wrong("the examined table does not list two partitions");
            const TARVIK_FLASH_PARTITION_INFO* p = rig.sdmmc->get_flash_partition_info(1);
            if (p->get_address() != IMAGE_ADDRESS || p->get_size() != IMAGE_BYTES || !p->get_bv() ||
                std::memcmp(p->get_bv(), rig.data.data(), IMAGE_BYTES) != 0)
                return wrong("the examined data is not the card's");
            return holds("the element holds the card's table and " + std::to_string(IMAGE_BYTES) + "-byte partition");
        }
        return holds(is_op(key, "ERASE") || is_op(key, "BLANK_CHECK") ? "the card's partitions are blank"
                                                                       : "the card holds the table and the image");
    }

private:
    static constexpr u64 CARD_BYTES = u64(1) << 30;
    static constexpr const char* CARD = "SDMMC_1GB";
};

// Keys and fuses: a public-key hash or an AES key, and one fuse bank.
class FUSE : public FAMILY {
public:
    static constexpr u32 BANK = 1, ROW = 4, ROWS = 4;
    void setup(RIG& rig, const std::string&) const override {
        rig.data = pattern(32, 29);
        u8* key = new u8[rig.data.size()];
        std::memcpy(key, rig.data.data(), rig.data.size());
        rig.element().set_key_bv_and_size(key, u32(rig.data.size()));
        // Four rows, two fuses: the first written whole (its write mask covers part of it), the
        // second, without write mask, never.
        rig.bank_data = {0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0, 0x44, 0, 0, 0};
        rig.bank_mask = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        TARVIK_FUSE_BANK_INFO bank(BANK, ROW, ROWS, rig.bank_data.data(), rig.bank_mask.data());
        bank.add_fuse_info(TARVIK_FUSE_INFO(BANK, ROW, 2));
        bank.add_fuse_info(TARVIK_FUSE_INFO(BANK, ROW + 2, 2));
        rig.element().add_fuse_bank_info(std::move(bank));
    }
    // Verify and examine find what the family's PROGRAM left, as a host runs them.
    void prepare(RIG& rig, const std::string& key) const override {
        if (!is_op(key, "VERIFY") && !is_op(key, "EXAMINE")) return;
        const std::string program = field(key, 0) + ":" + field(key, 1) + ":PROGRAM";
        run_algo(rig, program, TARVIK_API_TYPE_PGM, nullptr);
    }
    // An AES key cannot be read back: the device refuses its verify, and a writer has nothing to
    // write that would check it.
    int refused_with(const std::string& key) const override {
        return is_op(key, "VERIFY") && field(key, 1).find("AESKEY") != std::string::npos ? 20577 : 0;
    }
    CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE api_type) const override {
        const SIM_SDM_FUSES& fuses = rig.fpga().fuses;
        const std::string engine = field(key, 1);
        const bool nonvol = engine.compare(0, 7, "NONVOL_") == 0;
        const bool wrote = !is_op(key, "BLANK_CHECK");
        if (engine.find("PUBKEY") != std::string::npos) {
            for (u32 k = 0; k < 8; ++k) {
                const u32 want = wrote ? word_of(rig.data, k) : 0;
                const u32 held = nonvol ? fuses.blown(0, 38 + k) : fuses.overlay(0, 38 + k);
                if (held != want || (wrote && fuses.row(0, 38 + k) != want))
                    return wrong("hash row " + std::to_string(38 + k) + " holds " + hex(fuses.row(0, 38 + k)));
            }
        } else if (engine.find("FUSE") != std::string::npos) {
            for (u32 r = 0; r < ROWS; ++r) {
                const u32 want = wrote && r < 2 ? word_of(rig.bank_data, r) : 0;
                const u32 held = nonvol ? fuses.blown(BANK, ROW + r) : fuses.overlay(BANK, ROW + r);
                if (held != want || fuses.row(BANK, ROW + r) != want)
                    return wrong("fuse row " + std::to_string(ROW + r) + " holds " + hex(fuses.row(BANK, ROW + r)));
            }
        } else {
            const SIM_SDM_FUSES::SLOT slot = engine == "BBRAM_AESKEY" ? SIM_SDM_FUSES::SLOT_BBRAM
                                             : engine == "VOL_AESKEY" ? SIM_SDM_FUSES::SLOT_VOLATILE
                                                                      : SIM_SDM_FUSES::SLOT_NONVOLATILE;
            std::vector<u32> want;
            for (u32 k = 0; wrote && k < 8; ++k) want.push_back(word_of(rig.data, k));
            if (fuses.aes_key(slot) != want) return wrong("the AES key slot does not hold the key");
        }
        if (is_op(key, "EXAMINE") && api_type == TARVIK_API_TYPE_PGM) {
            const TARVIK_FUSE_BANK_INFO* bank = rig.element().get_fuse_bank_info(0);
            const u8* read = bank ? bank->get_readback_bv() : nullptr;
            if (!read) return wrong("no rows were read back");
            for (u32 r = 0; r < ROWS; ++r) {
                const u32 got = u32(read[4 * r]) | u32(read[4 * r + 1]) << 8 | u32(read[4 * r + 2]) << 16 |
                                u32(read[4 * r + 3]) << 24;
                if (got != fuses.row(BANK, ROW + r))
                    return wrong("read back " + hex(got) + " for row " + std::to_string(ROW + r));
            }
            return holds("the element holds the bank's rows as the device has them");
        }
        return holds(wrote ? "the device holds what the key wrote" : "the device is untouched");
    }
};

// Serial flash through the flash-loader node on the target's virtual JTAG hub.
class SERIAL_FLASH : public FAMILY {
public:
    static constexpr u32 IMAGE_BYTES = 0x33000;
    std::unique_ptr<RIG> build(const std::string&) const override {
        return std::make_unique<RIG>(DEV_FAMILY_ORMELT, std::vector<u32>{OTHER_ID, TARGET_ID}, 1);
    }
    void setup(RIG& rig, const std::string& key) const override {
        const GFPDB_MGR* mgr = GFPDB_HELPER::get_flash_manager(DEV_FAMILY_QSPI_FLASH, false);
        const GFPDB_FLASH* record = mgr ? mgr->find_by_name(FLASH, true) : nullptr;
        if (!record) return;
        rig.hub = std::make_unique<SIM_VJTAG_HUB>(rig.fpga());
        rig.loader = std::make_unique<SIM_FLASH_LOADER>();
        rig.serial_flash =
            std::make_unique<SIM_SERIAL_FLASH>(record->get_size_n_bytes(), 0x10000, record->get_id(true, nullptr), 8);
        rig.loader->attach_flash(*rig.serial_flash);
        rig.loader->plug_into(*rig.hub);
        rig.data = pattern(IMAGE_BYTES, 17);
        // An examine reads into a buffer of the engine's own.
        rig.qspi = new TARVIK_FLASH_INFO_QSPI(FLASH, record->get_size_n_bytes(),
                                              is_op(key, "EXAMINE") ? nullptr : rig.data.data(), IMAGE_BYTES, 0, 1);
        rig.element().add_flash_info(rig.qspi);
    }
    void prepare(RIG& rig, const std::string& key) const override {
        if (rig.serial_flash && (is_op(key, "VERIFY") || is_op(key, "EXAMINE") || is_op(key, "ERASE")))
            rig.serial_flash->poke_image(0, rig.data);
    }
    // A program cannot find a loader while it is written: init ends the run with the loader's
    // absence reported.
    std::string writer_failure(RIG& rig, const std::string&) const override {
        return "Flash Loader IP not loaded on device index " + std::to_string(rig.target + 1);
    }
    CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE) const override {
        if (!rig.serial_flash) return wrong(std::string("the flash database has no ") + FLASH);
        const std::vector<std::string> violations = rig.loader->violations();
        if (!violations.empty()) return wrong("the loader saw: " + violations.front());
        if (rig.loader->is_granted()) return wrong("the loader's interface is still granted");
        if (is_op(key, "ERASE") || is_op(key, "BLANK_CHECK")) {
            if (!rig.serial_flash->is_erased(0, IMAGE_BYTES)) return wrong("the flash is not blank");
            return holds("the flash is blank");
        }
        if (rig.serial_flash->image_view(0, IMAGE_BYTES) != rig.data) return wrong("the flash does not hold the image");
        if (is_op(key, "EXAMINE")) {
            const u8* read = rig.qspi->get_bv();
            if (!read || !std::equal(rig.data.begin(), rig.data.end(), read))
                return wrong("the examined data is not the flash");
            return holds("the element holds the flash's " + std::to_string(IMAGE_BYTES) + " bytes");
        }
        return holds("the flash holds the image");
    }

private:
    static constexpr const char* FLASH = "SFL_16MB_A";
};

std::vector<u8> bytes_of(const std::vector<u32>& words, size_t from = 0) {
    std::vector<u8> bytes;
    for (size_t i = from; i < words.size(); ++i)
        for (u32 b = 0; b < 4; ++b) bytes.push_back(u8(words[i] >> (8 * b)));
    return bytes;
}

// The payload of an element's packet as words, the answer's header first.
std::vector<u32> payload_words(const TARVIK_TRACE_LOG_PACKET& p) {
    std::vector<u32> words;
    const u32 payload = p.get_size() - TARVIK_TRACE_LOG_PACKET::HEADER_SIZE;
    const u8* data = p.get_data() + TARVIK_TRACE_LOG_PACKET::HEADER_SIZE;
    for (u32 i = 0; i + 4 <= payload; i += 4)
        words.push_back(u32(data[i]) | u32(data[i + 1]) << 8 | u32(data[i + 2]) << 16 | u32(data[i + 3]) << 24);
    return words;
}

// Certificates: the compact certificate sent to a device running its firmware, and the chip ID,
// identity or security challenge the examines gather into the element's packets.
class CERTIFICATE : public FAMILY {
public:
    static constexpr u64 CHIP_ID = 0x1122334455667788ull;
    void setup(RIG& rig, const std::string&) const override {
        rig.fpga().config.set_configured();
        rig.fpga().config.set_chip_id(CHIP_ID);
        rig.fpga().config.set_device_identity(IDENTITY);
        // A certificate for this device's chip ID.
        rig.data = bytes_of(rig.fpga().cert.make_compact({0xC0DE0001, 0xC0DE0002}));
        rig.element().set_bv(rig.data.data());
        rig.element().set_bv_size(u32(rig.data.size()));
    }
    CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE) const override {
        const SIM_SDM_CERT& cert = rig.fpga().cert;
        if (is_op(key, "PROGRAM")) {
            if (cert.certificates().size() != 1 || bytes_of(cert.certificates()[0].words) != rig.data)
                return wrong("the device did not take the certificate once");
            return holds("the device took the certificate");
        }
        if (!cert.certificates().empty()) return wrong("an examine sent a certificate");
        const std::vector<TARVIK_TRACE_LOG_PACKET>& packets = *rig.element().get_trace_log_packet_list();
        const bool hps = field(key, 1) == "HPS_CERT";
        if (hps && cert.challenges().size() != 1) return wrong("the device handed out no challenge");
        std::vector<u32> second = hps ? cert.challenges()[0] : IDENTITY;
        second.insert(second.begin(), u32(second.size()) << 12);
        const std::vector<u32> chip_id = {2u << 12, u32(CHIP_ID), u32(CHIP_ID >> 32)};
        if (packets.size() != 2 || packets[0].get_type() != TARVIK_TRACE_LOG_PACKET_TYPE_CHIP_ID ||
            payload_words(packets[0]) != chip_id)
            return wrong("the element does not hold the chip ID first");
        const TARVIK_TRACE_LOG_PACKET_TYPE type =
            hps ? TARVIK_TRACE_LOG_PACKET_TYPE_SECURITY_CHALLENGE : TARVIK_TRACE_LOG_PACKET_TYPE_DEVICE_IDENTITY;
        if (packets[1].get_type() != type || payload_words(packets[1]) != second)
            return wrong(std::string("the element does not hold the ") + (hps ? "challenge" : "identity"));
        return holds(std::string("the element holds the chip ID and the ") + (hps ? "challenge" : "identity"));
    }

private:
    const std::vector<u32> IDENTITY = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
};

// PUF data and the PUF-wrapped key, read into the element.
class PUF : public FAMILY {
public:
    static constexpr u32 PUF_TYPE = 3;
    void setup(RIG& rig, const std::string& key) const override {
        rig.fpga().config.set_configured();
        rig.element().set_puf_info(TARVIK_PUF_INFO(PUF_TYPE));
        if (field(key, 1) == "PUF_WKEY") {
            const std::vector<u8> bytes = bytes_of(CERTIFICATE_WORDS);
            u8* buffer = new u8[bytes.size()];
            std::copy(bytes.begin(), bytes.end(), buffer);
            rig.element().get_puf_info()->set_bv(buffer, u32(bytes.size()));
        }
    }
    CHECKED check(RIG& rig, const std::string& key, TARVIK_API_TYPE) const override {
        const SIM_SDM_PUF& puf = rig.fpga().puf;
        const TARVIK_PUF_INFO& info = *rig.element().get_puf_info();
        const u8* read = info.get_readback_bv();
        const std::vector<u8> held = read ? std::vector<u8>(read, read + info.get_readback_bv_size()) : std::vector<u8>();
        if (field(key, 1) == "PUF_WKEY") {
            if (puf.wrapped_key_requests() != std::vector<std::vector<u32>>{CERTIFICATE_WORDS})
                return wrong("the device was not asked for the wrapped key once");
            if (held != bytes_of(puf.wrapped_key(CERTIFICATE_WORDS), 1))
                return wrong("the element does not hold the wrapped key");
            return holds("the element holds the " + std::to_string(held.size()) + "-byte wrapped key");
        }
        if (puf.enrolled_types() != std::vector<u32>{PUF_TYPE}) return wrong("the device did not enroll the PUF once");
        if (held != bytes_of(puf.puf_data(PUF_TYPE), 1)) return wrong("the element does not hold the PUF data");
        return holds("the element holds the " + std::to_string(held.size()) + " bytes of PUF data");
    }

private:
    const std::vector<u32> CERTIFICATE_WORDS = {SIM_SDM_PUF::KIND_WRAPPED_KEY, 0x11111111, 0x22222222, 0x33333333};
};

// The trace log, collected from a device running its firmware.
class TRACE : public FAMILY {
public:
    explicit TRACE(std::string dir) : m_dir(std::move(dir)) {}
    // The library writes the trace log, its dump and the deciphered log by name, into the files made
    // for them here.
    void setup(RIG& rig, const std::string& key) const override {
        rig.path = (std::filesystem::path(m_dir) / (field(key, 0) + ".trace")).string();
        if (!rig.files.make_empty(rig.path, rig.setup_error)) return;
        rig.element().set_path(rig.path);
        rig.fpga().config.set_configured();
    }
    CHECKED check(RIG& rig, const std::string&, TARVIK_API_TYPE) const override {
        TARVIK_TRACE_LOG_MGR reader;
        reader.set_src_path(rig.path);
        reader.set_dst_path(rig.path + ".txt");
        std::string error;
        for (const char* made : {".txt", ".txt.bin"})
            if (!rig.files.make_empty(rig.path + made, error)) return wrong(error);
        if (!reader.parse(error)) return wrong("the trace log does not read back: " + error);
        if (reader.get_packet_list().empty()) return wrong("the trace log holds no packets");
        return holds("the trace log reads back with " + std::to_string(reader.get_packet_list().size()) + " packets");
    }

private:
    std::string m_dir;
};

// A device's IDCODE register that counts the times the device answered with it.
class ANSWERED_IDCODE : public SIM_REGISTER {
public:
    explicit ANSWERED_IDCODE(u32 idcode) : m_idcode(idcode) {}
    uint32_t length() const override { return 32; }
    void capture(uint8_t* bits, uint32_t) override {
        for (u32 b = 0; b < 4; ++b) bits[b] = u8(m_idcode >> (8 * b));
        ++m_answers;
    }
    void update(const uint8_t*, uint32_t) override {}
    u32 idcode() const { return m_idcode; }
    u64 answers() const { return m_answers; }

private:
    u32 m_idcode = 0;
    u64 m_answers = 0;
};

// The interface test, checking another device than the one it runs on: the device at the position
// the setting picks answers the IDCODE the procedures expect, the target the one its first scan
// expects. The host knows the target's part, not its version.
class TEST : public FAMILY {
public:
    std::unique_ptr<RIG> build(const std::string&) const override {
        return std::make_unique<RIG>(DEV_FAMILY_GENERIC, std::vector<u32>{CHECKED_ID, FIRST_SCAN_ID, OTHER_ID}, 1);
    }
    void setup(RIG& rig, const std::string&) const override {
        *rig.element().get_jtag_info() = TARVIK_JTAG_INFO(10, FIRST_SCAN_ID, 0x0FFFFFFF);
        SIM_FPGA& checked = *rig.fpgas.at(CHECKED_POSITION);
        checked.attach(JAPI_INSTR_IDCODE, std::make_unique<ANSWERED_IDCODE>(checked.get_idcode()));
    }
    CHECKED check(RIG& rig, const std::string&, TARVIK_API_TYPE) const override {
        if (cfg_get_int_value(SETTING, -1) != int(CHECKED_POSITION))
            return wrong("the setting does not pick the checked device's position");
        const auto* answered =
            dynamic_cast<const ANSWERED_IDCODE*>(rig.fpgas.at(CHECKED_POSITION)->get_register(JAPI_INSTR_IDCODE));
        if (!answered || answered->answers() == 0) return wrong("the checked device was never asked for its IDCODE");
        return holds("device " + std::to_string(CHECKED_POSITION + 1) + " answered " + hex(answered->idcode()) +
                     ", the IDCODE the procedures expect, " + std::to_string(answered->answers()) +
                     (answered->answers() == 1 ? " time" : " times"));
    }
    void enter() const override { cfg_test::set(SETTING, std::to_string(CHECKED_POSITION)); }
    void leave() const override { cfg_test::unset(SETTING); }

private:
    static constexpr const char* SETTING = "pgm_uni_engine_test_device_pos";
    static constexpr u32 CHECKED_POSITION = 0;
    static constexpr u32 CHECKED_ID = 0x020A40DD;
    static constexpr u32 FIRST_SCAN_ID = 0x029030DD;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of a key on one back-end.
TARVIK_SWEEP_RUN sweep_one(const FAMILY& family, const std::string& key, const std::string& object,
                           TARVIK_API_TYPE api_type, const std::string& dir,
                           const std::function<void(SIM_FPGA&)>& fault) {
    TARVIK_SWEEP_RUN run;
    run.key = key;
    run.object = object;
    run.api_type = api_type;
    auto fail = [&run](const std::string& why) {
        run.status = TARVIK_SWEEP_FAILED;
        run.detail = why;
        return run;
    };
    std::unique_ptr<RIG> rig = family.build(key);
    rig->api_type = api_type;
    family.setup(*rig, key);
    if (!rig->setup_error.empty()) return fail(rig->setup_error);

    if (api_type == TARVIK_API_TYPE_PGM) {
        family.prepare(*rig, key);
        if (fault) fault(rig->fpga());
        const OUTCOME o = run_algo(*rig, key, api_type, nullptr);
        if (!o.created) {
            run.status = TARVIK_SWEEP_NO_ENGINE;
            run.detail = "no algorithm object";
            return run;
        }
        const int refused = family.refused_with(key);
        if (o.result != (refused == 0))
            return fail(std::string(o.result ? "succeeded" : "failed") + " (" + joined(o.posted) + ")");
        if (refused != 0) {
            bool posted = false;
            for (const std::string& line : o.posted) posted = posted || line.rfind("E" + std::to_string(refused) + ":", 0) == 0;
            if (!posted) return fail("failed without error " + std::to_string(refused) + " (" + joined(o.posted) + ")");
            run.status = TARVIK_SWEEP_PASSED;
            run.detail = "refused by the device with error " + std::to_string(refused);
            return run;
        }
        const CHECKED checked = family.check(*rig, key, api_type);
        run.status = checked.held ? TARVIK_SWEEP_PASSED : TARVIK_SWEEP_FAILED;
        run.detail = checked.what;
        return run;
    }

    const std::string path =
        (std::filesystem::path(dir) / (api_type == TARVIK_API_TYPE_JAM ? "sweep.jam" : "sweep.svf")).string();
    bool created = false, result = false;
    std::vector<std::string> posted;
    SCRATCH_FILES files;
    {
        std::korvel_ofstream out;
        std::string error;
        if (!files.open(out, path, error)) return fail(error);
        if (api_type == TARVIK_API_TYPE_JAM) {
            set_operation_flags(*rig, key);
            const size_t before = msg_test::posted().size();
            const TARVIK_JAM_GENERATION g =
                tarvik_generate_jam(key, &rig->elements, rig->target, &rig->sim, engine_type_of(key), &out);
            created = g.created;
            result = g.result;
            posted = posted_since(before);
        } else {
            const OUTCOME o = run_algo(*rig, key, api_type, &out);
            created = o.created;
            result = o.result;
            posted = o.posted;
        }
        out.close();
        if (out.fail()) return fail("the stream did not take the text");
    }
    if (!created) {
        run.status = TARVIK_SWEEP_NO_ENGINE;
        run.detail = "no algorithm object";
        return run;
    }
    // What the device refuses, a file cannot do either: the writer's run fails with the error of
    // the hardware run and writes no statement, rather than pass with a file that checks nothing.
    const int refused = family.refused_with(key);
    const std::string failure = refused != 0 ? "E" + std::to_string(refused) + ":" : family.writer_failure(*rig, key);
    if (!failure.empty()) {
        if (result) return fail("the writer's run held where it must fail with \"" + failure + "\"");
        bool posted_failure = false;
        for (const std::string& line : posted) posted_failure = posted_failure || line.find(failure) != std::string::npos;
        if (!posted_failure) return fail("failed without \"" + failure + "\" (" + joined(posted) + ")");
        if (refused != 0) {
            // A JAM file is the host's program around the algorithm's bodies, which must be empty.
            bool in_body = api_type != TARVIK_API_TYPE_JAM;
            for (const std::string& line : jam_check::lines_of(read_file(path))) {
                if (line.rfind("' PROCEDURE ", 0) == 0) in_body = true;
                if (line.rfind("' END ", 0) == 0) in_body = api_type != TARVIK_API_TYPE_JAM;
                if (in_body && !line.empty() && line[0] != '\'' && line[0] != '!')
                    return fail("a statement was written for what the device refuses: " + line);
            }
        }
        run.status = TARVIK_SWEEP_PASSED;
        run.detail = refused != 0 ? "fails cleanly with error " + std::to_string(refused) + ", nothing written"
                                  : "fails cleanly: " + failure;
        return run;
    }
    if (!result) return fail("the writer failed (" + joined(posted) + ")");
    const std::string text = read_file(path);
    if (text.empty()) return fail("nothing was written");

    if (api_type == TARVIK_API_TYPE_JAM) {
        // The checker reads the registry the generation left.
        const std::vector<std::string> problems = jam_check::check_structure(text, jam_check::whole_program_context(text));
        if (!problems.empty()) return fail("JAM text: " + problems.front());
    }

    // The file, played on a fresh chain set up as the hardware run's, does what that run does.
    std::unique_ptr<RIG> replay = family.build(key);
    replay->api_type = api_type;
    family.setup(*replay, key);
    if (!replay->setup_error.empty()) return fail(replay->setup_error);
    family.prepare(*replay, key);
    if (fault) fault(replay->fpga());
    if (api_type == TARVIK_API_TYPE_JAM) {
        // A program runs alone: it sees what the device answers and ends with an exit code, 0 only
        // when it succeeded.
        const SIM_JAM_RESULT played = SIM_JAM_PLAYER(replay->sim, TCK).play_text(text, std::string());
        if (!played.ok) return fail("JAM line " + std::to_string(played.line) + ": " + played.message);
        if (played.exit_code != 0)
            return fail("JAM program exits with code " + std::to_string(played.exit_code) + " (" +
                        joined(played.printed) + ")");
        // Nor does it say anything of a failure: a user reading its lines could not tell that it
        // succeeded.
        for (const std::string& line : played.printed)
            if (tarvik_sweep_tells_of_failure(line)) return fail("the JAM program succeeded but printed \"" + line + "\"");
        const CHECKED checked = family.check(*replay, key, api_type);
        run.status = checked.held ? TARVIK_SWEEP_PASSED : TARVIK_SWEEP_FAILED;
        run.detail = std::to_string(played.statements) + " JAM statements run: " + checked.what;
        return run;
    }
    const SIM_SVF_RESULT played = SIM_SVF_PLAYER(replay->sim, TCK).play_text(text);
    if (!played.ok) return fail("SVF line " + std::to_string(played.line) + ": " + played.message);
    const CHECKED checked = family.check(*replay, key, api_type);
    run.status = checked.held ? TARVIK_SWEEP_PASSED : TARVIK_SWEEP_FAILED;
    run.detail = std::to_string(played.statements) + " SVF statements played: " + checked.what;
    return run;
}

}  // namespace

std::string tarvik_sweep_make_scratch_dir(std::string& error) {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        error = "no temporary folder: " + ec.message();
        return std::string();
    }
#ifdef _WIN32
    // A new folder's access follows its parent's; the name is one no folder there had.
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::filesystem::path candidate = temp / ("tarvik-sweep-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, ec)) return candidate.string();
        if (ec) break;
    }
    error = "cannot make a folder in " + temp.string() + (ec ? ": " + ec.message() : std::string());
    return std::string();
#else
    std::string path = (temp / "tarvik-sweep-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
        error = "cannot make a folder in " + temp.string() + ": " + std::strerror(errno);
        return std::string();
    }
    return path;
#endif
}

bool tarvik_sweep_tells_of_failure(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
}

const char* tarvik_sweep_back_end_name(TARVIK_API_TYPE api_type) {
    static const char* const names[] = {"hardware", "jam", "svf"};
    return api_type < TARVIK_API_TYPE_LAST ? names[api_type] : "?";
}

std::vector<TARVIK_SWEEP_RUN> tarvik_sweep(const std::string& scratch_dir, const std::string& key_prefix,
                                           const std::function<void(const TARVIK_SWEEP_RUN&)>& on_run,
                                           const std::function<void(SIM_FPGA&)>& fault, u32 back_ends) {
    const CONFIGURATION configuration;
    const QSPI qspi;
    const SDMMC sdmmc;
    const FUSE fuse;
    const SERIAL_FLASH serial_flash;
    const TRACE trace(scratch_dir);
    const CERTIFICATE certificate;
    const PUF puf;
    const TEST test;
    // By the object name of the database rows.
    const std::pair<const char*, const FAMILY*> families[] = {
        {"SDM_CONFIGURE", &configuration}, {"SDM_QSPI", &qspi}, {"SDM_FUSE", &fuse},
        {"SDM_TRACE_LOG", &trace},         {"TEST_ENGINE", &test},   {"SFL_QSPI", &serial_flash},
        {"SDM_HPS_CERT", &certificate},    {"SDM_COMPACT_CERT", &certificate},                      {"SDM_PUF", &puf},
        {"SDM_SDMMC", &sdmmc},
    };

    std::vector<TARVIK_SWEEP_RUN> runs;
    const TARVIK_DB db;
    for (const auto& row : *db.get_key_to_object_name_map()) {
        const std::string& key = row.first;
        if (key.compare(0, key_prefix.size(), key_prefix) != 0) continue;
        const std::string& object = row.second.object_name;
        const FAMILY* family = nullptr;
        for (const auto& f : families)
            if (object == f.first) family = f.second;
        for (u32 api = TARVIK_API_TYPE_PGM; api < TARVIK_API_TYPE_LAST; ++api) {
            if ((row.second.api_mask & back_ends & (1u << api)) == 0) continue;
            const TARVIK_API_TYPE api_type = static_cast<TARVIK_API_TYPE>(api);
            TARVIK_SWEEP_RUN run;
            run.key = key;
            run.object = object;
            run.api_type = api_type;
            if (family == nullptr) {
                // Without a set-up the key can only show whether the library has an engine for it.
                RIG rig(family_of(key), {OTHER_ID, TARGET_ID}, 1);
                std::unique_ptr<TARVIK> algo(TARVIK::create_algo_object(key, &rig.elements, rig.target, &rig.sim,
                                                                        engine_type_of(key), TARVIK_API_TYPE_PGM,
                                                                        nullptr, nullptr, static_cast<i32>(TCK), nullptr));
                run.status = algo ? TARVIK_SWEEP_FAILED : TARVIK_SWEEP_NO_ENGINE;
                run.detail = algo ? "the sweep has no set-up for object " + object : "no algorithm object";
            } else {
                family->enter();
                try {
                    run = sweep_one(*family, key, object, api_type, scratch_dir, fault);
                } catch (const std::exception& e) {
                    run.status = TARVIK_SWEEP_FAILED;
                    run.detail = std::string("internal error: ") + e.what();
                }
                family->leave();
            }
            runs.push_back(run);
            if (on_run) on_run(run);
        }
    }
    return runs;
}
