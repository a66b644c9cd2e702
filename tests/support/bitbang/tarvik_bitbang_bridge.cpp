// A bridge that serves OpenOCD's remote_bitbang adapter in front of the simulated chain, so that
// the tests play the reference host's SVF files with an SVF player no one here wrote:
//
//   tarvik-bitbang-bridge [svf-play's options but the file] [--timeout SECONDS] -- COMMAND [ARGUMENT]...
//
// It listens on 127.0.0.1 at a port the system picks, runs COMMAND with that port in the
// environment as TARVIK_BITBANG_PORT (for OpenOCD: -c "remote_bitbang port $::env(TARVIK_BITBANG_PORT)"),
// serves COMMAND's one connection until it quits or closes it, then prints what svf-play prints of
// the devices and writes --flash-out and --card-out. The chain and its devices are set up by
// svf-play's own code from the same options. Exit status: COMMAND's (128 + the signal that ended
// it), 2 for options it refuses, or 3 when the bridge failed: a request that is not the adapter's,
// a TDO bit it had to give before it could know it, or COMMAND not done within the time-out
// (default 60 seconds), which kills it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <condition_variable>

#include "tarvik_host_setup.h"

using namespace reference_host;

namespace {

enum TAP_STATE {
    RESET, IDLE, SELECT_DR, CAPTURE_DR, SHIFT_DR, EXIT1_DR, PAUSE_DR, EXIT2_DR, UPDATE_DR,
    SELECT_IR, CAPTURE_IR, SHIFT_IR, EXIT1_IR, PAUSE_IR, EXIT2_IR, UPDATE_IR,
};

// The state a rising TCK edge leads to, with TMS 0 and with TMS 1.
const TAP_STATE next_state[16][2] = {
    {IDLE, RESET},         {IDLE, SELECT_DR},      {CAPTURE_DR, SELECT_IR}, {SHIFT_DR, EXIT1_DR},
    {SHIFT_DR, EXIT1_DR},  {PAUSE_DR, UPDATE_DR},  {PAUSE_DR, EXIT2_DR},    {SHIFT_DR, UPDATE_DR},
    {IDLE, SELECT_DR},     {CAPTURE_IR, RESET},    {SHIFT_IR, EXIT1_IR},    {SHIFT_IR, EXIT1_IR},
    {PAUSE_IR, UPDATE_IR}, {PAUSE_IR, EXIT2_IR},   {SHIFT_IR, UPDATE_IR},   {IDLE, SELECT_DR},
};

// Every device's TAP, clocked one TCK at a time. The registers' bits move between the devices
// here: at Capture each device presents its register, every Shift clock moves the chain by a bit
// (what leaves TDO is read before the clock), and at Update each device takes the bits that
// ended in it. Clocks reach the chain's virtual time as svf-play's scans and RUNTEST clocks do.
//
// A data register of no length of its own (a configuration stream) takes what the scan leaves it,
// known only at Update: it is captured there, and a TDO bit read before then from it or from the
// devices nearer TDI is given as 0 and checked at Update (a bit that was not 0 is the bridge's
// fault, never a wrong answer passed quietly).
class BITBANG_TAP {
public:
    explicit BITBANG_TAP(SIM_CHAIN& chain) : m_chain(chain) {}

    void write(bool tck, bool tms, bool tdi) {
        const bool rising = tck && !m_tck;
        m_tck = tck;
        if (!rising) return;
        ++m_clocks;
        if (m_trst) {
            ++m_plain;
            return;
        }
        if (m_state == IDLE && !tms) {
            if (m_plain) m_chain.clock(m_plain);
            m_plain = 0;
            ++m_idle;
            return;
        }
        if (m_idle) m_chain.run_test_idle(m_idle);
        m_idle = 0;
        ++m_plain;
        if (m_state == CAPTURE_DR || m_state == CAPTURE_IR) {
            settle();
            capture(m_state == CAPTURE_IR);
        } else if (m_state == SHIFT_DR || m_state == SHIFT_IR) {
            shift(tdi);
        }
        const TAP_STATE from = m_state;
        m_state = next_state[m_state][tms];
        if (m_state == UPDATE_DR || m_state == UPDATE_IR) update();
        else if (m_state == RESET && from != RESET) reset_taps();
    }

