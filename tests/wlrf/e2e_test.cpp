// The built wlrf program end to end: usage and exit codes, the exact request bytes, and the
// output for each kind of reply, with the netlink stand-in preloaded in place of the driver's
// family; and two runs against this machine's kernel, which has no NPI family.
#include "stub_script.h"
#include "files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using wire::Bytes;

namespace {

// What one run left behind. The tests compare `out` and `err` byte for byte, so anything a run
// prints beyond the expected text fails them too.
struct WlrfRun {
    // Three ranges that cannot be confused: -1 before the child has been waited for, 0 to 255 for
    // a normal exit, and 1000 plus the signal number when a signal ended the program.
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> sent; // hex of each request
};

std::string slurp(const std::string &path) { return testfiles::readWhole(path); }

// Runs wlrf (argv[0] "wlrf") with `words`; with `script` the stand-in answers for netlink.
WlrfRun runWlrf(const std::vector<std::string> &words, const std::vector<std::string> *script) {
    const std::string dir = stub::scratchDir();
    const std::string outPath = dir + "/out", errPath = dir + "/err", sentPath = dir + "/sent";
    // The parent reads this path after the run, but unlike out and err it is not opened with
    // O_TRUNC here. A file left by an earlier run would count as requests of this one.
    unlink(sentPath.c_str());
    const std::string scriptPath = script != nullptr ? stub::writeScript(*script) : "";

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptors 1 and 2 survive execv, so everything the program prints, loader messages
        // included, lands in the two files. They are kept apart because the tests check which
        // stream a message goes to.
        dup2(out, 1);
        dup2(err, 2);
        // Set after the fork, so the variables exist in the child alone. The test process keeps
        // its own environment, and a later run with a null script still reaches the kernel.
        if (script != nullptr) {
            setenv("LD_PRELOAD", WLRF_E2E_PRELOAD, 1);
            setenv("WLRF_STUB_SCRIPT", scriptPath.c_str(), 1);
            setenv("WLRF_STUB_SENT", sentPath.c_str(), 1);
        }
        // execv wants an array of non-const pointers ended by a null. The pointers borrow from
        // `words`, which the child does not change before the exec.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("wlrf"));
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execv(WLRF_BINARY, argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the flushing of stdio
        // buffers copied from the parent, which could print test output twice; 127 is a code that
        // no test here expects.
        _exit(127);
    }
    WlrfRun run;
    int status = 0;
    // The files are read only after the child has ended, when its output is complete.
    waitpid(child, &status, 0);
    // Exit codes stop at 255, so adding 1000 keeps a crash from passing for an expected code:
    // signal 11 gives 1011.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    std::istringstream sent(slurp(sentPath));
    // One request a line, without its newline. An empty file gives an empty vector, which is how
    // the tests see that nothing was sent.
    for (std::string line; std::getline(sent, line);)
        run.sent.push_back(line);
    return run;
}

WlrfRun runWithStub(const std::vector<std::string> &words, const std::vector<std::string> &script) {
    return runWlrf(words, &script);
}

// A netlink error message with code 0 is an acknowledgement. Tests of refused commands use this
// script as well: a command sent by mistake would be acknowledged and show up in `sent`.
const std::vector<std::string> kAckOnly = {stub::reply(wire::error(0))};

// ---- command line and usage ----

const char kHeader[] = "Usage:\twlrf [wlanX] command\n"
                       "Options:\n"
                       "\t--debug\t\tenable netlink debugging\n"
                       "Commands:\n";

// Compared as one string, so the order of the commands, the tabs and the argument placeholders all
// count. Bare `get` and `set` have no entry here.
const char kShortListing[] = "\tspeed_down\n\tspeed_up\n\tlna_status\n\tlna_off\n\tlna_on\n"
                             "\tget_debug <value_name>\n"
                             "\tget_reg <mac/phy0/phy1/rf> <addr_offset> [count]\n"
                             "\tget_mac\n\tget_tx_power\n\tget_rate\n\tget_rssi\n\tget_rx_ok\n"
                             "\tget_channel\n"
                             "\tget_sblock <send_len> [count]\n"
                             "\tset_sblock <send_len> [count]\n"
                             "\tset_debug <value_name> <value>\n"
                             "\tset_reg <mac/phy0/phy1/rf> <addr_offset> <value>\n"
                             "\tset_guard_interval <NUM>\n\tset_bandwidth <NUM>\n"
                             "\tset_preamble <NUM>\n\tset_pkt_length <NUM>\n"
                             "\tset_mac <xx:xx:xx:xx:xx:xx>\n"
                             "\tset_tx_count <NUM>\n\tset_tx_power <NUM>\n\tset_channel <NUM>\n"
                             "\tset_rate <NUM>\n"
                             "\tsin_wave\n\trx_stop\n\trx_start\n\ttx_stop\n\ttx_start\n"
                             "\tstop\n\tstart\n";

// Used twice: as the whole answer to `help get_reg`, and inside the full listing as the entry that
// must directly follow get_debug.
const char kGetRegHelp[] = "\tget_reg <mac/phy0/phy1/rf> <addr_offset> [count]\n"
                           "\t\t<addr_offset>: should be hex type like(0x1234)\n"
                           "\t\t[count]: if not set default is 1.\n\n";

// No words at all, or the option alone, is a request for the listing and not an error: the exit
// code is 0, where the refused command lines below give 1.
TEST(WlrfUsage, ShortListing) {
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{}, std::vector<std::string>{"--debug"}}) {
        const WlrfRun run = runWithStub(words, {});
        EXPECT_EQ(run.out, std::string(kHeader) + kShortListing);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.sent.empty());
    }
}

