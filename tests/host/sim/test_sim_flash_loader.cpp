// The simulated serial flash and the flash-loader node, against the serial command set and the
// loader protocol alone.
#include <memory>
#include <string>
#include <vector>

#include "sim_bits.h"
#include "sim_flash_loader.h"
#include "tarvik_test.h"

namespace {

using F = SIM_SERIAL_FLASH;

uint8_t rev(uint8_t v) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
        if (v & (1 << b)) r |= uint8_t(0x80 >> b);
    return r;
}

// Bytes as the line carries them: each most significant bit first.
std::vector<uint8_t> wire(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = rev(bytes[i]);
    return out;
}

class SimSerialFlash : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        flash.set_clock([this] { return now_ns; });
        flash.set_busy_times(100, 1000, 5000, 20000);
    }
    void send(const std::vector<uint8_t>& bytes) {
        const std::vector<uint8_t> w = wire(bytes);
        flash.transact(w.data(), uint32_t(8 * w.size()), nullptr);
    }
    // Sends `bytes` and clocks `n_answer` more bytes, returning them as the flash sent them.
    std::vector<uint8_t> ask(const std::vector<uint8_t>& bytes, uint32_t n_answer, uint32_t extra_bits = 0) {
        std::vector<uint8_t> w = wire(bytes);
        const uint32_t n_bits = uint32_t(8 * (bytes.size() + n_answer)) + extra_bits;
        w.resize(sim_bytes_for(n_bits), 0);
        std::vector<uint8_t> miso(w.size(), 0);
        flash.transact(w.data(), n_bits, miso.data());
        std::vector<uint8_t> out(n_answer);
        sim_copy_bits(out.data(), 0, miso.data(), 8 * bytes.size() + extra_bits, 8 * n_answer);
        for (auto& b : out) b = rev(b);
        return out;
    }
    void wait_us(uint64_t us) { now_ns += us * 1000; }

    uint64_t now_ns = 0;
    F flash{1u << 20, 0x10000, 0x14305A, 8};
};

