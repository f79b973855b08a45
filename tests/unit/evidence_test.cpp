// A run's evidence, its pure pieces and its taking over a handset of the test's: the WAV, the
// cap, the logcat and kernel windows, which runs keep anything, and the taking's notes for what a
// handset does not give.
#include "model/profile.h"
#include "link/wait.h"
#include "run/evidence.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

using station::Attachment;
using station::AttachWhen;
using station::Outcome;
using station::Record;

namespace {

uint32_t le32(const std::string &s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t le16(const std::string &s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1])
                                                                   << 8);
}

TEST(EvidenceWav, AHeaderOfSixteenKilohertzMonoSixteenBitsAndTheSamplesAsTheyCame) {
    std::string pcm = {'\x01', '\x02', '\xff', '\x7f', '\x00', '\x80'};
    std::string w = station::wavOf(pcm);
    ASSERT_EQ(w.size(), 44u + pcm.size());
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(w, 4), 36u + pcm.size());
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(w, 16), 16u);
    EXPECT_EQ(le16(w, 20), 1u);     // PCM
    EXPECT_EQ(le16(w, 22), 1u);     // mono
    EXPECT_EQ(le32(w, 24), 16000u); // rate
    EXPECT_EQ(le32(w, 28), 32000u); // bytes a second
    EXPECT_EQ(le16(w, 32), 2u);     // a frame
    EXPECT_EQ(le16(w, 34), 16u);    // bits
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(le32(w, 40), pcm.size());
    EXPECT_EQ(w.substr(44), pcm);
    // Half a sample at the end is no sample.
    std::string odd = station::wavOf(pcm + "\x05");
    EXPECT_EQ(odd, w);
    EXPECT_EQ(station::wavOf("").size(), 44u);
}

TEST(EvidenceCap, ALogOverTheCapKeepsItsLastLinesAndSaysSoFirst) {
    std::string log;
    for (int i = 0; i < 200; i++)
        log += "line " + std::to_string(i) + " of the daemon's log\n";
    struct Case {
        const char *what;
        std::string text;
        int64_t max, before;
    };
    const Case cases[] = {
        {"well over", log, 1024, 0},
        {"one byte over", log.substr(0, 1025), 1024, 0},
        {"within, but bytes left out ahead of it", log.substr(0, 500), 1024, 7000},
        {"a long line alone", std::string(5000, 'x'), 1024, 0},
    };
    for (const Case &c : cases) {
        std::string cut = station::capLog(c.text, c.max, c.before);
        EXPECT_LE(static_cast<int64_t>(cut.size()), c.max) << c.what;
        ASSERT_EQ(cut.rfind("[the first ", 0), 0u) << c.what << cut;
        size_t nl = cut.find('\n');
        std::string head = cut.substr(0, nl), tail = cut.substr(nl + 1);
        // The bytes said cut are the ones that are not there.
        long long said = atoll(head.c_str() + strlen("[the first "));
        EXPECT_EQ(said, static_cast<long long>(c.before + c.text.size() - tail.size()))
            << c.what << head;
        EXPECT_NE(head.find("over attach_max_bytes 1024]"), std::string::npos) << c.what;
        // The log's end, from a line's start.
        EXPECT_EQ(c.text.compare(c.text.size() - tail.size(), tail.size(), tail), 0) << c.what;
        if (c.text[0] == 'l') {
            EXPECT_EQ(tail.rfind("line ", 0), 0u) << c.what << tail.substr(0, 40);
        }
    }
    // Within the cap, nothing was left out: the log as it is.
    EXPECT_EQ(station::capLog(log.substr(0, 1024), 1024), log.substr(0, 1024));
    EXPECT_EQ(station::capBytes(std::string(2000, 'b'), 1024), std::string(1024, 'b'));
}

