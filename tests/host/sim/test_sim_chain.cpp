#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

#include "drv_chainlink.h"
#include "drv_scanengine.h"
#include "sim_chain.h"
#include "tarvik_test.h"

namespace {

constexpr uint32_t ID0 = 0x0341A0DD;
constexpr uint32_t ID1 = 0x0362B0DD;

size_t bytes_for(uint32_t bits) { return (bits + 7) / 8; }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const PGMDEV_JTAG_INSTR& entry(DEV_FAMILY_ENUM family, uint32_t index) {
    return JAPI::get_family_jtag_instruction(family)[index];
}

// A device with the registers the engine has to serve beyond the plain ones: a 34-bit FIFO word
// register (each access captures the number of accesses so far and takes one word) and a stream
// register that takes any length (captures a byte pattern, keeps what it is given).
class FifoDevice : public SIM_DEVICE {
public:
    FifoDevice(uint32_t idcode, uint32_t ir_length, std::string name, DEV_FAMILY_ENUM family)
        : SIM_DEVICE(idcode, ir_length, std::move(name), family) {
        attach(JAPI_INSTR_SDM_COMMAND, m_fifo);
        attach(JAPI_INSTR_PROGRAM, m_stream);
    }
    std::vector<uint64_t> words;
    uint32_t fifo_accesses = 0;
    std::vector<uint8_t> stream;
    uint32_t stream_bits = 0;

    static uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

private:
    struct FIFO : SIM_REGISTER {
        FifoDevice& d;
        explicit FIFO(FifoDevice& dev) : d(dev) {}
        uint32_t length() const override { return 34; }
        void capture(uint8_t* bits, uint32_t) override {
            const uint32_t v = d.fifo_accesses++;
            std::memcpy(bits, &v, 4);  // bits 32 and 33 stay clear
        }
        void update(const uint8_t* bits, uint32_t) override {
            uint64_t v = 0;
            for (int i = 4; i >= 0; --i) v = v << 8 | bits[i];
            d.words.push_back(v & 0x3FFFFFFFFull);
        }
    };
    struct STREAM : SIM_REGISTER {
        FifoDevice& d;
        explicit STREAM(FifoDevice& dev) : d(dev) {}
        uint32_t length() const override { return 0; }
        void capture(uint8_t* bits, uint32_t length) override {
            for (size_t i = 0; i < bytes_for(length); ++i) bits[i] = pattern(i);
            if (length % 8) bits[length / 8] &= uint8_t((1u << (length % 8)) - 1);
        }
        void update(const uint8_t* bits, uint32_t length) override {
            d.stream.assign(bits, bits + bytes_for(length));
            if (length % 8) d.stream.back() &= uint8_t((1u << (length % 8)) - 1);  // bits past the end are not ours
            d.stream_bits = length;
        }
    };
    FIFO m_fifo{*this};
    STREAM m_stream{*this};
};

// Two devices: an ORMELT plain device next to TDI and a BRISKWATER FIFO device next to TDO.
class SimChain : public tarvik_test::TarvikTest {
protected:
    void SetUp() override {
        TarvikTest::SetUp();
        d0 = &chain.add_device(std::make_unique<SIM_DEVICE>(ID0, 10, "ORMELT_A", DEV_FAMILY_ORMELT));
        d1 = static_cast<FifoDevice*>(
            &chain.add_device(std::make_unique<FifoDevice>(ID1, 10, "BRISKWATER_B", DEV_FAMILY_BRISKWATER)));
        d0->set_usercode(0x11112222);
        d0->set_subdeviceid(0x0A0B0C0D);
        d1->set_usercode(0x33334444);
        d1->set_subdeviceid(0x01020304);
    }

    DEV_FAMILY_ENUM family(uint32_t dev) const { return dev == 0 ? DEV_FAMILY_ORMELT : DEV_FAMILY_BRISKWATER; }

    std::unique_ptr<JAPI_ENGINE> open_engine(uint32_t target, ZOJ_PACK_STYLE pack = 2) {
        auto e = std::make_unique<JAPI_ENGINE>("CONFIG", &chain, 2, pack);
        e->setup_element(target, family(target), 0);
        EXPECT_EQ(e->open_zoj_devices(-1), ZOJ_OK);
        return e;
    }

    // The hardware back-end's core scan, step by step.
    ZOJ_ERROR core_scan(JAPI_ENGINE& e, uint32_t dev, bool do_ir, bool do_dr, uint32_t ir_rt, uint32_t dr_rt,
                        uint32_t index, uint32_t dr_length, const uint8_t* write, uint32_t write_length, uint8_t* read,
                        uint32_t read_length, uint32_t words = 0, bool auto_flush = true) {
        const PGMDEV_JTAG_INSTR& in = entry(family(dev), index);
        const size_t groups = words > 1 ? words : 1;
        e.set_instruction(in.ir_length, in.opcode, dev);
        e.set_dr_access(dr_length, write_length, read_length, dev, words);
        if (write_length) {
            uint8_t* buf = e.get_element_write_dr_data(dev);
            EXPECT_NE(buf, nullptr);
            if (!buf) return ZOJ_ERROR_BAD_SEQUENCE;
            if (write) std::memcpy(buf, write, bytes_for(write_length) * groups);
            else std::memset(buf, 0, bytes_for(write_length) * groups);
        }
        ZOJ_ERROR err = ZOJ_OK;
        if (do_ir) err = e.send_instruction(ir_rt, dev, false);
        if (do_dr && !err) err = e.send_dr(dr_rt, dev);
        if (!err && auto_flush) err = e.flush();
        if (read) std::memcpy(read, e.get_element_read_dr_data(dev), bytes_for(read_length) * groups);
        return err;
    }

    // The back-end's IDCODE check: instruction and register set for `dev`, sends named by `target`.
    uint32_t read_id(JAPI_ENGINE& e, uint32_t dev, uint32_t target, uint32_t index) {
        const PGMDEV_JTAG_INSTR& in = entry(family(dev), index);
        e.set_instruction(in.ir_length, in.opcode, dev);
        e.set_dr_access(32, 0, 32, dev, 0);
        EXPECT_EQ(e.send_instruction(16, target, false), ZOJ_OK);
        EXPECT_EQ(e.send_dr(1, target), ZOJ_OK);
        EXPECT_EQ(e.flush(), ZOJ_OK);
        return le32(e.get_element_read_dr_data(dev));
    }

    SIM_CHAIN chain;
    SIM_DEVICE* d0 = nullptr;
    FifoDevice* d1 = nullptr;
};

TEST_F(SimChain, IdentityRegistersReadBackThroughTheirOwnOpcodes) {
    auto e = open_engine(1);
    const struct {
        uint32_t dev, target, index, expected;
    } cases[] = {
        {0, 0, JAPI_INSTR_IDCODE, ID0},         {0, 0, JAPI_INSTR_USERCODE, 0x11112222},
        {0, 0, JAPI_INSTR_SUBDEVICEID, 0x0A0B0C0D}, {1, 1, JAPI_INSTR_IDCODE, ID1},
        {1, 1, JAPI_INSTR_USERCODE, 0x33334444}, {1, 1, JAPI_INSTR_SUBDEVICEID, 0x01020304},
        // The check may name the target in the sends while it reads another device.
        {0, 1, JAPI_INSTR_IDCODE, ID0},         {1, 0, JAPI_INSTR_USERCODE, 0x33334444},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_id(*e, c.dev, c.target, c.index), c.expected) << "device " << c.dev << " index " << c.index;
        // The other device was not addressed and holds BYPASS.
        const SIM_DEVICE& other = c.dev == 0 ? *static_cast<SIM_DEVICE*>(d1) : *d0;
        EXPECT_EQ(other.get_instruction(), 0x3FFu);
    }

