// The line's pure parts: the bridge's lists and the track-devices stream, the slot a handset is
// in, the report names and the answer lines.
#include "line/after_run.h"
#include "line/bridge_list.h"
#include "line/line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using station::BridgeDevice;

// `adb devices -l` as the client prints it: the header and the client's own lines left out,
// the USB path and the transport read, a state of more words kept by its first.
TEST(LineBridgeList, DevicesLong) {
    std::vector<BridgeDevice> d = station::parseDeviceList(
        "* daemon not running; starting now at tcp:5037\n"
        "* daemon started successfully\n"
        "List of devices attached\n"
        "emulator-5554          device product:zelk_demo model:ZS1 device:zelk transport_id:1\n"
        "0123456789ABCDEF       device usb:1-1.2 product:x model:Y device:z transport_id:12\n"
        "127.0.0.1:6001         offline transport_id:3\n"
        "HT4AB                  no permissions (user in plugdev); see [http://x] usb:2-1\n"
        "\n");
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].serial, "emulator-5554");
    EXPECT_EQ(d[0].state, "device");
    EXPECT_EQ(d[0].usb, "");
    EXPECT_EQ(d[0].transport, 1);
    EXPECT_EQ(d[1].usb, "1-1.2");
    EXPECT_EQ(d[1].transport, 12);
    EXPECT_EQ(d[2].state, "offline");
    EXPECT_EQ(d[3].state, "no");
    EXPECT_EQ(d[3].usb, "2-1");
    // The short form (track-devices without -l): tab-separated.
    d = station::parseDeviceList("emulator-5556\tunauthorized\n");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].state, "unauthorized");
    EXPECT_TRUE(station::parseDeviceList("").empty());
}

// The stream cut into its messages whatever the reads' sizes: byte by byte, several in one
// read, an empty list; a length that is no hex ends it.
TEST(LineBridgeList, TrackStream) {
    std::string stream = "0015emulator-5554\tdevice\n00000018emulator-5554\toffline\nx\n";
    for (size_t step : {size_t(1), size_t(3), size_t(7), stream.size()}) {
        station::TrackStream t;
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += step)
            ASSERT_TRUE(t.feed(stream.data() + at, std::min(step, stream.size() - at), &got));
        EXPECT_EQ(got, (std::vector<std::string>{"emulator-5554\tdevice\n", "",
                                                 "emulator-5554\toffline\nx\n"}))
            << step;
    }
    station::TrackStream t;
    std::vector<std::string> got;
    EXPECT_FALSE(t.feed("00zzabc", 7, &got));
    EXPECT_FALSE(t.feed("0000", 4, &got));
    EXPECT_TRUE(got.empty());
}