TEST(EvidenceWindow, TheLogcatLinesOfTheRunsWindow) {
    const std::string capture = "--------- beginning of /dev/log/main\n"
                                "12-31 23:59:58.000 I/QuilVnt(  2): before\n"
                                "12-31 23:59:59.500 I/QuilVnt(  2): first\n"
                                "  a continuation of first\n"
                                "01-01 00:00:01.000 E/QuilVnt(  2): second\n"
                                "01-01 00:00:03.000 I/QuilVnt(  2): after\n";
    struct Case {
        const char *what;
        std::string from, to;
        std::string kept;
    };
    const Case cases[] = {
        {"over the new year", "12-31 23:59:59", "01-01 00:00:02",
         "12-31 23:59:59.500 I/QuilVnt(  2): first\n  a continuation of first\n"
         "01-01 00:00:01.000 E/QuilVnt(  2): second\n"},
        {"both ends within a second", "12-31 23:59:58", "12-31 23:59:58",
         "12-31 23:59:58.000 I/QuilVnt(  2): before\n"},
        {"the last line, its own end kept", "01-01 00:00:03", "01-01 00:00:09",
         "01-01 00:00:03.000 I/QuilVnt(  2): after\n"},
        {"a window before the capture", "06-01 10:00:00", "06-01 11:00:00", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(station::logcatWindow(capture, c.from, c.to), c.kept) << c.what;
    // A last line without its line end is kept as it is.
    EXPECT_EQ(
        station::logcatWindow("01-01 00:00:01.000 I/x( 1): y", "01-01 00:00:00", "01-01 00:00:02"),
        "01-01 00:00:01.000 I/x( 1): y");
}

TEST(EvidenceWindow, TheKernelLinesOfTheRunsUptime) {
    const std::string dmesg = "[    1.000000] boot\n"
                              "[   99.250000] usb 1-1: new device\n"
                              "  its detail\n"
                              "[  100.500000] wlan: scan\n"
                              "[  200.000000] later\n";
    EXPECT_EQ(station::kernelWindow(dmesg, 99, 101),
              "[   99.250000] usb 1-1: new device\n  its detail\n[  100.500000] wlan: scan\n");
    EXPECT_EQ(station::kernelWindow(dmesg, 300, 400), "");
    // A kernel that prints no times: nothing can be placed in the window.
    EXPECT_EQ(station::kernelWindow("no time here\n", 0, 1e9), "");
}

TEST(EvidenceNames, AnAttachmentsNameIsAPlainFileName) {
    const std::map<std::string, std::string> cases = {
        {"daemon.log", "daemon.log"},
        {"audio-in-builtin.wav", "audio-in-builtin.wav"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {".hidden", "_hidden"},
        {"", "_"},
        {"a b/c\n", "a_b_c_"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::plainFileName(c.first), c.second) << c.first;
}

TEST(EvidencePolicy, WhichRunsKeepAnything) {
    struct Case {
        AttachWhen when;
        Outcome outcome;
        bool keeps;
    };
    const Case cases[] = {
        {AttachWhen::OnFail, Outcome::Pass, false},
        {AttachWhen::OnFail, Outcome::Fail, true},
        {AttachWhen::OnFail, Outcome::Aborted, true},
        {AttachWhen::OnFail, Outcome::LinkLost, true},
        {AttachWhen::OnFail, Outcome::Refused, false},
        {AttachWhen::OnFail, Outcome::NotTested, false},
        {AttachWhen::Always, Outcome::Pass, true},
        {AttachWhen::Always, Outcome::Refused, false},
        {AttachWhen::Never, Outcome::Fail, false},
        {AttachWhen::Never, Outcome::LinkLost, false},
    };
    for (const Case &c : cases) {
        Record rec;
        rec.outcome = c.outcome;
        EXPECT_EQ(station::evidenceWanted(c.when, rec), c.keeps)
            << station::attachWhenName(c.when) << " " << station::outcomeName(c.outcome);
    }
    // A profile only narrows the station's.
    EXPECT_EQ(station::attachNarrowed(AttachWhen::Always, AttachWhen::OnFail), AttachWhen::OnFail);
    EXPECT_EQ(station::attachNarrowed(AttachWhen::OnFail, AttachWhen::Always), AttachWhen::OnFail);
    EXPECT_EQ(station::attachNarrowed(AttachWhen::OnFail, AttachWhen::Never), AttachWhen::Never);
    EXPECT_EQ(station::attachNarrowed(AttachWhen::Never, AttachWhen::Always), AttachWhen::Never);
    EXPECT_EQ(station::attachNarrowed(AttachWhen::Always, std::nullopt), AttachWhen::Always);
}

TEST(EvidencePolicy, TheStationFilesKeys) {
    station::Station s;
    std::string error;
    ASSERT_TRUE(station::parseStation(R"({"name": "a"})", "s.json", &s, &error)) << error;
    EXPECT_EQ(s.attach, AttachWhen::OnFail);
    EXPECT_EQ(s.attachMaxBytes, 4 * 1024 * 1024);
    ASSERT_TRUE(station::parseStation(R"({"name": "a", "attach": "always",
        "attach_max_bytes": 65536})",
                                      "s.json", &s, &error))
        << error;
    EXPECT_EQ(s.attach, AttachWhen::Always);
    EXPECT_EQ(s.attachMaxBytes, 65536);
    EXPECT_FALSE(
        station::parseStation(R"({"name": "a", "attach": "sometimes"})", "s.json", &s, &error));
    EXPECT_NE(error.find("\"attach\""), std::string::npos) << error;
    EXPECT_NE(error.find("\"sometimes\""), std::string::npos) << error;
    EXPECT_FALSE(
        station::parseStation(R"({"name": "a", "attach_max_bytes": 10})", "s.json", &s, &error));
    EXPECT_NE(error.find("attach_max_bytes"), std::string::npos) << error;
}

// A handset of the test's: files by path, a shell by command, each answer as given.
class FakeHandset : public station::HandsetFiles {
  public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> shells; // command (without the status) -> output
    std::vector<std::string> asked;
    bool size(const std::string &path, int64_t, int64_t *size, std::string *why) override {
        asked.push_back("size " + path);
        auto f = files.find(path);
        if (f == files.end())
            return *why = "no such file", false;
        *size = static_cast<int64_t>(f->second.size());
        return true;
    }
    bool read(const std::string &path, int64_t skip, int64_t keepLast, int64_t, std::string *bytes,
              int64_t *total, std::string *why) override {
        asked.push_back("read " + path);
        auto f = files.find(path);
        if (f == files.end())
            return *why = "no such file", false;
        std::string rest = skip < static_cast<int64_t>(f->second.size())
                               ? f->second.substr(static_cast<size_t>(skip))
                               : "";
        *total = static_cast<int64_t>(rest.size());
        *bytes = static_cast<int64_t>(rest.size()) > keepLast
                     ? rest.substr(rest.size() - static_cast<size_t>(keepLast))
                     : rest;
        return true;
    }
    bool shell(const std::string &command, int64_t, std::string *out, std::string *why) override {
        std::string bare = command.substr(0, command.find("; echo \"rc=$?\""));
        asked.push_back("shell " + bare);
        auto s = shells.find(bare);
        if (s == shells.end())
            return *out = "sh: not found\r\nrc=127\r\n", true;
        *out = s->second;
        return true;
    }
};

const char kClock[] = "date '+%m-%d %H:%M:%S'; cat /proc/uptime";

std::string names(const Record &rec) {
    std::string n;
    for (const Attachment &a : rec.attachments)
        n += (n.empty() ? "" : " ") + a.name;
    return n;
}

const Attachment *find(const Record &rec, const std::string &name) {
    for (const Attachment &a : rec.attachments)
        if (a.name == name)
            return &a;
    return nullptr;
}

// The daemon's lines past the mark, the capture's past its own and within the clock, the
// kernel's of the uptime, the properties; the rows' captures first, as they were kept.
TEST(EvidenceTake, WhatTheRunWroteAfterItsMarks) {
    FakeHandset h;
    h.files[station::kMirrorLogPath] = "an earlier run's line\n";
    h.files[station::kLogcatPath] = "01-04 10:00:00.000 I/x( 1): an earlier run\n";
    h.shells[kClock] = "01-04 10:00:05\r\n100.00 50.00\r\nrc=0\r\n";
    station::EvidencePlan plan;
    plan.when = AttachWhen::OnFail;
    station::EvidenceStart start = station::evidenceMark(&h, plan);
    ASSERT_TRUE(start.taken);
    EXPECT_EQ(start.mirrorSize, 22);
    EXPECT_EQ(start.clock, "01-04 10:00:05");
    ASSERT_TRUE(start.uptime);
    EXPECT_DOUBLE_EQ(*start.uptime, 100.0);

    h.files[station::kMirrorLogPath] += "[ testGpio ++ ]\n";
    h.files[station::kLogcatPath] += "01-04 10:00:06.000 I/x( 1): the run\n"
                                     "01-04 10:00:09.000 I/x( 1): after the end\n";
    h.shells[kClock] = "01-04 10:00:07\r\n102.00 50.00\r\nrc=0\r\n";
    h.shells["dmesg 2>&1"] = "[   10.000000] boot\r\n[  101.000000] in the run\r\nrc=0\r\n";
    h.shells["getprop 2>&1"] = "[ro.serialno]: [ZK1]\r\nrc=0\r\n";
    Record rec;
    rec.outcome = Outcome::Fail;
    rec.attachments.push_back(
        station::attachmentOf("audio-in-builtin.wav", "audio/wav", station::wavOf("abcd")));
    station::evidenceTake(&rec, &h, start, plan);
    EXPECT_EQ(names(rec), "audio-in-builtin.wav daemon.log logcat.txt kernel.txt props.txt");
    EXPECT_EQ(rec.notes, std::vector<std::string>{});
    EXPECT_EQ(find(rec, "daemon.log")->bytes, "[ testGpio ++ ]\n");
    EXPECT_EQ(find(rec, "logcat.txt")->bytes, "01-04 10:00:06.000 I/x( 1): the run\n");
    EXPECT_EQ(find(rec, "kernel.txt")->bytes, "[  101.000000] in the run\n");
    EXPECT_EQ(find(rec, "props.txt")->bytes, "[ro.serialno]: [ZK1]\n");
    EXPECT_EQ(find(rec, "daemon.log")->sha256, station::sha256Hex("[ testGpio ++ ]\n"));
    EXPECT_EQ(find(rec, "daemon.log")->mediaType, "text/plain");
}

// What the handset does not give is a note each, never a failure of the taking.
TEST(EvidenceTake, WhatCantBeReadIsNoted) {
    struct Case {
        const char *what;
        bool mirrorAtStart, mirrorAtEnd, capture, clock, shell;
        std::string names;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"the mirror made by the run, no shell at all",
         false,
         true,
         true,
         false,
         false,
         "daemon.log logcat.txt",
         {"the handset's clock at the run's start: not readable: sh: not found",
          "the handset's clock at the run's end: not readable: sh: not found",
          "attachment kernel.txt: not taken: the handset's uptime is unknown",
          "attachment props.txt: not readable: sh: not found"}},
        {"no mirror file, no capture, the kernel's log refused",
         false,
         false,
         false,
         true,
         true,
         "props.txt",
         {"attachment daemon.log: not readable: no such file",
          "attachment logcat.txt: not readable: no such file",
          "attachment kernel.txt: not readable: dmesg: klogctl: Operation not permitted"}},
    };
    for (const Case &c : cases) {
        FakeHandset h;
        if (c.mirrorAtStart)
            h.files[station::kMirrorLogPath] = "old\n";
        if (c.capture)
            h.files[station::kLogcatPath] = "";
        if (c.clock)
            h.shells[kClock] = "01-04 10:00:05\r\n100.00 50.00\r\nrc=0\r\n";
        station::EvidencePlan plan;
        station::EvidenceStart start = station::evidenceMark(&h, plan);
        if (c.mirrorAtEnd)
            h.files[station::kMirrorLogPath] = "new\n";
        if (c.capture)
            h.files[station::kLogcatPath] = "01-04 10:00:06.000 I/x( 1): the run\n";
        if (c.shell) {
            h.shells["dmesg 2>&1"] = "dmesg: klogctl: Operation not permitted\r\nrc=1\r\n";
            h.shells["getprop 2>&1"] = "[a]: [b]\r\nrc=0\r\n";
        }
        Record rec;
        rec.outcome = Outcome::LinkLost;
        station::evidenceTake(&rec, &h, start, plan);
        EXPECT_EQ(names(rec), c.names) << c.what;
        std::vector<std::string> notes = c.notes;
        std::sort(notes.begin(), notes.end());
        std::vector<std::string> got = rec.notes;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, notes) << c.what;
    }
}

