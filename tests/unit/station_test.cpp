// The station side's outputs and command line: the JSON report's fields, the JUnit report
// against its schema (xmllint), the report files, and the options of every mode.
#include "cli/cli_options.h"
#include "model/format.h"
#include "program.h"
#include "report/output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using J = nlohmann::ordered_json;

using station::Result;

// A finished run: a row of each result, measurements with and without limits, and texts that
// XML must escape (markup, a control character, bytes that are no UTF-8).
station::Record sampleRecord() {
    station::Record rec;
    rec.runId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    rec.serial = "SN<1>";
    rec.operatorName = "O'Neil & \"Sons\"";
    rec.profileName = "model-a";
    rec.profileSha256 = std::string(64, 'a');
    rec.stationName = "line-1";
    rec.stationSha256 = std::string(64, 'b');
    rec.requesterVersion = "0.3.1";
    rec.daemonVersion = "v1\x01\xff";
    rec.startMs = 1767323045123; // 2026-01-02T03:04:05.123Z
    rec.endMs = rec.startMs + 2500;
    rec.outcome = station::Outcome::Fail;
    rec.exitStatus = 3;
    const struct {
        const char *name, *test;
        Result result;
        std::string detail;
    } rows[] = {
        {"audio-in[builtin]", "audio-in", Result::Pass, "levels 5657 (limits 1000..20000)"},
        {"gpio[5]", "gpio", Result::Fail, "gpio[5]: level 0, expected 1 <&> \"]]>\"\ttab"},
        {"lcd", "lcd", Result::Done, "lcd: value 0x123456 sent"},
        {"bt", "bt", Result::Skip, "bt: the station sees no device"},
        {"tcard", "tcard", Result::Aborted, "tcard: not run, the run was aborted"},
    };
    int position = 1;
    for (const auto &r : rows) {
        station::Row row;
        row.position = position++;
        row.name = r.name;
        row.test = r.test;
        row.result = r.result;
        row.seconds = 0.25;
        row.detail = r.detail;
        row.attempts = r.result == Result::Aborted || r.result == Result::Skip ? 0 : 1;
        rec.rows.push_back(row);
    }
    station::Measurement level;
    level.name = "level[0]";
    level.value = 5657;
    level.low = 1000;
    level.high = 20000;
    rec.rows[0].measurements.push_back(level);
    station::Measurement read;
    read.name = "level";
    read.value = 0;
    read.high = 1;
    read.low = 1;
    read.outcome = Result::Fail;
    rec.rows[1].measurements.push_back(read);
    rec.rows[1].attempts = 2;
    rec.rows[1].replies.push_back({7, {0, 5}, 1, {0}});
    return rec;
}

TEST(StationReport, JsonCarriesEveryField) {
    J doc = J::parse(station::reportJson(sampleRecord()));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema",  "run_id",      "requester",   "daemon",
                                              "profile", "station",     "serial",      "operator",
                                              "mode",    "start",       "end",         "seconds",
                                              "outcome", "exit_status", "reason",      "tests",
                                              "summary", "link_lost",   "attachments", "notes"}));
    EXPECT_EQ(doc["attachments"], J::array());
    EXPECT_EQ(doc["notes"], J::array());
    EXPECT_EQ(doc["schema"], 2);
    EXPECT_EQ(doc["run_id"], "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(doc["requester"], "0.3.1");
    // Bytes that are no UTF-8 are replaced, not refused.
    EXPECT_EQ(doc["daemon"], "v1\x01\xef\xbf\xbd");
    EXPECT_EQ(doc["station"], (J{{"name", "line-1"}, {"sha256", std::string(64, 'b')}}));
    EXPECT_EQ(doc["operator"], "O'Neil & \"Sons\"");
    EXPECT_EQ(doc["start"], "2026-01-02T03:04:05.123Z");
    EXPECT_EQ(doc["end"], "2026-01-02T03:04:07.623Z");
    EXPECT_EQ(doc["seconds"], 2.5);
    EXPECT_EQ(doc["outcome"], "fail");
    EXPECT_EQ(doc["exit_status"], 3);
    EXPECT_EQ(doc["summary"],
              (J{{"passed", 1}, {"failed", 1}, {"done", 1}, {"skipped", 1}, {"aborted", 1}}));
    ASSERT_EQ(doc["tests"].size(), 5u);
    const auto &row = doc["tests"][1];
    keys.clear();
    for (auto it = row.begin(); it != row.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"position", "name", "test", "result", "seconds", "detail",
                                        "attempts", "measurements", "attributes", "replies"}));
    EXPECT_EQ(row["position"], 2);
    EXPECT_EQ(row["test"], "gpio");
    EXPECT_EQ(row["attempts"], 2);
    EXPECT_EQ(row["measurements"], J::parse(R"([{"name": "level", "value": 0.0,
        "unit": "", "low": 1.0, "high": 1.0, "outcome": "fail", "check": false}])"));
    EXPECT_EQ(doc["tests"][0]["measurements"][0]["outcome"], "pass");
    EXPECT_EQ(doc["tests"][4]["result"], "ABORTED");
    EXPECT_EQ(doc["tests"][4]["attempts"], 0);

    // Without a limit the key is absent; a lost link names its reason.
    station::Record rec = sampleRecord();
    rec.rows[0].measurements[0].high.reset();
    rec.outcome = station::Outcome::LinkLost;
    rec.reason = "sub-command 8: connection reset";
    doc = J::parse(station::reportJson(rec));
    EXPECT_FALSE(doc["tests"][0]["measurements"][0].contains("high"));
    EXPECT_EQ(doc["tests"][0]["measurements"][0]["low"], 1000.0);
    EXPECT_EQ(doc["outcome"], "link-lost");
    EXPECT_EQ(doc["link_lost"], true);
    EXPECT_EQ(doc["link_error"], "sub-command 8: connection reset");
}