    // TRST asserted holds every TAP in Test-Logic-Reset.
    void reset(bool trst) {
        m_trst = trst;
        if (trst && m_state != RESET) {
            m_state = RESET;
            reset_taps();
        }
    }

    // What TDO shows now: in Shift-IR/DR the bit the next clock shifts out, else nothing driven.
    bool tdo() {
        if (m_state != SHIFT_DR && m_state != SHIFT_IR) return false;
        const uint64_t k = m_shifted;
        if (k < m_known) return sim_get_bit(m_front.data(), k);
        if (m_open == NONE) return sim_get_bit(m_in.data(), k - m_known);
        m_promised.push_back(k);
        return false;
    }

    // Hands the chain the clocks it has not seen yet.
    void settle() {
        if (m_plain) m_chain.clock(m_plain);
        if (m_idle) m_chain.run_test_idle(m_idle);
        m_plain = m_idle = 0;
    }

    uint64_t clocks() const { return m_clocks; }
    const std::string& fault() const { return m_fault; }

private:
    static constexpr uint32_t NONE = ~0u;

    void reset_taps() {
        settle();
        for (uint32_t p = 0; p < m_chain.get_device_count(); ++p) m_chain.get_device(p).reset_tap();
    }

    // As the chain's whole scans size them: the first data register of no length of its own
    // takes what the others leave, any further one a bit.
    void capture(bool ir) {
        const uint32_t n = m_chain.get_device_count();
        m_ir = ir;
        m_open = NONE;
        m_shifted = 0;
        m_promised.clear();
        m_lengths.assign(n, 0);
        m_captures.resize(n);
        for (uint32_t p = 0; p < n; ++p) {
            SIM_DEVICE& dev = m_chain.get_device(p);
            uint32_t r = ir ? dev.get_ir_length() : dev.dr_length();
            if (r == 0 && m_open == NONE) {
                m_open = p;
                continue;
            }
            m_lengths[p] = r != 0 ? r : 1;
            m_captures[p].assign(sim_bytes_for(m_lengths[p]), 0);
            m_chain.capture(p, ir, m_captures[p].data(), m_lengths[p]);
        }
        // Seen from TDO, the chain holds the captures of the last device to the first: those known
        // now are all of them, or those between TDO and the open register.
        m_known = 0;
        for (uint32_t p = n; p-- > 0 && p != m_open;) m_known += m_lengths[p];
        m_front.assign(sim_bytes_for(m_known), 0);
        uint64_t at = 0;
        for (uint32_t p = n; p-- > 0 && p != m_open; at += m_lengths[p])
            sim_copy_bits(m_front.data(), at, m_captures[p].data(), 0, m_lengths[p]);
    }

    void shift(bool tdi) {
        if (m_shifted / 8 >= m_in.size()) m_in.resize(m_in.size() * 2 + 8);
        sim_put_bit(m_in.data(), m_shifted++, tdi);
    }

    void update() {
        settle();
        const uint32_t n = m_chain.get_device_count();
        const uint64_t length = m_shifted;
        if (m_open != NONE) {
            uint64_t fixed = 0;
            for (uint32_t r : m_lengths) fixed += r;
            const uint64_t r = length > fixed ? length - fixed : 1;
            if (r > UINT32_MAX) return fail("a data scan of " + std::to_string(length) + " bits");
            m_lengths[m_open] = static_cast<uint32_t>(r);
            m_captures[m_open].assign(sim_bytes_for(r), 0);
            m_chain.capture(m_open, false, m_captures[m_open].data(), m_lengths[m_open]);
        }
        // The whole sequence from TDO: the captures, then what came in at TDI.
        uint64_t total = 0;
        for (uint32_t r : m_lengths) total += r;
        m_sequence.assign(sim_bytes_for(total + length), 0);
        m_offsets.resize(n);
        uint64_t at = 0;
        for (uint32_t p = n; p-- > 0; at += m_lengths[p]) {
            m_offsets[p] = at;
            sim_copy_bits(m_sequence.data(), at, m_captures[p].data(), 0, m_lengths[p]);
        }
        sim_copy_bits(m_sequence.data(), total, m_in.data(), 0, length);
        for (uint64_t k : m_promised)
            if (sim_get_bit(m_sequence.data(), k))
                return fail("TDO bit " + std::to_string(k) + " of a data scan of " + std::to_string(length) +
                            " bits was read as 0 before the scan's length was known, and it is 1");
        for (uint32_t p = 0; p < n; ++p) {
            m_ended.assign(sim_bytes_for(m_lengths[p]), 0);
            sim_copy_bits(m_ended.data(), 0, m_sequence.data(), m_offsets[p] + length, m_lengths[p]);
            m_chain.update(p, m_ir, m_ended.data(), m_lengths[p]);
        }
    }

