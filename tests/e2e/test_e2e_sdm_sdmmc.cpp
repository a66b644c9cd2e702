// SD/MMC keys on the simulated chain through the hardware back-end: the card behind the standard
// simulated FPGA holds the image afterwards, a failure is reported where the card failed, and the
// examined image is the card's.
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmx_settings.h"
#include "partition_table_fixture.h"
#include "prg_flashcat.h"
#include "run_key.h"
#include "scratch_dir.h"
#include "sim_svf_player.h"
#include "sim_sdm_sdmmc.h"
#include "tarvik_element.h"
#include "tarvik_flash_info.h"
#include "tarvik_param.h"
#include "tarvik_test.h"

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TARVIK_TEST_ALLOCATOR_HOOKS 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define TARVIK_TEST_ALLOCATOR_HOOKS 1
#endif
#if defined(TARVIK_TEST_ALLOCATOR_HOOKS)
#  include <sanitizer/allocator_interface.h>
#endif

namespace {

using C = SIM_SDM_SDMMC;

constexpr u64 MB = 1u << 20;
constexpr u64 CARD_SIZE = 1ull << 30;
constexpr u32 ALL_STEPS =
    TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_BLANKCHECK | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY;

const bool reset_database = tarvik_test::add_reset([] { flashcat_test::reset(); });

std::vector<u8> random_bytes(u64 n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<u8> v(static_cast<size_t>(n));
    for (auto& b : v) b = u8(gen());
    return v;
}

// A card behind the SDM and the host's image of it: partition 0 the table sector, then the data
// partitions given as (byte address, byte size); each gets random data with one blank 4 KiB chunk
// when it is large enough.
struct SdmmcChain {
    explicit SdmmcChain(std::vector<std::pair<u64, u64>> parts = {{MB, MB + 4096}, {4 * MB, 0}},
                        u64 card_size = CARD_SIZE, const char* name = "SDMMC_1GB")
        : fpga(chain.add_fpga(0x0362B0DD, DEV_FAMILY_BRISKWATER)),
          card(fpga.sdm.add_family(std::make_unique<SIM_SDM_SDMMC>(fpga.receiver))) {
        fpga.config.set_configured();
        card.insert_card(C::CARD_SD, card_size);
        tarvik_test::PARTITION_SECTOR table;
        table.entries = parts;
        images.push_back(table.build());
        desc = new TARVIK_FLASH_INFO_SDMMC(name, card_size, nullptr, 0);
        desc->add_flash_partition_info(new TARVIK_FLASH_PARTITION_INFO(images.back().data(), 0, 512));
        unsigned seed = 7;
        for (const auto& p : parts) {
            images.push_back(random_bytes(p.second, seed++));
            if (p.second >= 0x3000) std::fill(images.back().begin() + 0x1000, images.back().begin() + 0x2000, 0xFF);
            desc->add_flash_partition_info(
                new TARVIK_FLASH_PARTITION_INFO(p.second ? images.back().data() : nullptr, p.first, p.second));
        }
        addresses.push_back(0);
        for (const auto& p : parts) addresses.push_back(p.first);
        chain.element(0).add_flash_info(desc);
    }
    RUN_KEY_RESULT run(const std::string& operation, u32 flags, TARVIK::PROGRESS_FUNC progress = nullptr,
                       bool* cancel = nullptr, TARVIK_API_TYPE api = TARVIK_API_TYPE_PGM,
                       std::korvel_ofstream* out = nullptr) {
        chain.element(0).set_flags(flags | TARVIK_DB_F_DEV_QV5REVA);
        return run_key(chain, "BRISKWATER:SDM_SDMMC:" + operation, 0, api, out, progress, cancel);
    }
    // The card holds partition i's image.
    bool holds(size_t i) const { return card.peek(addresses[i], images[i].size()) == images[i]; }
    void load_card() {
        for (size_t i = 0; i < images.size(); ++i) card.poke(addresses[i], images[i].data(), images[i].size());
    }

