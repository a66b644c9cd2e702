/*
 * Tests the SDM configuration engine TARVIK_DO_SDM_CONFIGURE, both through its named do_func
 * callbacks and through execute. Two harnesses replace the back-end built by the base constructor.
 * Configure installs DeviceApi, which scripts the device's mailbox answers and records commands,
 * shown messages and a trace of flow steps. ConfigureOnHardware installs EVAL_API and answers its
 * mailbox through the sdm hook. Target supplies a single ORMELT element with a 4096-byte
 * bitstream, and the tests cover status texts, status polling, command order, fault paths,
 * cfg_test settings, JAM program text and the debug log.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>


#include "cmx_settings.h"
#include "cmx_utility.h"
#include "eval_api.h"
#include "jam_text.h"
#include "tarvik_jam_program.h"
#include "scratch_dir.h"
#include "recording_api.h"
#include "tarvik.h"
#include "tarvik_do_sdm_configure.h"
#include "tarvik_element.h"
#include "tarvik_info.h"
#include "tarvik_param.h"
#include "tarvik_sdm_command_chain.h"
#include "tarvik_test.h"

namespace {

using tarvik_test::TarvikTest;

// A back-end that runs the control flow as the hardware one does (procedures come back through
// do_func at once) over a scripted device: the device answers each mailbox command through
// `answer`, and the back-end compares the answer with the expected response. The engine under
// test cannot tell it from the real one, except that nothing touches a chain.
class DeviceApi : public RECORDING_API {
public:
    // The words of the device's response to a command (header first); none: the FIFO stays empty.
    using ANSWER = std::function<std::vector<u32>(u32 code, const std::vector<u32>& args)>;

    // Keeps the engine so procedure calls, loops and conditions can re-enter it through do_func.
    // get_api_type reports m_type, which lets a test pose as a JAM or SVF writer.
    DeviceApi(TARVIK* algo, u32 type) : m_algo(algo), m_type(type) {}

    // When unset, send_packet answers code 1 with one header word and every other code with a
    // single zero word.
    ANSWER answer;
    // Only non-SYNC commands are recorded, by the low 11 bits of their first word.
    std::vector<u32> commands;       // codes of the commands sent, in order
    // Holds only the calls whose value equals print_when, that is, the messages that would
    // actually print.
    std::vector<std::string> shown;  // print_msg ids that acted, "id" or "id:text"
    std::vector<std::string> trace;  // the operations that matter for the flow
    // The fault switches below default to a device on which the flow passes; each test flips the
    // ones it needs.
    bool chain_ok = true;
    std::string chain_text;
    bool idcode_ok = true;
    // Matches the IDCODE that Target gives its element.
    std::string found_code = "0341B0DD";
    bool rescan_ok = true;
    bool program_ok = true;
    // Returned as the 32-bit data-register capture while instruction 56 is selected; see
    // access_dr.
    u32 boot_status = 0;
    u32 program_bytes = 0;

    u32 get_api_type() override { return m_type; }
    bool start(std::string, i32) override { return true; }
    bool end(bool) override { return true; }
    // The chain text is written to the caller even when the check passes.
    bool check_jtag_chain(std::string* text) override {
        trace.push_back("check_jtag_chain");
        *text = chain_text;
        return chain_ok;
    }
    bool refresh_jtag_chain(bool) override {
        trace.push_back("refresh_jtag_chain");
        return rescan_ok;
    }
    bool check_idcode(u32, TARVIK_PARAM*, TARVIK_PARAM*, TARVIK_PARAM*, bool, std::vector<std::string>* found,
                      TARVIK_PARAM* capture) override {
        trace.push_back("check_idcode");
        // The single found id is reported whether or not the check passes, so a failing case can
        // show which code was read.
        if (found) found->assign(1, found_code);
        return outcome(idcode_ok, capture);
    }
    bool access_ir(u32 index, u32, u32) override {
        trace.push_back("ir " + std::to_string(index));
        // Remembers the instruction so access_dr knows what the next data scan reads.
        m_ir = index;
        return true;
    }
    bool access_dr(const u8*, u8* capture, const u8*, const u8*, u32 n_bits, u32, TARVIK_PARAM*) override {
        // Only a 32-bit capture after IR 56 returns data, namely boot_status with its least
        // significant byte first; every other scan leaves the capture untouched.
        if (m_ir == 56 && capture && n_bits == 32)
            for (int i = 0; i < 4; ++i) capture[i] = u8(boot_status >> (8 * i));
        return true;
    }
    bool wait_us(u32 us) override {
        trace.push_back("wait " + std::to_string(us));
        return true;
    }
    void print_msg(bool value, bool print_when, u32 id, std::string text, TARVIK_PARAM*, bool) override {
        if (value == print_when) shown.push_back(std::to_string(id) + (text.empty() ? "" : ":" + text));
    }
    void print_text(std::string text) override { trace.push_back("text " + text); }
    bool send_vtx_program_data(const u8*, u32 size, u32 timeout_us, bool, u32, TARVIK_PARAM*, bool) override {
        // The size and time-out go into the trace so tests can check which time-out the engine
        // chose.
        trace.push_back("program " + std::to_string(size) + " in " + std::to_string(timeout_us));
        program_bytes = size;
        return program_ok;
    }
    bool sdm2mm_read(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture) override {
        trace.push_back("sdm2mm_read " + std::to_string(pl[0]->get_dword()));
        // The read reports sdm2mm_found, and the trace shows the address word passed in pl[0].
        return outcome(sdm2mm_found, capture);
    }
    bool sdm2mm_write(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture) override {
        trace.push_back("sdm2mm_write " + std::to_string(pl[0]->get_dword()) + "=" +
                        std::to_string(pl[1]->get_dword()));
        return outcome(true, capture);
    }
    bool sdm2mm_found = false;

    // Plays each command of pl[1] against answer and collects one response per non-empty answer.
    // The packet passes when there are at least as many responses as expected ones and each
    // expected response equals the received one at the same index. Commands without words, or
    // whose first word is a SYNC control, are skipped unrecorded. Both lists are cleared
    // afterwards, and the received responses go to capture_resps when it is given.
    bool send_packet(std::vector<TARVIK_PARAM*> pl, TARVIK_PARAM* capture_resps, TARVIK_PARAM* capture, bool) override {
        std::vector<TARVIK_SDM_COMMAND>& cmds = *pl[1]->get_commands()->get_cmd_list();
        std::vector<TARVIK_SDM_RESPONSE>& expected = *pl[2]->get_responses()->get_resp_list();
        std::vector<TARVIK_SDM_RESPONSE> received;
        for (const TARVIK_SDM_COMMAND& cmd : cmds) {
            const std::vector<TARVIK_SDM_WORD_ENTRY>& words = *cmd.get_words();
            if (words.empty() || words[0].ctrl == TARVIK_SDM_CTRL_SYNC) continue;
            const u32 code = words[0].word & 0x7FF;
            commands.push_back(code);
            trace.push_back("packet " + std::to_string(code));
            std::vector<u32> args;
            for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].word);
            const std::vector<u32> answer_words =
                answer ? answer(code, args) : std::vector<u32>{code == 1 ? 0xF0001000 : 0};
            // An empty answer adds no response, so a command that expects one fails the count
            // check below, as it would if the device timed out.
            if (answer_words.empty()) continue;
            // Code 1 with one argument and a one-word answer: the answer becomes the header and
            // the argument is echoed back as the last word.
            if (code == 1 && answer_words.size() == 1 && args.size() == 1) {
                // A device that echoes the SYNC word.
                received.emplace_back();
                std::vector<TARVIK_SDM_SCAN_WORD> scan{{answer_words[0], true, false, 0xFFFFFFFF},
                                                       {args[0], true, true, 0xFFFFFFFF}};
                received.back().set_words(&scan);
                continue;
            }
            std::vector<TARVIK_SDM_SCAN_WORD> scan;
            for (size_t i = 0; i < answer_words.size(); ++i)
                scan.emplace_back(answer_words[i], true, i + 1 == answer_words.size(), 0xFFFFFFFF);
            received.emplace_back();
            received.back().set_words(&scan);
        }
        cmds.clear();
        bool ok = received.size() >= expected.size();
        for (size_t i = 0; ok && i < expected.size(); ++i) ok = expected[i].compare(&received[i]);
        expected.clear();
        if (capture_resps) *capture_resps->get_responses()->get_resp_list() = received;
        return outcome(ok, capture);
    }
    bool get_response_length(TARVIK_PARAM* capture, TARVIK_PARAM* length) override {
        const auto& list = *capture->get_responses()->get_resp_list();
        // The length leaves out the header: a header plus six words gives 6, and an empty list or
        // a header-only response gives 0.
        length->set_dword(list.empty() || list[0].get_words()->size() < 2 ? 0 : u32(list[0].get_words()->size() - 1),
                          0);
        return true;
    }
    bool get_response_word(TARVIK_PARAM* capture, u32 index, TARVIK_PARAM* value) override {
        const auto& list = *capture->get_responses()->get_resp_list();
        u32 v = 0xFFFFFFFF;
        // Index 0 is the first word after the header; any index past the end reads 0xFFFFFFFF.
        if (!list.empty() && list[0].get_words()->size() > index + 1) v = list[0].get_words()->at(index + 1).get_word();
        value->set_dword(v, 0);
        return true;
    }

    // Control flow as the hardware back-end computes it.
    void set_bool(TARVIK_PARAM* d, bool value) override { d->set_bool(value); }
    void set_dword(TARVIK_PARAM* d, u32 value) override { d->set_dword(value, 0); }
    bool call_proc(std::string name, std::vector<TARVIK_PARAM*> params, std::string, TARVIK_PARAM* capture,
                   bool) override {
        // The procedure runs at once on the engine. With a capture, its result is stored there and
        // the call itself reports success.
        return outcome(m_algo->do_func(name, params), capture);
    }
    // Calls the named procedure with a fresh counter first, then done when given, then s_pl. It
    // runs for i from start while i < end, adding step each time, and stops early when done turns
    // true or a call fails. An index other than 0xFFFFFFFF also places the counter into list slot
    // index + 1.
    bool loop_state(TARVIK_PARAM* start, TARVIK_PARAM* end, TARVIK_PARAM* step, std::string name,
                    std::vector<TARVIK_PARAM*> d_pl, std::vector<TARVIK_PARAM*> s_pl, u32 index, u32,
                    TARVIK_PARAM* done, TARVIK_PARAM* capture) override {
        EXPECT_EQ(d_pl.size(), s_pl.size());
        TARVIK_PARAM* counter = TARVIK_PARAM::alloc_dword(m_algo, 0, false, "");
        std::vector<TARVIK_PARAM*> list = s_pl;
        if (done) list.insert(list.begin(), done);
        list.insert(list.begin(), counter);
        bool ok = true;
        for (u32 i = start->get_dword(); (!done || !done->get_bool()) && i < end->get_dword(); i += step->get_dword()) {
            counter->set_dword(i, 0);
            if (index != 0xFFFFFFFF) list.at(index + 1) = counter;
            ok = m_algo->do_func(name, list);
            if (!ok) break;
        }
        return outcome(ok, capture);
    }
    bool if_state_call(TARVIK_PARAM* p1, TARVIK_PARAM* p2, TARVIK_PARAM* mask, std::string t,
                       std::vector<TARVIK_PARAM*> tp, std::string f, std::vector<TARVIK_PARAM*> fp, bool) override {
        // Booleans compare as booleans and dwords compare under mask. An empty procedure name on
        // the chosen side counts as success.
        const bool equal = p1->is_bool() ? p1->compare_bool(p2) : p1->compare_dword(p2, mask);
        const std::string& name = equal ? t : f;
        return name.empty() ? true : m_algo->do_func(name, equal ? tp : fp);
    }
    bool if_state_call_multi(std::vector<TARVIK_PARAM*> p1, std::vector<TARVIK_PARAM*> p2, std::vector<bool> ops,
                             std::string t, std::vector<TARVIK_PARAM*> tp, std::string f, std::vector<TARVIK_PARAM*> fp,
                             bool) override {
        bool all = true;
        // Each pair's comparison must equal its entry in ops, and the first pair that differs
        // selects f.
        for (size_t i = 0; all && i < p1.size(); ++i)
            all = (p1[i]->is_bool() ? p1[i]->compare_bool(p2[i]) : p1[i]->compare_dword(p2[i], nullptr)) == ops[i];
        const std::string& name = all ? t : f;
        return name.empty() ? true : m_algo->do_func(name, all ? tp : fp);
    }

private:
    // With a capture, the result is stored there and true is returned, so the flow goes on and
    // branches on the captured value. Without one, the result itself is returned.
    bool outcome(bool ok, TARVIK_PARAM* capture) {
        if (!capture) return ok;
        capture->set_bool(ok);
        return true;
    }

    TARVIK* m_algo;
    u32 m_type;
    u32 m_ir = 0;
};

// The configuration engine on the scripted back-end: it replaces the back-end the factory gave it.
class Configure : public TARVIK_DO_SDM_CONFIGURE {
public:
    // Deletes the back-end the base constructor built and installs a DeviceApi, with m_api and api
    // pointing at the same object. api_type changes only what DeviceApi reports, because the base
    // is always built as PGM.
    Configure(std::vector<TARVIK_ELEMENT*>* elements, TARVIK_ENGINE_TYPE type, u32 api_type = TARVIK_API_TYPE_PGM)
        : TARVIK_DO_SDM_CONFIGURE(elements, 0, nullptr, type, TARVIK_API_TYPE_PGM, nullptr, nullptr, 0, nullptr) {
        delete m_api;
        api = new DeviceApi(this, api_type);
        m_api = api;
    }
    DeviceApi* api = nullptr;
};

// The configuration engine on the hardware back-end itself, with the mailbox answered by a device
// model: loops, conditions, packet compares and response reads are the back-end's own.
class ConfigureOnHardware : public TARVIK_DO_SDM_CONFIGURE {
public:
    ConfigureOnHardware(std::vector<TARVIK_ELEMENT*>* elements, TARVIK_ENGINE_TYPE type)
        : TARVIK_DO_SDM_CONFIGURE(elements, 0, nullptr, type, TARVIK_API_TYPE_PGM, nullptr, nullptr, 0, nullptr) {
        // Same swap as Configure, but with EVAL_API, whose sdm hook and now_us clock are used by
        // the polling test.
        delete m_api;
        api = new EVAL_API(this);
        m_api = api;
    }
    EVAL_API* api = nullptr;
};

struct Target {
    // Tests compare program_bytes and the debug-log copy against this buffer.
    std::vector<u8> bitstream = std::vector<u8>(4096, 0x5A);
    // One element whose JTAG id matches DeviceApi's default found_code.
    std::vector<TARVIK_ELEMENT*> list{new TARVIK_ELEMENT(DEV_FAMILY_ORMELT, DEV_DEVICE_ENUM(0),
                                                         TARVIK_JTAG_INFO(10, 0x0341B0DD, 0xFFFFFFFF), 0, 0, nullptr)};
    // flags carries the TARVIK_DB_F_* bits some tests set. The element points into bitstream, so
    // later edits must change bytes in place without resizing the vector.
    explicit Target(u32 flags = 0) {
        list[0]->set_bv(bitstream.data());
        list[0]->set_bv_size(u32(bitstream.size()));
        list[0]->set_flags(flags);
    }
    ~Target() {
        // Target deletes the elements it created.
        for (TARVIK_ELEMENT* e : list) delete e;
    }
};

// A status answer of the device: header and six data words.
std::vector<u32> status(u32 state, u32 soft_function = 0, u32 location = 0, u32 info = 0) {
    // Seven words: a header, then the state, two zero words, soft-function status, location and
    // info, so get_response_length counts six data words.
    return {0x00006000, state, 0, 0, soft_function, location, info};
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    // Joins with " | "; an empty vector gives an empty string.
    for (const std::string& s : v) out += (out.empty() ? "" : " | ") + s;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The words of an error status

using ConfigStatusText = TarvikTest;

// length is the number of data words. Zero words give 18947 alone and one word gives the
// firmware-load failure. Six words with state 0 give 18944 unless the soft-function word is 1,
// which gives no message at all. A location suffix appears only when the location is non-zero. For
// coded errors the low 16 bits appear as the Subcode and, for unknown codes, the high 16 bits as
// the error code, as 0xF0060042 shows.
TEST_F(ConfigStatusText, MessagesForEachStatusAnswer) {
    const std::string clock_hint = "Please make sure that the configuration clock source is set correctly. ";
    const std::string version_hint =
        "Please make sure that the bitstream is compatible with the current Lumora version and device version. ";
    const struct {
        u32 length, state, soft, location, info;
        std::vector<std::string> expected;  // "id:argument"
    } cases[] = {
        {0, 0, 0, 0, 0, {"18947"}},
        {1, 0, 0, 0, 0, {"18948:Failed to load firmware. Potential errors: Firmware signature mismatch"}},
        {6, 0, 0, 0, 0, {"18944:3"}},
        {6, 0, 1, 0, 0, {}},
        {6, 0x10000000, 0, 0, 0, {"18948:Device is in configuration state."}},
        {6, 0x08000000, 0, 0x40, 0, {"18948:Acknowledgement fails at location 0x00000040"}},
        {6, 0x08000000, 0, 0, 0, {"18948:Acknowledgement fails"}},
        {6, 0xF0000003, 0, 0x1234, 0, {"18948:Authentication fails at location 0x00001234"}},
        {6, 0xF0000001, 0, 0, 0, {"18948:Detected invalid state"}},
        {6, 0xF0000002, 0, 0, 0, {"18948:Detected corrupted configuration data"}},
        {6, 0xF0000004, 0, 0, 0, {"18948:Detected core or IO error"}},
        {6, 0xF0000005, 0, 0, 0, {"18948:Detected hardware error"}},
        {6, 0xF0000006, 0, 0, 0, {"18948:Detected unexpected error"}},
        {6, 0xF0000007, 0, 0, 0, {"18948:Detected unexpected boot info"}},
        {6, 0xF0000008, 0, 0, 0, {"18948:Detected error while doing flash read operation"}},
        {6, 0xF0000009, 0, 0, 0, {"18948:Detected unexpected error"}},
        {6,
         0xF0010003,
         0,
         0,
         0xAB,
         {"18948:Detected bitstream error. " + clock_hint + "(Subcode 0x0003, Info 0x000000AB)"}},
        {6,
         0xF0010007,
         0,
         0x10,
         0xAB,
         {"18948:Detected bitstream error. " + version_hint +
          "(Subcode 0x0007, Info 0x000000AB, Location 0x00000010)"}},
        {6,
         0xF0020015,
         0,
         0,
         1,
         {"18948:Detected hardware access error. There is a failure in accessing external hardware. (Subcode 0x0015, "
          "Info 0x00000001)",
          "20347"}},
        {6,
         0xF0030003,
         0,
         0,
         0,
         {"18948:Detected bitstream corruption when reading the bitstream from the source. " + clock_hint +
          "(Subcode 0x0003, Info 0x00000000)"}},
        {6,
         0xF0040032,
         0,
         0,
         0,
         {"18948:Detected internal error. Contact Orvane Applications for further assistance. (Subcode 0x0032, Info "
          "0x00000000)",
          "20072:configuration"}},
        {6,
         0xF0050033,
         0,
         0,
         0,
         {"18948:Detected error during device operation. (Subcode 0x0033, Info 0x00000000)", "20072:reconfiguration"}},
        {6,
         0xF0060042,
         0,
         0,
         2,
         {"18948:Detected unexpected error code 0xF006. (Subcode 0x0042, Info 0x00000002)", "20744"}},
        {6,
         0x12340069,
         0,
         0,
         0,
         {"18948:Detected unexpected error code 0x1234. (Subcode 0x0069, Info 0x00000000)", "21647"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " words, state " + std::to_string(c.state));
        std::vector<std::string> got;
        for (const TARVIK_CONFIG_STATUS_MSG& m :
             tarvik_config_status_messages(c.length, c.state, c.soft, c.location, c.info, 2)) {
            std::string line = std::to_string(m.id);
            if (!m.args.empty())
                line += ":" + (m.args[0].kind == 's' ? m.args[0].text : std::to_string(m.args[0].number));
            got.push_back(line);
            // What the user reads also reaches the debug stream, the CONF_DONE failure in its own words.
            if (m.id == ETARVIK_SDM_RESP_ERROR) {
                EXPECT_EQ(m.debug_text, m.args[0].text);
            }
            if (m.id == ETARVIK_DEVICE_CONDONE_ERROR) {
                EXPECT_EQ(m.debug_text, "CONF_DONE fail to go high");
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Status polling

using ConfigStatusPolling = TarvikTest;

// The data words of a status answer: state, version, pin status, soft-function status, error
// location, error information.
SIM_SDM_ANSWER answer(u32 state, u32 soft_function = 0, u32 location = 0, u32 info = 0) {
    // The first field marks the poll as answered; silence below sets it false and carries no
    // words.
    return SIM_SDM_ANSWER{true, 0, {state, 0x00010000, 0xC000000F, soft_function, location, info}};
}

TEST_F(ConfigStatusPolling, StatusSequencesAndFlagsOnTheHardwareBackEnd) {
    const u32 configuring = 0x10000000;
    const SIM_SDM_ANSWER silence{false, 0, {}};
    const struct {
        const char* what;
        u32 flags;
        // Poll n uses answers[min(n, size - 1)], so the last answer repeats for every later poll.
        std::vector<SIM_SDM_ANSWER> answers;  // one per poll; the last repeats
        // Expected number of polls. 15 is the limit passed in pl[1] below, so 15 means the engine
        // used every poll.
        u32 polls;
        bool result;
        std::string posted;
    } cases[] = {
        {"configured after three busy polls", 0,
         {answer(configuring), answer(configuring), answer(configuring), answer(0, 1)}, 4, true, ""},
        {"in configuration on every poll", 0, {answer(configuring)}, 15, false,
         "E18948:Error message received from device: Device is in configuration state./ETARVIK_SDM_RESP_ERROR\n"},
        {"idle without CONF_DONE", 0, {answer(0)}, 1, false, "E18944:CONF_DONE pin failed to go high in device 1."},
        {"firmware only: in configuration is success", TARVIK_DB_F_CMF_ONLY, {answer(configuring, 1)}, 1, true, ""},
        {"firmware only: idle is a silent failure", TARVIK_DB_F_CMF_ONLY, {answer(0, 1)}, 1, false, ""},
        {"CONF_DONE not checked", TARVIK_DB_F_IGNORE_CONF_DONE, {answer(0)}, 1, true, ""},
        {"one data word", 0, {SIM_SDM_ANSWER{true, 0, {0}}}, 1, false,
         "E18948:Error message received from device: Failed to load firmware. Potential errors: Firmware signature "
         "mismatch/ETARVIK_SDM_RESP_ERROR\n"},
        {"no data words on any poll", 0, {SIM_SDM_ANSWER{true, 0, {}}}, 15, false,
         "E18947:Device not responding/ETARVIK_SDM_NO_RESP\n"},
        // A poll that times out has no answer to look at: silent until the last pass.
        {"the device stops answering", 0, {answer(configuring), silence}, 15, false,
         "E18947:Device not responding/ETARVIK_SDM_NO_RESP\n"},
        {"authentication failure", 0, {answer(configuring), answer(0xF0000003, 0, 0x1234)}, 2, false,
         "E18948:Error message received from device: Authentication fails at location "
         "0x00001234/ETARVIK_SDM_RESP_ERROR\n"},
        {"bitstream error", 0, {answer(0xF0010003, 0, 0, 7)}, 1, false,
         "E18948:Error message received from device: Detected bitstream error. Please make sure that the "
         "configuration clock source is set correctly. (Subcode 0x0003, Info 0x00000007)/ETARVIK_SDM_RESP_ERROR\n"},
        {"incompatible partial bitstream", 0, {answer(0xF0060042)}, 1, false,
         "E18948:Error message received from device: Detected unexpected error code 0xF006. (Subcode 0x0042, Info "
         "0x00000000)/ETARVIK_SDM_RESP_ERROR\nE20744:"},
        {"hardware access with authentication follow-up", 0, {answer(0xF0020015)}, 1, false,
         "E18948:Error message received from device: Detected hardware access error. There is a failure in "
         "accessing external hardware. (Subcode 0x0015, Info 0x00000000)/ETARVIK_SDM_RESP_ERROR\nE20347:"},
        {"power-management failure in reconfiguration", 0, {answer(0xF0050033)}, 1, false,
         "E18948:Error message received from device: Detected error during device operation. (Subcode 0x0033, Info "
         "0x00000000)/ETARVIK_SDM_RESP_ERROR\nE20072:A PMBUS error has occurred during reconfiguration."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears posted messages and other shared test state so each case sees only its own
        // output.
        tarvik_test::reset_all();
        Target target(c.flags);
        ConfigureOnHardware engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
        size_t poll = 0;
        engine.api->sdm = [&](u32 code, const std::vector<u32>&) {
            // Every poll in a full configuration must be command 4.
            EXPECT_EQ(code, 4u);
            const SIM_SDM_ANSWER a = c.answers[std::min(poll, c.answers.size() - 1)];
            ++poll;
            return a;
        };
        std::vector<TARVIK_PARAM*> pl{TARVIK_PARAM::alloc_dword(&engine, 0, true, ""),
                                      TARVIK_PARAM::alloc_dword(&engine, 15, true, "")};
        EXPECT_EQ(engine.do_func("cb_status_check", pl), c.result);
        // Four polls in the first case means three busy answers followed by the configured one.
        EXPECT_EQ(poll, c.polls);
        // Each poll waits before it asks.
        EXPECT_GE(engine.api->now_us, u64(c.polls) * 100000);
        std::string posted = tarvik_test::posted_summary();
        // The CONF_DONE and PMBUS texts are long; their start is what the user acts on.
        for (const char* cut : {"E18944:CONF_DONE pin failed to go high in device 1.", "E20744:", "E20347:",
                                "E20072:A PMBUS error has occurred during reconfiguration."}) {
            // Keeps the text only up to the end of the first matching prefix.
            const size_t at = posted.find(cut);
            if (at != std::string::npos) posted = posted.substr(0, at + std::string(cut).size());
        }
        EXPECT_EQ(posted, c.posted);
    }
}

// With the PR engine and pl[0] set to 1, the poll uses command 9 instead of 4; the status(0, 1)
// answer ends polling after one poll.
TEST_F(ConfigStatusPolling, PartialReconfigurationAsksForTheReconfigurationStatus) {
    Target target;
    Configure engine(&target.list, TARVIK_ENGINE_TYPE_PR);
    engine.api->answer = [](u32, const std::vector<u32>&) { return status(0, 1); };
    EXPECT_TRUE(engine.do_func("cb_status_check", {TARVIK_PARAM::alloc_dword(&engine, 1, true, ""),
                                                   TARVIK_PARAM::alloc_dword(&engine, 15, true, "")}));
    EXPECT_EQ(engine.api->commands, std::vector<u32>{9});
}

// Each callback checks its parameter list, and an unknown name fails in the dispatcher with its
// own message.
TEST_F(ConfigStatusPolling, BrokenListsAreInternalErrors) {
    Target target;
    Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
    EXPECT_INTERNAL_ERROR(engine.do_func("cb_status_check", {TARVIK_PARAM::alloc_dword(&engine, 0, true, "")}),
                          "pl.size() >= 2 && pl.at(0)->is_dword() && pl.at(1)->is_dword()");
    EXPECT_INTERNAL_ERROR(engine.do_func("cb_status_do_read", {}), "pl.size() == 6");
    EXPECT_INTERNAL_ERROR(engine.do_func("cb_status", {}), "Unrecognize function name");
}

TEST_F(ConfigStatusPolling, WritersReportThroughTheProgram) {
    for (const u32 type : {u32(TARVIK_API_TYPE_JAM), u32(TARVIK_API_TYPE_SVF)}) {
        SCOPED_TRACE(type);
        tarvik_test::reset_all();
        Target target;
        Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM, type);
        std::vector<TARVIK_PARAM*> pl;
        // The values mirror a six-word status answer with the authentication-failure state. On a
        // writer back-end, the report succeeds, sets the bool in pl[1] to true and posts nothing.
        for (u32 v : {14u, 0u, 6u, 0xF0000003u, 0u, 0u, 0u})
            pl.push_back(TARVIK_PARAM::alloc_dword(&engine, v, false, ""));
        pl[1] = TARVIK_PARAM::alloc_bool(&engine, false, false, "");
        EXPECT_TRUE(engine.do_func("cb_status_error_report", pl));
        EXPECT_TRUE(pl[1]->get_bool());
        EXPECT_EQ(tarvik_test::posted_summary(), "");
    }
}

// ---------------------------------------------------------------------------------------------
// The flow

using ConfigureFlow = TarvikTest;

// A device that accepts everything and ends configured.
std::vector<u32> healthy(u32 code, const std::vector<u32>&) {
    // SYNC gets one header word, so send_packet takes the echo branch. Status commands 4 and 9
    // report state 0 with soft-function 1, and every other command gets a single zero word.
    if (code == 1) return {0xF0001000};
    if (code == 4 || code == 9) return status(0, 1);
    return {0};
}

TEST_F(ConfigureFlow, FullConfigurationSucceeds) {
    Target target;
    Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
    engine.api->answer = healthy;
    EXPECT_TRUE(engine.execute());
    // Commands 0 and 1 are sent, then 5, then one status poll with 4. The shown ids are the
    // announcement 18942 and the success message 18943.
    EXPECT_EQ(engine.api->commands, (std::vector<u32>{0, 1, 5, 4}));
    EXPECT_EQ(joined(engine.api->shown), "18942 | 18943");
    EXPECT_EQ(engine.api->program_bytes, 4096u);
    // Order of steps: chain and IDCODE checks, two IR 56 reads, packets 0, 1 and 5, and a rescan
    // after 5. Then the 4096-byte send with a 6000000 us time-out, the 100000 us wait before the
    // status poll, and a final IR 56 read and rescan.
    EXPECT_EQ(joined(engine.api->trace),
              "check_jtag_chain | check_idcode | ir 56 | ir 56 | packet 0 | packet 1 | packet 5 | refresh_jtag_chain | "
              "program 4096 in 6000000 | wait 100000 | packet 4 | ir 56 | refresh_jtag_chain");
    EXPECT_EQ(tarvik_test::posted_summary(), "");
}

TEST_F(ConfigureFlow, ModesAndSettings) {
    const struct {
        const char* what;
        TARVIK_ENGINE_TYPE type;
        const char* setting;
        std::vector<u32> commands;
        const char* announce;
    } cases[] = {
        {"partial reconfiguration", TARVIK_ENGINE_TYPE_PR, nullptr, {0, 1, 6, 9}, "18942"},
        {"certificate", TARVIK_ENGINE_TYPE_HPS_CERT, nullptr, {0, 1, 6, 9}, "20741"},
        {"full without CONFIG_JTAG", TARVIK_ENGINE_TYPE_SRAM, "pgm_qv_skip_config_jtag_cmd", {0, 1, 4}, "18942"},
        {"partial still sends RECONFIG", TARVIK_ENGINE_TYPE_PR, "pgm_qv_skip_config_jtag_cmd", {0, 1, 6, 9}, "18942"},
        {"any other engine type configures in full", TARVIK_ENGINE_TYPE_UNKNOWN, nullptr, {0, 1, 6, 9}, "18942"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets settings so one case's setting does not leak into the next.
        cfg_test::reset();
        if (c.setting) cfg_test::set(c.setting, "1");
        Target target;
        Configure engine(&target.list, c.type);
        engine.api->answer = healthy;
        EXPECT_TRUE(engine.execute());
        EXPECT_EQ(engine.api->commands, c.commands);
        // The first shown id is the announcement: 20741 for the certificate and 18942 for the
        // rest.
        EXPECT_EQ(engine.api->shown.front(), c.announce);
    }
}

TEST_F(ConfigureFlow, FailuresStopTheFlowAndSay) {
    const struct {
        const char* what;
        std::function<void(DeviceApi&)> fault;
        std::vector<u32> commands;
        std::string shown;
        const char* absent;  // a step that must not have happened
    } cases[] = {
        {"chain differs from the element list",
         [](DeviceApi& a) {
             a.chain_ok = false;
             a.chain_text = "Expected 2 devices, found 1";
         },
         {},
         "18942 | 18952:Expected 2 devices, found 1",
         "ir 56"},
        {"IDCODE mismatch",
         [](DeviceApi& a) {
             a.idcode_ok = false;
             a.found_code = "12345678";
         },
         {},
         "18942 | 18941:12345678",
         "packet 0"},
        {"unfused device",
         [](DeviceApi& a) { a.found_code = "032000DD"; },
         {},
         "18942 | 19083 | 18941:032000DD",
         "packet 0"},
        {"wrong SYNC echo",
         [](DeviceApi& a) {
             a.answer = [](u32 code, const std::vector<u32>& args) {
                 // XOR with 1 flips the lowest bit, so the echoed word differs from the one sent
                 // and the flow stops after command 1.
                 if (code == 1) return std::vector<u32>{0xF0001000, args[0] ^ 1};
                 return healthy(code, args);
             };
         },
         {0, 1},
         "18942 | 18952:Synchronization failed",
         "program"},
        {"CONFIG_JTAG refused",
         [](DeviceApi& a) {
             a.answer = [](u32 code, const std::vector<u32>& args) {
                 if (code == 5) return std::vector<u32>{0x00000001};
                 return healthy(code, args);
             };
         },
         {0, 1, 5},
         "18942 | 18952:Device does not accept configuration request",
         "program"},
        {"rescan after CONFIG_JTAG fails",
         [](DeviceApi& a) { a.rescan_ok = false; },
         {0, 1, 5},
         "18942 | 18952:Detected error when rescan jtag chain | 18952:Detected error when rescan jtag chain",
         "program"},
        {"program error: the status is still polled",
         [](DeviceApi& a) { a.program_ok = false; },
         {0, 1, 5, 4},
         "18942",
         "18943"},
        {"reset by the 18-second time-out",
         [](DeviceApi& a) { a.boot_status = 0x80001; },
         {0, 1, 5, 4},
         "18942 | 20068 | 18943",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Target target;
        Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
        engine.api->answer = healthy;
        c.fault(*engine.api);
        const bool succeeded = engine.execute();
        EXPECT_EQ(succeeded, std::string(c.what) == "reset by the 18-second time-out");
        EXPECT_EQ(engine.api->commands, c.commands);
        EXPECT_EQ(joined(engine.api->shown), c.shown);
        if (c.absent) {
            const std::string trace = joined(engine.api->trace);
            EXPECT_EQ(trace.find(c.absent), std::string::npos) << trace;
        }
    }
}

TEST_F(ConfigureFlow, DieRevisionWorkaround) {
    const struct {
        const char* what;
        u32 flags;
        bool probe_answered;
        bool reset_value;
        const char* expected;  // the workaround's part of the trace
    } cases[] = {
        {"other dies skip it", 0, false, false, "check_idcode | ir 56"},
        {"probe answered", TARVIK_DB_F_DEV_QV5REVA, true, false, "check_idcode | packet 16 | wait 100000 | ir 56"},
        {"probe silent, boot ROM fine", TARVIK_DB_F_DEV_QV5REVA, false, false,
         "check_idcode | packet 16 | ir 65 | ir 64 | sdm2mm_read 268439566 | wait 100000 | ir 56"},
        {"probe silent, stream interface reset", TARVIK_DB_F_DEV_QV5REVA, false, true,
         "check_idcode | packet 16 | ir 65 | ir 64 | sdm2mm_read 268439566 | packet 5 | ir 65 | ir 64 | "
         "sdm2mm_write 268970001=2 | wait 100000 | ir 56"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Target target(c.flags);
        Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
        engine.api->answer = [&](u32 code, const std::vector<u32>& args) {
            // Command 16 gets either one zero word or no answer at all.
            if (code == 0x10) return c.probe_answered ? std::vector<u32>{0} : std::vector<u32>{};
            return healthy(code, args);
        };
        engine.api->sdm2mm_found = c.reset_value;
        EXPECT_TRUE(engine.execute());
        const std::string trace = joined(engine.api->trace);
        // Compares the part of the trace that starts at check_idcode, for the length of the
        // expected text.
        EXPECT_EQ(trace.substr(trace.find("check_idcode"), std::string(c.expected).size()), c.expected);
    }
    // The setting skips it on the die that needs it.
    cfg_test::set("pgm_qv_skip_qbst_workaround", "1");
    Target target(TARVIK_DB_F_DEV_QV5REVA);
    Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
    engine.api->answer = healthy;
    EXPECT_TRUE(engine.execute());
    EXPECT_EQ(engine.api->commands, (std::vector<u32>{0, 1, 5, 4}));
}

// JAM and SVF writers skip the chain checks and IR 56 reads. SVF keeps check_idcode, sends no 16
// and uses a 150000 us program time-out. JAM has no check_idcode, sends 16 and uses 6000000 us.
TEST_F(ConfigureFlow, WritersLeaveOutWhatOnlyHardwareDoes) {
    for (const u32 type : {u32(TARVIK_API_TYPE_JAM), u32(TARVIK_API_TYPE_SVF)}) {
        SCOPED_TRACE(type);
        Target target(TARVIK_DB_F_DEV_QV5REVA);
        Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM, type);
        engine.api->answer = healthy;
        EXPECT_TRUE(engine.execute());
        const std::string trace = joined(engine.api->trace);
        EXPECT_EQ(trace.find("check_jtag_chain"), std::string::npos);
        EXPECT_EQ(trace.find("refresh_jtag_chain"), std::string::npos);
        EXPECT_EQ(trace.find("ir 56"), std::string::npos);
        // JAM leaves the identity to the program's own check; SVF cannot probe, so it skips the workaround.
        EXPECT_EQ(trace.find("check_idcode") != std::string::npos, type == TARVIK_API_TYPE_SVF);
        EXPECT_EQ(trace.find("packet 16") != std::string::npos, type == TARVIK_API_TYPE_JAM);
        EXPECT_NE(trace.find(type == TARVIK_API_TYPE_SVF ? "program 4096 in 150000" : "program 4096 in 6000000"),
                  std::string::npos);
    }
}

TEST_F(ConfigureFlow, SettingsReplaceTimeOutsAndDelay) {
    cfg_test::set("pgm_qv_scan_program_timeout_us", "777");
    cfg_test::set("pgm_qv_config_status_delay_us", "2500");
    // A negative value is ignored, keeps the built-in time-out and writes no replace line.
    cfg_test::set("pgm_qv_scan_packet_timeout_us", "-5");  // nonsense keeps the built-in value
    msg_test::set_debug(true);
    Target target;
    Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
    engine.api->answer = healthy;
    EXPECT_TRUE(engine.execute());
    const std::string trace = joined(engine.api->trace);
    // The configured 2500 us wait comes before the regular 100000 us wait that precedes the status
    // poll.
    EXPECT_NE(trace.find("program 4096 in 777 | wait 2500 | wait 100000 | packet 4"), std::string::npos) << trace;
    const std::vector<std::string>& lines = msg_test::debug_lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "sdm_configure: replace send_prog_timeout_us with INI value 777 us"),
        lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "sdm_configure: replace config_status_delay_us with INI value 2500 us"),
        lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "sdm_configure: replace send_pack_timeout_us with INI value -5 us"),
              lines.end());
}

// On the JAM back-end the whole flow becomes program text: the polling is a loop of the program
// whose procedures the host assembles, and its failure sets the program's error status.
TEST_F(ConfigureFlow, JamProgramCarriesTheFlow) {
    tarvik_test::ScratchDir dir;
    Target target;
    std::korvel_ofstream out;
    out.open(dir.file("configure.jam"));
    ASSERT_TRUE(out.is_open());
    // Generates the whole JAM program for the SRAM key into the scratch file; created means the
    // file was produced and result is the generation outcome.
    const TARVIK_JAM_GENERATION g =
        tarvik_generate_jam("ORMELT:SRAM:PROGRAM", &target.list, 0, nullptr, TARVIK_ENGINE_TYPE_SRAM, &out);
    ASSERT_TRUE(g.created);
    EXPECT_TRUE(g.result);
    out.close();
    std::string text;
    {
        std::ifstream in(dir.file("configure.jam"));
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    jam_test::CHECK_CONTEXT context = jam_test::whole_program_context(text);
    // Every procedure the generator reports must be defined in the program text.
    for (const auto& body : g.bodies) EXPECT_EQ(context.procedures.count(body.first), 1u) << body.first;
    const std::vector<std::string> problems = jam_test::check_structure(text, context);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << text;

    std::set<std::string> procs;
    // The set holds the names the procedures came from, which the loop below looks up.
    for (const auto& body : g.bodies) procs.insert(body.second);
    for (const char* name : {"SDM_CONFIGURE", "cb_status_check", "cb_status_do_read", "cb_status_do_success",
                             "cb_status_do_fail", "cb_status_do_fail_idle", "cb_status_do_fail_busy",
                             "cb_status_error_report"})
        EXPECT_EQ(procs.count(name), 1u) << name;
    // JAM leaves the identity to the program; the die-revision probe is not for this die.
    EXPECT_EQ(procs.count("cb_idcode_check"), 0u);
    // Spot-checks statements the generated flow must contain: the failure texts, the CONFIG_JTAG
    // and CONFIG_STATUS scans, the program-data stream, the wait before each poll and the result
    // prints.
    for (const char* statement : {
             "PRINT \"Error status: Synchronization failed\";",
             "[33..0] = $0200000005;",  // CONFIG_JTAG, its one word last
             "PRINT \"Error status: Device does not accept configuration request\";",
             "J106[63..0] = $A17E2A00FFFFFFFF;",  // the program-data stream
             "WAIT IDLE, 100000 USEC;",           // before each status poll
             "[33..0] = $0200000004;",            // CONFIG_STATUS
             "PRINT \"CONF_DONE pin failed to go high at device index #\", (V0-V439);",
             "V42 = 11;",
             "PRINT \"Configuration succeeded at device index #\", (V0-V439);",
         })
        EXPECT_NE(text.find(statement), std::string::npos) << statement;
}

TEST_F(ConfigureFlow, BrokenTargetsAreInternalErrors) {
    Target target;
    // A zero-size bitstream and an empty element list each end in an internal error when execute
    // runs.
    target.list[0]->set_bv_size(0);
    Configure empty(&target.list, TARVIK_ENGINE_TYPE_SRAM);
    EXPECT_INTERNAL_ERROR(empty.execute(), "bv && bv_size > 0");
    std::vector<TARVIK_ELEMENT*> none;
    Configure missing(&none, TARVIK_ENGINE_TYPE_SRAM);
    EXPECT_INTERNAL_ERROR(missing.execute(), "invalid vector<T> subscript");
}

// With the debug log on, a refused request leaves the device's answer in the debug file, word by word.
TEST_F(ConfigureFlow, DebugLogShowsARefusedRequest) {
    tarvik_test::ScratchDir scratch;
    cfg_test::set("pgm_qv_debug_log", "1");
    {
        Target target;
        target.list[0]->set_base_name(scratch.file("board"));
        Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
        // The debug file is opened directly so the test knows where the log is written.
        engine.debug_log_outfp()->open(scratch.file("debug.log"));
        ASSERT_TRUE(engine.debug_log_outfp()->is_open());
        engine.api->answer = [](u32 code, const std::vector<u32>& args) {
            if (code == 5) return std::vector<u32>{0x00000001};  // INVALID_CMD
            return healthy(code, args);
        };
        // The device refuses command 5, so execute fails, and the engine is destroyed at the end
        // of this block before the log is read.
        EXPECT_FALSE(engine.execute());
    }
    const std::string log = tarvik_test::ScratchDir::read_text(scratch.file("debug.log"));
    EXPECT_NE(log.find("Doing full device configuration\n"
                       "Response of command CONFIG_JTAG\n"
                       "    Response code: INVALID_CMD, len: 0\n"
                       "        0x00000001 (valid:1 eop:1)\n"),
              std::string::npos)
        << log;
}

TEST_F(ConfigureFlow, DebugLogKeepsTheBitstream) {
    tarvik_test::ScratchDir scratch;
    const std::filesystem::path dir = scratch.path();
    cfg_test::set("pgm_qv_debug_log", "1");
    {
        Target target;
        // Each byte is i * 7 + 3 truncated to 8 bits (3, 10, 17, and 27 at index 40), so the copy
        // cannot match the 0x5A fill by chance.
        for (size_t i = 0; i < target.bitstream.size(); ++i) target.bitstream[i] = u8(i * 7 + 3);
        target.list[0]->set_base_name((dir / "board").string());
        Configure engine(&target.list, TARVIK_ENGINE_TYPE_SRAM);
        EXPECT_TRUE(engine.debug_log());
        engine.api->answer = healthy;
        EXPECT_TRUE(engine.execute());
        std::vector<u8> written;
        {
            // With the debug log on, the bitstream is written to base name + "_pgm_debug_auto.rbf"
            // and must match byte for byte.
            std::ifstream in(dir / "board_pgm_debug_auto.rbf", std::ios::binary);
            written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(written, target.bitstream);
        // The trace run takes the element's path for its log.
        EXPECT_EQ(target.list[0]->get_path(), (dir / "board").string() + "_pgm_debug_auto.trace");
    }
}

}  // namespace