    void fail(const std::string& what) {
        if (m_fault.empty()) m_fault = what;
    }

    SIM_CHAIN& m_chain;
    TAP_STATE m_state = RESET;
    bool m_tck = false, m_trst = false;
    uint64_t m_clocks = 0, m_plain = 0, m_idle = 0;
    // The scan between Capture and Update.
    bool m_ir = false;
    uint32_t m_open = NONE;
    std::vector<uint32_t> m_lengths;
    std::vector<std::vector<u8>> m_captures;
    std::vector<u8> m_front, m_in, m_sequence, m_ended;
    std::vector<uint64_t> m_offsets, m_promised;
    uint64_t m_known = 0, m_shifted = 0;
    std::string m_fault;
};

using CLOCK = std::chrono::steady_clock;

int bridge_error(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarvik-bitbang-bridge: %s\n", message.c_str());
    return 3;
}

// Milliseconds left until the deadline, for poll (0 once past).
int left_ms(CLOCK::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CLOCK::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 100)) : 0;
}

const char* const TIMED_OUT = "the adapter was still connected at the time-out";

// What the adapter sends, taken in by a thread of its own as it arrives. OpenOCD 0.12 writes to a
// socket it keeps non-blocking and gives up once the socket's buffer is full (a RUNTEST of millions
// of clocks is two requests a clock, sent without a pause), so the socket is drained whatever the
// time the requests take to work off.
class INBOX {
public:
    explicit INBOX(int fd) : m_fd(fd), m_thread([this] { receive(); }) {}
    ~INBOX() {
        shutdown(m_fd, SHUT_RDWR);  // ends the thread's recv
        m_thread.join();
    }

    // Swaps what arrived since the last call into `requests` (empty once the connection closed), or
    // waits for it until the deadline: false for a time-out or an error (in `error`).
    bool take(std::string& requests, CLOCK::time_point deadline, std::string& error) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_until(lock, deadline, [this] { return !m_data.empty() || m_closed; })) {
            error = TIMED_OUT;
            return false;
        }
        requests.clear();
        requests.swap(m_data);
        error = m_error;
        return error.empty();
    }

private:
    void receive() {
        std::vector<char> chunk(1 << 16);
        for (;;) {
            const ssize_t got = recv(m_fd, chunk.data(), chunk.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (got > 0) m_data.append(chunk.data(), static_cast<size_t>(got));
            else m_closed = true;
            if (got < 0) m_error = "recv: " + system_reason(errno);
            m_cv.notify_one();
            if (got <= 0) return;
        }
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_data, m_error;
    bool m_closed = false;
    std::thread m_thread;
};

// Serves the adapter's requests on `fd` until it quits or closes the connection: an error text, or
// empty. The answers to what arrived at once go out together.
std::string serve(int fd, BITBANG_TAP& tap, CLOCK::time_point deadline) {
    INBOX inbox(fd);
    std::string requests, out, error;
    for (;;) {
        if (!inbox.take(requests, deadline, error)) return error;
        if (requests.empty()) return "";
        out.clear();
        bool quit = false;
        for (size_t i = 0; i < requests.size() && !quit; ++i) {
            // An adapter that keeps sending must not hold the bridge past the time-out either: what
            // arrives while a batch is worked off makes the next one longer.
            if (i % 65536 == 0 && CLOCK::now() >= deadline) return TIMED_OUT;
            const char c = requests[i];
            if (c >= '0' && c <= '7') tap.write(c & 4, c & 2, c & 1);
            else if (c == 'R') out += tap.tdo() ? '1' : '0';
            else if (c >= 'r' && c <= 'u') tap.reset((c - 'r') & 2);  // SRST, the low bit, resets no TAP
            else if (c == 'Q') quit = true;
            else if (c != 'B' && c != 'b')
                return "request " + std::to_string(static_cast<unsigned char>(c)) + " is not the adapter's";
        }
        // An adapter that reads no answers must not hold the bridge past the time-out either.
        for (size_t sent = 0; sent < out.size();) {
            const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return "send: " + system_reason(errno);
            if (CLOCK::now() >= deadline) return "the adapter read no answers until the time-out";
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, left_ms(deadline));
        }
        if (quit) return "";
    }
}