    // Another family's IDCODE opcode is not this device's IDCODE: the families' tables differ.
    const PGMDEV_JTAG_INSTR& foreign = entry(DEV_FAMILY_ORMELT, JAPI_INSTR_IDCODE);
    e->set_instruction(foreign.ir_length, foreign.opcode, 1);
    e->set_dr_access(32, 0, 32, 1, 0);
    ASSERT_EQ(e->send_instruction(16, 1, false), ZOJ_OK);
    ASSERT_EQ(e->send_dr(1, 1), ZOJ_OK);
    ASSERT_EQ(e->flush(), ZOJ_OK);
    EXPECT_NE(le32(e->get_element_read_dr_data(1)), ID1);
    EXPECT_EQ(d1->get_instruction_index(), uint32_t(JAPI_INSTR_COUNT));
}

TEST_F(SimChain, DeviceNotAddressedActsAsBypass) {
    const uint8_t pattern[4] = {0xB5, 0x3C, 0x96, 0xE1};
    const uint32_t w = le32(pattern);

    // Alone on a chain, a device in BYPASS hands the written bits back one clock late behind its
    // captured 0.
    SIM_CHAIN single;
    single.add_device(std::make_unique<SIM_DEVICE>(ID0, 10, "ORMELT_A", DEV_FAMILY_ORMELT));
    JAPI_ENGINE e1("T", &single, 1, 2);
    e1.setup_element(0, DEV_FAMILY_ORMELT, 0);
    ASSERT_EQ(e1.open_zoj_devices(-1), ZOJ_OK);
    ASSERT_EQ(e1.send_instruction(0, 0, false), ZOJ_OK);  // nothing addressed: BYPASS
    e1.set_dr_access(32, 32, 32, 0, 0);
    std::memcpy(e1.get_element_write_dr_data(0), pattern, 4);
    ASSERT_EQ(e1.send_dr(0, 0), ZOJ_OK);
    ASSERT_EQ(e1.flush(), ZOJ_OK);
    EXPECT_EQ(le32(e1.get_element_read_dr_data(0)), w << 1);

    // On two devices, addressing one puts the other in BYPASS, and a data scan that takes it for a
    // 32-bit register gets the bits through both bypass registers.
    auto e = open_engine(1);
    uint8_t got[4] = {};
    ASSERT_EQ(core_scan(*e, 1, true, false, 16, 0, JAPI_INSTR_BYPASS, 0, nullptr, 0, nullptr, 0), ZOJ_OK);
    ASSERT_EQ(core_scan(*e, 1, false, true, 0, 1, JAPI_INSTR_BYPASS, 32, pattern, 32, got, 32), ZOJ_OK);
    EXPECT_EQ(le32(got), w << 2);
    EXPECT_EQ(d0->get_instruction(), 0x3FFu);
    EXPECT_EQ(d1->get_instruction(), 0x3FFu);
}