TEST_F(SimSerialFlash, ProgramsByAndWithinThePageAndErasesWholeSectors) {
    EXPECT_EQ(ask({F::OP_READ_ID}, 3), (std::vector<uint8_t>{0x5A, 0x30, 0x14}));
    send({F::OP_WRITE_ENABLE});
    send({F::OP_PAGE_PROGRAM, 0x01, 0x00, 0xFE, 0xF0, 0x0F, 0x55});
    EXPECT_TRUE(flash.is_busy());
    EXPECT_EQ(ask({F::OP_READ_STATUS}, 2), (std::vector<uint8_t>{0x01, 0x01}));
    EXPECT_EQ(ask({F::OP_READ_STATUS}, 10), std::vector<uint8_t>(10, 0x01));  // for as long as it is clocked
    wait_us(100);
    EXPECT_FALSE(flash.is_busy());
    std::vector<uint8_t> b(3);
    flash.peek(0x100FE, b.data(), 3);
    // The third byte wrapped to the start of the page.
    EXPECT_EQ(b, (std::vector<uint8_t>{0xF0, 0x0F, 0xFF}));
    flash.peek(0x10000, b.data(), 1);
    EXPECT_EQ(b[0], 0x55);
    // Programming ANDs; asking for a 1 where a 0 is is a violation.
    send({F::OP_WRITE_ENABLE});
    send({F::OP_PAGE_PROGRAM, 0x01, 0x00, 0xFE, 0x3C});
    wait_us(100);
    flash.peek(0x100FE, b.data(), 1);
    EXPECT_EQ(b[0], 0x30);
    ASSERT_EQ(flash.violations().size(), 1u);
    EXPECT_EQ(flash.violations()[0], "program of unerased bits at 0x000100FE");
    // A 4 KiB erase takes the sector the address falls in; fast read skips its dummy clocks.
    send({F::OP_WRITE_ENABLE});
    send({F::OP_ERASE_4K, 0x01, 0x08, 0x00});
    wait_us(999);
    EXPECT_TRUE(flash.is_busy());
    wait_us(1);
    EXPECT_TRUE(flash.is_erased(0x10000, 0x1000));
    flash.poke(0x20000, std::vector<uint8_t>{0x12, 0x34}.data(), 2);
    EXPECT_EQ(ask({F::OP_FAST_READ, 0x02, 0x00, 0x00}, 2, 8), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(ask({F::OP_READ, 0x02, 0x00, 0x00}, 2), (std::vector<uint8_t>{0x12, 0x34}));
    // 4-byte mode reads a four-byte address.
    send({F::OP_ENTER_4B});
    EXPECT_EQ(ask({F::OP_READ, 0x00, 0x02, 0x00, 0x00}, 1), (std::vector<uint8_t>{0x12}));
    EXPECT_EQ(flash.violations().size(), 1u);
}

TEST_F(SimSerialFlash, CommandsWithoutWriteEnableOrWhileBusyAreViolations) {
    send({F::OP_ERASE_SECTOR, 0x00, 0x00, 0x00});
    send({F::OP_WRITE_ENABLE});
    send({F::OP_ERASE_SECTOR, 0x00, 0x00, 0x00});
    send({F::OP_WRITE_ENABLE});
    send({F::OP_PAGE_PROGRAM, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(flash.violations(),
              (std::vector<std::string>{"erase without write enable", "page program while busy"}));
    EXPECT_EQ(flash.erase_count(), 1u);
    EXPECT_EQ(flash.program_count(), 0u);
    // Injected faults: a failed program leaves the array and raises the flag; a stuck busy stays.
    wait_us(5000);
    flash.faults.inject(SIM_SFLASH_FAULT_PROGRAM_FAIL);
    send({F::OP_WRITE_ENABLE});
    send({F::OP_PAGE_PROGRAM, 0x00, 0x00, 0x00, 0x00});
    EXPECT_TRUE(flash.is_erased(0, 1));
    EXPECT_EQ(ask({F::OP_READ_FLAG_STATUS}, 1)[0] & F::FLAG_PROGRAM_FAIL, F::FLAG_PROGRAM_FAIL);
    wait_us(100);
    flash.faults.inject(SIM_SFLASH_FAULT_STUCK_BUSY);
    send({F::OP_WRITE_ENABLE});
    send({F::OP_ERASE_4K, 0x00, 0x00, 0x00});
    wait_us(1000000);
    EXPECT_TRUE(flash.is_busy());
}

// A failed erase or program ends ready like any other; its flag stays through later operations
// until the clear-flag command.
TEST_F(SimSerialFlash, FailFlagsStayUntilCleared) {
    auto flags = [&] { return ask({F::OP_READ_FLAG_STATUS}, 1)[0]; };
    EXPECT_EQ(flags(), F::FLAG_READY);
    flash.poke(0x2000, std::vector<uint8_t>{0x00}.data(), 1);
    flash.faults.inject(SIM_SFLASH_FAULT_ERASE_FAIL);
    send({F::OP_WRITE_ENABLE});
    send({F::OP_ERASE_4K, 0x00, 0x20, 0x00});
    EXPECT_EQ(flags(), F::FLAG_ERASE_FAIL);
    wait_us(1000);
    EXPECT_EQ(flags(), F::FLAG_READY | F::FLAG_ERASE_FAIL);
    EXPECT_FALSE(flash.is_erased(0x2000, 1));
    // A program that works leaves the erase flag; one that fails adds its own.
    for (bool fail : {false, true}) {
        if (fail) flash.faults.inject(SIM_SFLASH_FAULT_PROGRAM_FAIL);
        send({F::OP_WRITE_ENABLE});
        send({F::OP_PAGE_PROGRAM, 0x00, 0x00, uint8_t(fail), 0x5A});
        wait_us(100);
    }
    EXPECT_EQ(flags(), F::FLAG_READY | F::FLAG_ERASE_FAIL | F::FLAG_PROGRAM_FAIL);
    EXPECT_EQ(ask({F::OP_READ, 0x00, 0x00, 0x00}, 2), (std::vector<uint8_t>{0x5A, 0xFF}));
    send({F::OP_CLEAR_FLAG_STATUS});
    EXPECT_EQ(flags(), F::FLAG_READY);
    EXPECT_TRUE(flash.violations().empty());
}

// The loader node driven directly, as the hub hands it VIR and VDR accesses.
class SimFlashLoader : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        loader.attach_flash(flash);
        loader.set_granted(true);
    }
    void vir(uint32_t v) { loader.vir_update(v, 13); }
    // One VDR access: capture, then update with `bits`.
    std::vector<uint8_t> vdr(const std::vector<uint8_t>& bits, uint32_t length) {
        std::vector<uint8_t> cap(sim_bytes_for(length), 0);
        loader.vdr_capture(cap.data(), length);
        std::vector<uint8_t> upd(bits);
        upd.resize(sim_bytes_for(length), 0);
        loader.vdr_update(upd.data(), length);
        return cap;
    }
    // A read or page command frame: opcode and 3-byte address on the wire, then data unchanged.
    static std::vector<uint8_t> frame(uint8_t op, uint32_t address, const std::vector<uint8_t>& data = {}) {
        std::vector<uint8_t> f = wire({op, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)});
        f.insert(f.end(), data.begin(), data.end());
        return f;
    }

    F flash{1u << 20, 0x10000, 0x14305A, 8};
    SIM_FLASH_LOADER loader;
};