    RUN_KEY_CHAIN chain;
    SIM_FPGA& fpga;
    SIM_SDM_SDMMC& card;
    std::vector<std::vector<u8>> images;
    std::vector<u64> addresses;
    TARVIK_FLASH_INFO_SDMMC* desc = nullptr;
};

std::vector<std::string> errors(const RUN_KEY_RESULT& r) {
    std::vector<std::string> out;
    for (const auto& line : r.posted)
        if (line[0] == 'E' || line[0] == 'W') out.push_back(line);
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<unsigned>& progress_seen() {
    static std::vector<unsigned> seen;
    return seen;
}
void record_progress(unsigned percent) { progress_seen().push_back(percent); }

class E2eSdmmc : public tarvik_test::TarvikTest {};

TEST_F(E2eSdmmc, EraseBlankCheckProgramVerifyLeaveTheImageOnTheCard) {
    for (bool fast_program : {true, false}) {
        for (bool fast_verify : {true, false}) {
            SCOPED_TRACE(std::string(fast_program ? "stream" : "4 KiB writes") + ", " +
                         (fast_verify ? "SHA verify" : "read-back"));
            tarvik_test::reset_all();
            cfg_test::set("PGM_SDMMC_FAST_PROGRAM", fast_program ? "1" : "0");
            cfg_test::set("PGM_SDMMC_FAST_VERIFY", fast_verify ? "1" : "0");
            SdmmcChain s;
            // Whatever the card held before goes with the erase.
            const std::vector<u8> junk(2 * MB, 0x5A);
            s.card.poke(MB, junk.data(), junk.size());
            progress_seen().clear();
            const RUN_KEY_RESULT r = s.run("PROGRAM", ALL_STEPS, record_progress);
            ASSERT_TRUE(r.result) << ::testing::PrintToString(r.posted);
            EXPECT_EQ(errors(r), std::vector<std::string>{});
            EXPECT_TRUE(s.holds(0));
            EXPECT_TRUE(s.holds(1));
            // The erase keeps to the partitions: what lies between them stays.
            EXPECT_EQ(s.card.peek(MB + (MB + 4096), 4096), std::vector<u8>(4096, 0x5A));
            EXPECT_FALSE(s.card.is_open());
            if (!fast_program) {
                // The blank chunk was left as the erase left it.
                const u64 blank = (MB + 0x1000) / 512;
                for (u64 sector = blank; sector < blank + 8; ++sector) EXPECT_EQ(s.card.written_sectors().count(sector), 0u);
                EXPECT_EQ(s.card.written_sectors().count(blank + 8), 1u);
            }
            EXPECT_EQ(s.card.count(C::SDMMC_READ_SHA512) != 0, fast_verify);
            EXPECT_EQ(s.card.count(C::SDMMC_WRITE_FAST), fast_program ? 2u : 0u);
            // Each operation's progress climbs from 0 and never falls within it.
            ASSERT_FALSE(progress_seen().empty());
            size_t falls = 0;
            for (size_t i = 1; i < progress_seen().size(); ++i) falls += progress_seen()[i] < progress_seen()[i - 1];
            EXPECT_LE(falls, 3u) << ::testing::PrintToString(progress_seen());
        }
    }
}

TEST_F(E2eSdmmc, FailuresAreReportedWhereTheCardFailed) {
    struct Case {
        const char* name;
        std::function<void(SdmmcChain&)> arrange;
        std::vector<std::pair<u64, u64>> parts;
        bool ok;
        std::string message;  // a posted error or warning containing this; empty: none at all
    };
    const std::vector<std::pair<u64, u64>> normal = {{MB, MB + 4096}, {4 * MB, 0}};
    const Case cases[] = {
        {"no card", [](SdmmcChain& s) { s.card.insert_card(C::CARD_NONE, 0); }, normal, false,
         "E20064:Error status: Can't recognize flash for device index 1. Ensure the flash is securely connected"},
        {"data ends beyond the card", nullptr, {{CARD_SIZE - 512, 1024}}, false,
         "has exceeds the size of the flash (1024MB)"},
        {"data fills the card exactly", nullptr, {{CARD_SIZE - 4096, 4096}}, true, ""},
        {"card information refused", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_GET_CARD_INFO, 4); }, normal,
         false, "E"},
        {"card information not answered", [](SdmmcChain& s) { s.card.silence_command(C::SDMMC_GET_CARD_INFO); },
         normal, false, "E"},
        {"card information short", [](SdmmcChain& s) { s.card.short_card_info(5); }, normal, false,
         "Can't recognize flash for device index 1"},
        {"card of a size nobody knows", [](SdmmcChain& s) { s.card.insert_card(C::CARD_SD, CARD_SIZE + MB); }, normal,
         false, "Can't recognize flash for device index 1"},
        {"open elsewhere", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_OPEN, 1023); }, normal, false,
         "currently open in another application"},
        {"not configured", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_OPEN, 1); }, normal, false,
         "The device is not configured to setup the flash interface."},
        {"open unknown", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_OPEN, 3); }, normal, false, "Unknown."},
        // The QSPI interface's own text for code 9 is not the card interface's.
        {"open refused with the QSPI code", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_OPEN, 9); }, normal,
         false, "The device refused to open the flash interface with response code 9 (HARDWARE_NOT_READY)."},
        {"open refused otherwise", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_OPEN, 4); }, normal, false,
         "The device refused to open the flash interface with response code 4 (INVALID_COMMAND_PARAMS)."},
        {"open refused with a code nobody named", [](SdmmcChain& s) { s.card.fail_command(C::SDMMC_OPEN, 0x155); },
         normal, false, "The device refused to open the flash interface with response code 341 (NOT_FOUND)."},
        {"partition beyond the card", nullptr, {{CARD_SIZE - 512, 1024}, {MB, 4096}}, false,
         "E20064:Error status: Flash image file's partition 1 cannot fit into flash SDMMC_1GB (1024MB)"},
        {"second partition fails to write",
         [](SdmmcChain& s) {
             s.card.fail_write_at(4 * MB / 512 + 3);
         },
         {{MB, 4096}, {4 * MB, 8192}}, false,
         "E18948:" },
        {"stuck busy", [](SdmmcChain& s) { s.card.busy_forever(true); }, normal, false, "Device busy"},
        {"no erase group", [](SdmmcChain& s) { s.card.insert_card(C::CARD_SD, CARD_SIZE, 0); }, normal, true, ""},
        {"erase group below a sector", [](SdmmcChain& s) { s.card.insert_card(C::CARD_SD, CARD_SIZE, 100); }, normal,
         true, ""},
        // The card is written in whole sectors: a partition off their grid would land shifted or cut short.
        {"partition starting inside a sector", nullptr, {{MB + 256, 512}}, false,
         "Flash image file's partition 1 does not start and end on a 512-byte sector boundary"},
        {"partitions ending inside a sector", nullptr, {{MB, 1000}, {4 * MB, 24}}, false,
         "Flash image file's partition 1 does not start and end on a 512-byte sector boundary"},
        {"data ending inside a sector", nullptr, {{MB, 1000}}, false,
         "Flash image file's partition 1 does not start and end on a 512-byte sector boundary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik_test::reset_all();
        SdmmcChain s(c.parts);
        if (c.arrange) c.arrange(s);
        const RUN_KEY_RESULT r = s.run("PROGRAM", ALL_STEPS);
        EXPECT_EQ(r.result, c.ok) << ::testing::PrintToString(r.posted);
        if (c.message.empty()) {
            EXPECT_EQ(errors(r), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(contains(errors(r), c.message)) << ::testing::PrintToString(r.posted);
        }
        if (c.ok) {
            for (size_t i = 0; i < s.images.size(); ++i) EXPECT_TRUE(s.holds(i)) << "partition " << i;
        }
        // Whatever happened, the interface is left closed.
        EXPECT_FALSE(s.card.is_open());
    }
}