// A mirror file smaller at the end than at the start was emptied by the daemon (its cap): all
// of it is the run's. A run that keeps nothing asks the handset nothing after it, and drops what
// its rows kept.
TEST(EvidenceTake, AnEmptiedMirrorAndARunThatKeepsNothing) {
    FakeHandset h;
    h.files[station::kMirrorLogPath] = std::string(600000, 'x');
    station::EvidencePlan plan;
    plan.when = AttachWhen::OnFail;
    station::EvidenceStart start = station::evidenceMark(&h, plan);
    h.files[station::kMirrorLogPath] = "the run's first line\n";
    Record rec;
    rec.outcome = Outcome::Fail;
    station::evidenceTake(&rec, &h, start, plan);
    ASSERT_NE(find(rec, "daemon.log"), nullptr);
    EXPECT_EQ(find(rec, "daemon.log")->bytes, "the run's first line\n");

    FakeHandset quiet;
    start = station::evidenceMark(&quiet, plan);
    quiet.asked.clear();
    Record passed;
    passed.outcome = Outcome::Pass;
    passed.attachments.push_back(
        station::attachmentOf("camera-0.bin", "application/octet-stream", "img"));
    station::evidenceTake(&passed, &quiet, start, plan);
    EXPECT_TRUE(passed.attachments.empty());
    EXPECT_TRUE(passed.notes.empty());
    EXPECT_EQ(quiet.asked, std::vector<std::string>{});
    // "never": not even the marks are asked.
    plan.when = AttachWhen::Never;
    start = station::evidenceMark(&quiet, plan);
    EXPECT_FALSE(start.taken);
    EXPECT_EQ(quiet.asked, std::vector<std::string>{});
}

