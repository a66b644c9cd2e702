// The check of the chain that the reference host writes at the top of every SVF file.
#include "tarvik_host_svf_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sim_bits.h"

namespace reference_host {

namespace {

// The bits shifted in first, which the data scan of the chain check expects right after the last
// device: its low byte, bit 0 and the manufacturer code 0x7F that JTAG reserves, is no device's
// IDCODE, so a device more at the TDI end cannot pass for it; with zeros behind it, neither can the
// marker moved by a bit (a BYPASS bit more or fewer).
constexpr u32 CHAIN_MARKER = 0x000000FF;
// Ones shifted into the instruction registers ahead of the instructions: on a chain with more
// instruction bits they reach the device nearest TDO, which then sits in BYPASS instead of
// decoding what its neighbours captured, and they must leave TDO after the captures.
constexpr u32 IR_LEAD_BITS = 32;
// Bits past the chain's instruction bits in the scan that measures them: a chain longer by up to
// one less shows its length there, and the ones the scan ends with fill every register.
constexpr u32 IR_LENGTH_BITS = 64;

// One scan of the check, its fields least significant bit first.
struct CHECK_SCAN {
    u64 length = 0;
    std::vector<u8> tdi, tdo, mask;
    explicit CHECK_SCAN(u64 bits)
        : length(bits), tdi(sim_bytes_for(bits)), tdo(sim_bytes_for(bits)), mask(sim_bytes_for(bits)) {}
    static void put(std::vector<u8>& field, u64 at, u64 value, u32 n) { sim_put_value(field.data(), at, n, value); }
    // `n` bits at `at` expected as `value`, compared where `compared` has a bit.
    void expect(u64 at, u64 value, u64 compared, u32 n) {
        put(tdo, at, value, n);
        put(mask, at, compared, n);
    }
};

// The statement, with no line past the SVF players' 256 columns: a value goes on onto the next,
// tab-indented line.
std::string check_statement(const char* name, const CHECK_SCAN& scan, bool compare = true) {
    constexpr size_t columns = 256;
    std::string text;
    size_t column = 0;
    const auto add = [&](const std::string& piece) {
        if (column + piece.size() > columns) {
            text += "\n\t";
            column = 1;
        }
        text += piece;
        column += piece.size();
    };
    const auto field = [&](const char* field_name, const std::vector<u8>& bits) {
        add(std::string(" ") + field_name + " (");
        for (u64 digit = (scan.length + 3) / 4; digit-- > 0;) {
            const u64 value =
                sim_get_value(bits.data(), digit * 4, static_cast<u32>(std::min<u64>(4, scan.length - digit * 4)));
            add(std::string(1, "0123456789ABCDEF"[value]));
        }
        add(")");
    };
    add(std::string(name) + " " + std::to_string(scan.length));
    field("TDI", scan.tdi);
    if (compare) {
        field("TDO", scan.tdo);
        field("MASK", scan.mask);
    }
    add(";");
    return text + "\n";
}

}  // namespace

// The check of the whole chain that begins every SVF file the host writes, before any scan of the
// algorithm's: the library's writer has no chain to ask, and a file played on another chain would
// otherwise change a device before its first compare. Nothing but BYPASS reaches a device until
// the chain's layout has been compared three ways, for each has a chain that passes it:
// - SIR of all ones, BYPASS for every device whatever the chain's layout, compared under MASK:
//   each device's instruction capture shows the 01 JTAG fixes in its two low bits, and the ones
//   come out right after the last device. A chain with more or fewer instruction bits mostly
//   fails here.
// - SIR of the same captures and a 0 shifted in first, all ones behind it: the 0 must come out
//   right after the last device. A device whose register is longer than the host was told, its
//   extra capture bits ones, passed the first scan; here its bits show ahead of the 0.
// - SDR of all ones with every device in BYPASS: one 0 per device, then the ones. A device more
//   at the TDI end whose 1-bit register captures a lone one passed for the first of the ones.
// Only then:
// - SIR: every device's IDCODE instruction (BYPASS for one without it), behind the lead of ones.
// - SDR, compared under MASK: every IDCODE under the mask the host knows for it (a 0 for a device
//   in BYPASS), then the marker shifted in first: another device at any position fails at its
//   code, one more at the TDI end at the marker, one fewer wherever the codes then stand.
// Each leaves the TAP in Run-Test/Idle, where the players' defaults end a scan; the writer gives TDI
// with every scan and MASK with its first compare of any length, so no statement of the
// algorithm's takes a value these leave in force.
std::string svf_chain_check(const std::vector<TARVIK_ELEMENT*>& elements, u32 tck_hz) {
    // Slices from the device nearest TDO, whose bits are shifted first; the lengths are those the
    // writer's own instruction scans give.
    struct SLICE {
        u32 ir_length;
        u32 opcode;
        bool idcode;
    };
    std::vector<SLICE> slices;
    u64 ir_bits = 0, dr_bits = 0;
    for (size_t k = elements.size(); k-- > 0;) {
        TARVIK_ELEMENT* const element = elements[k];
        const PGMDEV_JTAG_INSTR* const entry = element->get_jtag_instr_entry(JAPI_INSTR_IDCODE);
        SLICE s{};
        s.idcode = entry && entry->ir_length > 0;
        if (s.idcode) {
            s.ir_length = element->get_effective_ir_length(JAPI_INSTR_IDCODE);
            s.opcode = entry->opcode;
        } else {
            const u32 found = element->get_jtag_info()->get_ir_length();
            s.ir_length = found > 0 ? found : element->get_effective_ir_length(0);
            s.opcode = 0xFFFFFFFF;
        }
        slices.push_back(s);
        ir_bits += s.ir_length;
        dr_bits += s.idcode ? 32 : 1;
    }

    CHECK_SCAN ir(IR_LEAD_BITS + ir_bits);
    CHECK_SCAN::put(ir.tdi, 0, 0xFFFFFFFF, IR_LEAD_BITS);
    ir.expect(ir_bits, 0xFFFFFFFF, 0xFFFFFFFF, IR_LEAD_BITS);
    CHECK_SCAN dr(dr_bits + 32);
    CHECK_SCAN::put(dr.tdi, 0, CHAIN_MARKER, 32);
    dr.expect(dr_bits, CHAIN_MARKER, 0xFFFFFFFF, 32);
    u64 ir_at = 0, dr_at = 0;
    for (size_t i = 0; i < slices.size(); ++i) {
        const SLICE& s = slices[i];
        CHECK_SCAN::put(ir.tdi, IR_LEAD_BITS + ir_at, s.opcode, std::min<u32>(s.ir_length, 32));
        ir.expect(ir_at, 1, s.ir_length >= 2 ? 3 : 1, std::min<u32>(s.ir_length, 2));
        ir_at += s.ir_length;
        if (s.idcode) {
            const TARVIK_IDCODE id = elements[elements.size() - 1 - i]->get_jtag_info()->idcode(0, false);
            dr.expect(dr_at, id.value, id.mask, 32);
            dr_at += 32;
        } else {
            dr.expect(dr_at, 0, 1, 1);
            dr_at += 1;
        }
    }
    CHECK_SCAN bypass = ir;
    std::fill(bypass.tdi.begin(), bypass.tdi.end(), u8{0xFF});
    // The same captures, then a lone 0 shifted in first among ones: it shows at bit ir_bits only
    // on a chain of exactly these instruction bits, and the ones behind it leave every device in
    // BYPASS whatever the chain's length up to 63 bits more.
    CHECK_SCAN ir_length(ir_bits + IR_LENGTH_BITS);
    std::fill(ir_length.tdi.begin(), ir_length.tdi.end(), u8{0xFF});
    CHECK_SCAN::put(ir_length.tdi, 0, 0, 1);
    ir_length.mask = bypass.mask;
    ir_length.mask.resize(ir_length.tdi.size());
    ir_length.tdo = bypass.tdo;
    ir_length.tdo.resize(ir_length.tdi.size());
    ir_length.expect(ir_bits, 0, 1, 1);
    ir_length.expect(ir_bits + 1, sim_low_mask(IR_LENGTH_BITS - 1), sim_low_mask(IR_LENGTH_BITS - 1),
                     IR_LENGTH_BITS - 1);
    // With every device in BYPASS, one 0 per device ahead of the ones shifted in.
    CHECK_SCAN count(slices.size() + 32);
    std::fill(count.tdi.begin(), count.tdi.end(), u8{0xFF});
    count.expect(slices.size(), 0xFFFFFFFF, 0xFFFFFFFF, 32);
    std::fill(count.mask.begin(), count.mask.end(), u8{0xFF});
    // A player that queues its scans compares their TDO only when it runs the queue, which a
    // FREQUENCY with a value forces (OpenOCD's does): without one, a short file would be shifted
    // whole into a wrong chain before the check's compare failed. One follows each compare: the
    // instructions must not reach a chain of another layout, where some device would take a stray
    // one, before the scans that left every device in BYPASS are compared. The value is the clock
    // the file's TCK counts were computed for, so the statement is right for every player.
    const std::string run_queue = "FREQUENCY " + std::to_string(tck_hz) + " HZ;\n";
    return "! The chain this file was written for, checked before any device is changed\n" +
           check_statement("SIR", bypass) + run_queue + check_statement("SIR", ir_length) + run_queue +
           check_statement("SDR", count) + run_queue + check_statement("SIR", ir, false) +
           check_statement("SDR", dr) + run_queue;
}

}  // namespace reference_host