TEST_F(E2eSdmmc, FastProgramFailingAtASectorNamesItsAddress) {
    SdmmcChain s({{MB, 4096}, {4 * MB, 8192}});
    s.card.fail_write_at(4 * MB / 512 + 3);
    const RUN_KEY_RESULT r = s.run("PROGRAM", TARVIK_DB_F_OP_PROGRAM);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(contains(errors(r), "Programming failed on flash 1 at address 0x00400600"))
        << ::testing::PrintToString(r.posted);
    EXPECT_TRUE(s.holds(1));
}

// Where two partitions share sectors the card can hold only one of them; written and verified in
// 4 KiB requests both would take the first one's data there and pass.
TEST_F(E2eSdmmc, PartitionsSharingSectorsAreRefused) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "stream and SHA verify" : "4 KiB writes and read-back");
        tarvik_test::reset_all();
        cfg_test::set("PGM_SDMMC_FAST_PROGRAM", fast ? "1" : "0");
        cfg_test::set("PGM_SDMMC_FAST_VERIFY", fast ? "1" : "0");
        SdmmcChain s({{MB, 8192}, {MB + 4096, 8192}});
        const RUN_KEY_RESULT r = s.run("PROGRAM", ALL_STEPS);
        EXPECT_FALSE(r.result);
        EXPECT_TRUE(contains(errors(r), "Flash image file's partitions 1 and 2 overlap"))
            << ::testing::PrintToString(r.posted);
        EXPECT_EQ(s.card.count(C::SDMMC_ERASE), 0u);
    }
}