class StationFiles : public testing::Test {
  protected:
    void SetUp() override {
        // An empty name means that no directory could be made. The ASSERT then keeps the test body
        // from running with paths that would start at the root.
        dir = program::programTempDir("/tmp/stationtest.XXXXXX");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    std::string read(const std::string &path) { return program::programRead(path); }
    // What xmllint says of `xml` against the project's schema: its exit status.
    int xmllint(const std::string &xml, std::string *said) {
        // The report and the log live in the test's directory and are overwritten by each call, so
        // said has to be filled before the next one.
        std::string file = dir + "/report.xml", log = dir + "/xmllint.log";
        std::ofstream(file, std::ios::binary) << xml;
        // QV_JUNIT_XSD is a string literal supplied by the build and is joined to its neighbours
        // at compile time. Both output streams go into the log, which ends up in the failure
        // message.
        std::string cmd =
            "xmllint --noout --schema '" QV_JUNIT_XSD "' '" + file + "' >'" + log + "' 2>&1";
        // If xmllint is not installed the shell exits with 127, so a check that expects 0 fails
        // instead of being passed over.
        int status = system(cmd.c_str());
        *said = read(log);
        // system returns a wait status, not an exit status, so it has to be decoded; -1 stands for
        // a command that did not exit normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir;
};

TEST_F(StationFiles, JunitPassesItsSchemaAndKeepsTheTexts) {
    std::string xml = station::reportJunit(sampleRecord()), said;
    EXPECT_EQ(xmllint(xml, &said), 0) << said << xml;
    // The texts survive the escaping: a failure with its message, the skipped rows.
    EXPECT_NE(xml.find("<failure message=\"gpio[5]: level 0, expected 1 &lt;&amp;&gt; "
                       "&quot;]]&gt;&quot;&#9;tab\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"bt\" classname=\"model-a.bt\" time=\"0.250\">\n"
                       "      <skipped/>"),
              std::string::npos);
    EXPECT_NE(xml.find("<skipped message=\"aborted\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<property name=\"operator\" value=\"O'Neil &amp; &quot;Sons&quot;\"/>"),
              std::string::npos);
    // The control character and the stray byte of the daemon's line become U+FFFD.
    EXPECT_NE(xml.find("<property name=\"daemon\" value=\"v1\xef\xbf\xbd\xef\xbf\xbd\"/>"),
              std::string::npos);
    EXPECT_NE(xml.find("level[0] = 5657 (1000..20000) pass\n"), std::string::npos);
    EXPECT_NE(xml.find("attempts: 2\nlevel = 0 (1..1) fail\n"), std::string::npos);
    EXPECT_NE(xml.find("tests=\"5\" failures=\"1\" errors=\"0\" skipped=\"2\" time=\"2.500\""),
              std::string::npos);
    // A run with no rows is a valid report too; a broken file is caught by the check.
    station::Record empty;
    EXPECT_EQ(xmllint(station::reportJunit(empty), &said), 0) << said;
    EXPECT_NE(xmllint("<testsuites name=\"x\"/>", &said), 0);
}

// The run's attachments, where the reports' folder holds them, are named as paths in the suite's
// system-out, a line each as CI servers read them; the report keeps to its schema. A name that
// is no plain file name is never made a path; without the folder nothing is named.
TEST_F(StationFiles, JunitNamesTheAttachmentsAsPaths) {
    station::Record rec = sampleRecord();
    rec.attachments = {{"daemon.log", "text/plain", "x", ""},
                       {"audio-in-builtin.wav", "audio/wav", "y", ""},
                       {"../away.txt", "text/plain", "z", ""},
                       {"a&b.txt", "text/plain", "w", ""}};
    std::string xml = station::reportJunit(rec, "out/SN1-20261221T050000Z-abc"), said;
    EXPECT_EQ(xmllint(xml, &said), 0) << said << xml;
    EXPECT_NE(xml.find("    </testcase>\n    <system-out>"
                       "[[ATTACHMENT|out/SN1-20261221T050000Z-abc/daemon.log]]\n"
                       "[[ATTACHMENT|out/SN1-20261221T050000Z-abc/audio-in-builtin.wav]]\n"
                       "[[ATTACHMENT|out/SN1-20261221T050000Z-abc/a&amp;b.txt]]\n"
                       "</system-out>\n  </testsuite>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("away.txt"), std::string::npos) << xml;
    EXPECT_EQ(station::reportJunit(rec, ""), station::reportJunit(rec));
    EXPECT_EQ(station::reportJunit(rec).find("ATTACHMENT"), std::string::npos);
    // The schema takes a suite without them as before, and nothing else after the cases.
    EXPECT_EQ(xmllint(station::reportJunit(rec), &said), 0) << said;
    std::string stray = xml;
    stray.replace(stray.find("</testsuite>"), 0,
                  "<testcase name=\"x\" classname=\"y\" time=\"0\"><system-out/></testcase>");
    EXPECT_NE(xmllint(stray, &said), 0) << stray;
}

// A run that did not end on its own fails the suite: an error on the row it cut short, else on
// the first row left out, else on the first row; counted in errors, not in failures or skipped.
// The suite names the profile and the serial, each case's class the profile.
TEST_F(StationFiles, JunitErrorsForARunThatDidNotEndOnItsOwn) {
    using station::Outcome;
    struct Step {
        Result result;
        int attempts;
        bool cut;
    };
    const struct {
        const char *what;
        Outcome outcome;
        std::vector<Step> rows;
        int errorAt; // the row with the error
        const char *counts;
    } cases[] = {
        {"aborted in a row",
         Outcome::Aborted,
         {{Result::Pass, 1, false}, {Result::Aborted, 1, true}, {Result::Aborted, 0, false}},
         1,
         "tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"1\""},
        {"aborted between rows",
         Outcome::Aborted,
         {{Result::Fail, 1, false}, {Result::Aborted, 0, false}, {Result::Aborted, 0, false}},
         1,
         "tests=\"3\" failures=\"1\" errors=\"1\" skipped=\"1\""},
        {"link lost",
         Outcome::LinkLost,
         {{Result::Pass, 1, false}, {Result::Fail, 1, true}, {Result::Skip, 0, false}},
         1,
         "tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"1\""},
        {"no daemon",
         Outcome::LinkLost,
         {{Result::Skip, 0, false}, {Result::Skip, 0, false}, {Result::Skip, 0, false}},
         0,
         "tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"2\""},
    };
    const char *names[] = {"gpio[5]", "tcard", "sim"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        station::Record rec;
        rec.profileName = "model-a";
        rec.serial = "SN<1>";
        rec.outcome = c.outcome;
        rec.reason = "the run's reason";
        for (size_t i = 0; i < c.rows.size(); i++) {
            station::Row row;
            row.position = static_cast<int>(i) + 1;
            row.name = names[i];
            row.test = i == 0 ? "gpio" : names[i];
            row.result = c.rows[i].result;
            row.attempts = c.rows[i].attempts;
            row.cutShort = c.rows[i].cut;
            row.detail = row.name + ": the row's detail";
            rec.rows.push_back(row);
        }
        std::string xml = station::reportJunit(rec), said;
        EXPECT_EQ(xmllint(xml, &said), 0) << said << xml;
        EXPECT_NE(xml.find("<testsuite name=\"model-a SN&lt;1&gt;\" " + std::string(c.counts)),
                  std::string::npos)
            << xml;
        std::string name = names[c.errorAt];
        std::string test = c.errorAt == 0 ? "gpio" : name;
        EXPECT_NE(xml.find("<testcase name=\"" + name + "\" classname=\"model-a." + test +
                           "\" time=\"0.000\">\n      <error message=\"" + name +
                           ": the row's detail\" type=\"" + station::outcomeName(c.outcome) +
                           "\"/>"),
                  std::string::npos)
            << xml;
        EXPECT_EQ(xml.find("<error"), xml.rfind("<error")) << xml;
        EXPECT_NE(xml.find("<property name=\"reason\" value=\"the run's reason\"/>"),
                  std::string::npos);
    }
    // A run that ended on its own (--stop-on-fail too) has no error; its reason is a property.
    station::Record stopped = sampleRecord();
    stopped.reason = "--stop-on-fail after gpio[5] failed";
    std::string xml = station::reportJunit(stopped);
    EXPECT_EQ(xml.find("<error"), std::string::npos);
    EXPECT_NE(xml.find("value=\"--stop-on-fail after gpio[5] failed\""), std::string::npos);
}

TEST_F(StationFiles, ReportsAreCheckedAndWrittenWhole) {
    std::string error;
    std::string report = dir + "/r.json";
    EXPECT_TRUE(station::checkOutputs({report, "", dir + "/r.xml"}, &error)) << error;
    // The check leaves nothing behind.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0);
    struct {
        std::string path;
        std::string error;
    } bad[] = {
        {dir + "/none/r.json", dir + "/none/r.json: No such file or directory"},
        {dir, dir + ": Is a directory"},
    };
    for (const auto &b : bad) {
        EXPECT_FALSE(station::checkOutputs({report, b.path}, &error));
        EXPECT_EQ(error, b.error);
    }
    if (geteuid() != 0) { // root writes anywhere
        ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0555), 0);
        EXPECT_FALSE(station::checkOutputs({dir + "/ro/r.json"}, &error));
        EXPECT_EQ(error, dir + "/ro/r.json: Permission denied");
    }

    // Written through a temporary name: an old report stays whole until the new one is in
    // place, and no temporary file remains.
    std::ofstream(report) << "old";
    std::string text(100000, 'x');
    ASSERT_TRUE(station::writeOutput(report, text, &error)) << error;
    EXPECT_EQ(read(report), text);
    struct stat st;
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(system(("test \"$(ls -A '" + dir + "')\" = r.json").c_str()), 0);
    EXPECT_FALSE(station::writeOutput(dir + "/none/r.json", text, &error));
    EXPECT_EQ(error, dir + "/none/r.json: No such file or directory");
}

// The text row keeps a long detail whole.
TEST(StationReport, LongDetailIsKept) {
    station::Row row;
    row.result = Result::Pass;
    row.detail = "key[" + std::string(600, 'k') + "]: code 115";
    EXPECT_EQ(station::rowLine(row), "PASS    0.00 s  " + row.detail);
}

// Parses `args` (after the program's name) as the requester does.
bool parse(std::vector<std::string> args, station::CommandLine *c, std::string *error) {
    args.insert(args.begin(), "requester");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return station::parseCommandLine(static_cast<int>(args.size()), argv.data(), c, error);
}

TEST(StationCommandLine, EveryModeOneParser) {
    station::CommandLine c;
    std::string error;
    ASSERT_TRUE(parse({"run", "--profile=p.json", "--station", "s.json", "gpio", "--json", "r.json",
                       "--junit=r.xml", "--operator", "Ann", "--serial=SN", "--ask", "--timeout",
                       "500", "--expect-pid=42", "--name", "sock", "--", "--odd"},
                      &c, &error))
        << error;
    EXPECT_EQ(c.mode, station::Mode::Run);
    EXPECT_EQ(c.profile, "p.json");
    EXPECT_EQ(c.station, "s.json");
    EXPECT_EQ(c.json, "r.json");
    EXPECT_EQ(c.junit, "r.xml");
    EXPECT_EQ(c.operatorName, "Ann");
    EXPECT_EQ(c.serial, "SN");
    EXPECT_TRUE(c.ask);
    EXPECT_EQ(c.timeoutMs, 500);
    EXPECT_EQ(c.expectPid, 42);
    EXPECT_EQ(c.name, "sock");
    EXPECT_EQ(c.operands, (std::vector<std::string>{"gpio", "--odd"}));

    ASSERT_TRUE(parse({"--timeout=300", "0:00", "--name", "s", "3:"}, &c, &error)) << error;
    EXPECT_EQ(c.mode, station::Mode::Raw);
    EXPECT_EQ(c.timeoutMs, 300);
    EXPECT_EQ(c.operands, (std::vector<std::string>{"0:00", "3:"}));

    ASSERT_TRUE(parse({"list", "--profile", "p.json"}, &c, &error)) << error;
    EXPECT_EQ(c.mode, station::Mode::List);
    EXPECT_EQ(c.profile, "p.json");

    // --help and --version in every mode, whatever else is missing.
    for (const char *mode : {"run", "list", ""}) {
        for (const char *opt : {"--help", "-h", "--version"}) {
            std::vector<std::string> args{opt};
            if (*mode)
                args.insert(args.begin(), mode);
            ASSERT_TRUE(parse(args, &c, &error)) << mode << " " << opt << ": " << error;
            EXPECT_EQ(c.help, std::string(opt) != "--version");
            EXPECT_EQ(c.version, std::string(opt) == "--version");
        }
    }

    struct {
        std::vector<std::string> args;
        std::string error;
    } bad[] = {
        {{"run", "--bogus"}, "unknown option --bogus"},
        {{"run", "--bogus=1"}, "unknown option --bogus"},
        {{"run", "-x"}, "unknown option -x"},
        {{"run", "--json"}, "--json needs a value"},
        {{"run", "--ask=yes"}, "--ask takes no value"},
        {{"run", "--timeout", "0"}, "bad --timeout 0 (1..3600000 ms)"},
        {{"run", "--timeout=5s"}, "bad --timeout 5s (1..3600000 ms)"},
        {{"run", "--expect-pid", "-3"}, "bad --expect-pid -3"},
        {{"list", "gpio"}, "list takes no operand (\"gpio\")"},
        {{"list", "--json", "r.json"}, "unknown option --json"},
        {{"0:00", "--profile", "p.json"}, "unknown option --profile"},
        {{"0:00", "zz"}, "bad request 'zz' (expected SUB:HEX)"},
        // A frame is at most the daemon's one read: its header and 2040 payload bytes.
        {{"0:00", "1:" + std::string(2 * 2041, 'a')},
         "request '1:" + std::string(62, 'a') +
             "...' makes a frame of 2049 bytes, over the daemon's read of 2048 (at most 2040 "
             "payload bytes)"},
        {{"--name", "s"}, "no requests"},
        {{"run", "--" + std::string(100, 'o')}, "unknown option --" + std::string(62, 'o') + "..."},
        // What a mode needs, and what goes only with another option (an empty value is none).
        {{"run", "--spool", "s.db"}, "--spool needs --store"},
        {{"run", "--answers", "3"}, "--answers needs --ask"},
        {{"run", "--store=", "--spool", "s.db"}, "--spool needs --store"},
        // An option once; a value that is the next option is a value forgotten.
        {{"run", "--store", "r.db", "--store=", "--spool", "s.db"}, "--store is given twice"},
        {{"run", "--serial", "A", "gpio", "--serial=B"}, "--serial is given twice"},
        {{"run", "--ask", "--ask"}, "--ask is given twice"},
        {{"run", "--serial", "--operator", "Ann"},
         "--serial needs a value, not the option --operator"},
        {{"run", "--json=--junit"}, "--json needs a value, not the option --junit"},
        {{"run", "--operator", "-h"}, "--operator needs a value, not the option -h"},
        // The serial: trimmed, never blank, no control character.
        {{"run", "--serial", "  "}, "--serial is blank"},
        {{"run", "--serial="}, "--serial is blank"},
        {{"run", "--serial", "SN\x1b[2J"}, "--serial has a control character (0x1b)"},
        {{"run", "--serial", "S\tN"}, "--serial has a control character (0x09)"},
        {{"import", "r.json"}, "--store is needed"},
        {{"import", "--store", "r.db"}, "no report files named"},
        {{"sync"}, "--store is needed"},
        {{"sync", "--store", "r.db"}, "--spool is needed"},
        {{"sync", "--spool", "s.db", "--store="}, "--store is needed"},
        {{"sync", "--salvage", "o.db", "--spool", "s.db", "--store", "r.db"},
         "--salvage goes without --spool"},
        {{"yield", "--json"}, "--store is needed"},
        {{"line", "--station", "s.json"}, "--profile is needed"},
        {{"line", "--profile", "p.json"}, "--station is needed"},
        {{"line", "--profile", "p", "--station", "s", "gpio"}, "line takes no operand (\"gpio\")"},
        {{"line", "--profile", "p", "--station", "s", "--spool", "s.db"}, "--spool needs --store"},
        {{"line", "--profile", "p", "--station", "s", "--view", "host:"},
         "bad --view host: ([ADDR:]PORT)"},
        {{"line", "--profile", "p", "--station", "s", "--view=99999"},
         "bad --view 99999 ([ADDR:]PORT)"},
        {{"line", "--profile", "p", "--station", "s", "--ask"}, "unknown option --ask"},
        {{"line", "--profile", "p", "--station", "s", "--serial", "S"}, "unknown option --serial"},
        // A line that keeps nothing of its runs says so.
        {{"line", "--profile", "p", "--station", "s"},
         "the line would keep nothing of its runs: --store URL, --reports DIR, or --keep-nothing "
         "to run so"},
        {{"line", "--profile", "p", "--station", "s", "--store="},
         "the line would keep nothing of its runs: --store URL, --reports DIR, or --keep-nothing "
         "to run so"},
        {{"line", "--profile", "p", "--station", "s", "--keep-nothing", "--reports", "out"},
         "--keep-nothing goes without --store and --reports"},
        {{"line", "--profile", "p", "--station", "s", "--keep-nothing", "--store", "r.db"},
         "--keep-nothing goes without --store and --reports"},
        {{"line", "--profile", "p", "--station", "s", "--keep-nothing=yes"},
         "--keep-nothing takes no value"},
    };
    for (const auto &b : bad) {
        EXPECT_FALSE(parse(b.args, &c, &error)) << b.args.back();
        EXPECT_EQ(error, b.error);
    }
    EXPECT_TRUE(parse({"run", "--store", "r.db", "--spool=s.db"}, &c, &error)) << error;
    EXPECT_TRUE(parse({"1:" + std::string(2 * 2040, 'a')}, &c, &error)) << error;
    ASSERT_TRUE(parse({"run", "--serial", " \tSN-1 \n", "--operator", "-"}, &c, &error)) << error;
    EXPECT_EQ(c.serial, "SN-1");
    EXPECT_EQ(c.operatorName, "-");
    ASSERT_TRUE(parse({"--expect-pid", "-3x", "0:00"}, &c, &error) == false);
    EXPECT_EQ(error, "bad --expect-pid -3x");
    EXPECT_TRUE(parse({"sync", "--spool", "s.db", "--store", "r.db"}, &c, &error)) << error;
    // The line: its answers without --ask, its view, its reports.
    ASSERT_TRUE(parse({"line", "--profile", "p.json", "--station", "s.json", "--answers", "3",
                       "--view", "0.0.0.0:8090", "--reports", "out", "--store", "r.db", "--spool",
                       "s.db", "--operator", "Ann", "--relay", "qvrelay"},
                      &c, &error))
        << error;
    EXPECT_EQ(c.mode, station::Mode::Line);
    EXPECT_EQ(c.answers, "3");
    EXPECT_EQ(c.view, "0.0.0.0:8090");
    EXPECT_EQ(c.reports, "out");
    EXPECT_EQ(c.spool, "s.db");
    EXPECT_EQ(c.relay, "qvrelay");
    EXPECT_TRUE(parse({"sync", "--salvage", "o.db", "--store", "r.db"}, &c, &error)) << error;
    EXPECT_EQ(c.salvage, "o.db");
    // A line keeps its runs in either; or nothing, said so.
    for (const std::vector<std::string> &keeps : std::vector<std::vector<std::string>>{
             {"--store", "r.db"}, {"--reports", "out"}, {"--keep-nothing"}}) {
        std::vector<std::string> args = {"line", "--profile", "p", "--station", "s"};
        args.insert(args.end(), keeps.begin(), keeps.end());
        EXPECT_TRUE(parse(args, &c, &error)) << keeps[0] << ": " << error;
        EXPECT_EQ(c.keepNothing, keeps[0] == "--keep-nothing");
    }
}

// The yield's times: a time without a zone is the station's local time, in its usage as in its
// reading (station::parseStationTime) and its error; what it shows is in UTC, and says so.
TEST(StationCommandLine, YieldTimesAreLocalUnlessZoned) {
    std::string usage = station::usageText(station::Mode::Yield);
    EXPECT_NE(usage.find("the station's local time (TZ), or a time with its zone"),
              std::string::npos)
        << usage;
    EXPECT_EQ(usage.find("TIME              UTC"), std::string::npos) << usage;
    EXPECT_NE(usage.find("the\n                     yield shows its times in UTC"),
              std::string::npos)
        << usage;
}

// Each mode's usage comes from the option table: every option it names is one the mode takes,
// with a value where it shows one; run's --spool stands inside --store's brackets.
TEST(StationCommandLine, UsageNamesWhatTheModeTakes) {
    using station::Mode;
    station::CommandLine c;
    std::string error;
    for (Mode m : {Mode::Raw, Mode::Run, Mode::List, Mode::Import, Mode::Sync, Mode::Yield,
                   Mode::Line, Mode::Attachments, Mode::Prune}) {
        std::string usage = station::usageText(m);
        std::string word = station::modeName(m);
        EXPECT_EQ(usage.rfind("usage: requester" + (word.empty() ? "" : " " + word), 0), 0u)
            << usage;
        // The synopsis and the options' lines (not the prose, nor the raw mode's list of the
        // other modes).
        std::string own;
        std::istringstream lines(usage);
        for (std::string line; std::getline(lines, line);) {
            size_t text = line.find_first_not_of(' ');
            if (line.rfind("usage: ", 0) == 0 || line.rfind("  --", 0) == 0 ||
                (text != std::string::npos && line[text] == '['))
                own += line + "\n";
        }
        std::regex option("--([a-z-]+)( \\[?[A-Z]+)?");
        int named = 0;
        for (std::sregex_iterator it(own.begin(), own.end(), option), end; it != end; ++it) {
            std::vector<std::string> args{"--" + (*it)[1].str()};
            if ((*it)[2].matched)
                args.push_back("x");
            if (!word.empty())
                args.insert(args.begin(), word);
            bool ok = parse(args, &c, &error);
            EXPECT_TRUE(ok || (error.find("unknown option") == std::string::npos &&
                               error.find("value") == std::string::npos))
                << word << " " << args.back() << ": " << error;
            named++;
        }
        EXPECT_GT(named, 0) << usage;
    }
    EXPECT_NE(station::usageText(Mode::Run).find(" [--store URL [--spool PATH]] "),
              std::string::npos);
    EXPECT_NE(station::usageText(Mode::Run).find(" [--ask [--answers FD|PATH]] "),
              std::string::npos);
    // The others, in the raw mode's usage: whole, or in brief with the way to the whole.
    std::string raw = station::usageText(Mode::Raw);
    EXPECT_NE(raw.find("\n       requester sync --spool PATH --store URL [OPTIONS]"
                       "   (requester sync --help)\n"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\n       requester release SERIAL --store URL --reason TEXT"
                       " [--operator NAME]\n"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\n       requester run [OPTIONS] [TEST...]   (requester run --help)\n"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\n       requester attachments --store URL [--extract DIR] RUN_ID\n"),
              std::string::npos)
        << raw;
    EXPECT_NE(raw.find("\n       requester prune --store URL --attachments --before TIME\n"),
              std::string::npos)
        << raw;
}

// An answer input read in pieces: lines across pieces, several in one piece, a last one without
// its newline at the end, and bytes that never make a line handed over at the bound.
TEST(LinesTake, PiecesToLines) {
    std::vector<std::string> got;
    auto take = [&](const std::string &line) { got.push_back(line); };
    std::string pending;
    auto feed = [&](const std::string &piece) {
        station::linesTake(&pending, piece.data(), piece.size(), take);
    };
    feed("A1 lig");
    EXPECT_TRUE(got.empty());
    feed("hts y\nA2 vib");
    feed("rator n\n\nA3");
    feed("");
    EXPECT_EQ(got, (std::vector<std::string>{"A1 lights y", "A2 vibrator n", "", "A3"}));
    EXPECT_TRUE(pending.empty());

    got.clear();
    std::string endless(station::kLineMax + 1, 'x');
    station::linesTake(&pending, endless.data(), endless.size(), take);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], endless);
    station::linesTake(&pending, nullptr, 0, take);
    EXPECT_EQ(got.size(), 1u);
}

} // namespace