TEST_F(SimChain, EngineRejectsWhatDoesNotFitTheChain) {
    auto e = open_engine(1);
    using Step = std::function<ZOJ_ERROR(JAPI_ENGINE&)>;
    const struct {
        const char* what;
        Step step;
        ZOJ_ERROR expected;
    } cases[] = {
        {"instruction 11 bits long for a 10-bit register",
         [](JAPI_ENGINE& en) {
             en.set_instruction(11, 0x006, 0);
             return en.send_instruction(0, 1, false);
         },
         ZOJ_ERROR_IR_LENGTH},
        {"opcode wider than the register",
         [](JAPI_ENGINE& en) {
             en.set_instruction(10, 0x406, 0);
             return en.send_instruction(0, 0, false);
         },
         ZOJ_ERROR_INVALID_PARAMETER},
        {"instruction for a device beyond the chain",
         [](JAPI_ENGINE& en) {
             en.set_instruction(10, 0x006, 2);
             return en.send_instruction(0, 0, false);
         },
         ZOJ_ERROR_BAD_TAP_POSITION},
        {"send naming a device beyond the chain", [](JAPI_ENGINE& en) { return en.send_instruction(0, 5, false); },
         ZOJ_ERROR_BAD_TAP_POSITION},
        {"more bits written than the register holds",
         [](JAPI_ENGINE& en) {
             en.set_dr_access(8, 9, 0, 1, 0);
             return en.send_dr(0, 1);
         },
         ZOJ_ERROR_INVALID_PARAMETER},
        {"data scan with nothing described", [](JAPI_ENGINE& en) { return en.send_dr(0, 1); },
         ZOJ_ERROR_BAD_SEQUENCE},
        {"data scan longer than 2^32 - 1 bits",
         [](JAPI_ENGINE& en) {
             en.set_dr_access(0x80000001u, 8, 0, 0, 0);
             std::memset(en.get_element_write_dr_data(0), 0xFF, 1);
             en.set_dr_access(0x80000001u, 0, 0, 1, 0);
             return en.send_dr(0, 1);
         },
         ZOJ_ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) EXPECT_EQ(c.step(*e), c.expected) << c.what;
    // The failed instruction scans loaded nothing, and the error carries its detail.
    EXPECT_EQ(d0->get_instruction(), entry(DEV_FAMILY_ORMELT, JAPI_INSTR_IDCODE).opcode);
    e->set_instruction(11, 0x006, 0);
    EXPECT_EQ(e->send_instruction(0, 0, false), ZOJ_ERROR_IR_LENGTH);
    ASSERT_NE(zoj_get_error_info(&chain), nullptr);
    EXPECT_STREQ(zoj_get_error_info(&chain), "device 0 has an instruction register of 10 bits, not 11");

    // Opening checks the bound device against the chain.
    JAPI_ENGINE wrong("CONFIG", &chain, 2, 2);
    wrong.setup_element(1, DEV_FAMILY_ORMELT, 0);
    EXPECT_EQ(wrong.open_zoj_devices(-1), ZOJ_ERROR_DEVICE_MISMATCH);
    JAPI_ENGINE unbound("CONFIG", &chain, 2, 2);
    EXPECT_EQ(unbound.open_zoj_devices(-1), ZOJ_ERROR_BAD_SEQUENCE);
}

TEST_F(SimChain, RepeatedScanIsOneRegisterAccessPerRepeatAndWaitsForFlush) {
    auto e = open_engine(1);
    ASSERT_EQ(core_scan(*e, 1, true, false, 8, 0, JAPI_INSTR_SDM_COMMAND, 0, nullptr, 0, nullptr, 0), ZOJ_OK);
    const uint64_t dr_before = chain.get_dr_scan_count();

    const uint32_t words = 5;
    uint8_t out[words * 5] = {};
    for (uint32_t k = 0; k < words; ++k) {
        const uint64_t v = 0x100000000ull * (k % 4) | (0xC0DE0000u + k);  // control bits above the word
        for (int b = 0; b < 5; ++b) out[k * 5 + b] = uint8_t(v >> (8 * b));
    }
    uint8_t in[words * 5] = {};
    // Queued, nothing reaches the device and the captures are not there yet.
    ASSERT_EQ(core_scan(*e, 1, false, true, 0, 8, JAPI_INSTR_SDM_COMMAND, 34, out, 34, in, 34, words, false),
              ZOJ_OK);
    EXPECT_TRUE(d1->words.empty());
    EXPECT_EQ(d1->get_dr_access_count(), 0u);
    EXPECT_EQ(chain.get_stale_read_count(), 1u);
    EXPECT_EQ(in[0], 0xA5);

    const uint64_t t0 = chain.now_ns();
    ASSERT_EQ(e->flush(), ZOJ_OK);
    std::memcpy(in, e->get_element_read_dr_data(1), sizeof in);
    EXPECT_EQ(chain.get_stale_read_count(), 1u);
    ASSERT_EQ(d1->words.size(), words);
    for (uint32_t k = 0; k < words; ++k) {
        EXPECT_EQ(d1->words[k], 0x100000000ull * (k % 4) | (0xC0DE0000u + k)) << k;
        EXPECT_EQ(le32(in + 5 * k), k) << "capture of access " << k;
        EXPECT_EQ(in[5 * k + 4], 0);
    }
    EXPECT_EQ(d1->get_dr_access_count(), words);
    EXPECT_EQ(chain.get_dr_scan_count() - dr_before, words);
    // Each repeat is a full scan of 35 bits (device 0 in BYPASS) with its 8 idle clocks, at 6 MHz.
    EXPECT_EQ(chain.now_ns() - t0, uint64_t(words) * (3 + 35 + 2 + 8) * 1000 / 6);
}

// Repeats of a scan longer than a machine word: each word reaches the register and leaves TDO
// whole, at its own place in the engine's buffers.
TEST_F(SimChain, RepeatedLongScanTakesAndGivesEachWordWhole) {
    auto e = open_engine(1);
    const uint32_t bits = 70, words = 3, group = bytes_for(bits);
    std::vector<uint8_t> data(group * words);
    std::mt19937 rng(5);
    for (auto& b : data) b = uint8_t(rng());
    std::vector<uint8_t> got(data.size());
    const uint64_t accesses = d1->get_dr_access_count();
    ASSERT_EQ(core_scan(*e, 1, true, true, 8, 8, JAPI_INSTR_PROGRAM, bits, data.data(), bits, got.data(), bits, words),
              ZOJ_OK);
    EXPECT_EQ(d1->get_dr_access_count() - accesses, words);
    ASSERT_EQ(d1->stream_bits, bits);
    std::vector<uint8_t> last(data.end() - group, data.end());
    last.back() &= (1u << (bits % 8)) - 1;
    EXPECT_EQ(d1->stream, last);
    for (uint32_t k = 0; k < words; ++k)
        for (uint32_t b = 0; b < group; ++b)
            EXPECT_EQ(got[k * group + b], b + 1 < group ? FifoDevice::pattern(b) : FifoDevice::pattern(b) & 0x3F)
                << "word " << k << " byte " << b;
}

TEST_F(SimChain, QueuedScansAndDelaysHappenInOrderAtFlush) {
    auto e = open_engine(0);
    uint8_t got[4] = {};
    ASSERT_EQ(core_scan(*e, 0, true, true, 16, 1, JAPI_INSTR_USERCODE, 32, nullptr, 0, got, 32), ZOJ_OK);
    EXPECT_EQ(le32(got), 0x11112222u);

    const uint64_t t0 = chain.now_ns();
    ASSERT_EQ(core_scan(*e, 0, true, true, 16, 1, JAPI_INSTR_IDCODE, 32, nullptr, 0, got, 32, 0, false), ZOJ_OK);
    ASSERT_EQ(e->delay(1000), ZOJ_OK);
    // Before the flush the device still holds USERCODE and the buffer the old capture.
    EXPECT_EQ(d0->get_instruction(), entry(DEV_FAMILY_ORMELT, JAPI_INSTR_USERCODE).opcode);
    EXPECT_EQ(le32(got), 0x11112222u);
    EXPECT_EQ(chain.get_stale_read_count(), 1u);
    EXPECT_EQ(chain.now_ns(), t0);

    ASSERT_EQ(e->flush(), ZOJ_OK);
    EXPECT_EQ(le32(e->get_element_read_dr_data(0)), ID0);
    // IR scan 4 + 20 + 2 + 16 clocks, DR scan 3 + 33 + 2 + 1 clocks, then the delay.
    EXPECT_EQ(chain.now_ns() - t0, (26 + 16 + 38 + 1) * 1000 / 6 + 1000000);

    // An immediate instruction scan does not wait for a flush.
    const PGMDEV_JTAG_INSTR& sub = entry(DEV_FAMILY_ORMELT, JAPI_INSTR_SUBDEVICEID);
    e->set_instruction(sub.ir_length, sub.opcode, 0);
    ASSERT_EQ(e->send_instruction(0, 0, true), ZOJ_OK);
    EXPECT_TRUE(d0->is_instruction(JAPI_INSTR_SUBDEVICEID));
}

// Delays move the virtual clock only (a sleeping chain would make this test take 25 s).
TEST_F(SimChain, VirtualClockCountsDelaysAndIdleClocksWithoutSleeping) {
    auto e = open_engine(0);
    chain.set_jtag_clock(1000000);
    const uint64_t t0 = chain.now_us();
    for (int i = 0; i < 1250; ++i) ASSERT_EQ(e->delay(20000), ZOJ_OK);  // a 25 s time-out
    EXPECT_EQ(chain.now_us() - t0, 25000000u);

    // Idle clocks at 1 MHz are microseconds: 4 + 20 + 2 + 100000.
    const uint64_t t1 = chain.now_us();
    ASSERT_EQ(core_scan(*e, 0, true, false, 100000, 0, JAPI_INSTR_IDCODE, 0, nullptr, 0, nullptr, 0), ZOJ_OK);
    EXPECT_EQ(chain.now_us() - t1, 100026u);

    // A frequency change keeps the time already spent; 6 MHz clocks add up without rounding.
    chain.set_jtag_clock(6000000);
    const uint64_t t2 = chain.now_ns();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(core_scan(*e, 0, true, false, 0, 0, JAPI_INSTR_IDCODE, 0, nullptr, 0, nullptr, 0), ZOJ_OK);
    EXPECT_EQ(chain.now_ns() - t2, 3 * 26 * 1000 / 6);
}

TEST_F(SimChain, InjectedErrorsHitTheCallAskedAndOnlyThat) {
    using Call = std::function<ZOJ_ERROR(SIM_CHAIN&, JAPI_ENGINE&)>;
    const struct {
        SIM_OP op;
        Call call;
    } cases[] = {
        {SIM_OP_LOCK_CHAIN,
         [](SIM_CHAIN& c, JAPI_ENGINE&) {
             ZOJ_ERROR r = zoj_lock_chain(&c, 10000);
             if (!r) zoj_unlock_chain(&c);
             return r;
         }},
        {SIM_OP_UNLOCK_CHAIN,
         [](SIM_CHAIN& c, JAPI_ENGINE&) {
             zoj_lock_chain(&c, 10000);
             ZOJ_ERROR r = zoj_unlock_chain(&c);
             if (r) {
                 EXPECT_EQ(c.get_lock_depth(), 1u);  // the failed unlock left the lock held
                 EXPECT_EQ(zoj_unlock_chain(&c), ZOJ_OK);
             }
             return r;
         }},
        {SIM_OP_SCAN_DEVICE_CHAIN,
         [](SIM_CHAIN& c, JAPI_ENGINE&) {
             zoj_lock_chain(&c, 10000);
             ZOJ_ERROR r = zoj_scan_device_chain(&c);
             zoj_unlock_chain(&c);
             return r;
         }},
        {SIM_OP_READ_DEVICE_CHAIN,
         [](SIM_CHAIN& c, JAPI_ENGINE&) {
             uint32_t n = 2;
             ZOJ_DEVICE devs[2];
             return zoj_read_device_chain(&c, &n, devs, true);
         }},
        {SIM_OP_GET_PARAMETER,
         [](SIM_CHAIN& c, JAPI_ENGINE&) {
             uint32_t hz = 0;
             return zoj_get_parameter(&c, "JtagClock", &hz);
         }},
        {SIM_OP_OPEN_DEVICES, [](SIM_CHAIN&, JAPI_ENGINE& e) { return e.open_zoj_devices(-1); }},
        {SIM_OP_CLOSE_DEVICES, [](SIM_CHAIN&, JAPI_ENGINE& e) { return e.close_zoj_devices(-1); }},
        {SIM_OP_SEND_INSTRUCTION, [](SIM_CHAIN&, JAPI_ENGINE& e) { return e.send_instruction(0, 1, false); }},
        {SIM_OP_SEND_DR,
         [](SIM_CHAIN&, JAPI_ENGINE& e) {
             e.set_dr_access(1, 0, 0, 1, 0);
             return e.send_dr(0, 1);
         }},
        {SIM_OP_FLUSH, [](SIM_CHAIN&, JAPI_ENGINE& e) { return e.flush(); }},
        {SIM_OP_DELAY, [](SIM_CHAIN&, JAPI_ENGINE& e) { return e.delay(10); }},
    };
    // Operations that cannot answer an error refuse a fault rather than swallow it unnoticed.
    for (SIM_OP op : {SIM_OP_ENGINE_CREATE, SIM_OP_ENGINE_DELETE, SIM_OP_SETUP_ELEMENT, SIM_OP_SET_INSTRUCTION,
                      SIM_OP_SET_DR_ACCESS})
        EXPECT_THROW(chain.inject_error(op, 36), std::invalid_argument) << sim_op_name(op);
    auto e = open_engine(1);
    for (const auto& c : cases) {
        chain.inject_error(c.op, 36, "Other Programmer", 1);
        EXPECT_EQ(c.call(chain, *e), ZOJ_OK) << sim_op_name(c.op) << ": the first call is skipped";
        EXPECT_EQ(c.call(chain, *e), 36u) << sim_op_name(c.op);
        ASSERT_NE(zoj_get_error_info(&chain), nullptr);
        EXPECT_STREQ(zoj_get_error_info(&chain), "Other Programmer");
        EXPECT_EQ(c.call(chain, *e), ZOJ_OK) << sim_op_name(c.op) << ": the fault is used up";
        ASSERT_EQ(e->flush(), ZOJ_OK);
    }
    EXPECT_EQ(chain.get_lock_depth(), 0u);

    // A failed send uses up its description as a refused one does: a later scan does not carry
    // the stale instruction or FIFO word along.
    const PGMDEV_JTAG_INSTR& fifo = entry(DEV_FAMILY_BRISKWATER, JAPI_INSTR_SDM_COMMAND);
    e->set_instruction(fifo.ir_length, fifo.opcode, 1);
    chain.inject_error(SIM_OP_SEND_INSTRUCTION, 2);
    EXPECT_EQ(e->send_instruction(8, 1, false), 2u);
    EXPECT_EQ(read_id(*e, 0, 1, JAPI_INSTR_IDCODE), ID0);
    EXPECT_EQ(d1->get_instruction(), 0x3FFu);
    ASSERT_EQ(core_scan(*e, 1, true, false, 8, 0, JAPI_INSTR_SDM_COMMAND, 0, nullptr, 0, nullptr, 0), ZOJ_OK);
    e->set_dr_access(34, 34, 0, 1, 0);
    std::memset(e->get_element_write_dr_data(1), 0xFF, 5);
    chain.inject_error(SIM_OP_SEND_DR, 2);
    EXPECT_EQ(e->send_dr(8, 1), 2u);
    EXPECT_EQ(read_id(*e, 0, 1, JAPI_INSTR_IDCODE), ID0);
    EXPECT_TRUE(d1->words.empty());

    // A failed flush drops what was queued: the device never sees the scan.
    ASSERT_EQ(core_scan(*e, 1, true, false, 0, 0, JAPI_INSTR_USERCODE, 0, nullptr, 0, nullptr, 0, 0, false), ZOJ_OK);
    chain.inject_error(SIM_OP_FLUSH, 2);
    EXPECT_EQ(e->flush(), 2u);
    EXPECT_EQ(zoj_get_error_info(&chain), nullptr);
    EXPECT_EQ(e->flush(), ZOJ_OK);
    EXPECT_FALSE(d1->is_instruction(JAPI_INSTR_USERCODE));
}

TEST_F(SimChain, ChainServiceSeesPhysicalChangesOnlyAfterARescan) {
    uint32_t hz = 0;
    EXPECT_EQ(zoj_get_parameter(&chain, "JtagClock", &hz), ZOJ_OK);
    EXPECT_EQ(hz, 6000000u);
    chain.set_jtag_clock_supported(false);
    EXPECT_NE(zoj_get_parameter(&chain, "JtagClock", &hz), ZOJ_OK);
    EXPECT_EQ(zoj_get_parameter(&chain, "TckSpeed", &hz), ZOJ_ERROR_INVALID_PARAMETER);

    chain.plug_device(std::make_unique<SIM_DEVICE>(0x0AAA10DD, 8, "OTHER_C", DEV_FAMILY_UNKNOWN), 0);
    uint32_t n = 0;
    EXPECT_EQ(zoj_read_device_chain(&chain, &n, nullptr, true), ZOJ_ERROR_TOO_MANY_DEVICES);
    EXPECT_EQ(n, 2u);

    // The engine still sees two devices, so its IDCODE read of device 1 lands wrong.
    {
        auto e = open_engine(1);
        EXPECT_NE(read_id(*e, 1, 1, JAPI_INSTR_IDCODE), ID1);
    }

    EXPECT_EQ(zoj_scan_device_chain(&chain), ZOJ_ERROR_NOT_LOCKED);
    ASSERT_EQ(zoj_lock_chain(&chain, 10000), ZOJ_OK);
    EXPECT_EQ(zoj_lock_chain(&chain, 10000), ZOJ_ERROR_LOCKED_ALREADY);
    ASSERT_EQ(zoj_scan_device_chain(&chain), ZOJ_OK);
    n = 0;
    EXPECT_EQ(zoj_read_device_chain(&chain, &n, nullptr, true), ZOJ_ERROR_TOO_MANY_DEVICES);
    ASSERT_EQ(n, 3u);
    std::vector<ZOJ_DEVICE> devs(n);
    ASSERT_EQ(zoj_read_device_chain(&chain, &n, devs.data(), true), ZOJ_OK);
    ASSERT_EQ(zoj_unlock_chain(&chain), ZOJ_OK);
    EXPECT_EQ(zoj_unlock_chain(&chain), ZOJ_ERROR_NOT_LOCKED);
    const struct {
        uint32_t idcode, ir_length;
        const char* name;
    } expected[] = {{0x0AAA10DD, 8, "OTHER_C"}, {ID0, 10, "ORMELT_A"}, {ID1, 10, "BRISKWATER_B"}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(devs[i].idcode, expected[i].idcode);
        EXPECT_EQ(devs[i].ir_length, expected[i].ir_length);
        EXPECT_STREQ(devs[i].name, expected[i].name);
        EXPECT_EQ(devs[i].position, i);
    }
    EXPECT_EQ(chain.get_lock_depth(), 0u);
    EXPECT_EQ(chain.get_lock_count(), 1u);
    EXPECT_EQ(chain.get_unlock_count(), 1u);

    // After the rescan the device moved to position 2 and reads right there.
    auto e = std::make_unique<JAPI_ENGINE>("CONFIG", &chain, 3, 2);
    e->setup_element(2, DEV_FAMILY_BRISKWATER, 0);
    ASSERT_EQ(e->open_zoj_devices(-1), ZOJ_OK);
    const PGMDEV_JTAG_INSTR& id = entry(DEV_FAMILY_BRISKWATER, JAPI_INSTR_IDCODE);
    e->set_instruction(id.ir_length, id.opcode, 2);
    e->set_dr_access(32, 0, 32, 2, 0);
    ASSERT_EQ(e->send_instruction(16, 2, false), ZOJ_OK);
    ASSERT_EQ(e->send_dr(1, 2), ZOJ_OK);
    ASSERT_EQ(e->flush(), ZOJ_OK);
    EXPECT_EQ(le32(e->get_element_read_dr_data(2)), ID1);

    // Unplugging shows after the next rescan as well.
    e.reset();
    chain.unplug_device(0);
    n = 0;
    zoj_read_device_chain(&chain, &n, nullptr, false);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(zoj_lock_chain(&chain, 10000), ZOJ_OK);
    ASSERT_EQ(zoj_scan_device_chain(&chain), ZOJ_OK);
    ASSERT_EQ(zoj_unlock_chain(&chain), ZOJ_OK);
    zoj_read_device_chain(&chain, &n, nullptr, false);
    EXPECT_EQ(n, 2u);
}

// An action as the hardware back-end runs it: start, identity check, a FIFO exchange, a chain check
// with its engine rebuild, end.
TEST_F(SimChain, BackEndActionOnATwoDeviceChain) {
    chain.record_calls(true);
    const uint32_t target = 1;
    auto e = std::make_unique<JAPI_ENGINE>("CONFIG", &chain, 2, 2);
    e->setup_element(target, DEV_FAMILY_BRISKWATER, 0);
    ASSERT_EQ(e->open_zoj_devices(-1), ZOJ_OK);
    // The debug log's JTAG information block.
    ASSERT_EQ(zoj_lock_chain(&chain, 10000), ZOJ_OK);
    uint32_t hz = 0;
    ASSERT_EQ(zoj_get_parameter(&chain, "JtagClock", &hz), ZOJ_OK);
    EXPECT_EQ(hz, 6000000u);
    ASSERT_EQ(zoj_unlock_chain(&chain), ZOJ_OK);
    EXPECT_EQ(read_id(*e, target, target, JAPI_INSTR_IDCODE), ID1);

    // Command FIFO: select it, ask its fill level, send two words.
    ASSERT_EQ(core_scan(*e, target, true, false, 8, 0, JAPI_INSTR_SDM_COMMAND, 0, nullptr, 0, nullptr, 0), ZOJ_OK);
    uint8_t level[5] = {};
    ASSERT_EQ(core_scan(*e, target, false, true, 0, 8, JAPI_INSTR_SDM_COMMAND, 34, nullptr, 34, level, 34), ZOJ_OK);
    EXPECT_EQ(le32(level), 0u);
    const uint8_t cmd[10] = {0x01, 0x10, 0x00, 0xF0, 0x01, 0x78, 0x56, 0x34, 0x12, 0x02};
    ASSERT_EQ(core_scan(*e, target, false, true, 0, 8, JAPI_INSTR_SDM_COMMAND, 34, cmd, 34, nullptr, 0, 2), ZOJ_OK);
    ASSERT_EQ(d1->words.size(), 3u);
    EXPECT_EQ(d1->words[1], 0x1F0001001ull);
    EXPECT_EQ(d1->words[2], 0x212345678ull);
    // The back-end waits between polls.
    const uint64_t t0 = chain.now_us();
    ASSERT_EQ(e->delay(20000), ZOJ_OK);
    EXPECT_EQ(chain.now_us() - t0, 20000u);

    // Chain check: the devices are released while the chain is locked and rescanned.
    ASSERT_EQ(e->close_zoj_devices(-1), ZOJ_OK);
    ASSERT_EQ(zoj_lock_chain(&chain, 10000), ZOJ_OK);
    ASSERT_EQ(zoj_scan_device_chain(&chain), ZOJ_OK);
    uint32_t n = 0;
    ZOJ_ERROR r = zoj_read_device_chain(&chain, &n, nullptr, true);
    EXPECT_TRUE(r == ZOJ_OK || r == ZOJ_ERROR_TOO_MANY_DEVICES);
    std::vector<ZOJ_DEVICE> devs(n);
    ASSERT_EQ(zoj_read_device_chain(&chain, &n, devs.data(), true), ZOJ_OK);
    ASSERT_EQ(zoj_unlock_chain(&chain), ZOJ_OK);
    ASSERT_EQ(n, e->get_device_count());
    EXPECT_EQ(devs[0].idcode, ID0);
    EXPECT_EQ(devs[1].idcode, ID1);
    const std::string app = e->get_apps_name();
    EXPECT_EQ(app, "CONFIG");
    e.reset();
    e = std::make_unique<JAPI_ENGINE>(app.c_str(), &chain, 2, 2);
    e->setup_element(target, DEV_FAMILY_BRISKWATER, 0);
    ASSERT_EQ(e->open_zoj_devices(-1), ZOJ_OK);
    EXPECT_EQ(read_id(*e, target, target, JAPI_INSTR_USERCODE), 0x33334444u);
    ASSERT_EQ(e->close_zoj_devices(-1), ZOJ_OK);
    e.reset();

    EXPECT_EQ(chain.get_call_names(),
              "engine_create setup_element open_devices lock_chain get_parameter unlock_chain "
              "set_instruction set_dr_access send_instruction send_dr flush "
              "set_instruction set_dr_access send_instruction flush "
              "set_instruction set_dr_access send_dr flush "
              "set_instruction set_dr_access send_dr flush delay "
              "close_devices lock_chain scan_device_chain read_device_chain read_device_chain unlock_chain "
              "engine_delete engine_create setup_element open_devices "
              "set_instruction set_dr_access send_instruction send_dr flush close_devices engine_delete");
    const SIM_CALL& rebuilt = chain.get_calls()[31];
    ASSERT_EQ(rebuilt.op, SIM_OP_ENGINE_CREATE);
    EXPECT_EQ(rebuilt.args[0], 2u);  // device count
    EXPECT_EQ(rebuilt.args[1], 2u);  // pack style
    EXPECT_EQ(chain.get_calls()[27].result, ZOJ_ERROR_TOO_MANY_DEVICES);
    EXPECT_EQ(chain.get_live_engine_count(), 0u);
    EXPECT_EQ(chain.get_lock_depth(), 0u);
    EXPECT_EQ(chain.get_closed_scan_count(), 0u);
    EXPECT_EQ(chain.get_stale_read_count(), 0u);
}

TEST_F(SimChain, MegabyteStreamLandsBitExactBehindABypassBit) {
    // The stream register sits next to TDO: its bits reach it through device 0's bypass bit, one
    // bit off the byte grid.
    auto e = open_engine(1);
    const uint32_t n = 4 * 1024 * 1024;
    const uint32_t bits = 8 * n + 65;
    std::vector<uint8_t> data(bytes_for(bits));
    std::mt19937 rng(7);
    for (auto& b : data) b = uint8_t(rng());
    data.back() &= 1;  // 65 = 8 * 8 + 1: one bit in the last byte
    std::vector<uint8_t> got(data.size());
    ASSERT_EQ(core_scan(*e, 1, true, true, 8, 8, JAPI_INSTR_PROGRAM, bits, data.data(), bits, got.data(), bits),
              ZOJ_OK);
    ASSERT_EQ(d1->stream_bits, bits);
    EXPECT_TRUE(d1->stream == data);
    size_t bad = 0;
    for (size_t i = 0; i + 1 < got.size(); ++i) bad += got[i] != FifoDevice::pattern(i);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(got.back(), FifoDevice::pattern(got.size() - 1) & 1);

    // The same stream into the device next to TDI: the engine places it one bit in, behind the
    // bypass bit of the device next to TDO.
    SIM_CHAIN swapped;
    auto& s0 = static_cast<FifoDevice&>(
        swapped.add_device(std::make_unique<FifoDevice>(ID1, 10, "BRISKWATER_B", DEV_FAMILY_BRISKWATER)));
    swapped.add_device(std::make_unique<SIM_DEVICE>(ID0, 10, "ORMELT_A", DEV_FAMILY_ORMELT));
    JAPI_ENGINE e2("CONFIG", &swapped, 2, 2);
    e2.setup_element(0, DEV_FAMILY_BRISKWATER, 0);
    ASSERT_EQ(e2.open_zoj_devices(-1), ZOJ_OK);
    const PGMDEV_JTAG_INSTR& pd = entry(DEV_FAMILY_BRISKWATER, JAPI_INSTR_PROGRAM);
    e2.set_instruction(pd.ir_length, pd.opcode, 0);
    e2.set_dr_access(bits, bits, 0, 0, 0);
    std::memcpy(e2.get_element_write_dr_data(0), data.data(), data.size());
    ASSERT_EQ(e2.send_instruction(8, 0, false), ZOJ_OK);
    ASSERT_EQ(e2.send_dr(8, 0), ZOJ_OK);
    ASSERT_EQ(e2.flush(), ZOJ_OK);
    EXPECT_TRUE(s0.stream == data);
}

#if defined(__linux__)
// Resident memory of this process in bytes, 0 when it cannot be read.
uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A device whose program-data register presents nothing at Capture-DR and counts what it takes.
class SinkDevice : public SIM_DEVICE {
public:
    SinkDevice() : SIM_DEVICE(ID1, 10, "BRISKWATER_B", DEV_FAMILY_BRISKWATER) { attach(JAPI_INSTR_PROGRAM, m_sink); }
    uint64_t taken_bits = 0;

private:
    struct SINK : SIM_REGISTER {
        SinkDevice& d;
        explicit SINK(SinkDevice& dev) : d(dev) {}
        uint32_t length() const override { return 0; }
        void capture(uint8_t*, uint32_t) override {}
        void update(const uint8_t*, uint32_t length) override { d.taken_bits += length; }
    };
    SINK m_sink{*this};
};

// A stream of tens of megabytes whose capture nobody reads costs the chain no memory of its own:
// the capture of the register as long as the stream is never touched (a configuration of a large
// bitstream would otherwise hold it twice).
TEST(SimChainMemory, UnseenCaptureOfALongStreamTakesNoResidentMemory) {
    SIM_CHAIN chain;
    auto& dev = static_cast<SinkDevice&>(chain.add_device(std::make_unique<SinkDevice>()));
    JAPI_ENGINE e("CONFIG", &chain, 2, 2);
    e.setup_element(0, DEV_FAMILY_BRISKWATER, 0);
    ASSERT_EQ(e.open_zoj_devices(-1), ZOJ_OK);
    const uint32_t n_bytes = 32u << 20;
    const PGMDEV_JTAG_INSTR& pd = entry(DEV_FAMILY_BRISKWATER, JAPI_INSTR_PROGRAM);
    e.set_instruction(pd.ir_length, pd.opcode, 0);
    e.set_dr_access(8 * n_bytes, 8 * n_bytes, 0, 0, 0);
    std::memset(e.get_element_write_dr_data(0), 0x5A, n_bytes);  // the stream itself is resident now
    const uint64_t before = resident_bytes();
    ASSERT_GT(before, 0u);
    ASSERT_EQ(e.send_instruction(8, 0, false), ZOJ_OK);
    ASSERT_EQ(e.send_dr(8, 0), ZOJ_OK);
    ASSERT_EQ(e.flush(), ZOJ_OK);
    EXPECT_EQ(dev.taken_bits, 8ull * n_bytes);
    EXPECT_LT(resident_bytes() - before, uint64_t{n_bytes} / 2);
}
#endif

// A bit of a pattern that differs per device, access and bit.
bool pattern_bit(uint32_t seed, uint64_t access, uint64_t i) {
    uint64_t x = (seed * 0x9E3779B97F4A7C15ull) ^ (access << 40) ^ i;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x & 1;
}

// A device whose selected data register has any length (0: the scan's) and captures a pattern of
// the device and its access, and whose instruction register captures a pattern of its own; it
// keeps every data update and every instruction loaded, bit by bit.
class PatternDevice : public SIM_DEVICE {
public:
    PatternDevice(uint32_t seed, uint32_t ir_length, uint32_t dr_length)
        : SIM_DEVICE(ID1, ir_length, "BRISKWATER_B", DEV_FAMILY_BRISKWATER), m_seed(seed), m_reg(*this, dr_length) {
        attach(JAPI_INSTR_IDCODE, m_reg);
    }
    uint32_t ir_capture_value() const override { return ir_capture(m_seed); }
    void instruction_loaded() override { instructions.push_back(get_instruction()); }
    static uint32_t ir_capture(uint32_t seed) { return (seed * 0x9E3779B9u & ~3u) | 1; }
    std::vector<std::vector<bool>> updates;
    std::vector<uint32_t> instructions;

private:
    struct PATTERN : SIM_REGISTER {
        PatternDevice& d;
        uint32_t n;
        uint64_t accesses = 0;
        PATTERN(PatternDevice& dev, uint32_t length) : d(dev), n(length) {}
        uint32_t length() const override { return n; }
        void capture(uint8_t* bits, uint32_t length) override {
            for (uint32_t i = 0; i < length; ++i) sim_put_bit(bits, i, pattern_bit(d.m_seed, accesses, i));
            ++accesses;
        }
        void update(const uint8_t* bits, uint32_t length) override {
            std::vector<bool> v(length);
            for (uint32_t i = 0; i < length; ++i) v[i] = sim_get_bit(bits, i);
            d.updates.push_back(v);
        }
    };
    uint32_t m_seed;
    PATTERN m_reg;
};

// Scans of up to 64 bits on registers of up to 64 bits in all take words instead of byte copies:
// at the borders of that path and past them, every scan gives what a chain shifting one bit per
// clock gives at TDO and in every device, with the same clocks and counts, scan after scan.
TEST(SimChainShift, EveryPathMatchesABitByBitChain) {
    const struct {
        bool ir;
        std::vector<uint32_t> lengths;  // instruction or data register per position, 0 next to TDI
        uint32_t bits, scans;
    } cases[] = {
        {false, {10}, 10, 1},       {false, {10}, 7, 1},         {false, {10}, 25, 1},      {false, {3, 7, 5}, 15, 1},
        {false, {3, 7, 5}, 9, 1},   {false, {3, 7, 5}, 40, 1},   {false, {30, 33}, 63, 1},  {false, {30, 33}, 64, 1},
        {false, {30, 33}, 1, 1},    {false, {31, 33}, 64, 1},    {false, {31, 33}, 65, 1},  {false, {31, 33}, 63, 1},
        {false, {32, 33}, 64, 1},   {false, {32, 33}, 65, 1},    {false, {64}, 64, 1},      {false, {5, 6}, 70, 1},
        {false, {1}, 1, 1},         {false, {0}, 40, 1},         {false, {0, 7}, 40, 1},    {false, {0, 0}, 2, 1},
        {false, {7, 0, 9}, 64, 1},  {false, {7, 0, 9}, 65, 1},   {false, {0, 7}, 5, 1},     {false, {3, 7, 5}, 20, 3},
        {false, {31, 33}, 64, 2},   {false, {32, 33}, 65, 2},    {true, {10}, 10, 1},       {true, {10, 5, 1}, 16, 1},
        {true, {10, 5, 1}, 9, 1},   {true, {10, 5, 1}, 40, 1},   {true, {32, 32}, 64, 1},   {true, {32, 32, 1}, 65, 1},
        {true, {10, 5, 1}, 16, 2},
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        const size_t n = c.lengths.size();
        const size_t stream_bytes = bytes_for(c.bits);
        // Data registers of no length of their own: the first takes what the others leave, any
        // further one a bit.
        std::vector<uint32_t> r = c.lengths;
        if (!c.ir) {
            uint32_t fixed = 0;
            size_t first_open = n;
            for (size_t p = 0; p < n; ++p) {
                if (r[p] == 0 && first_open == n) first_open = p;
                else fixed += r[p] ? r[p] : (r[p] = 1);
            }
            if (first_open < n) r[first_open] = c.bits > fixed ? c.bits - fixed : 1;
        }
        SIM_CHAIN chain;
        chain.set_jtag_clock(1000000000);  // a clock a nanosecond
        std::vector<PatternDevice*> devs;
        for (size_t p = 0; p < n; ++p)
            devs.push_back(&static_cast<PatternDevice&>(chain.add_device(std::make_unique<PatternDevice>(
                uint32_t(p + 1), c.ir ? c.lengths[p] : 10, c.ir ? 0 : c.lengths[p]))));
        std::vector<std::vector<std::vector<bool>>> want(n);
        for (uint32_t scan = 0; scan < c.scans; ++scan) {
            SCOPED_TRACE(testing::Message() << (c.ir ? "IR" : "DR") << " " << c.bits << " bits, scan " << scan
                                            << ", on " << n << " devices, first " << r[0]);
            std::vector<uint8_t> tdi(stream_bytes);
            for (auto& b : tdi) b = uint8_t(rng());  // bits past the scan too: none of them may count

            // The chain one clock at a time: each register's bit 0 leaves towards TDO, the bit
            // from TDI or the device before enters at its top.
            std::vector<std::vector<bool>> regs(n);
            for (size_t p = 0; p < n; ++p)
                for (uint32_t i = 0; i < r[p]; ++i)
                    regs[p].push_back(c.ir ? (PatternDevice::ir_capture(uint32_t(p + 1)) >> i) & 1
                                           : pattern_bit(uint32_t(p + 1), scan, i));
            std::vector<uint8_t> want_tdo(stream_bytes, 0);
            for (uint32_t k = 0; k < c.bits; ++k) {
                bool in = sim_get_bit(tdi.data(), k);
                for (size_t p = 0; p < n; ++p) {
                    const bool out = regs[p].front();
                    regs[p].erase(regs[p].begin());
                    regs[p].push_back(in);
                    in = out;
                }
                if (in) sim_put_bit(want_tdo.data(), k, true);
            }
            for (size_t p = 0; p < n; ++p) want[p].push_back(regs[p]);

            // A second scan leaves TDO unread.
            const bool read = scan != 1;
            std::vector<uint8_t> tdo(stream_bytes, 0xFF);
            const uint64_t t0 = chain.now_ns();
            ASSERT_TRUE(chain.shift(c.ir, tdi.data(), c.bits, read ? tdo.data() : nullptr));
            if (read) {
                EXPECT_EQ(tdo, want_tdo);
            }
            EXPECT_EQ(chain.now_ns() - t0, (c.ir ? 4 : 3) + c.bits + 2);
        }
        for (size_t p = 0; p < n; ++p) {
            if (c.ir) {
                std::vector<std::vector<bool>> got;
                for (uint32_t op : devs[p]->instructions) {
                    got.emplace_back(c.lengths[p]);
                    for (uint32_t i = 0; i < c.lengths[p]; ++i) got.back()[i] = (op >> i) & 1;
                }
                EXPECT_EQ(got, want[p]) << "device " << p;
            } else {
                EXPECT_EQ(devs[p]->updates, want[p]) << "device " << p;
                EXPECT_EQ(devs[p]->get_dr_access_count(), c.scans);
            }
        }
        EXPECT_EQ(c.ir ? chain.get_ir_scan_count() : chain.get_dr_scan_count(), c.scans);
        EXPECT_EQ(c.ir ? chain.get_dr_scan_count() : chain.get_ir_scan_count(), 0u);
    }
}

// A scan split into each device's capture and update, its bits moved between the devices by the
// caller, is the whole scan: on two chains of the same devices, one shifting whole and the other a
// device at a time (a data register of no length of its own taking what the others leave, as the
// whole scan gives it), every scan reads the same TDO in the same time, and every device ends
// with the same instructions, updates and register accesses.
TEST(SimChainShift, DevicePartsMakeTheWholeScan) {
    const uint32_t dr_lengths[] = {7, 0, 34};
    SIM_CHAIN whole, parts;
    whole.set_jtag_clock(1000000000);
    parts.set_jtag_clock(1000000000);
    std::vector<PatternDevice*> w, p;
    for (uint32_t d = 0; d < 3; ++d) {
        w.push_back(&static_cast<PatternDevice&>(whole.add_device(std::make_unique<PatternDevice>(d + 1, 10, dr_lengths[d]))));
        p.push_back(&static_cast<PatternDevice&>(parts.add_device(std::make_unique<PatternDevice>(d + 1, 10, dr_lengths[d]))));
    }
    std::mt19937 rng(5);
    // Instruction scans of the chain's length, longer and shorter, then every device's IDCODE
    // loaded; data scans on those registers: the open one taking 59 bits, one, and one again for
    // a scan shorter than the others.
    const struct {
        bool ir, idcode;
        uint32_t bits;
    } scans[] = {{true, false, 30}, {true, false, 37}, {true, false, 21}, {true, true, 30},
                 {false, false, 100}, {false, false, 42}, {false, false, 30}, {false, false, 64}};
    for (const auto& s : scans) {
        SCOPED_TRACE(testing::Message() << (s.ir ? "IR " : "DR ") << s.bits);
        std::vector<uint8_t> tdi(bytes_for(s.bits));
        for (auto& b : tdi) b = uint8_t(rng());
        if (s.idcode)
            for (uint32_t d = 0; d < 3; ++d) sim_put_value(tdi.data(), 10 * (2 - d), 10, p[d]->get_opcode(JAPI_INSTR_IDCODE));
        std::vector<uint8_t> tdo_whole(bytes_for(s.bits));
        ASSERT_TRUE(whole.shift(s.ir, tdi.data(), s.bits, tdo_whole.data()));

        uint32_t r[3], fixed = 0;
        for (uint32_t d = 0; d < 3; ++d) fixed += r[d] = s.ir ? 10 : p[d]->dr_length();
        if (r[1] == 0) r[1] = s.bits > fixed ? s.bits - fixed : 1;
        const uint64_t total = r[0] + r[1] + r[2];
        // Seen from TDO: the captures of the last device to the first, then what TDI shifts in.
        std::vector<uint8_t> sequence(bytes_for(static_cast<uint32_t>(total) + s.bits));
        uint64_t offset[3], at = 0;
        parts.clock(s.ir ? 4 : 3);
        for (uint32_t d = 3; d-- > 0;) {
            std::vector<uint8_t> captured(bytes_for(r[d]));
            parts.capture(d, s.ir, captured.data(), r[d]);
            sim_copy_bits(sequence.data(), at, captured.data(), 0, r[d]);
            offset[d] = at;
            at += r[d];
        }
        sim_copy_bits(sequence.data(), total, tdi.data(), 0, s.bits);
        parts.clock(s.bits + 1);
        for (uint32_t d = 0; d < 3; ++d) {
            std::vector<uint8_t> ended(bytes_for(r[d]));
            sim_copy_bits(ended.data(), 0, sequence.data(), offset[d] + s.bits, r[d]);
            parts.update(d, s.ir, ended.data(), r[d]);
        }
        parts.clock(1);
        std::vector<uint8_t> tdo_parts(bytes_for(s.bits));
        sim_copy_bits(tdo_parts.data(), 0, sequence.data(), 0, s.bits);
        EXPECT_EQ(tdo_parts, tdo_whole);
        EXPECT_EQ(parts.now_ns(), whole.now_ns());
    }
    for (uint32_t d = 0; d < 3; ++d) {
        EXPECT_EQ(p[d]->instructions, w[d]->instructions) << "device " << d;
        EXPECT_EQ(p[d]->updates, w[d]->updates) << "device " << d;
        EXPECT_EQ(p[d]->get_dr_access_count(), w[d]->get_dr_access_count()) << "device " << d;
    }
    EXPECT_EQ(w[1]->updates.size(), 4u);
    EXPECT_EQ(w[1]->updates[0].size(), 59u);
}

TEST(SimCopyBits, MatchesASingleBitCopyAndLeavesTheRestAlone) {
    std::mt19937 rng(3);
    std::vector<uint8_t> src(40);
    for (auto& b : src) b = uint8_t(rng());
    const struct {
        uint64_t dst_bit, src_bit, count;
    } cases[] = {{0, 0, 0},  {0, 0, 64},  {0, 0, 67},  {3, 0, 5},   {3, 0, 70},  {0, 5, 70},
                 {6, 1, 100}, {7, 7, 1},  {1, 7, 200}, {8, 16, 13}, {13, 2, 257}, {5, 5, 3}};
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(40, 0x5A), ref(40, 0x5A);
        sim_copy_bits(dst.data(), c.dst_bit, src.data(), c.src_bit, c.count);
        for (uint64_t i = 0; i < c.count; ++i) {
            const bool bit = (src[(c.src_bit + i) / 8] >> ((c.src_bit + i) % 8)) & 1;
            const uint64_t d = c.dst_bit + i;
            ref[d / 8] = uint8_t((ref[d / 8] & ~(1u << (d % 8))) | (unsigned(bit) << (d % 8)));
        }
        EXPECT_EQ(dst, ref) << c.dst_bit << " " << c.src_bit << " " << c.count;
    }
}

