// The reference host: a small command-line stand-in for the programmer application. It loads
// libtarvik and calls it only through the library's exported classes, as the application does.
#include "tarvik_host_common.h"

using namespace reference_host;

namespace {

// Writes the whole usage text to `out`: run sends it to stderr when no command is given, and to
// stdout when help is asked for without a known command name.
void print_usage(FILE* out);
// Prints one command's help to stdout. The name must be one that find_command finds, because the
// result is used without a check. run calls it only after that lookup has succeeded.
void print_command_help(const std::string& name);

// A command, and what its help shows: the synopsis (after the program name), what it does, and
// examples that run as given from the top of the source tree, in the order listed (the svf-play
// example plays the file the chain example writes).
struct COMMAND {
    // Matched exactly, including case, against the first word after the program name. The same
    // text is used as the key for `help NAME` and for `NAME --help`.
    const char* name = "";
    // Gets the arguments that follow the command name, in order, and returns the process exit
    // status. run passes that status to main, which returns it unless standard output could not be
    // written.
    int (*run)(const std::vector<std::string>& args) = nullptr;
    // The first line is printed after "Usage: PROGRAM" in a command's help. Further lines,
    // separated by '\n', are printed indented below it. In the full usage text every line is
    // indented alike.
    const char* synopsis = "";
    // A std::string rather than a const char*, so that an entry can append the shared
    // back_end_help or play_setup_help text to its own with +.
    std::string description;
    // Each example leaves out the program name. print_examples inserts the name, after a leading
    // NAME=VALUE environment setting when the example starts with one.
    std::vector<const char*> examples;
};

// The players' device set-up, the hardware commands' own.
const std::string play_setup_help =
    "The target is set up as the hardware commands set it up:\n"
    "--firmware runs its firmware; --flash NAME puts a QSPI flash\n"
    "of the database behind its SDM, holding --flash-in FILE from\n"
    "address 0 and erased past it; --card-in ADDRESS:FILE (again\n"
    "for each file), --card-size BYTES (default 1 GiB) or\n"
    "--card-out put in an SD card, erased but for each file at its\n"
    "byte ADDRESS (files that overlap, or one file given twice,\n"
    "are refused, exit 2); --fuses FILE blows the DATA of a fuse\n"
    "file's banks. --flash-out and --card-out take what the flash\n"
    "and the card hold after the play, from address 0 to their\n"
    "last byte that is not erased (0xFF), an empty file when all\n"
    "is erased, as --flash-in and --card-in 0:FILE read them; a\n"
    "file refused before anything reached the chain leaves them as\n"
    "they were.\n"
    "After the play each device reached shows its fuse rows that\n"
    "read other than 0, the key slots that hold a key (never the\n"
    "key) and the certificates it took.";

// What --backend, --out and --tck do, alike on every command that runs keys.
const std::string back_end_help =
    "--backend jam or svf writes the key's program to --out FILE\n"
    "instead of running it, from the same inputs as a hardware\n"
    "run, one operation a file (jam-play and svf-play play it);\n"
    "a key whose row does not allow the back-end is refused (exit\n"
    "2). --tck HZ: the chain's TCK, and an SVF file's (default\n"
    "6000000).";

// The order of this table sets the order of the commands and examples in the usage text.
// find_command returns the first entry whose name matches. Several descriptions are built at
// dynamic initialization from back_end_help and play_setup_help. Within one translation unit those
// are initialized in order of definition, so they must stay defined above this table, or the
// concatenation would read empty strings.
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
     "the target's programming data, which a configuration key\n"
     "alone takes (with any other it is refused, exit 2). chain\n"
     "writes configuration keys; any other key is refused there\n"
     "with the command that writes it (qspi, sdmmc, sfl, fuse,\n"
     "cert, test; exit 2), and so, on every back-end, is a key\n"
     "whose run would check nothing (see fuse).\n"
     "A chain file holds one device per line, 'FAMILY IDCODE\n"
     "IR_LENGTH', and optionally one line 'target N', which\n"
     "--target must agree with; '#' starts a comment. A run takes\n"
     "one chain file (a second --chain is refused, exit 2); --device\n"
     "adds devices after the file's. Numbers are decimal or 0x hex; at\n"
     "most 1024 devices.\n"
     "FAMILY: ORMELT, BRISKWATER, COPPERGLADE, GENERIC, or OTHER for a\n"
     "device the library has no algorithms for.",
     {"chain --chain tools/examples/two_devices.chain",
      "chain --device ORMELT:0x0234ABCD:10 --device BRISKWATER:0x0345BCDE:10 --target 1 \\\n"
      "    --key BRISKWATER:SRAM:PROGRAM --backend jam --bitstream tools/examples/demo.rbf --out sram.jam",
      "chain --device ORMELT:0x0341B0DD:10 --key ORMELT:SRAM:PROGRAM --backend svf \\\n"
      "    --bitstream tools/examples/demo.rbf --out demo.svf"}},
    {"configure", cmd_configure,
     "configure --bitstream FILE [--key KEY]... [--backend hardware|jam|svf] [--out FILE]\n"
     "      [--tck HZ] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Configure the target device of a simulated chain (described\n"
     "as for chain) with a bitstream: the library's messages and a\n"
     "progress bar on the console, exit 0 when the device\n"
     "configured, 1 when not. KEY defaults to FAMILY:SRAM:PROGRAM of\n"
     "the target; several --key run in the order given on the same\n"
     "chain, each only after the one before succeeded (SRAM:PROGRAM\n"
     "then PR:PROGRAM reconfigures the device it configured).\n" +
         back_end_help,
     {"configure --device ORMELT:0x0341B0DD:10 --bitstream tools/examples/demo.rbf",
      "configure --device ORMELT:0x0341B0DD:10 --bitstream tools/examples/demo.rbf \\\n"
      "    --key ORMELT:SRAM:PROGRAM --key ORMELT:PR:PROGRAM"}},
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
     "      [--backend hardware] [--tck HZ] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]...\n"
     "      [--target N]",
     "Talk to the SDM mailbox of the target device: send raw\n"
     "command words (hex, header first) and print the response\n"
     "words and their meaning, or print a device status. The SDM\n"
     "answers only while it runs its firmware (--firmware).\n"
     "--qv-sim: the library's own small SDM simulator answers\n"
     "instead of the device (SYNC echoes its arguments,\n"
     "CONFIG_STATUS gives four zero words, NOOP-like commands an\n"
     "empty OK; other commands with data get no answer).\n"
     "The utility engine has no algorithm key and runs on the\n"
     "hardware back-end only (jam and svf are refused, exit 2);\n"
     "--tck HZ: the chain's TCK.",
     {"util --device BRISKWATER:0x0362B0DD:10 --firmware --send 0x10",
      "util --device ORMELT:0x0341B0DD:10 --qv-sim --send F0001001,1234ABCD"}},
    {"fuse", cmd_fuse,
     "fuse --key KEY [--key KEY]... [--key-data FILE] [--fuses FILE]\n"
     "      [--backend hardware|jam|svf] [--out FILE] [--tck HZ] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Run key and fuse keys (engines VOL_PUBKEY, NONVOL_PUBKEY,\n"
     "VOL_FUSE, NONVOL_FUSE, VOL_AESKEY, NONVOL_AESKEY, BBRAM_AESKEY)\n"
     "one after the other on the target device of a simulated\n"
     "chain; the device keeps what each run left. --key-data: the\n"
     "public-key hash (32 or 48 bytes) or the AES key (32 bytes), a\n"
     "binary file; a run whose keys would read it as both (an AES\n"
     "key's PROGRAM with a public-key hash's PROGRAM or VERIFY) is\n"
     "refused, naming them (exit 2). --fuses: the fuse banks, lines\n"
     "'bank ID FIRST_ROW', then 'row DATA MASK' for each row of the\n"
     "bank in order, and 'fuse FIRST_ROW ROWS' for each fuse; '#'\n"
     "starts a comment. DATA sets only bits that its MASK sets. A\n"
     "file is refused, with the line, when it gives a bank ID twice\n"
     "(whatever its rows), a row with a MASK bit that no fuse of its\n"
     "bank covers, a fuse outside its bank's rows or over another\n"
     "fuse, a bank without rows or with rows but no fuse, or a bank\n"
     "or row past the device's (4 banks of 64 rows). PROGRAM blows\n"
     "the DATA bits of each fuse whose rows have a MASK that is not\n"
     "all zero (a fuse whose rows all have a zero MASK is left\n"
     "alone); VERIFY reads the rows of each bank with a MASK back\n"
     "and compares the bits MASK sets; EXAMINE prints the rows read\n"
     "back. BLANK_CHECK, of every engine, reads the rows of the\n"
     "banks --fuses names and fails on a blown bit: a public-key\n"
     "hash lies in bank 0 from row 37\n"
     "(tools/examples/fuse_banks.fuses names those rows). For an\n"
     "AES key it tells only whether those rows are unblown, never\n"
     "whether a key is programmed, which no fuse read shows, nor\n"
     "whether a battery-backed key is held, which lives in no fuse.\n"
     "A run that would write or check nothing is refused (exit 2)\n"
     "before anything is written: a fuse key, a BLANK_CHECK or an\n"
     "EXAMINE without --fuses, a fuse PROGRAM or VERIFY without a\n"
     "MASK bit, and an AES key's VERIFY (the device never reads an\n"
     "AES key back). Exit 0 when every key succeeded, 1 at the\n"
     "first that did not.\n" +
         back_end_help +
         "\nA program that writes an AES key carries it, and is\n"
         "readable by its owner only.",
     {"fuse --device ORMELT:0x0341B0DD:10 --fuses tools/examples/fuse_banks.fuses \\\n"
      "    --key ORMELT:VOL_FUSE:PROGRAM --key ORMELT:VOL_FUSE:VERIFY --key ORMELT:VOL_FUSE:EXAMINE",
      "fuse --device ORMELT:0x0341B0DD:10 --key-data tools/examples/sha384.key \\\n"
      "    --key ORMELT:NONVOL_PUBKEY:PROGRAM --key ORMELT:NONVOL_PUBKEY:VERIFY",
      "fuse --device ORMELT:0x0341B0DD:10 --fuses tools/examples/fuse_banks.fuses \\\n"
      "    --key ORMELT:NONVOL_FUSE:PROGRAM --backend svf --out fuses.svf"}},
    {"qspi", cmd_qspi,
     "qspi --flash NAME (--ops OP[,OP]... | --detect) [--image FILE]\n"
     "      [--examine-out FILE] [--firmware] [--backend hardware|jam|svf] [--out FILE]\n"
     "      [--tck HZ] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Work on the QSPI flash behind the SDM of the target device of\n"
     "a simulated chain: a flash of the flash database by NAME. OP:\n"
     "ERASE, BLANK_CHECK, PROGRAM, VERIFY, EXAMINE, run one key each\n"
     "in that order, each only after the one before succeeded;\n"
     "PROGRAM and VERIFY take the image (from flash address 0),\n"
     "EXAMINE writes the flash to --examine-out. The device writes\n"
     "fast in whole 64-byte lines: an image that ends inside one is\n"
     "padded with 0xFF to its end for ERASE, BLANK_CHECK and\n"
     "PROGRAM (the run says so), while VERIFY and EXAMINE take the\n"
     "image's own bytes. --detect reports the flash the library\n"
     "finds. The SDM answers the flash commands only while it runs\n"
     "its firmware (--firmware). Exit 0 when all succeeded.\n" +
         back_end_help,
     {"qspi --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A \\\n"
      "    --ops ERASE,PROGRAM,VERIFY,EXAMINE --image tools/examples/demo.rbf --examine-out flash.bin",
      "qspi --device BRISKWATER:0x0362B0DD:10 --flash QSPI_16MB_A --ops PROGRAM \\\n"
      "    --image tools/examples/demo.rbf --backend jam --out program.jam"}},
    {"sdmmc", cmd_sdmmc,
     "sdmmc --ops OP[,OP]... [--partitions ADDRESS:FILE[,ADDRESS:FILE]...]\n"
     "      [--card-size BYTES] [--examine-out FILE] [--firmware]\n"
     "      [--backend hardware|jam|svf] [--out FILE] [--tck HZ] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Work on the SD card behind the SDM of the target device of a\n"
     "simulated chain: a card of BYTES (default 1 GiB, a size of the\n"
     "flash database). Each partition is an image FILE at a byte\n"
     "ADDRESS past the first sector, padded to whole sectors; the\n"
     "first sector takes their partition table; partitions that\n"
     "overlap, or one file given twice, are refused (exit 2).\n"
     "OP: ERASE, BLANK_CHECK, PROGRAM, VERIFY, EXAMINE, run one key\n"
     "each in that order, each only after the one before\n"
     "succeeded; EXAMINE reads the card's own table and writes its\n"
     "partitions, one after the other, to --examine-out. The SDM\n"
     "answers the card commands only while it runs its firmware\n"
     "(--firmware). Exit 0 when all succeeded.\n" +
         back_end_help,
     {"sdmmc --device BRISKWATER:0x0362B0DD:10 --firmware --ops ERASE,PROGRAM,VERIFY,EXAMINE \\\n"
      "    --partitions 0x100000:tools/examples/demo.rbf --examine-out card.bin"}},
    {"sfl", cmd_sfl,
     "sfl --flash NAME --ops OP[,OP]... [--image FILE] [--examine-out FILE] [--flashes N]\n"
     "      [--backend hardware|jam|svf] [--out FILE] [--tck HZ] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Work on a serial configuration flash behind the flash-loader\n"
     "core on the virtual JTAG hub of the target device: N cascaded\n"
     "flashes (1 to 3) of the serial flash NAME of the flash\n"
     "database; the loader cascades flashes of 256 Mb (32 MiB) and\n"
     "more, each taking an equal share of the image, so with N > 1\n"
     "an image fills the N flashes exactly (else exit 2). OP:\n"
     "ERASE, BLANK_CHECK, PROGRAM, VERIFY, EXAMINE, run one key each\n"
     "in that order, each only after the one before succeeded;\n"
     "PROGRAM and VERIFY take the image (from flash address 0),\n"
     "EXAMINE writes the flashes to --examine-out. The flash is\n"
     "erased in whole erase blocks and written in whole pages: an\n"
     "image that ends inside the flash's smallest erase block is\n"
     "padded with 0xFF up to its end for ERASE, BLANK_CHECK and\n"
     "PROGRAM (the run says so), while VERIFY and EXAMINE take the\n"
     "image's own bytes. Exit 0 when all succeeded.\n" +
         back_end_help +
         "\nThe library writes no serial flash program: its engine\n"
         "finds the loader by reading the hub as it runs, which a\n"
         "writer cannot (exit 1, nothing written).",
     {"sfl --device GENERIC:0x0341B0DD:10 --flash SFL_16MB_A --ops ERASE,PROGRAM,VERIFY,EXAMINE \\\n"
      "    --image tools/examples/demo.rbf --examine-out sfl.bin"}},
    {"svf-play", cmd_svf_play,
     "svf-play FILE [--max-memory BYTES] [--firmware]\n"
     "      [--flash NAME [--flash-in FILE] [--flash-out FILE]] [--card-in ADDRESS:FILE]...\n"
     "      [--card-size BYTES] [--card-out FILE] [--fuses FILE] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N] [--tck HZ]",
     "Play an SVF file on a simulated chain (described as for\n"
     "chain) at --tck HZ: every TDO is compared under its MASK.\n"
     "Prints what the devices took; exit 0 when every statement\n"
     "played and matched, 1 at the first TDO that did not match,\n"
     "2 for a file the player does not play (a statement it\n"
     "refuses, or none at all), each with its line, also when a\n"
     "scan's buffers (TDI, TDO, MASK, SMASK, what TDO returns and\n"
     "the chain's room for it) with what the player holds take\n"
     "more than --max-memory BYTES (default 1073741824; 0: no\n"
     "limit), before they are taken. The example plays the file\n"
     "of chain's svf example.\n" +
         play_setup_help,
     {"svf-play demo.svf --device ORMELT:0x0341B0DD:10"}},
    {"jam-play", cmd_jam_play,
     "jam-play FILE [--action NAME] [--max-statements N] [--max-memory BYTES] [--firmware]\n"
     "      [--flash NAME [--flash-in FILE] [--flash-out FILE]] [--card-in ADDRESS:FILE]...\n"
     "      [--card-size BYTES] [--card-out FILE] [--fuses FILE] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N] [--tck HZ]",
     "Play the ACTION NAME (default the file's only one) of a JAM\n"
     "program on a simulated chain (described as for chain) at\n"
     "--tck HZ, printing what it prints. Exit 0 when the program\n"
     "ends with exit code 0, 1 when it exits with another code\n"
     "(said on standard error with the last line it printed), 2\n"
     "when it is not a program the player runs (with the line),\n"
     "also after --max-statements N statements (default\n"
     "1000000000; 0: no limit) and when the compiled program with\n"
     "its variables takes more than --max-memory BYTES (default\n"
     "1073741824; 0: no limit).\n" +
         play_setup_help,
     {"jam-play tools/examples/idcode.jam --device ORMELT:0x0341B0DD:10",
      "jam-play program.jam --device BRISKWATER:0x0362B0DD:10 --firmware --flash QSPI_16MB_A \\\n"
      "    --flash-out flash.bin"}},
    {"test", cmd_test,
     "test [--backend hardware|jam|svf] [--out FILE] [--tck HZ] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Run the interface test GENERIC:TEST:PROGRAM for the target\n"
     "device of a simulated chain: an IDCODE read through a\n"
     "conditional call, a loop and nested procedures. The\n"
     "setting pgm_uni_engine_test_device_pos of the INI file\n"
     "(TARVIK_INI) is the chain position of the device the test\n"
     "checks and picks the expected IDCODE (1: 0x020A40DD at\n"
     "position 1, else 0x029030DD); without it the test cannot\n"
     "pass, and a failed run says so. On hardware it runs on the\n"
     "chain, exit 0 when it passed.\n" +
         back_end_help +
         "\nWithout the setting nothing is written (exit 1): the file\n"
         "would fail on its chain. A device of family OTHER at the\n"
         "setting's position, whose IDCODE the library has no\n"
         "instruction to read, is refused on every back-end (exit 2).",
     {"TARVIK_INI=tools/examples/test_position_1.ini test --device GENERIC:0x0234ABCD:10 \\\n"
      "    --device GENERIC:0x020A40DD:10 --target 1 --backend svf --out test.svf"}},
    {"cert", cmd_cert,
     "cert (--hps | [--certificate FILE] [--examine]) [--virtual-fusing] [--out FILE]\n"
     "      [--dump FILE] [--backend hardware|jam|svf] [--tck HZ] [--chain FILE]\n"
     "      [--device FAMILY:IDCODE:IR_LENGTH]... [--target N]",
     "Certificates on the target device, running its firmware.\n"
     "--hps gathers the chip id and a security challenge for an\n"
     "HPS debug certificate. --certificate sends a compact\n"
     "certificate (physical fusing, or virtual with\n"
     "--virtual-fusing); --examine reads the chip id and device\n"
     "identity. What was read goes to the trace log --out, shown\n"
     "as text (dump --dump, default --out with .txt added).\n" +
         back_end_help +
         "\nThe writers take --certificate alone (--hps and --examine\n"
         "run on hardware only), and --out is then the program.",
     {"cert --device ORMELT:0x0341B0DD:10 --certificate tools/examples/compact.ccert \\\n"
      "    --virtual-fusing --examine --out cert.trace"}},
    {"puf", cmd_puf,
     "puf [--wrapped-key --certificate FILE] [--puf-type N] --out FILE\n"
     "      [--backend hardware] [--tck HZ] [--chain FILE] [--device FAMILY:IDCODE:IR_LENGTH]...\n"
     "      [--target N]",
     "Read the target's PUF data (which enrolls its PUF; type N,\n"
     "0 to 255, default 1), or with --wrapped-key the PUF-wrapped\n"
     "AES key for a wrapped-key certificate, into --out. Secret:\n"
     "never printed, and the file is readable by its owner only.\n"
     "The PUF keys run on the hardware back-end only (jam and svf\n"
     "are refused, exit 2); --tck HZ: the chain's TCK.",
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

// Searches the table linearly and returns a pointer into it, which stays valid for the whole run.
// Returns nullptr for an unknown name, which run reports as an unknown command.
const COMMAND* find_command(const std::string& name) {
    for (const COMMAND& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Each line of `text` after `indent`.
void print_indented(FILE* out, const char* indent, const std::string& text) {
    // Splits the text on '\n'. A final newline adds no empty line, an empty text prints nothing,
    // and an empty line in the middle prints as the indent alone.
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) std::fprintf(out, "%s%s\n", indent, line.c_str());
}

void print_examples(FILE* out, const COMMAND& c) {
    // Each example is copied into a std::string so that it can be searched and cut with find and
    // substr.
    for (const std::string example : c.examples) {
        // An example that needs a setting names its settings file before the program.
        const size_t space = example.find(' ');
        // An example counts as having an environment setting only when an '=' comes before its
        // first space. "TARVIK_INI=tools/examples/test_position_1.ini test ..." qualifies, because
        // '=' is at index 10, well before the space after the path. "keys ORMELT 0x8FF" has no
        // '=', so find returns npos, which is never below the space's index. An example with no
        // space at all never qualifies.
        const bool environment = space != std::string::npos && example.find('=') < space;
        // The prefix keeps its trailing space, so the output reads "TARVIK_INI=FILE PROGRAM test
        // ...". The format string adds only the space after the program name.
        const std::string before = environment ? example.substr(0, space + 1) : std::string();
        // Every example line is indented by two spaces. The rest of the example, after the program
        // name, is either the whole example or the part after the setting.
        std::fprintf(out, "  %s%s %s\n", before.c_str(), program_name,
                     environment ? example.substr(space + 1).c_str() : example.c_str());
    }
}

// Built at run time with std::to_string of cfg_max_ini_bytes, so the stated limit follows that
// constant. This is why it is a std::string while the other two closing texts are plain C strings.
const std::string environment_help =
    "TARVIK_DEBUG=1 prints the library's debug text to stderr. TARVIK_INI names the\n"
    "settings file (default tarvik.ini in the current directory); a file it names\n"
    "that cannot be read, and a settings file of more than " + std::to_string(cfg_max_ini_bytes) +
    " bytes, is an error.\n";

// Printed at the end of both the full usage and each command's help, after the examples and before
// the environment and stream texts.
const char* const options_help =
    "--device, the --key of configure and fuse, and --card-in may be given again,\n"
    "each adding to its list ('...' after the option in a synopsis); any other\n"
    "option that takes a value is given once, and a second is refused with both\n"
    "values (exit 2): --ops, --partitions and --send take their lists in one\n"
    "value, comma-separated. A switch, which takes no value (--firmware), is on\n"
    "however often it is given.\n";

// Ends with a newline of its own, because the printf that writes it adds none after the third %s.
const char* const streams_help =
    "Progress and results go to stdout, failures and errors to stderr. An output\n"
    "replaces an existing file only when you may write it, keeping its owner and\n"
    "mode; one with other hard links, or that is also an input of the run (the\n"
    "settings file among them) or another of its outputs, is refused before any\n"
    "device work, and so is an output named as tarvik.ini in the current\n"
    "directory, whether or not it exists.\n";

// Each command's synopsis is printed at a two-space indent and its description at a 21-space
// indent. help itself is not in the table, so its line is written by hand after the loop, and the
// examples of every command follow in a second pass over the table.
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
    // The same three closing texts, in the same order, as print_command_help ends with.
    std::fprintf(out, "\n%s\n%s\n%s", options_help, environment_help.c_str(), streams_help);
}

// Layout: the synopsis's first line follows "Usage: PROGRAM ", its continuation lines follow under
// a fixed indent, and then come the description, the examples and the shared closing texts.
void print_command_help(const std::string& name) {
    const COMMAND* const c = find_command(name);
    std::printf("Usage: %s ", program_name);
    // Copied into a std::string so that the first line can be found with find and cut with substr.
    const std::string synopsis = c->synopsis;
    // npos when the synopsis is one line. substr(0, npos) then takes it whole, and no continuation
    // lines are printed.
    const size_t first_end = synopsis.find('\n');
    std::printf("%s\n", synopsis.substr(0, first_end).c_str());
    // Adds a fixed 13-space indent to the six spaces that each continuation line already carries
    // in the table.
    if (first_end != std::string::npos) print_indented(stdout, "             ", synopsis.substr(first_end + 1));
    std::printf("\n");
    print_indented(stdout, "  ", c->description);
    // "Example" for exactly one example. Zero or several examples give "Examples".
    std::printf("\nExample%s (from the top of the source tree):\n", c->examples.size() == 1 ? "" : "s");
    print_examples(stdout, *c);
    std::printf("\n%s\n%s\n%s", options_help, environment_help.c_str(), streams_help);
}

// An internal error reported by the library, thrown from its report so that the command unwinds.
struct INTERNAL_ERROR : std::runtime_error {
    // `what()` carries the failed expression, and `where` carries "category, file:line" as
    // composed by throw_internal_error.
    INTERNAL_ERROR(const std::string& expression, std::string where)
        : std::runtime_error(expression), where(std::move(where)) {}
    std::string where;
};

[[noreturn]] void throw_internal_error(const char* expression, const char* category, const char* file, int line) {
    throw INTERNAL_ERROR(expression ? expression : "", std::string(category ? category : "") + ", " +
                                                           (file ? file : "") + ":" + std::to_string(line));
}

// Exit statuses set here: 2 with the usage text on stderr when no command is given, and 0 for any
// help request. Everything else is returned by usage_error, input_error or the command's own run
// function.
int run(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // "help", "--help" and "-h" are accepted alike, both as the command word and as the word after
    // "help".
    const auto asks_help = [](const std::string& word) { return word == "help" || word == "--help" || word == "-h"; };
    if (asks_help(command)) {
        // The help of help is the whole text, which says what help does.
        if (args.empty() || asks_help(args[0])) {
            print_usage(stdout);
            return 0;
        }
        // Checked before print_command_help, which needs a name that exists in the table.
        if (!find_command(args[0])) return usage_error("unknown command '" + args[0] + "'");
        print_command_help(args[0]);
        return 0;
    }
    const COMMAND* const c = find_command(command);
    if (!c) return usage_error("unknown command '" + command + "'");
    // A "--help" or "-h" anywhere among the arguments shows the command's help, even where it
    // stands as another option's value, and nothing is run. This happens before the settings file
    // is checked, so help works even when that file is unreadable.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            print_command_help(command);
            return 0;
        }
    // Checked once, before any command runs. A non-empty text is the reason for the failure and is
    // reported through input_error. The command then never starts.
    const std::string settings_error = check_settings_file();
    if (!settings_error.empty()) return input_error(settings_error);
    // The command's return value becomes the result that main checks against the state of standard
    // output.
    return c->run(args);
}

}  // namespace