// Sector numbers travel in 32 bits: on a card past 2 TiB a partition beyond their reach would wrap
// round onto the card's start, be written there and verified there.
TEST_F(E2eSdmmc, PartitionBeyondTheReachOfSectorNumbersIsRefused) {
    const u64 card = 3ull << 40;
    flashcat_test::add_flash(53, "SDMMC_3TB", card, 0, 0);
    SdmmcChain s({{(2ull << 40) + MB, MB}}, card, "SDMMC_3TB");
    const RUN_KEY_RESULT r = s.run("PROGRAM", ALL_STEPS);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(contains(errors(r), "Flash image file's partition 1 cannot fit into flash SDMMC_3TB"))
        << ::testing::PrintToString(r.posted);
    // Nothing landed where the wrapped sector numbers point.
    EXPECT_EQ(s.card.peek(MB, MB), std::vector<u8>(MB, 0xFF));
}

// From 2 TiB on a card counts 2^32 sectors and more: its size in sectors does not fit in 32 bits,
// yet data that fits must be taken and data past the card still refused.
TEST_F(E2eSdmmc, CardsOfTwoTebibytesAndMoreAreMeasuredWhole) {
    constexpr u64 TB = 1ull << 40;
    struct Case {
        const char* name;
        u64 card;
        std::pair<u64, u64> part;
        bool ok;
    };
    const Case cases[] = {
        {"2 TiB card, data at its start", 2 * TB, {MB, 4096}, true},
        {"2 TiB card, data up to the last sector number", 2 * TB, {2 * TB - 512 - 4096, 4096}, true},
        {"2 TiB card, data past its end", 2 * TB, {2 * TB - 512, 1024}, false},
        {"3 TiB card, data past 1 TiB", 3 * TB, {3 * TB / 2, 4096}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik_test::reset_all();
        flashcat_test::add_flash(53, "SDMMC_2TB", 2 * TB, 0, 0);
        flashcat_test::add_flash(53, "SDMMC_3TB", 3 * TB, 0, 0);
        SdmmcChain s({c.part}, c.card, c.card == 2 * TB ? "SDMMC_2TB" : "SDMMC_3TB");
        const RUN_KEY_RESULT r = s.run("PROGRAM", ALL_STEPS);
        EXPECT_EQ(r.result, c.ok) << ::testing::PrintToString(r.posted);
        if (c.ok) {
            EXPECT_EQ(errors(r), std::vector<std::string>{});
            EXPECT_TRUE(s.holds(1));
        } else {
            EXPECT_TRUE(contains(errors(r), "has exceeds the size of the flash (2097152MB)"))
                << ::testing::PrintToString(r.posted);
            EXPECT_EQ(s.card.count(C::SDMMC_ERASE), 0u);
        }
    }
}

// A partition the host gave sectors but no data cannot be written or verified: refused with a
// message on every back-end and either way of programming and verifying, before the card is touched.
TEST_F(E2eSdmmc, PartitionWithoutDataIsRefused) {
    struct Case {
        const char* operation;
        u32 flags;
        bool fast;
        TARVIK_API_TYPE api;
    };
    const Case cases[] = {
        {"VERIFY", TARVIK_DB_F_OP_VERIFY, true, TARVIK_API_TYPE_PGM},
        {"VERIFY", TARVIK_DB_F_OP_VERIFY, false, TARVIK_API_TYPE_PGM},
        {"PROGRAM", ALL_STEPS, false, TARVIK_API_TYPE_PGM},
        {"PROGRAM", TARVIK_DB_F_OP_PROGRAM, false, TARVIK_API_TYPE_SVF},
        {"VERIFY", TARVIK_DB_F_OP_VERIFY, true, TARVIK_API_TYPE_SVF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + (c.fast ? ", fast" : ", 4 KiB requests") +
                     (c.api == TARVIK_API_TYPE_SVF ? ", SVF" : ""));
        tarvik_test::reset_all();
        cfg_test::set("PGM_SDMMC_FAST_PROGRAM", c.fast ? "1" : "0");
        cfg_test::set("PGM_SDMMC_FAST_VERIFY", c.fast ? "1" : "0");
        tarvik_test::ScratchDir dir;
        SdmmcChain s({{MB, 8192}});
        s.load_card();
        s.desc->get_flash_partition_info(1)->set_bv(nullptr);
        const std::vector<u8> junk(8192, 0x5A);
        s.card.poke(MB, junk.data(), junk.size());
        std::korvel_ofstream out;
        if (c.api == TARVIK_API_TYPE_SVF) out.open(dir.file("run.svf"));
        const RUN_KEY_RESULT r =
            s.run(c.operation, c.flags, nullptr, nullptr, c.api, c.api == TARVIK_API_TYPE_SVF ? &out : nullptr);
        EXPECT_FALSE(r.result);
        EXPECT_TRUE(contains(errors(r), "Partition 1 holds no data for flash 1 at address 0x00100000"))
            << ::testing::PrintToString(r.posted);
        EXPECT_EQ(s.card.peek(MB, junk.size()), junk);
    }
}

// A card may take seconds to accept a fast write. The request after a partition's write-status
// poll must wait as long as the first one did, not the poll's shorter time.
TEST_F(E2eSdmmc, FastWriteAfterAPollWaitsItsOwnTime) {
    cfg_test::set("PGM_SDMMC_FAST_PROGRAM", "1");
    const std::vector<std::pair<u64, u64>> parts = {{MB, 4096}, {4 * MB, 8192}};
    // How many answered commands come before the second partition's request (the table is first).
    uint32_t skip = 0;
    {
        SdmmcChain probe(parts);
        ASSERT_TRUE(probe.run("PROGRAM", TARVIK_DB_F_OP_PROGRAM).result);
        uint32_t requests = 0;
        for (const SIM_SDM_LOG_ENTRY& e : probe.fpga.sdm.log()) {
            if (e.command.code == C::SDMMC_WRITE_FAST && ++requests == 2) break;
            skip += e.answered;
        }
        ASSERT_EQ(requests, 2u);
    }
    SdmmcChain s(parts);
    s.fpga.sdm.faults.inject(SIM_SDM_FAULT_DELAY_RESPONSE, skip, 3000000);
    const RUN_KEY_RESULT r = s.run("PROGRAM", TARVIK_DB_F_OP_PROGRAM);
    EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
    EXPECT_EQ(s.fpga.sdm.faults.pending(), 0u);
    EXPECT_TRUE(s.holds(1));
    EXPECT_TRUE(s.holds(2));
}

TEST_F(E2eSdmmc, StreamRefusedFailsTheProgramEvenWithTheCardIdle) {
    SdmmcChain s;
    s.fpga.receiver.set_credit(4096, 0);
    const RUN_KEY_RESULT r = s.run("PROGRAM", TARVIK_DB_F_OP_PROGRAM);
    EXPECT_FALSE(r.result) << ::testing::PrintToString(r.posted);
    EXPECT_FALSE(errors(r).empty());
    EXPECT_FALSE(s.card.is_open());
}

TEST_F(E2eSdmmc, ReadBackVerifyNamesTheWrongWord) {
    cfg_test::set("PGM_SDMMC_FAST_VERIFY", "0");
    SdmmcChain s;
    s.load_card();
    s.card.corrupt_word(MB + 0x2004 + 4 * 5, 0x100);
    const RUN_KEY_RESULT r = s.run("VERIFY", TARVIK_DB_F_OP_VERIFY);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(errors(r), std::vector<std::string>{"E19107:Verification failed on flash 1 at address 0x00102018/"
                                                  "ETARVIK_DEVICE_VERIFY_ERROR"});
}

TEST_F(E2eSdmmc, CancelMidStreamStillClosesTheInterface) {
    SdmmcChain s;
    bool cancel = true;
    const RUN_KEY_RESULT r = s.run("PROGRAM", TARVIK_DB_F_OP_PROGRAM, nullptr, &cancel);
    EXPECT_FALSE(r.result);
    EXPECT_FALSE(s.holds(1));
    EXPECT_EQ(s.card.count(C::SDMMC_CLOSE), 1u);
    EXPECT_FALSE(s.card.is_open());
}

// A spurious digest for the first 16 MiB block narrows down to nothing and the run goes on; real
// corruption in the third block is found by its sub-block and read back to its word.
TEST_F(E2eSdmmc, ShaVerifyNarrowsDownToTheCorruptWord) {
    const u64 start = 8 * MB;
    SdmmcChain s({{start, 48 * MB}});
    s.load_card();
    s.card.wrong_digest_once(start / 512);
    const u64 bad = start + 32 * MB + 5 * MB + 12;
    s.card.corrupt_word(bad, 0x8000);
    const RUN_KEY_RESULT r = s.run("VERIFY", TARVIK_DB_F_OP_VERIFY);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(errors(r), std::vector<std::string>{"E19107:Verification failed on flash 1 at address 0x02D0000C/"
                                                  "ETARVIK_DEVICE_VERIFY_ERROR"});
    // The table sector, three main blocks, all 256 sub-blocks of the first (they match) and the
    // third's up to the corrupt one: the second block was never narrowed down.
    EXPECT_EQ(s.card.count(C::SDMMC_READ_SHA512), 1u + 3u + 256u + 81u);
}

// A stream the receiver takes in pieces that end within sectors: the card stores each sector whole,
// in order, whatever piece it arrived in.
TEST_F(E2eSdmmc, StreamTakenInPiecesThatSplitSectors) {
    cfg_test::set("PGM_SDMMC_FAST_PROGRAM", "1");
    SdmmcChain s;
    s.fpga.receiver.set_credit(1000, 10);
    const RUN_KEY_RESULT r = s.run("PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM);
    ASSERT_TRUE(r.result) << ::testing::PrintToString(r.posted);
    EXPECT_TRUE(s.holds(0));
    EXPECT_TRUE(s.holds(1));
    EXPECT_EQ(s.card.count(C::SDMMC_WRITE_FAST), 2u);
}

#if defined(TARVIK_TEST_ALLOCATOR_HOOKS)
// Live bytes in allocations of a megabyte or more, and their peak since the last reset: what a
// run holds of an image, a card or a stream block, the allocator's own bookkeeping left out.
struct LARGE_ALLOCATIONS {
    static constexpr size_t LARGE = size_t(1) << 20;
    static std::atomic<uint64_t>& live() {
        static std::atomic<uint64_t> n{0};
        return n;
    }
    static std::atomic<uint64_t>& peak() {
        static std::atomic<uint64_t> n{0};
        return n;
    }
    static void on_malloc(const volatile void*, size_t size) {
        if (size < LARGE) return;
        const uint64_t now = live() += size;
        uint64_t seen = peak();
        while (now > seen && !peak().compare_exchange_weak(seen, now)) {
        }
    }
    static void on_free(const volatile void* p) {
        const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
        if (size >= LARGE) live() -= size;
    }
    static void install() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        (void)installed;
    }
    // The peak from now on, counted above what is live now.
    static void reset() { peak() = live().load(); }
    static uint64_t peak_above(uint64_t base) { return peak() - base; }
};

// A large partition streamed onto the card and examined back is held no more often than the card,
// the stream's block and the examined image need: the card model takes whole sectors straight from
// the stream instead of copying each block first, and the examined image is handed to the
// descriptor instead of copied into it.
TEST_F(E2eSdmmc, LargePartitionsAreNotHeldTwice) {
    constexpr u64 SIZE = 8 * MB;
    LARGE_ALLOCATIONS::install();
    SdmmcChain s({{MB, SIZE}});
    uint64_t base = LARGE_ALLOCATIONS::live();
    LARGE_ALLOCATIONS::reset();
    const RUN_KEY_RESULT programmed = s.run("PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM);
    ASSERT_TRUE(programmed.result) << ::testing::PrintToString(programmed.posted);
    ASSERT_TRUE(s.holds(1));
    const uint64_t program_peak = LARGE_ALLOCATIONS::peak_above(base);

    base = LARGE_ALLOCATIONS::live();
    LARGE_ALLOCATIONS::reset();
    const RUN_KEY_RESULT examined = s.run("EXAMINE", TARVIK_DB_F_OP_EXAMINE);
    ASSERT_TRUE(examined.result) << ::testing::PrintToString(examined.posted);
    ASSERT_EQ(s.desc->get_bv_n_bytes(), 512 + SIZE);
    EXPECT_TRUE(std::equal(s.images[1].begin(), s.images[1].end(), s.desc->get_flash_partition_info(1)->get_bv()));
    const uint64_t examine_peak = LARGE_ALLOCATIONS::peak_above(base);
    // The stream's block (half the partition at most), the engine's spare and the chain's capture
    // of it: 12 MiB; a copy of each block in the card model made it 16.
    EXPECT_LT(program_peak, SIZE * 7 / 4) << "program peak " << (program_peak >> 20) << " MiB";
    // The examined image once (a copy for the descriptor made it twice).
    EXPECT_LT(examine_peak, SIZE * 3 / 2) << "examine peak " << (examine_peak >> 20) << " MiB";
}
#endif

TEST_F(E2eSdmmc, ExamineReadsTheCardsTable) {
    struct Case {
        const char* name;
        std::function<void(tarvik_test::PARTITION_SECTOR&)> arrange;
        bool ok;
        std::string message;
        bool from_card;  // the examined partitions are the card's
    };
    const Case cases[] = {
        {"valid", nullptr, true, "", true},
        {"no signature", [](tarvik_test::PARTITION_SECTOR& t) { t.signature = false; }, false,
         "Examine failed on flash 1. No MBR table found in flash", false},
        {"no 0xA2 entry", [](tarvik_test::PARTITION_SECTOR& t) { t.type_a2 = false; }, false,
         "Examine failed on flash 1. No valid partition type (0xA2) found in flash", false},
        {"bad magic", [](tarvik_test::PARTITION_SECTOR& t) { t.magic = 0x12345678; }, true,
         "W18987:", false},
        {"bad checksum", [](tarvik_test::PARTITION_SECTOR& t) { t.bad_crc = true; }, true, "Partition info is corrupted",
         false},
        {"partition beyond the card",
         [](tarvik_test::PARTITION_SECTOR& t) { t.entries.push_back({CARD_SIZE - 4096, 1ull << 40}); }, false,
         "Examine failed on flash 1. Partition info is corrupted", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik_test::reset_all();
        SdmmcChain s({{MB, 8192}});
        s.load_card();
        // The card's own table lists two partitions the host never gave.
        tarvik_test::PARTITION_SECTOR table;
        table.entries = {{2 * MB, 4096}, {3 * MB, 1024}};
        if (c.arrange) c.arrange(table);
        const std::vector<u8> sector = table.build();
        s.card.poke(0, sector.data(), 512);
        const std::vector<u8> a = random_bytes(4096, 21), b = random_bytes(1024, 22);
        s.card.poke(2 * MB, a.data(), a.size());
        s.card.poke(3 * MB, b.data(), b.size());

        const RUN_KEY_RESULT r = s.run("EXAMINE", TARVIK_DB_F_OP_EXAMINE);
        EXPECT_EQ(r.result, c.ok) << ::testing::PrintToString(r.posted);
        if (c.message.empty()) {
            EXPECT_EQ(errors(r), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(contains(errors(r), c.message)) << ::testing::PrintToString(r.posted);
        }
        if (!c.ok) continue;
        // The engine is gone: the data belongs to the descriptor now.
        ASSERT_TRUE(s.desc->owns_bv());
        for (u32 i = 0; i < s.desc->get_partition_count(); ++i) {
            const TARVIK_FLASH_PARTITION_INFO* p = s.desc->get_flash_partition_info(i);
            ASSERT_NE(p->get_bv(), nullptr);
            EXPECT_EQ(std::vector<u8>(p->get_bv(), p->get_bv() + p->get_size()), s.card.peek(p->get_address(), p->get_size()))
                << "partition " << i;
        }
        EXPECT_EQ(s.desc->get_partition_count(), c.from_card ? 3u : 2u);
    }
}

// A card's table may name a partition larger than the host's memory: the examine fails with a
// message instead of taking the host down.
TEST_F(E2eSdmmc, ExamineOfPartitionsPastTheHostsMemoryFailsWithAMessage) {
    constexpr u64 TB = 1ull << 40;
    flashcat_test::add_flash(53, "SDMMC_2TB", 2 * TB, 0, 0);
    SdmmcChain s({{MB, 4096}}, 2 * TB, "SDMMC_2TB");
    tarvik_test::PARTITION_SECTOR table;
    table.entries = {{MB, 3 * TB / 2}};
    const std::vector<u8> sector = table.build();
    s.card.poke(0, sector.data(), 512);
    const RUN_KEY_RESULT r = s.run("EXAMINE", TARVIK_DB_F_OP_EXAMINE);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(contains(errors(r), "Examine failed on flash 1. Not enough memory for the 1649267442176 bytes"))
        << ::testing::PrintToString(r.posted);
    EXPECT_EQ(s.card.count(C::SDMMC_READ), 1u);
}

// The SVF file of a run, replayed by the player on a fresh card, does what the run meant: the file
// of ERASE+PROGRAM+VERIFY leaves the image on the card, and the file of VERIFY fails on a card
// with one byte wrong.
TEST_F(E2eSdmmc, SvfFilesReplayedOnASimulatedCard) {
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "stream and SHA verify" : "4 KiB writes and read-back");
        tarvik_test::reset_all();
        cfg_test::set("PGM_SDMMC_FAST_PROGRAM", fast ? "1" : "0");
        cfg_test::set("PGM_SDMMC_FAST_VERIFY", fast ? "1" : "0");
        tarvik_test::ScratchDir dir;
        const std::vector<std::pair<u64, u64>> parts = {{MB, 0x8000}, {4 * MB, 0}};
        SdmmcChain written(parts);
        auto write = [&](const std::string& operation, u32 flags) {
            std::korvel_ofstream out;
            out.open(dir.file("run.svf"));
            const RUN_KEY_RESULT r = written.run(operation, flags, nullptr, nullptr, TARVIK_API_TYPE_SVF, &out);
            EXPECT_TRUE(r.result) << ::testing::PrintToString(r.posted);
            out.close();
            return tarvik_test::ScratchDir::read(dir.file("run.svf"));
        };
        const std::string program =
            write("PROGRAM", TARVIK_DB_F_OP_ERASE | TARVIK_DB_F_OP_PROGRAM | TARVIK_DB_F_OP_VERIFY);
        const std::string verify = write("VERIFY", TARVIK_DB_F_OP_VERIFY);

        SdmmcChain replay(parts);
        // A card done writing reads idle at once: the file waits its time before the status read.
        replay.card.set_busy_polls(0);
        const std::vector<u8> junk(3 * MB, 0x5A);
        replay.card.poke(0, junk.data(), junk.size());
        const SIM_SVF_RESULT r = SIM_SVF_PLAYER(replay.chain.sim, replay.chain.sim.get_jtag_clock()).play_text(program);
        ASSERT_TRUE(r.ok) << "line " << r.line << ": " << r.message;
        EXPECT_TRUE(replay.holds(0));
        EXPECT_TRUE(replay.holds(1));

        for (bool corrupt : {false, true}) {
            SdmmcChain device(parts);
            device.load_card();
            const u8 wrong = u8(device.images[1][0x2345] ^ 0x10);
            if (corrupt) device.card.poke(MB + 0x2345, &wrong, 1);
            const SIM_SVF_RESULT v = SIM_SVF_PLAYER(device.chain.sim, device.chain.sim.get_jtag_clock()).play_text(verify);
            EXPECT_EQ(v.ok, !corrupt) << "line " << v.line << ": " << v.message;
            EXPECT_EQ(v.mismatch, corrupt);
        }
    }
}

// Broken calls are the caller's fault, never the card's: unknown names, lists of the wrong shape
// and an element the engine does not serve are internal errors.
TEST_F(E2eSdmmc, BrokenCallsAreInternalErrors) {
    SdmmcChain s;
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_SDMMC, &s.chain.elements, 0, s.chain.handle()));
    ASSERT_NE(algo, nullptr);
    TARVIK_PARAM* dword = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    EXPECT_INTERNAL_ERROR(algo->do_func("no_such_procedure", {}), "Unrecognize function name");
    EXPECT_INTERNAL_ERROR(algo->do_func("set_flash_detect_mode", {dword}), "pl.size() == 1 && pl.at(0)->is_bool()");
    EXPECT_INTERNAL_ERROR(algo->do_func("erase", {dword}), "pl.size() == 3");
    EXPECT_INTERNAL_ERROR(algo->do_func("check_flash_params", {dword}), "pl.size() == 2");
    // Nothing is open before init.
    EXPECT_FALSE(algo->do_func("get_flash_size_bytes", {dword, TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "")}));
    algo.reset();

    // An element without the device flag the engine serves.
    s.chain.element(0).set_flags(TARVIK_DB_F_OP_VERIFY);
    std::unique_ptr<TARVIK> run(TARVIK::create_algo_object("BRISKWATER:SDM_SDMMC:VERIFY", &s.chain.elements, 0,
                                                           s.chain.handle(), TARVIK_ENGINE_TYPE_SDM_SDMMC,
                                                           TARVIK_API_TYPE_PGM, nullptr, nullptr, 1000000, nullptr));
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->init());
    EXPECT_INTERNAL_ERROR(run->execute(), "TARVIK_DB_F_DEV_QV5REVA");
    run->terminate(false);
    EXPECT_FALSE(s.card.is_open());
}

