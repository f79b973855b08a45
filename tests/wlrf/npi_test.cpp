// Command handlers (through the command table), macFromText and the reply printers.
#include "command.h"
#include "npi.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using wire::Bytes;

namespace {

// Releases the message at the end of each table case, also when a fatal assertion leaves the test
// early.
struct MessageDeleter {
    void operator()(NlMessage *message) const { nlMessageRelease(message); }
};
// Does the same for a callback set, which each handler case creates anew.
struct CallbacksDeleter {
    void operator()(NlCallbacks *callbacks) const { nlCallbacksRelease(callbacks); }
};

// Googletest calls SetUpTestSuite once, before the first test of this fixture. The tests look
// commands up and walk the table, so it has to be initialised by then.
class CommandTable : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { commandTableInit(); }
};

TEST_F(CommandTable, OrderAndShape) {
    // The walk must yield exactly this order. Adding or moving a command means updating this list,
    // the index 33 below and the count of 35.
    const char *const order[] = {"speed_down",    "speed_up",     "lna_status",
                                 "lna_off",       "lna_on",       "get_debug",
                                 "get_reg",       "get_mac",      "get_tx_power",
                                 "get_rate",      "get_rssi",     "get_rx_ok",
                                 "get_channel",   "get_sblock",   "set_sblock",
                                 "set_debug",     "set_reg",      "set_guard_interval",
                                 "set_bandwidth", "set_preamble", "set_pkt_length",
                                 "set_mac",       "set_tx_count", "set_tx_power",
                                 "set_channel",   "set_rate",     "sin_wave",
                                 "rx_stop",       "rx_start",     "tx_stop",
                                 "tx_start",      "stop",         "start",
                                 "set",           "get"};
    size_t i = 0;
    for (const CommandEntry *entry = commandTableFirst(); entry != nullptr;
         entry = commandTableNext(entry), ++i) {
        // Fatal, because the next line would read past the array if the table had grown.
        ASSERT_LT(i, sizeof(order) / sizeof(order[0]));
        EXPECT_STREQ(entry->name, order[i]);
        EXPECT_EQ(entry->msgFlags, 0u);
        // Entries 33 and 34, "set" and "get", carry neither a handler nor a command number. A
        // caller must check for a null handler before calling it.
        const bool bare = i >= 33;
        EXPECT_EQ(entry->handler == nullptr, bare) << entry->name;
        EXPECT_EQ(entry->npiCmd == 0, bare) << entry->name;
    }
    EXPECT_EQ(i, 35u);
    // Lookup needs the full name in the same case: "get_re" is only a prefix of "get_reg", and
    // "START" differs from "start" in case.
    EXPECT_EQ(commandTableFind("get_re"), nullptr);
    EXPECT_EQ(commandTableFind("START"), nullptr);
}

struct HandlerCase {
    std::vector<const char *> words; // command word, then its arguments
    // 0 means the attributes were appended, 1 asks for the usage text, and 2 means the handler has
    // already printed its own error.
    int result;
    // Compared only when the handler returns 0.
    Bytes attrs;          // appended after NPI_ATTR_IFINDEX
    const char *out = ""; // for result 2: what the handler printed
    const char *err = "";
};

// Most handlers append a single 4-byte little-endian value, so this keeps the table short.
Bytes u32Attr(uint16_t type, uint32_t value) { return wire::attr(type, wire::le32(value)); }