TEST(WlrfUsage, HelpListings) {
    const WlrfRun one = runWithStub({"help", "get_reg"}, {});
    EXPECT_EQ(one.out, std::string(kHeader) + kGetRegHelp);
    EXPECT_EQ(one.exitCode, 0);

    const WlrfRun all = runWithStub({"--debug", "help"}, {});
    EXPECT_EQ(all.exitCode, 0);
    // rfind with start position 0 can match only at the very beginning, so this checks a prefix
    // without searching the rest of the output.
    EXPECT_EQ(all.out.rfind(std::string(kHeader) + "\tspeed_down\n\t\tspeed down\n\n", 0), 0u);
    // get_debug has no help, so no empty line follows it.
    EXPECT_NE(all.out.find("\tget_debug <value_name>\n" + std::string(kGetRegHelp)),
              std::string::npos);
    const std::string tail = "\tstart\n\t\tStart npi thread in CP2.\n\n";
    EXPECT_EQ(all.out.substr(all.out.size() - tail.size()), tail);
    // The tab before and the newline after make this match a whole line; entries such as set_rate
    // do not trigger it.
    EXPECT_EQ(all.out.find("\tset\n"), std::string::npos);
    EXPECT_EQ(all.out.find("\tget\n"), std::string::npos);

    // A word without an entry of its own gets the header with nothing under it.
    const WlrfRun none = runWithStub({"help", "set"}, {});
    EXPECT_EQ(none.out, kHeader);
}

TEST(WlrfUsage, Refusals) {
    struct Case {
        std::vector<std::string> words;
        const char *err;
        bool fullListing;
    };
    // Only the first two write to stderr: an interface with no command, and a name that does not
    // begin with wlan. The others fail on what follows the interface: a word too many, bare `set`
    // or `get`, a capital letter, and --debug, which is accepted as the first word but not after
    // the interface.
    const Case cases[] = {
        {{"wlan0"}, "wireless dev start with wlan\n", true},
        {{"eth0", "start"}, "wireless dev start with wlan\n", true},
        {{"wlan0", "get_mac", "extra"}, "", true},
        {{"wlan0", "set"}, "", true},
        {{"wlan0", "get"}, "", true},
        {{"wlan0", "Start"}, "", true},
        {{"wlan0", "--debug", "start"}, "", true},
    };
    // The expected listing comes from a run of `help`, whose text HelpListings checks, so it need
    // not be repeated here as a literal.
    const WlrfRun help = runWithStub({"help"}, {});
    for (const Case &c : cases) {
        // The remainder keeps the index in range: with one word 1 % 1 is 0 and the first word is
        // named twice; with two or more it is 1.
        SCOPED_TRACE(c.words[0] + " " + c.words[1 % c.words.size()]);
        const WlrfRun run = runWithStub(c.words, kAckOnly);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, help.out);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.sent.empty());
    }
}