TEST_F(E2eSdmmc, DetectModeFindsTheCardBySize) {
    SdmmcChain s;
    s.card.insert_card(C::CARD_MMC, 4ull << 30);
    std::unique_ptr<TARVIK> algo(
        TARVIK::create_custom_tarvik_object(TARVIK_ENGINE_TYPE_SDM_SDMMC, &s.chain.elements, 0, s.chain.handle()));
    ASSERT_NE(algo, nullptr);
    TARVIK_PARAM* low = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    TARVIK_PARAM* high = TARVIK_PARAM::alloc_dword(algo.get(), 0, false, "");
    ASSERT_TRUE(algo->do_func("set_flash_detect_mode", {TARVIK_PARAM::alloc_bool(algo.get(), true, true, "")}));
    ASSERT_TRUE(algo->init());
    ASSERT_TRUE(algo->do_func("get_flash_size_bytes", {low, high}));
    EXPECT_EQ(low->get_dword(), 0u);
    EXPECT_EQ(high->get_dword(), 1u);
    algo->terminate(true);
    EXPECT_FALSE(algo->do_func("get_flash_size_bytes", {low, high}));
    EXPECT_FALSE(s.card.is_open());
    // The element's own descriptor was left alone.
    EXPECT_EQ(s.desc->get_name(), "SDMMC_1GB");
}

}  // namespace