// A handset's slot: by USB path or serial among the named ones, outside them ("") else; without
// named slots its serial, as the terminal shows it (the slot's name starts its every line).
TEST(LineBridgeList, SlotOf) {
    std::vector<station::SlotSpec> slots = {{"A1", "1-1.2", ""}, {"A2", "", "emulator-5556"}};
    struct {
        BridgeDevice d;
        const char *slot;
        const char *own;
    } cases[] = {
        {{"X1", "device", "1-1.2", 0}, "A1", "X1"},
        {{"emulator-5556", "device", "", 0}, "A2", "emulator-5556"},
        {{"emulator-5554", "device", "", 0}, "", "emulator-5554"},
        {{"X2", "device", "1-1.3", 0}, "", "X2"},
        {{"1-1.2", "device", "", 0}, "", "1-1.2"},
        {{"\x1b[31mX3", "device", "1-1.5", 0}, "", "\\x1b[31mX3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(station::slotOf(slots, c.d), c.slot) << c.d.serial;
        EXPECT_EQ(station::slotOf({}, c.d), c.own) << c.d.serial;
    }
    for (const char *s : {"127.0.0.1:5555", "host:1", "[::1]:6000"})
        EXPECT_TRUE(station::tcpSerial(s)) << s;
    for (const char *s : {"emulator-5554", "host:", ":5555", "host:55a", "0123456789ABCDEF"})
        EXPECT_FALSE(station::tcpSerial(s)) << s;
}

// A serial of the names' alphabet is kept as it is; another is cut to it and marked with a hash
// of the whole serial, so that serials cut alike keep names of their own; no name is hidden.
TEST(LineReports, Names) {
    const int64_t t = 1797858000123; // 2026-12-21T13:00:00.123Z
    const char id[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct {
        const char *serial;
        const char *name;
    } cases[] = {
        {"DEMO-0001", "DEMO-0001"},
        {"AB", "AB"},
        {"a.b_c-1.", "a.b_c-1."},
        {"127.0.0.1:5555", "127.0.0.15555+6460677a"},
        {"../../etc/passwd", "etcpasswd+3754d6cb"},
        {".hidden", "hidden+16924190"},
        {"...", "serial+ab5df625"},
        {"A B", "AB+fea4c5ce"},
        {"A/B", "AB+998d3ed8"},
        {"a b\t<c>&\"d\"", "abcd+b6d6069a"},
        {"\x1b[31mRED 01", "31mRED01+7f3e2f66"},
        {"", "serial+e3b0c442"},
        {"/:/", "serial+19dc0913"},
        {"s\xc3\xa9rie_1", "srie_1+13cc7c4f"},
    };
    for (const auto &c : cases) {
        std::string name = station::lineReportName(c.serial, t, id);
        EXPECT_EQ(name, std::string(c.name) + "-20261221T130000Z-" + id) << c.serial;
        EXPECT_NE(name[0], '.') << c.serial;
    }
}

TEST(LineAnswers, Lines) {
    struct {
        const char *line;
        bool ok;
        const char *slot, *row;
        bool yes;
    } cases[] = {
        {"A1 lcd y", true, "A1", "lcd", true},
        {"  A2\tkey[volume-up]   n \r", true, "A2", "key[volume-up]", false},
        {"emulator-5554 audio-out[speaker] yes", true, "emulator-5554", "audio-out[speaker]", true},
        {"A1 lcd no", true, "A1", "lcd", false},
        {"A1 lcd", false, "", "", false},
        {"A1 lcd maybe", false, "", "", false},
        {"", false, "", "", false},
        {"y", false, "", "", false},
        // The slot alone: its one question.
        {"A1 y", true, "A1", "", true},
        {" a1\tn ", true, "a1", "", false},
    };
    for (const auto &c : cases) {
        std::string slot, row;
        bool yes = !c.yes;
        EXPECT_EQ(station::parseAnswerLine(c.line, &slot, &row, &yes), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(row, c.row);
            EXPECT_EQ(yes, c.yes);
        }
    }
}

// The operator's control lines: a slot and retest or abort, blanks around and between taken;
// anything else is no control (an answer line among them).
TEST(LineControl, ControlLines) {
    struct {
        const char *line;
        bool ok;
        const char *slot, *action;
    } cases[] = {
        {"A1 retest", true, "A1", "retest"},
        {"  a1\t abort  ", true, "a1", "abort"},
        {"emulator-5554 abort", true, "emulator-5554", "abort"},
        {"A1 lcd y", false, "", ""},
        {"A1 retest now", false, "", ""},
        {"retest", false, "", ""},
        {"A1 Retest", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string slot, action;
        EXPECT_EQ(station::parseControlLine(c.line, &slot, &action), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(slot, c.slot) << c.line;
            EXPECT_EQ(action, c.action) << c.line;
        }
    }
}

// What the operator is told to do with a handset after its run: the station file's word for
// the outcome, else the default of each outcome.
TEST(LineControl, Instructions) {
    station::Station st;
    st.instructions["fail"] = "failed: to bin 3";
    struct {
        station::Outcome outcome;
        const char *said;
    } cases[] = {
        {station::Outcome::Pass, "passed: remove it"},
        {station::Outcome::Fail, "failed: to bin 3"},
        {station::Outcome::Aborted, "aborted: retest it, or set it aside"},
        {station::Outcome::LinkLost, "link lost: check the cable, then retest it"},
        {station::Outcome::Refused, "refused: check its serial, set it aside"},
        {station::Outcome::NotTested, "not tested: set it aside"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::afterRunInstruction(st, c.outcome), c.said)
            << station::outcomeName(c.outcome);
    EXPECT_EQ(station::afterRunInstruction(station::Station(), station::Outcome::Fail),
              "failed: to the repair bin");
}