TEST_F(SimFlashLoader, PageWritesRunAtTheClosingRequestWithTheirPrefix) {
    std::vector<uint8_t> page(256);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i);
    std::vector<uint8_t> f = wire({F::OP_WRITE_ENABLE, 0x00});
    const std::vector<uint8_t> cmd = frame(F::OP_PAGE_PROGRAM, 0x300, page);
    f.insert(f.end(), cmd.begin(), cmd.end());
    vir(0x041);
    vdr(f, 2108);
    EXPECT_EQ(flash.program_count(), 0u);
    vir(0xFFF);
    EXPECT_EQ(flash.program_count(), 1u);
    EXPECT_EQ(flash.image_view(0x300, 256), page);
    // An all-zero page frame does nothing; a page left open is a violation.
    vir(0x041);
    vdr({}, 2108);
    vir(0xFFF);
    EXPECT_EQ(flash.program_count(), 1u);
    EXPECT_TRUE(loader.violations().empty());
    vir(0x041);
    vdr(f, 2108);
    vir(0x400);
    vir(0x010);
    vdr({}, 8);
    EXPECT_EQ(loader.violations(), (std::vector<std::string>{"page write not closed before VIR 0x400",
                                                             "VIR 0x010 without its load"}));
}

TEST_F(SimFlashLoader, PageReadsArePipelinedAndFillCrcSlots) {
    std::vector<uint8_t> image(0x300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    flash.poke_image(0, image);
    vir(0x009);
    vdr(frame(F::OP_READ, 0x000), 2108);
    vir(0x081);
    // Each scan shows the page the scan before latched, one clock late after opcode and address.
    for (uint32_t page = 0; page < 3; ++page) {
        const std::vector<uint8_t> cap = vdr(frame(F::OP_READ, (page + 1) * 0x100), 2108);
        std::vector<uint8_t> data(256);
        sim_copy_bits(data.data(), 0, cap.data(), 33, 2048);
        EXPECT_EQ(data, std::vector<uint8_t>(image.begin() + page * 256, image.begin() + page * 256 + 256)) << page;
    }
    // CRC mode: a load, then each push carries its own page; the capture gives one CRC per push.
    vir(0x009);
    vdr(frame(F::OP_READ, 0x100), 2108);
    vir(0x081);
    vdr(frame(F::OP_READ, 0x100), 2108);
    vdr(frame(F::OP_READ, 0x200), 2108);
    vir(0x089);
    const std::vector<uint8_t> slots = vdr({}, 8192);
    auto crc_of = [&](uint32_t address) {
        uint16_t crc = 0;
        for (uint32_t i = 0; i < 256; ++i) {
            crc = uint16_t(crc ^ (rev(image[address + i]) << 8));
            for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    };
    EXPECT_EQ(slots[0] | slots[1] << 8, crc_of(0x100));
    EXPECT_EQ(slots[2] | slots[3] << 8, crc_of(0x200));
    EXPECT_EQ(slots[4] | slots[5] << 8, 0);
    EXPECT_TRUE(loader.violations().empty());
}

// A whole flash streamed through the loader is millions of events: the record keeps its first
// EVENT_LIMIT and counts the rest, and a clear starts it afresh.
TEST_F(SimFlashLoader, EventRecordIsBounded) {
    const size_t limit = SIM_FLASH_LOADER::EVENT_LIMIT;
    for (size_t i = 0; i < limit + 5; ++i) vir(i < limit ? 0xFFF : 0xF00);
    ASSERT_EQ(loader.events().size(), limit);
    EXPECT_EQ(loader.events().back().value, 0xFFFu);
    EXPECT_EQ(loader.events_dropped(), 5u);
    EXPECT_LE(loader.events().capacity() * sizeof(SIM_LOADER_EVENT), 2 * limit * sizeof(SIM_LOADER_EVENT));
    // The loader still acts on what it no longer records.
    EXPECT_EQ(loader.get_release_count(), 5u);
    loader.clear_events();
    EXPECT_EQ(loader.events_dropped(), 0u);
    vir(0x009);
    EXPECT_EQ(loader.vir_values(), (std::vector<uint32_t>{0x009}));
}

}  // namespace