// Output that did not reach standard output (a full disk, a closed pipe) is a failure too. An internal
// error of the library ends the command with a message and exit status 3 instead of an abort; the
// objects on the way out are destroyed, so a half-written output file is removed.
int main(int argc, char** argv) {
    // Installed before run, so that any internal error reported during argument handling or a
    // command is thrown as INTERNAL_ERROR and caught below.
    MSG_INTERNAL_ERROR::set_handler(throw_internal_error);
    watch_interrupts();
    // Stays 3 when an INTERNAL_ERROR is caught, because run then never returns a value.
    int result = 3;
    try {
        result = run(argc, argv);
    } catch (const INTERNAL_ERROR& e) {
        // Flushes what the command already wrote to stdout, so that when both streams go to the
        // same place the error message comes after it.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: internal error of the library: %s (%s)\n", program_name, printable(e.what()).c_str(),
                     printable(e.where).c_str());
    }
    // Cleared so that a reason printed below comes from the flush that follows, not from some
    // earlier failed call.
    errno = 0;
    // fflush reports a failure of the last buffered write. ferror also catches a write that failed
    // earlier, even when this flush succeeds.
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout)) {
        // The reason is known when the last write failed; an earlier failure left only its mark.
        std::fprintf(stderr, "%s: cannot write standard output%s\n", program_name,
                     flushed ? "" : system_reason(errno).c_str());
        // A failed command keeps its own status. A command that succeeded gets 2, because its
        // output was lost.
        return result != 0 ? result : 2;
    }
    return result;
}