// Once the run is ended at once, nothing more is asked: each log not taken is a note.
TEST(EvidenceTake, EndedAtOnceAsksNothingMore) {
    FakeHandset h;
    station::EvidencePlan plan;
    station::EvidenceStart start = station::evidenceMark(&h, plan);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    h.abortFd = p[0];
    h.asked.clear();
    Record rec;
    rec.outcome = Outcome::Aborted;
    station::evidenceTake(&rec, &h, start, plan);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(h.asked, std::vector<std::string>{});
    EXPECT_TRUE(rec.attachments.empty());
    for (const char *name : {"daemon.log", "logcat.txt", "kernel.txt", "props.txt"})
        EXPECT_NE(std::find(rec.notes.begin(), rec.notes.end(),
                            std::string("attachment ") + name + ": not taken: ended by a signal"),
                  rec.notes.end())
            << name;
}

} // namespace

namespace {

// On the handset itself: a file's part past the mark, its last bytes, and the shell's output.
TEST(EvidenceOwnFiles, AFilesPartAndTheShell) {
    char dir[] = "/tmp/qv-ownfiles.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/log";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("0123456789abcdef", f);
    fclose(f);
    station::OwnFiles own;
    int64_t deadline = station::waitNowMs() + 5000, size = 0, total = 0;
    std::string why, bytes;
    ASSERT_TRUE(own.size(path, deadline, &size, &why)) << why;
    EXPECT_EQ(size, 16);
    struct Case {
        int64_t skip, keepLast;
        std::string bytes;
        int64_t total;
    };
    const Case cases[] = {
        {0, 100, "0123456789abcdef", 16},
        {10, 100, "abcdef", 6},
        {4, 3, "def", 12},
        {16, 100, "", 0},
        {40, 100, "", 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(own.read(path, c.skip, c.keepLast, deadline, &bytes, &total, &why)) << why;
        EXPECT_EQ(bytes, c.bytes) << c.skip << " " << c.keepLast;
        EXPECT_EQ(total, c.total) << c.skip << " " << c.keepLast;
    }
    EXPECT_FALSE(own.size(path + ".none", deadline, &size, &why));
    EXPECT_EQ(why, "No such file or directory");
    EXPECT_FALSE(own.read(path + ".none", 0, 10, deadline, &bytes, &total, &why));
    std::string out;
    ASSERT_TRUE(own.shell("echo said; echo \"rc=$?\"", deadline, &out, &why)) << why;
    EXPECT_EQ(out, "said\nrc=0\n");
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