// Register values are read and written a byte at a time: at every offset and length up to 64 bits
// they hold what a bit by bit reading and writing gives, and the bits around stay.
TEST(SimValueBits, MatchABitByBitDefinition) {
    std::mt19937_64 rng(9);
    std::vector<uint8_t> src(12);
    for (auto& b : src) b = uint8_t(rng());
    for (uint64_t offset = 0; offset < 16; ++offset)
        for (uint32_t length = 0; length <= 64; ++length) {
            uint64_t want = 0;
            for (uint32_t i = 0; i < length; ++i) want |= uint64_t((src[(offset + i) / 8] >> ((offset + i) % 8)) & 1) << i;
            EXPECT_EQ(sim_get_value(src.data(), offset, length), want) << offset << " " << length;
            const uint64_t value = rng();
            std::vector<uint8_t> dst(12, 0xA5), ref(12, 0xA5);
            sim_put_value(dst.data(), offset, length, value);
            for (uint32_t i = 0; i < length; ++i) {
                const uint64_t d = offset + i;
                ref[d / 8] = uint8_t((ref[d / 8] & ~(1u << (d % 8))) | (unsigned((value >> i) & 1) << (d % 8)));
            }
            EXPECT_EQ(dst, ref) << offset << " " << length;
        }
}

}  // namespace