TEST(WlrfUsage, CommandUsage) {
    // A known command short of an argument prints its own usage on stdout, not the full listing.
    // The text is matched letter for letter, spelling included.
    const WlrfRun run = runWithStub({"wlan0", "set_channel"}, kAckOnly);
    EXPECT_EQ(run.out, "Usage:\twlrf [options] set_channel <NUM>\n\nSet channal num.\n\n"
                       "Options:\n\t--debug\t\tenable netlink debugging\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.sent.empty());

    // For get_reg an unknown register space prints its message and then the usage, with exit code
    // 1. The same mistake in set_reg prints the message alone and exits with 2, as HandlerErrors
    // shows.
    const WlrfRun reg = runWithStub({"wlan0", "get_reg", "foo", "0x10"}, kAckOnly);
    EXPECT_EQ(reg.out, "ret: Invild reg name foo :end\n"
                       "Usage:\twlrf [options] get_reg <mac/phy0/phy1/rf> <addr_offset> [count]\n"
                       "\n<addr_offset>: should be hex type like(0x1234)\n"
                       "[count]: if not set default is 1.\n\n"
                       "Options:\n\t--debug\t\tenable netlink debugging\n");
    EXPECT_EQ(reg.exitCode, 1);
}

TEST(WlrfUsage, HandlerErrors) {
    struct Case {
        std::vector<std::string> words;
        const char *out;
        const char *err;
    };
    // 0x1002 leaves 2 when divided by 4, so it is refused for mac, though ExactBytes sends the
    // same address for phy0. 0x90000000 is above the largest signed 32-bit value and is reported
    // as 0x7fffffff, whose low two bits fail the alignment check. A count of 256 does not fit the
    // single byte the request has for it; 255 is accepted in WlrfReply. The name is 33 characters
    // long, and the addresses have five parts or a part above 0xff.
    const Case cases[] = {
        {{"wlan0", "get_reg", "mac", "0x1002"},
         "ret: Invild addr 0x1002, should 4 bytes align :end\n",
         ""},
        {{"wlan0", "set_reg", "mac", "0x90000000", "1"},
         "ret: Invild addr 0x7fffffff, should 4 bytes align :end\n",
         ""},
        {{"wlan0", "get_reg", "mac", "0x100", "256"},
         "ret: Invild count 256, too large :end\n",
         ""},
        {{"wlan0", "set_reg", "foo", "0x10", "0x1"}, "ret: Invild reg name foo :end\n", ""},
        {{"wlan0", "get_debug", std::string(33, 'd')}, "", "Invild debug name length(33)\n"},
        {{"wlan0", "set_mac", "1:2:3:4:5"}, "", "ret: invalid mac address :end\n"},
        {{"wlan0", "set_mac", "100:0:0:0:0:0"}, "", "ret: invalid mac address :end\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1] + " " + c.words[2]);
        const WlrfRun run = runWithStub(c.words, kAckOnly);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // 2 separates a bad value found by the command from the 1 of a command line that was
        // refused.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.sent.empty());
    }
}

TEST(WlrfUsage, SocketFailuresComeFirst) {
    // eth0 alone would earn the complaint about the wlan prefix. Getting the socket message
    // instead proves that the socket is opened before the interface name is checked.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"wlan0", "start"}, std::vector<std::string>{"eth0", "start"}}) {
        const WlrfRun run = runWithStub(words, {"socketerr 97"});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Failed to connect to generic netlink.\n");
        EXPECT_EQ(run.exitCode, 1);
    }
    // help opens no socket.
    const WlrfRun help = runWithStub({"help", "start"}, {"socketerr 97"});
    EXPECT_EQ(help.out, std::string(kHeader) + "\tstart\n\t\tStart npi thread in CP2.\n\n");
    EXPECT_EQ(help.exitCode, 0);
}

// ---- requests ----

// The request wlrf must send, as hex, with the sequence field as "ssssssss".
std::string request(uint8_t cmd, const Bytes &attrs) {
    // The generic netlink header takes four bytes: the command, version 0 and two reserved bytes.
    // The interface index always comes next as attribute 1, and the command's own attributes
    // follow, in the order given.
    const Bytes body =
        wire::cat({Bytes{cmd, 0, 0, 0}, wire::attr(1, wire::le32(0xFFFFFFFF)), attrs});
    Bytes bytes = wire::message(1022, NLM_F_REQUEST | NLM_F_ACK, body);
    std::string hex = wire::hex(bytes);
    // The sequence number fills bytes 8 to 11 of the netlink header, and with two hex digits a
    // byte that is digits 16 to 23. maskSeq covers the same digits in what was really sent.
    return hex.replace(16, 8, "ssssssss");
}

// Returns the request with its sequence field masked, ready to compare with request(), and hands
// the number itself out through `seq`.
std::string maskSeq(const std::string &hex, uint32_t *seq) {
    std::string masked = hex;
    // Too short to hold the field: the text comes back unmasked and `*seq` keeps its value, so the
    // comparison fails and shows what was sent instead of substr throwing.
    if (masked.size() < 24)
        return masked;
    Bytes bytes;
    // Reads the four bytes in the order sent, lowest first: digits 2a010000 give 0x2a, 1, 0, 0 and
    // so 298. The last byte is widened to unsigned before its shift, since 24 places could push a
    // bit into the sign of an int.
    for (size_t i = 16; i < 24; i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    *seq = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return masked.replace(16, 8, "ssssssss");
}

uint32_t nowSeconds() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Cut to 32 bits, the width of the sequence field, so that both sides of the range check are
    // of one kind.
    return static_cast<uint32_t>(now.tv_sec);
}

// The interfaces named here do not exist, so every request carries index 0xFFFFFFFF.
TEST(WlrfRequest, ExactBytes) {
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    // The first expectation is spelled out in hex, so a mistake in request() or the wire helpers
    // cannot hide by being on both sides. In the others, get_reg asks for 12 bytes, three
    // registers of four; set_debug puts 5, the length of its name, ahead of the letters; and
    // set_sblock without a count sends 0 for it.
    const Case cases[] = {
        // 36 bytes: header, generic header, index, bytes wanted 4.
        {{"wlan_e2e", "get_channel"},
         "24000000fe030500ssssssss00000000060000000800010"
         "0ffffffff0800120004000000"},
        {{"wlan9", "start"}, request(0x01, {})},
        {{"wlan9", "lna_on"}, request(0x1C, {})},
        {{"wlan9", "set_reg", "rf", "0x10", "0xFFFFFFFF"},
         request(0x16, wire::attr(24, {3, 0x10, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}))},
        {{"wlan9", "get_reg", "phy0", "0x1002", "3"},
         request(0x15, wire::cat({wire::attr(25, wire::le32(12)),
                                  wire::attr(26, {1, 0x02, 0x10, 0, 0, 3})}))},
        {{"wlan9", "set_debug", "abcde", "0x12345678"},
         request(0x17, wire::attr(27, {5, 0, 'a', 'b', 'c', 'd', 'e', 0x78, 0x56, 0x34, 0x12}))},
        {{"wlan9", "set_mac", "00:22:33:44:55:66"},
         request(0x03, wire::attr(22, {0x00, 0x22, 0x33, 0x44, 0x55, 0x66}))},
        {{"wlan9", "set_sblock", "1500"},
         request(0x19, wire::attr(30, wire::cat({wire::le32(1500), wire::le32(0)})))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1]);
        // The sequence number is the second of gettimeofday(); time() may lag it by a tick.
        const uint32_t before = nowSeconds();
        const WlrfRun run = runWithStub(c.words, kAckOnly);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        // Fatal, because the next lines read sent[0]. A failure ends the whole test, so later
        // cases are not tried.
        ASSERT_EQ(run.sent.size(), 1u);
        uint32_t seq = 0;
        EXPECT_EQ(maskSeq(run.sent[0], &seq), c.expected);
        // The clock is read before and after the run, so the sequence number must lie between the
        // two readings, however long the program took.
        EXPECT_GE(seq, before);
        EXPECT_LE(seq, nowSeconds());
    }
}

