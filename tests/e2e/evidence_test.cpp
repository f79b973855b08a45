// What a run keeps of the handset, through Debian's adb client and server and the relay on a
// simulated handset: the daemon's lines of that run alone (runs before and after it on the same
// handset left out), the logcat capture's window, the properties, the microphone's samples as
// they were judged; which runs keep them (the station's "attach", the profile's narrowing), the
// cap, and an unplug while they are taken (noted, the run kept). Each test has its own network
// namespace (e2e_main), its loopback up and a server of its own.
#include "bridge_fixture.h"
#include "bridge_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using bridgeline::AdbServer;
using bridgeline::BridgedHandset;

namespace {

const char kEmulatorPort[] = "5555";
const char kEmulator[] = "emulator-5554";

// Each run its own kind of request, so that the daemon's lines tell the runs apart: the I2C read
// before, the microphone and a GPIO line expected at the wrong level (a failing run), the memory
// card after.
const char kBefore[] = R"({"name": "ev-before", "tests": [{"test": "version"},
  {"test": "i2c", "reads": [{"bus": 1, "addr": "0x48", "reg": "0x10", "value": "0x5a"}]}]})";
const char kFailing[] = R"({"name": "ev-failing", "tests": [{"test": "version"},
  {"test": "audio-in", "devices": ["builtin"], "min_level": 1000, "max_level": 20000},
  {"test": "gpio", "pins": [{"gpio": 5, "level": 1}]}]})";
const char kAfter[] = R"({"name": "ev-after", "tests": [{"test": "version"},
  {"test": "tcard"}]})";

struct Ran {
    int status = -1;
    std::string out, err;
    nlohmann::json report;
    std::string reportPath;
};

std::string readFile(const std::string &path) { return program::programRead(path); }

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The attachment `name` of a report (null JSON when it has none of that name).
nlohmann::json attachmentOf(const nlohmann::json &report, const std::string &name) {
    for (const auto &a : report["attachments"])
        if (a["name"] == name)
            return a;
    return nlohmann::json();
}

// The report's notes that begin with `start`.
std::vector<std::string> notesFor(const nlohmann::json &report, const std::string &start) {
    std::vector<std::string> found;
    for (const auto &n : report["notes"])
        if (n.get<std::string>().rfind(start, 0) == 0)
            found.push_back(n.get<std::string>());
    return found;
}

// Bytes of a report's hex ("0a1b...").
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// The local time `offsetS` from now as the logcat capture writes it ("MM-DD HH:MM:SS.mmm").
std::string logcatTime(int offsetS) {
    time_t t = time(nullptr) + offsetS;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%m-%d %H:%M:%S.000", &tm);
    return buf;
}

class Evidence : public bridgeline::BridgeFixture {
  protected:
    Evidence() : BridgeFixture("/tmp/qv-evidence.XXXXXX") {}

    void plugIn() {
        handset_.reset(new BridgedHandset(readFile(QV_DEMO_DIR "/handset.json"), kEmulatorPort));
        ASSERT_TRUE(adb_.waitFor(kEmulator, "device", 10000))
            << adb_.run({"devices", "-l"}).out << handset_->output();
    }
    // A file of the handset's root.
    std::string onHandset(const std::string &path) const { return handset_->root() + path; }

