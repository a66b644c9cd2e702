#include <cstring>
#include <memory>

#include "drv_scanengine.h"
#include "sim_chain.h"
#include "sim_fault.h"
#include "tarvik_test.h"

namespace {

constexpr uint32_t ID = 0x0362B0DD;

// One scan of `bits` bits through the single device of `chain` at instruction `index`.
uint64_t scan(SIM_CHAIN& chain, uint32_t index, uint32_t bits, uint64_t write) {
    SIM_DEVICE& dev = chain.get_device(0);
    JAPI_ENGINE e("T", &chain, 1, 2);
    e.setup_element(0, dev.get_family(), 0);
    EXPECT_EQ(e.open_zoj_devices(-1), ZOJ_OK);
    e.set_instruction(dev.get_ir_length(), dev.get_opcode(index), 0);
    e.set_dr_access(bits, bits, bits, 0, 0);
    std::memcpy(e.get_element_write_dr_data(0), &write, (bits + 7) / 8);
    EXPECT_EQ(e.send_instruction(0, 0, false), ZOJ_OK);
    EXPECT_EQ(e.send_dr(0, 0), ZOJ_OK);
    EXPECT_EQ(e.flush(), ZOJ_OK);
    uint64_t read = 0;
    std::memcpy(&read, e.get_element_read_dr_data(0), (bits + 7) / 8);
    return read;
}

TEST(SimDevice, RegistersAttachedPerInstructionServeTheirScans) {
    SIM_CHAIN chain;
    SIM_DEVICE dev(ID, 10, "B", DEV_FAMILY_BRISKWATER);
    chain.add_device(dev);
    SIM_VALUE_REGISTER cfg(9, 0x1A5, true);
    dev.attach(JAPI_INSTR_CONFIG_65, cfg);
    auto& status = static_cast<SIM_VALUE_REGISTER&>(
        dev.attach(JAPI_INSTR_BOOT_STATUS, std::make_unique<SIM_VALUE_REGISTER>(32, 0x80001)));

    // Capture shows the value before the scan; a writable register then keeps what was shifted in.
    EXPECT_EQ(scan(chain, JAPI_INSTR_CONFIG_65, 9, 0x001), 0x1A5u);
    EXPECT_EQ(cfg.get_value(), 0x001u);
    // A read-only register ignores the bits shifted in.
    EXPECT_EQ(scan(chain, JAPI_INSTR_BOOT_STATUS, 32, 0xFFFFFFFF), 0x80001u);
    EXPECT_EQ(status.get_value(), 0x80001u);
    EXPECT_EQ(status.get_update_count(), 1u);
    EXPECT_EQ(scan(chain, JAPI_INSTR_IDCODE, 32, 0), ID);
    // Detached, the opcode selects the bypass register: one bit, captured 0, the written bits
    // come back one clock late.
    dev.detach(JAPI_INSTR_CONFIG_65);
    EXPECT_EQ(scan(chain, JAPI_INSTR_CONFIG_65, 9, 0x0FF), 0x1FEu);
    EXPECT_EQ(cfg.get_value(), 0x001u);
}

// Every opcode an instruction scan can load selects the family's instruction of that opcode (the
// lowest index where two share one), all ones the bypass register, any other none; alike for a
// register short enough to have its opcodes in a table and for a longer one that searches.
TEST(SimDevice, EveryOpcodeSelectsItsInstruction) {
    const PGMDEV_JTAG_INSTR* table = JAPI::get_family_jtag_instruction(DEV_FAMILY_BRISKWATER);
    ASSERT_NE(table, nullptr);
    for (const uint32_t ir_length : {10u, 13u}) {
        SIM_CHAIN chain;
        SIM_DEVICE& dev = chain.add_device(std::make_unique<SIM_DEVICE>(ID, ir_length, "B", DEV_FAMILY_BRISKWATER));
        const uint32_t all_ones = (1u << ir_length) - 1;
        uint32_t wrong = 0, named = 0;
        for (uint32_t op = 0; op <= all_ones; ++op) {
            uint32_t want = op == all_ones ? uint32_t(JAPI_INSTR_BYPASS) : uint32_t(JAPI_INSTR_COUNT);
            for (uint32_t i = 1; i < JAPI_INSTR_COUNT && want == JAPI_INSTR_COUNT; ++i)
                if (table[i].ir_length != 0 && (table[i].opcode & all_ones) == op) want = i;
            const uint8_t tdi[2] = {uint8_t(op), uint8_t(op >> 8)};
            ASSERT_TRUE(chain.shift(true, tdi, ir_length, nullptr));
            wrong += dev.get_instruction() != op || dev.get_instruction_index() != want;
            named += want != JAPI_INSTR_COUNT;
        }
        EXPECT_EQ(wrong, 0u) << ir_length;
        EXPECT_GT(named, 10u) << ir_length;
    }
}

TEST(SimDevice, ModelHeldByTheTestLeavesTheChainWhicheverGoesFirst) {
    SIM_CHAIN chain;
    chain.add_device(std::make_unique<SIM_DEVICE>(ID, 10, "owned", DEV_FAMILY_BRISKWATER));
    {
        SIM_DEVICE held(ID, 10, "held", DEV_FAMILY_BRISKWATER);
        chain.add_device(held);
        EXPECT_EQ(chain.get_device_count(), 2u);
        EXPECT_THROW(chain.add_device(held), std::invalid_argument);
        EXPECT_EQ(chain.unplug_device(1), nullptr);  // not the chain's to hand out
        chain.plug_device(held, 0);
    }
    ASSERT_EQ(chain.get_device_count(), 1u);
    EXPECT_EQ(chain.get_device(0).get_name(), "owned");

    auto held = std::make_unique<SIM_DEVICE>(ID, 10, "held", DEV_FAMILY_BRISKWATER);
    {
        SIM_CHAIN shortlived;
        shortlived.add_device(*held);
    }
    EXPECT_EQ(held->now_ns(), 0u);  // unplugged, no clock
}

TEST(SimFaultQueue, OnlyTheOldestFaultOfAKindCountsDown) {
    enum KIND { A, B };
    SIM_FAULT_QUEUE<KIND, int> q;
    q.inject(A, 2, 10);
    q.inject(A, 0, 11);
    q.inject(B, 0, 20);
    std::string seen;
    for (int i = 0; i < 5; ++i) {
        auto f = q.take(A);
        seen += f ? std::to_string(*f) + " " : "- ";
    }
    EXPECT_EQ(seen, "- - 10 11 - ");
    EXPECT_EQ(q.pending(), 1u);
    EXPECT_EQ(q.pending(B), 1u);
    EXPECT_EQ(q.take(B).value_or(0), 20);
}

}  // namespace