// The child's exit status as a shell gives it.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for the child until the deadline, then kills it.
int reap(pid_t child, CLOCK::time_point deadline, bool& killed) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (CLOCK::now() >= deadline) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            killed = true;
            break;
        }
        poll(nullptr, 0, 10);
    }
    return exit_status(status);
}

int run(const std::vector<std::string>& args, char** command) {
    CHAIN_DESC desc;
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> lists;
    for (const std::string& option : device_setup_lists) lists[option];
    std::vector<std::string> own{"--tck", "--timeout"};
    own.insert(own.end(), device_setup_options.begin(), device_setup_options.end());
    if (parse_device_command(args, own, device_setup_flags, desc, values, &lists) != 0) return 2;
    u32 tck = 0;
    u64 timeout = 60;
    std::string error;
    if (values.count("--tck")) error = parse_tck(values["--tck"], tck);
    if (error.empty() && values.count("--timeout")) error = parse_number("--timeout", values["--timeout"], u64{1}, u64{3600}, timeout);
    if (!error.empty()) return usage_error(error);
    DEVICE_SETUP setup;
    if (read_device_setup(values, lists, setup) != 0) return 2;
    HOST_CHAIN chain(desc);
    if (apply_device_setup(chain, desc, setup, true) != 0) return 2;
    if (tck == 0) tck = chain.tck_frequency();
    chain.sim().set_jtag_clock(tck);
    BITBANG_TAP tap(chain.sim());

    // Not blocking: a connection that poll saw and that went again before accept leaves nothing to
    // wait for there.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return bridge_error("socket: " + system_reason(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return bridge_error("cannot listen on 127.0.0.1: " + system_reason(errno));
    const std::string port = std::to_string(ntohs(address.sin_port));
    std::printf("Serving remote_bitbang on 127.0.0.1:%s to %zu device%s at TCK %u Hz\n", port.c_str(),
                desc.devices.size(), desc.devices.size() == 1 ? "" : "s", static_cast<unsigned>(tck));
    std::fflush(stdout);
    const CLOCK::time_point deadline = CLOCK::now() + std::chrono::seconds(timeout);
    const pid_t child = fork();
    if (child < 0) return bridge_error("fork: " + system_reason(errno));
    if (child == 0) {
#ifdef __linux__
        // A bridge killed from outside (a test's time-out) takes the command with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        setenv("TARVIK_BITBANG_PORT", port.c_str(), 1);
        execvp(command[0], command);
        std::fprintf(stderr, "tarvik-bitbang-bridge: cannot run %s: %s\n", command[0], std::strerror(errno));
        _exit(127);
    }

    // The one connection, unless the command ends first.
    std::string failed;
    int fd = -1;
    int status = 0;
    bool ended = false;
    while (fd < 0 && failed.empty() && !ended && CLOCK::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, left_ms(deadline)) > 0) {
            fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
                failed = "accept: " + system_reason(errno);
        } else {
            ended = waitpid(child, &status, WNOHANG) == child;
        }
    }
    close(listener);
    if (fd >= 0) {
        failed = serve(fd, tap, deadline);
        close(fd);
    }
    // After a failure of the bridge the command has nothing more to wait for.
    bool killed = false;
    if (ended) status = exit_status(status);
    else status = reap(child, failed.empty() ? deadline : CLOCK::now(), killed);
    tap.settle();
    std::printf("%s exited with status %d after %llu TCK clocks\n", command[0], status,
                static_cast<unsigned long long>(tap.clocks()));
    print_played_devices(chain, desc);
    const int written = write_device_outputs(chain, desc, setup);
    if (!failed.empty()) return bridge_error(failed);
    if (killed) return bridge_error(std::string(command[0]) + " was not done within " + std::to_string(timeout) +
                                    " seconds, and was killed");
    if (!tap.fault().empty()) return bridge_error(tap.fault());
    return status != 0 ? status : written;
}

}  // namespace

int main(int argc, char** argv) {
    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    if (split + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [svf-play's options but the file] [--timeout SECONDS] -- COMMAND [ARGUMENT]...\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int result = run(std::vector<std::string>(argv + 1, argv + split), argv + split + 1);
    return std::fflush(stdout) == 0 ? result : 3;
}