    std::vector<std::string> command(const std::vector<std::string> &args) const {
        std::vector<std::string> v = serverEnv();
        v.push_back(QV_REQUESTER_BIN);
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    // `requester run --handset adb` with `profile` and `station` (JSON texts), its report
    // NAME.json.
    std::vector<std::string> runArgs(const std::string &profile, const std::string &station,
                                     const std::string &name) {
        return {"run",
                "--handset",
                "adb",
                "--relay",
                QV_RELAY_BIN,
                "--profile",
                program::programWrite(dir_, name + "-profile.json", profile),
                "--station",
                program::programWrite(dir_, name + "-station.json", station),
                "--json",
                dir_ + "/" + name + ".json",
                "--timeout",
                "5000"};
    }
    Ran collect(int status, const std::string &name) {
        Ran r;
        r.status = status;
        r.out = readFile(dir_ + "/" + name + ".out");
        r.err = readFile(dir_ + "/" + name + ".err");
        r.reportPath = dir_ + "/" + name + ".json";
        std::string report = readFile(r.reportPath);
        if (!report.empty())
            r.report = nlohmann::json::parse(report, nullptr, false);
        return r;
    }
    Ran run(const std::string &profile, const std::string &station, const std::string &name) {
        int status = program::programRun("/usr/bin/env", command(runArgs(profile, station, name)),
                                         dir_ + "/" + name + ".out", dir_ + "/" + name + ".err");
        return collect(status, name);
    }
    // An attachment's file beside the report NAME.json.
    std::string kept(const std::string &name, const std::string &file) {
        return readFile(dir_ + "/" + name + ".json.d/" + file);
    }
    bool waitOutput(const std::string &name, const std::string &text, int ms = 30000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (readFile(dir_ + "/" + name + ".out").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// A failing run between two others on the same handset keeps the daemon's lines of that run
// only, the logcat capture's lines of its window (the capture itself left whole), the
// properties and the microphone's samples as judged; each file beside the report is the one
// listed, byte for byte. The run before ("always") keeps its own; the passing run after
// ("on-fail", the default) keeps nothing.
TEST_F(Evidence, AFailingRunKeepsItsOwnLogsAndCaptures) {
    plugIn();
    Ran before = run(kBefore, R"({"name": "ev", "attach": "always"})", "before");
    ASSERT_EQ(before.status, 0) << before.out << before.err;
    ASSERT_FALSE(before.report.is_discarded());
    EXPECT_NE(kept("before", "daemon.log").find("[ testIIC ++ ]"), std::string::npos)
        << kept("before", "daemon.log");

    // Lines of the capture outside the failing run's window: long before it, and stamped in the
    // future.
    std::string capture = onHandset("/data/logcat.log");
    ASSERT_TRUE(exists(capture));
    std::string old = logcatTime(-7200) + " I/evidence( 1): a line from two hours before\n";
    std::string later = logcatTime(7200) + " I/evidence( 1): a line from two hours on\n";
    FILE *f = fopen(capture.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(old.c_str(), f);
    fclose(f);

    Ran failing = run(kFailing, R"({"name": "ev"})", "failing");
    ASSERT_EQ(failing.status, 3) << failing.out << failing.err;
    ASSERT_FALSE(failing.report.is_discarded());
    f = fopen(capture.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(later.c_str(), f);
    fclose(f);

    Ran after = run(kAfter, R"({"name": "ev"})", "after");
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(after.report["attachments"], nlohmann::json::array());
    EXPECT_FALSE(exists(after.reportPath + ".d"));

    const nlohmann::json &rep = failing.report;
    // Every attachment listed is its file beside the report, its size and hash those of the file.
    for (const auto &a : rep["attachments"]) {
        std::string bytes = kept("failing", a["name"]);
        EXPECT_EQ(a["size"], bytes.size()) << a;
        std::string file = dir_ + "/failing.json.d/" + a["name"].get<std::string>();
        program::programRun("/bin/sh", {"-c", "sha256sum '" + file + "' | cut -c1-64"},
                            dir_ + "/hash.out");
        std::string hash = readFile(dir_ + "/hash.out");
        EXPECT_EQ(a["sha256"].get<std::string>() + "\n", hash) << a;
    }
    // The daemon's lines: this run's requests, none of the runs before or after.
    std::string daemonLog = kept("failing", "daemon.log");
    ASSERT_EQ(attachmentOf(rep, "daemon.log")["type"], "text/plain");
    EXPECT_NE(daemonLog.find("[ testGpio ++ ]"), std::string::npos) << daemonLog;
    EXPECT_NE(daemonLog.find("[ testAudioIN ++ ]"), std::string::npos) << daemonLog;
    EXPECT_EQ(daemonLog.find("testIIC"), std::string::npos) << daemonLog;
    EXPECT_EQ(daemonLog.find("testTCard"), std::string::npos) << daemonLog;
    // The mirror file itself holds all three runs' lines.
    std::string mirror = readFile(onHandset("/data/quilvnt.log"));
    EXPECT_NE(mirror.find("[ testIIC ++ ]"), std::string::npos);
    EXPECT_NE(mirror.find("[ testTCard ++ ]"), std::string::npos);
    EXPECT_NE(mirror.find(daemonLog), std::string::npos);

    // The logcat window: the daemon's lines of the run, none of the run before, of the daemon's
    // start or the line written before; the capture keeps every line.
    std::string logcat = kept("failing", "logcat.txt");
    size_t gpio = logcat.find("): [ testGpio ++ ]");
    ASSERT_NE(gpio, std::string::npos) << logcat;
    EXPECT_NE(logcat.rfind("I/QuilVnt(", gpio), std::string::npos) << logcat;
    EXPECT_EQ(logcat.find("testIIC"), std::string::npos) << logcat;
    EXPECT_EQ(logcat.find("test_Init"), std::string::npos) << logcat;
    EXPECT_EQ(logcat.find("two hours"), std::string::npos) << logcat;
    std::string whole = readFile(capture);
    EXPECT_NE(whole.find(old), std::string::npos);
    EXPECT_NE(whole.find(later), std::string::npos);
    EXPECT_NE(whole.find(logcat.substr(0, logcat.find('\n'))), std::string::npos);

    // The properties, the handset's serial among them.
    EXPECT_NE(kept("failing", "props.txt").find("[ro.serialno]: [DEMO-0001]"), std::string::npos)
        << kept("failing", "props.txt");
    // The kernel's log where the shell may read it, else a note naming it.
    EXPECT_TRUE(!attachmentOf(rep, "kernel.txt").is_null() ||
                !notesFor(rep, "attachment kernel.txt: not readable: ").empty())
        << rep["notes"];

    // The microphone's WAV: 16 kHz mono 16-bit, its samples the chunks the row measured.
    ASSERT_EQ(attachmentOf(rep, "audio-in-builtin.wav")["type"], "audio/wav") << rep["attachments"];
    std::string wav = kept("failing", "audio-in-builtin.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    uint32_t rate = 0;
    uint16_t channels = 0, bits = 0;
    memcpy(&channels, wav.data() + 22, 2);
    memcpy(&rate, wav.data() + 24, 4);
    memcpy(&bits, wav.data() + 34, 2);
    EXPECT_EQ(rate, 16000u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(bits, 16u);
    const nlohmann::json *mic = nullptr;
    for (const auto &row : rep["tests"])
        if (row["name"] == "audio-in[builtin]")
            mic = &row;
    ASSERT_NE(mic, nullptr);
    std::string judged;
    for (const auto &r : (*mic)["replies"])
        if (r["payload"].get<std::string>().size() == 6 &&
            r["payload"].get<std::string>().substr(2, 2) == "03")
            judged += unhex(r["data"]);
    ASSERT_EQ(judged.size(), 4u * 400u);
    EXPECT_EQ(wav.substr(44), judged);
    // The first chunk's level is the one the row measured.
    double sum = 0;
    for (size_t i = 0; i < 200; i++) {
        int16_t s;
        memcpy(&s, wav.data() + 44 + 2 * i, 2);
        sum += double(s) * s;
    }
    EXPECT_EQ(static_cast<int>(sqrt(sum / 200) + 0.5), (*mic)["measurements"][0]["value"]);

    // The text output names what was kept.
    EXPECT_NE(failing.out.find("kept: "), std::string::npos) << failing.out;
    EXPECT_NE(failing.out.find("daemon.log ("), std::string::npos) << failing.out;
}

// Which runs keep anything: the station's "attach" and a profile's stricter one.
TEST_F(Evidence, WhichRunsKeepTheirLogs) {
    plugIn();
    struct Case {
        const char *what;
        std::string profile;
        std::string station;
        int status;
        bool keeps;
    };
    std::string failingNever = R"({"name": "ev-failing", "attach": "never", "tests": [
      {"test": "version"}, {"test": "gpio", "pins": [{"gpio": 5, "level": 1}]}]})";
    std::string passingAlways = R"({"name": "ev-before", "attach": "always", "tests": [
      {"test": "version"}]})";
    const Case cases[] = {
        {"a failing run, attach never", kFailing, R"({"name": "ev", "attach": "never"})", 3, false},
        {"a failing run, the profile narrows to never", failingNever,
         R"({"name": "ev", "attach": "always"})", 3, false},
        {"a passing run, on-fail", kAfter, R"({"name": "ev", "attach": "on-fail"})", 0, false},
        {"a passing run, the profile can't widen on-fail", passingAlways, R"({"name": "ev"})", 0,
         false},
        {"a passing run, always", kAfter, R"({"name": "ev", "attach": "always"})", 0, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "case" + std::to_string(n++);
        Ran r = run(c.profile, c.station, name);
        ASSERT_EQ(r.status, c.status) << c.what << r.out << r.err;
        ASSERT_FALSE(r.report.is_discarded()) << c.what;
        EXPECT_EQ(r.report["attachments"].empty(), !c.keeps) << c.what << r.report["attachments"];
        EXPECT_EQ(exists(r.reportPath + ".d"), c.keeps) << c.what;
        if (c.keeps)
            EXPECT_FALSE(attachmentOf(r.report, "daemon.log").is_null()) << c.what;
        else
            EXPECT_EQ(r.report["notes"], nlohmann::json::array()) << c.what;
    }
}

// The cap holds for every attachment: a log keeps its last part and says so in its first line,
// the WAV its first samples under a header of its own.
TEST_F(Evidence, EveryAttachmentWithinTheCap) {
    plugIn();
    Ran r = run(kFailing, R"({"name": "ev", "attach_max_bytes": 1024})", "capped");
    ASSERT_EQ(r.status, 3) << r.out << r.err;
    ASSERT_FALSE(r.report.is_discarded());
    ASSERT_FALSE(r.report["attachments"].empty());
    for (const auto &a : r.report["attachments"]) {
        EXPECT_LE(a["size"].get<size_t>(), 1024u) << a;
        EXPECT_EQ(kept("capped", a["name"]).size(), a["size"].get<size_t>()) << a;
    }
    std::string daemonLog = kept("capped", "daemon.log");
    ASSERT_FALSE(daemonLog.empty()) << r.report;
    EXPECT_EQ(daemonLog.rfind("[the first ", 0), 0u) << daemonLog;
    EXPECT_NE(daemonLog.find(" bytes cut: over attach_max_bytes 1024]\n"), std::string::npos);
    // The last part: the mirror file ends with it.
    std::string rest = daemonLog.substr(daemonLog.find('\n') + 1);
    std::string mirror = readFile(onHandset("/data/quilvnt.log"));
    EXPECT_NE(mirror.find(rest), std::string::npos) << rest;
    std::string wav = kept("capped", "audio-in-builtin.wav");
    ASSERT_GE(wav.size(), 44u);
    uint32_t riff = 0, data = 0;
    memcpy(&riff, wav.data() + 4, 4);
    memcpy(&data, wav.data() + 40, 4);
    EXPECT_EQ(riff, wav.size() - 8);
    EXPECT_EQ(data, wav.size() - 44);
    EXPECT_FALSE(notesFor(r.report, "attachment audio-in-builtin.wav: cut to").empty())
        << r.report["notes"];
}

// The handset unplugged while the run's logs are taken: what could not be read is noted, the
// run is kept as it ended (its rows, its outcome, its status).
TEST_F(Evidence, AnUnplugWhileTheLogsAreTaken) {
    plugIn();
    // A capture long enough that reading it lasts.
    ASSERT_EQ(truncate(onHandset("/data/logcat.log").c_str(), 1536L * 1024 * 1024), 0);
    program::ProgramIo io;
    io.outPath = dir_ + "/unplug.out";
    io.errPath = dir_ + "/unplug.err";
    pid_t pid = program::programStart(
        "/usr/bin/env", command(runArgs(kFailing, R"({"name": "ev"})", "unplug")), io);
    ASSERT_TRUE(waitOutput("unplug", "taking the run's logs from the handset"))
        << readFile(io.outPath) << readFile(io.errPath);
    handset_->unplug();
    Ran r = collect(program::programFinish(pid), "unplug");
    ASSERT_EQ(r.status, 3) << r.out << r.err;
    ASSERT_FALSE(r.report.is_discarded());
    EXPECT_EQ(r.report["outcome"], "fail");
    EXPECT_EQ(r.report["summary"]["failed"], 1);
    EXPECT_EQ(r.report["summary"]["passed"], 2);
    // The capture cut or not read, and what came after it not read: each a note.
    EXPECT_FALSE(notesFor(r.report, "attachment logcat.txt: ").empty()) << r.report["notes"];
    EXPECT_FALSE(notesFor(r.report, "attachment props.txt: ").empty()) << r.report["notes"];
    EXPECT_NE(r.out.find("note: attachment logcat.txt: "), std::string::npos) << r.out;
    // What was taken before stays, the microphone's samples among it.
    EXPECT_FALSE(attachmentOf(r.report, "audio-in-builtin.wav").is_null()) << r.report;
}

} // namespace