// ---- replies ----

Bytes status(int32_t value) {
    // The cast keeps the bit pattern, so -3 travels as fd ff ff ff and the program has to read it
    // back as signed.
    return wire::genl(wire::attr(2, wire::le32(static_cast<uint32_t>(value))));
}

// The payload goes in raw: its length and meaning depend on the command being answered, from a
// 4-byte number to a list of registers.
Bytes result(const Bytes &payload) { return wire::genl(wire::attr(3, payload)); }

TEST(WlrfReply, Output) {
    const std::string ack = stub::reply(wire::error(0));
    Bytes twenty;
    // The words 1 to 5, 20 bytes in all. Five registers are one more than a printed row of four
    // holds, so the output must wrap.
    for (uint32_t i = 1; i <= 5; ++i) {
        const Bytes word = wire::le32(i);
        twenty.insert(twenty.end(), word.begin(), word.end());
    }
    // The first attribute starts at byte 20, after 16 bytes of netlink header and 4 of generic
    // header, and its length comes first. The true length is 8: four bytes of attribute header and
    // four of payload.
    Bytes badAttr = result(wire::le32(7));
    badAttr[20] = 0x40; // nla_len 64, beyond the message
    const Bytes whole = status(0);
    // Twelve bytes are fewer than the 16 of a netlink header, so not even the header is whole.
    const Bytes truncated(whole.begin(), whole.begin() + 12);
    struct Case {
        const char *name;
        std::vector<std::string> words;
        std::vector<std::string> script;
        const char *out;
        const char *err;
        // A failed command exits with the low 8 bits of its negative code: -22 gives 256 - 22 =
        // 234, and -257 gives 255. Where those bits are all zero, as in -256, the program exits
        // with 2 so that a failure never looks like success.
        int exitCode;
    };
    // Some values are packed: 0xFFFFFFC4 read as signed is -60, and 0x00200010 holds level_a in
    // its low half (16) and level_b in its high half (32). A reply that cannot be used is reported
    // on stdout and still exits with 0, since the acknowledgement decides the code. Foreign,
    // truncated and empty datagrams and an interrupted receive must not end the wait; in the case
    // with another sender, its -1 would otherwise be taken as the command's result.
    const Case cases[] = {
        {"status",
         {"wlan0", "start"},
         {stub::reply(status(0)), ack},
         "ret: status 0 :end\n",
         "",
         0},
        {"--debug changes nothing",
         {"--debug", "wlan0", "start"},
         {stub::reply(status(0)), ack},
         "ret: status 0 :end\n",
         "",
         0},
        {"status -3",
         {"wlan0", "set_channel", "6"},
         {stub::reply(status(-3)), ack},
         "ret: status -3 :end\n",
         "",
         0},
        {"reply and ack in one datagram",
         {"wlan0", "tx_start"},
         {stub::reply(wire::cat({status(1), wire::error(0)}))},
         "ret: status 1 :end\n",
         "",
         0},
        {"no reply before the ack", {"wlan0", "stop"}, {ack}, "", "", 0},
        {"int result",
         {"wlan0", "get_rssi"},
         {stub::reply(result(wire::le32(0xFFFFFFC4))), ack},
         "ret: -60 :end\n",
         "",
         0},
        {"short result",
         {"wlan0", "get_channel"},
         {stub::reply(result({6, 0})), ack},
         "ret: Invild len 2 :end\n",
         "",
         0},
        {"levels",
         {"wlan0", "get_tx_power"},
         {stub::reply(result(wire::le32(0x00200010))), ack},
         "ret: level_a:16,level_b:32 :end\n",
         "",
         0},
        {"mac",
         {"wlan0", "get_mac"},
         {stub::reply(result({0x00, 0x22, 0x33, 0x44, 0x55, 0x66})), ack},
         "ret: mac: 00:22:33:44:55:66 :end\n",
         "",
         0},
        {"hex",
         {"wlan0", "get_debug", "gain"},
         {stub::reply(result(wire::le32(0xBEEF))), ack},
         "ret: 0x0000beef :end\n",
         "",
         0},
        {"rx counters",
         {"wlan0", "get_rx_ok"},
         {stub::reply(result(wire::cat({wire::le32(10), wire::le32(2), wire::le32(1)}))), ack},
         "ret: reg value: rx_end_count=10 rx_err_end_count=2 fcs_fail_count=1 :end\n",
         "",
         0},
        {"registers",
         {"wlan0", "get_reg", "mac", "0x0", "5"},
         {stub::reply(result(twenty)), ack},
         "reg values is :\n0x00000001\t0x00000002\t0x00000003\t0x00000004\t\n0x00000005\t\n",
         "",
         0},
        {"registers too long",
         {"wlan0", "get_reg", "rf", "0", "255"},
         {stub::reply(result(Bytes(1028, 0))), ack},
         "ret: Invild len 1028 :end\n",
         "",
         0},
        {"status missing",
         {"wlan0", "rx_start"},
         {stub::reply(result(wire::le32(0))), ack},
         "ret: status Failed! :end\n",
         "",
         0},
        {"result missing",
         {"wlan0", "get_rate"},
         {stub::reply(status(0)), ack},
         "ret: Failed to get result! :end\n",
         "",
         0},
        {"refused",
         {"wlan0", "set_rate", "5"},
         {stub::reply(wire::error(-22))},
         "",
         "command failed: Invalid argument (-22)\n",
         234},
        {"refused after a reply",
         {"wlan0", "start"},
         {stub::reply(status(0)), stub::reply(wire::error(-95))},
         "ret: status 0 :end\n",
         "command failed: Operation not supported (-95)\n",
         161},
        // Codes without low 8 bits would exit with 0.
        {"refused with -256",
         {"wlan0", "start"},
         {stub::reply(wire::error(-256))},
         "",
         "command failed: Unknown error 256 (-256)\n",
         2},
        {"refused with INT32_MIN",
         {"wlan0", "start"},
         {stub::reply(wire::error(INT32_MIN))},
         "",
         "command failed: Unknown error -2147483648 (-2147483648)\n",
         2},
        {"refused with -257",
         {"wlan0", "start"},
         {stub::reply(wire::error(-257))},
         "",
         "command failed: Unknown error 257 (-257)\n",
         255},
        {"other sender ignored",
         {"wlan0", "start"},
         {stub::reply(status(9), 4242), stub::reply(wire::error(-1), 4242), stub::reply(status(0)),
          ack},
         "ret: status 0 :end\n",
         "",
         0},
        {"attribute beyond the message",
         {"wlan0", "get_rate"},
         {stub::reply(badAttr), ack},
         "ret: Failed to get result! :end\n",
         "",
         0},
        {"truncated datagram skipped",
         {"wlan0", "start"},
         {stub::reply(truncated), ack},
         "",
         "",
         0},
        {"zero-byte datagram", {"wlan0", "start"}, {stub::reply({}), ack}, "", "", 0},
        {"receive error",
         {"wlan0", "start"},
         {stub::recvError(EIO)},
         "",
         "command failed: Input/output error (-5)\n",
         251},
        {"interrupted receive", {"wlan0", "start"}, {stub::recvError(EINTR), ack}, "", "", 0},
        {"error message too short",
         {"wlan0", "start"},
         {stub::reply(wire::message(NLMSG_ERROR, 0, {}))},
         "",
         "command failed: Bad message (-74)\n",
         182},
        {"send fails",
         {"wlan0", "start"},
         {"senderr 105"},
         "",
         "Error sending netlink message: 105\n"
         "command failed: No buffer space available (-105)\n",
         151},
    };
    // The requests are not compared here; ExactBytes does that. Only the two streams and the exit
    // code depend on the reply.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WlrfRun run = runWithStub(c.words, c.script);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
}

// ---- this machine's kernel ----

TEST(WlrfKernel, NoNpiFamilyHere) {
    // Generic netlink answers a request for an unregistered family id with -ENOENT; the
    // interface need not exist, the request goes out with index 0xFFFFFFFF.
    const WlrfRun run = runWlrf({"wlan0", "start"}, nullptr);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "command failed: No such file or directory (-2)\n");
    // The low 8 bits of -2, by the same rule as for scripted errors.
    EXPECT_EQ(run.exitCode, 254);
}

} // namespace