// Runs a handler on a request that holds the headers and the interface index, as the
// exchange does, and returns what the handler appended.
TEST_F(CommandTable, HandlersAppendTheirAttributes) {
    // Names of 32 letters are accepted and 33 refused. The cases keep pointers into these two
    // strings, so they must live as long as the table.
    const std::string name32(32, 'n'), name33(33, 'n');
    // A register payload is one byte for the block (mac 0, phy0 1, phy1 2, rf 3), a 4-byte address
    // and, for get_reg, a count byte. Attribute 25 holds the reply size: 255 registers give 1020,
    // and a count left out means 1, so 4. The count must fit its byte, hence 256 is refused.
    // Addresses are read as hex even without 0x, and only the mac cases demand alignment: 0x1002
    // fails there but passes for phy0.
    const HandlerCase cases[] = {
        {{"start"}, 0, {}},
        {{"lna_on"}, 0, {}},
        {{"lna_status"}, 0, u32Attr(34, 4)},
        {{"lna_status", "x"}, 1, {}},
        {{"get_mac"}, 0, u32Attr(23, 6)},
        {{"get_tx_power"}, 0, u32Attr(16, 4)},
        {{"get_rate"}, 0, u32Attr(21, 4)},
        {{"get_rssi"}, 0, u32Attr(13, 4)},
        {{"get_rx_ok"}, 0, u32Attr(14, 12)},
        {{"get_channel"}, 0, u32Attr(18, 4)},
        {{"set_guard_interval", "1"}, 0, u32Attr(40, 1)},
        {{"set_bandwidth", "2"}, 0, u32Attr(39, 2)},
        {{"set_preamble", "3"}, 0, u32Attr(38, 3)},
        {{"set_pkt_length", "1500"}, 0, u32Attr(37, 1500)},
        {{"set_tx_count", "-1"}, 0, u32Attr(12, 0xFFFFFFFF)},
        {{"set_tx_power", "99999999999"}, 0, u32Attr(17, 0x7FFFFFFF)},
        {{"set_channel", "abc"}, 0, u32Attr(19, 0)},
        {{"set_channel"}, 1, {}},
        {{"set_channel", "1", "2"}, 1, {}},
        {{"set_rate", "-99999999999"}, 0, u32Attr(20, 0x80000000)},
        {{"get_sblock", "1500"}, 0, wire::attr(30, wire::cat({wire::le32(1500), wire::le32(0)}))},
        {{"set_sblock", "64", "3"}, 0, wire::attr(30, wire::cat({wire::le32(64), wire::le32(3)}))},
        {{"get_sblock"}, 1, {}},
        {{"get_sblock", "1", "2", "3"}, 1, {}},
        {{"get_debug", "txpwr"},
         0,
         wire::cat({u32Attr(28, 4), wire::attr(29, {'t', 'x', 'p', 'w', 'r'})})},
        {{"get_debug", name32.c_str()},
         0,
         wire::cat({u32Attr(28, 4), wire::attr(29, Bytes(32, 'n'))})},
        {{"get_debug", name33.c_str()}, 2, {}, "", "Invild debug name length(33)\n"},
        {{"get_debug"}, 1, {}},
        {{"set_debug", "abcde", "0x12345678"},
         0,
         wire::attr(27, {5, 0, 'a', 'b', 'c', 'd', 'e', 0x78, 0x56, 0x34, 0x12})},
        {{"set_debug", "a", "-1"}, 0, wire::attr(27, {1, 0, 'a', 0xff, 0xff, 0xff, 0xff})},
        {{"set_debug", "a", "123456789"}, 0, wire::attr(27, {1, 0, 'a', 0xff, 0xff, 0xff, 0xff})},
        {{"set_debug", name33.c_str(), "1"}, 2, {}, "", "Invild debug name length(33)\n"},
        {{"set_debug", "a"}, 1, {}},
        {{"get_reg", "mac", "0x100"},
         0,
         wire::cat({u32Attr(25, 4), wire::attr(26, {0, 0x00, 0x01, 0, 0, 1})})},
        {{"get_reg", "phy0", "0x1002"},
         0,
         wire::cat({u32Attr(25, 4), wire::attr(26, {1, 0x02, 0x10, 0, 0, 1})})},
        {{"get_reg", "phy1", "10", "0"},
         0,
         wire::cat({u32Attr(25, 0), wire::attr(26, {2, 0x10, 0, 0, 0, 0})})},
        {{"get_reg", "rfx", "0x10"},
         0,
         wire::cat({u32Attr(25, 4), wire::attr(26, {3, 0x10, 0, 0, 0, 1})})},
        {{"get_reg", "mac", "0x100", "255"},
         0,
         wire::cat({u32Attr(25, 1020), wire::attr(26, {0, 0x00, 0x01, 0, 0, 255})})},
        {{"get_reg", "mac", "0x100", "256"}, 2, {}, "ret: Invild count 256, too large :end\n"},
        {{"get_reg", "mac", "0x100", "-1"}, 2, {}, "ret: Invild count -1, too large :end\n"},
        {{"get_reg", "mac", "0x1002"},
         2,
         {},
         "ret: Invild addr 0x1002, should 4 bytes align :end\n"},
        {{"get_reg", "foo", "0x10"}, 1, {}},
        {{"get_reg", "mac"}, 1, {}},
        {{"set_reg", "rf", "0x10", "0xFFFFFFFF"},
         0,
         wire::attr(24, {3, 0x10, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
        {{"set_reg", "mac", "1000", "12"}, 0, wire::attr(24, {0, 0x00, 0x10, 0, 0, 0x12, 0, 0, 0})},
        // saturates to 0x7FFFFFFF: unaligned
        {{"set_reg", "mac", "0x90000000", "1"},
         2,
         {},
         "ret: Invild addr 0x7fffffff, should 4 bytes align :end\n"},
        {{"set_reg", "foo", "0x10", "0x1"}, 2, {}, "ret: Invild reg name foo :end\n"},
        {{"set_reg", "rf", "0x10"}, 1, {}},
        {{"set_mac", "00:22:33:44:55:66"}, 0, wire::attr(22, {0x00, 0x22, 0x33, 0x44, 0x55, 0x66})},
        {{"set_mac", "1:2:3:4:5:6:7"}, 0, wire::attr(22, {1, 2, 3, 4, 5, 6})},
        {{"set_mac", "1:2:3:4:5"}, 2, {}, "", "ret: invalid mac address :end\n"},
        {{"set_mac"}, 1, {}},
    };
    // Plain numbers are decimal and saturate: 99999999999 becomes 0x7FFFFFFF, -99999999999 becomes
    // 0x80000000, and "abc" counts as 0. A set_debug payload is a 2-byte name length, the name
    // without a terminating zero and a 4-byte hex value, where the too long 123456789 ends up as
    // 0xFFFFFFFF.
    for (const HandlerCase &c : cases) {
        std::string label;
        for (const char *word : c.words)
            label += std::string(word).substr(0, 40) + " ";
        SCOPED_TRACE(label);
        // The first word selects the entry; only the words after it are passed on as arguments.
        const CommandEntry *entry = commandTableFind(c.words[0]);
        ASSERT_NE(entry, nullptr);
        std::unique_ptr<NlMessage, MessageDeleter> message(nlMessageNew());
        std::unique_ptr<NlCallbacks, CallbacksDeleter> callbacks(nlCallbacksNew());
        ASSERT_NE(nlGenlPutHeader(message.get(), 0, 0, NPI_FAMILY_ID, 0, 0, 1, 0), nullptr);
        // Fills the interface index attribute that precedes a handler's own ones. Its value plays
        // no part in the checks.
        ASSERT_EQ(nlAttrPut(message.get(), NPI_ATTR_IFINDEX, 4, "\xff\xff\xff\xff"), 0);
        // At this point the length is 16 + 4 + 8 = 28, so what a handler adds starts at byte 28.
        const uint32_t before = nlMessageHeader(message.get())->nlmsg_len;

        // Handlers take writable char pointers, while the table holds string literals, so each
        // argument is copied first.
        std::vector<std::string> storage(c.words.begin() + 1, c.words.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of storage, which must not be resized or changed
        // before the handler has run.
        for (std::string &word : storage)
            argv.push_back(&word[0]);
        // Ends the list with a null pointer, as main's argv does; the argument count leaves it
        // out.
        argv.push_back(nullptr);
        // Both streams are captured because the error texts are split between them: debug name and
        // MAC errors go to stderr, register errors to stdout.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = entry->handler(nullptr, callbacks.get(), message.get(),
                                          static_cast<int>(storage.size()), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        // Not fatal, so one wrong case does not hide the ones after it.
        EXPECT_EQ(result, c.result);
        // 2: an error the handler reported itself, with these words.
        if (c.result == 2) {
            EXPECT_EQ(out, c.out);
            EXPECT_EQ(err, c.err);
        }
        // The length is read again here, since the handler moved it by appending.
        const uint8_t *bytes = reinterpret_cast<uint8_t *>(nlMessageHeader(message.get()));
        const Bytes appended(bytes + before, bytes + nlMessageHeader(message.get())->nlmsg_len);
        if (result == 0) {
            // Comparing hex text makes a mismatch readable byte by byte in the test log.
            EXPECT_EQ(wire::hex(appended), wire::hex(c.attrs));
        }
    }
}

// Each handler gets null pointers and a count of 1, which is wrong for these names or comes
// without any words. It must return 1 before it touches the callbacks, the message or the
// arguments.
TEST_F(CommandTable, HandlerWithoutWordsAsksForUsage) {
    for (const char *name :
         {"set_rate", "get_sblock", "get_debug", "set_debug", "get_reg", "set_reg", "set_mac"}) {
        const CommandEntry *entry = commandTableFind(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->handler(nullptr, nullptr, nullptr, 1, nullptr), 1) << name;
    }
}

TEST(MacText, FromText) {
    struct Case {
        const char *text;
        int result;
        Bytes bytes;
    };
    // Six hex fields are needed, each from 0 to ff, with an optional 0x or leading space. Reading
    // ends after the sixth, so ":7", a final colon or "zz" is ignored. "100" is 256 and too large
    // for a byte, and an empty field, a minus sign or a letter such as g fails the whole text.
    const Case cases[] = {
        {"00:22:33:44:55:66", 0, {0x00, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"a:B:0xc: d:e:ff", 0, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff}},
        {"1:2:3:4:5:6:7", 0, {1, 2, 3, 4, 5, 6}},
        {"1:2:3:4:5:6:", 0, {1, 2, 3, 4, 5, 6}},
        {"1:2:3:4:5:6zz", 0, {1, 2, 3, 4, 5, 6}},
        {"1:2:3:4:5", -1, {}},
        {"100:0:0:0:0:0", -1, {}},
        {"1:2::4:5:6", -1, {}},
        {"-1:2:3:4:5:6", -1, {}},
        {"ffffffffffffffffffff:2:3:4:5:6", -1, {}},
        {"g1:2:3:4:5:6", -1, {}},
        {"", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t bytes[6] = {};
        EXPECT_EQ(macFromText(bytes, c.text), c.result);
        // After a failure the output bytes are left unchecked, so callers should not rely on their
        // content.
        if (c.result == 0) {
            EXPECT_EQ(Bytes(bytes, bytes + 6), c.bytes);
        }
    }
}

TEST(MacText, ToText) {
    const uint8_t bytes[6] = {0x00, 0x22, 0xab, 0x44, 0x5c, 0xff};
    char text[MAC_TEXT_SIZE];
    // Fills the buffer with letters, so the comparison below only succeeds if macToText writes the
    // terminating zero itself.
    memset(text, 'x', sizeof(text));
    macToText(text, bytes);
    EXPECT_STREQ(text, "00:22:ab:44:5c:ff");
}

// ---- reply printers ----

Bytes regWords(int count) {
    // Word i holds 0x1000 + i, so each printed value shows its position: the last of 256 words is
    // 0x10ff.
    Bytes out;
    for (int i = 0; i < count; ++i) {
        const Bytes word = wire::le32(0x1000u + static_cast<uint32_t>(i));
        out.insert(out.end(), word.begin(), word.end());
    }
    return out;
}

// Feeds each printer a reply built in memory and compares the exact text, since the "ret: ...
// :end" framing is part of the output being checked.
TEST(Printers, Lines) {
    struct Case {
        const char *name;
        NlMessageCallback printer;
        Bytes attrs;
        const char *out;
    };
    // Results are read from attribute 3 and the status from attribute 2, and the length must match
    // the type. For the level, 0x00200010 splits into a low half of 16 for level_a and a high half
    // of 32 for level_b. Registers print four to a line, so five words need a second line. A
    // payload of 7 bytes shows one word and drops the other three bytes, while anything above 1024
    // bytes is refused.
    const Case cases[] = {
        {"int", printIntResult, u32Attr(3, 0xFFFFFFF6), "ret: -10 :end\n"},
        {"int short", printIntResult, wire::attr(3, {1, 2}), "ret: Invild len 2 :end\n"},
        {"int missing", printIntResult, u32Attr(2, 0), "ret: Failed to get result! :end\n"},
        {"hex", printHexResult, u32Attr(3, 0xABC), "ret: 0x00000abc :end\n"},
        {"hex long", printHexResult, wire::attr(3, Bytes(5)), "ret: Invild len 5 :end\n"},
        {"level", printLevelResult, u32Attr(3, 0x00200010), "ret: level_a:16,level_b:32 :end\n"},
        {"level top", printLevelResult, u32Attr(3, 0xFFFFFFFF),
         "ret: level_a:65535,level_b:65535 :end\n"},
        {"status", printStatus, u32Attr(2, 0), "ret: status 0 :end\n"},
        {"status negative", printStatus, u32Attr(2, 0xFFFFFFFB), "ret: status -5 :end\n"},
        {"status missing", printStatus, u32Attr(3, 0), "ret: status Failed! :end\n"},
        {"status wrong length", printStatus, wire::attr(2, {}), "ret: Invild len 0 :end\n"},
        {"mac", printMacResult, wire::attr(3, {0x00, 0x22, 0x33, 0x44, 0x55, 0x66}),
         "ret: mac: 00:22:33:44:55:66 :end\n"},
        {"mac short", printMacResult, u32Attr(3, 0), "ret: Invild len 4 :end\n"},
        {"rx counters", printRxCounters,
         wire::attr(3, wire::cat({wire::le32(7), wire::le32(0xFFFFFFFF), wire::le32(3)})),
         "ret: reg value: rx_end_count=7 rx_err_end_count=-1 fcs_fail_count=3 :end\n"},
        {"rx counters missing", printRxCounters, {}, "ret: Failed to get result! :end\n"},
        {"regs", printRegValues, wire::attr(3, regWords(5)),
         "reg values is :\n0x00001000\t0x00001001\t0x00001002\t0x00001003\t\n0x00001004\t\n"},
        {"regs trailing bytes", printRegValues,
         wire::attr(3, wire::cat({regWords(1), Bytes{1, 2, 3}})),
         "reg values is :\n0x00001000\t\n"},
        {"regs empty", printRegValues, wire::attr(3, {}), "reg values is :\n"},
        {"regs 1024", printRegValues, wire::attr(3, regWords(256)), nullptr},
        {"regs 1028", printRegValues, wire::attr(3, regWords(257)), "ret: Invild len 1028 :end\n"},
        {"regs missing", printRegValues, {}, "ret: Failed to get result! :end\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must stay alive until the printer returns, because the message below only points into
        // it.
        Bytes reply = wire::genl(c.attrs);
        // Built on the stack with just the header pointer set. It owns nothing and must not go to
        // nlMessageRelease.
        NlMessage message = {};
        message.header = reinterpret_cast<nlmsghdr *>(reply.data());
        testing::internal::CaptureStdout();
        // A printer returns SKIP for a missing or badly sized attribute too, so the
        // acknowledgement that follows a reply is still processed.
        EXPECT_EQ(c.printer(&message, nullptr), NL_ACT_SKIP);
        // Pushes text still held in the stdio buffer out to the captured stream before it is read.
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.out != nullptr) {
            EXPECT_EQ(out, c.out);
        } else { // 256 words: 64 lines of four
            // rfind with position 0 can only match at the very start, so this tests the beginning
            // of the output.
            EXPECT_EQ(out.rfind("reg values is :\n0x00001000\t", 0), 0u);
            // One newline ends the title and 256 / 4 = 64 end the rows, 65 in all.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 65);
            // The last word, 0x1000 + 255, must close a full row, and each value is followed by a
            // tab even at the end of a line.
            EXPECT_NE(out.find("0x000010ff\t\n"), std::string::npos);
        }
    }
}

} // namespace
