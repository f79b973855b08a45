// The requester program's reports of a real run against the simulated handset: the JUnit file
// against its schema (xmllint), the JSON report's fields; report paths refused before anything
// runs; the command line's help, version and profile listing.
#include "daemon_fixture.h"
#include "model/profile.h"
#include "program.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

using handset::Handset;

// Each test gets a fresh temporary directory for its input files, the reports and the captured
// output, so the tests share nothing. Listing that directory with files() is how they show that
// nothing unexpected was left behind.
class RequesterReports : public testing::Test {
  protected:
    void SetUp() override {
        dir = program::programTempDir("/tmp/reqreport.XXXXXX");
        // A fatal failure here makes googletest skip the test body, so no test goes on to build
        // paths such as "/r.json" from an empty directory name.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    // Runs `bin` with `args`; its standard output in `out`, its standard error in `err`.
    int run(const std::string &bin, const std::vector<std::string> &args, std::string *out,
            std::string *err = nullptr) {
        // The leading dot keeps the capture files out of what files() returns, so they never mix
        // with the reports.
        std::string o = dir + "/.stdout", e = dir + "/.stderr";
        int status = program::programRun(bin, args, o, e);
        *out = read(o);
        // Without `err` the standard error is still captured but dropped. `out` must not be null.
        // Both strings are overwritten, so a variable reused across calls holds the latest run
        // only.
        if (err)
            *err = read(e);
        unlink(o.c_str());
        unlink(e.c_str());
        return status;
    }
    int requester(const std::vector<std::string> &args, std::string *out,
                  std::string *err = nullptr) {
        return run(QV_REQUESTER_BIN, args, out, err);
    }

    std::string read(const std::string &path) { return program::programRead(path); }
    std::string write(const std::string &name, const std::string &text) {
        return program::programWrite(dir, name, text);
    }
    // The names in the test's directory, sorted because readdir promises no order and callers
    // compare against a fixed list. Skipping a leading dot drops ".", ".." and the capture files.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
};

// Four tests that make four rows, since gpio lists a single pin. Both the real run and the listing
// use it, so a changed row changes the counts expected in each.
const char kProfile[] = R"({"name": "model-a", "tests": [
    {"test": "version"}, {"test": "gpio", "pins": [{"gpio": 5, "level": 1}]},
    {"test": "tcard"}, {"test": "flash", "hold_ms": 0}]})";

TEST_F(RequesterReports, JunitAndJsonOfARealRun) {
    std::string profile = write("p.json", kProfile);
    // The handset's logs are the evidence tests' (its own socket here reaches the PC's files).
    std::string station = write("s.json", R"({"name": "line-1", "attach": "never"})");
    Handset phone;
    phone.installTestDriver();
    phone.setGpioLevel(5, 0);
    phone.withTCard();
    phone.withFlash();
    pid_t pid = phone.startDaemon();
    std::string json = dir + "/r.json", junit = dir + "/r.xml", out, err;
    EXPECT_EQ(requester({"run", "--profile", profile, "--station=" + station, "--serial", "SN1",
                         "--operator", "Ann & <Bo>", "--json", json, "--junit", junit,
                         "--expect-pid", std::to_string(pid)},
                        &out, &err),
              3)
        << out << err;
    // The reports, and nothing left of their temporary files.
    EXPECT_EQ(files(), (std::vector<std::string>{"p.json", "r.json", "r.xml", "s.json"}));

    std::string said;
    EXPECT_EQ(run("/bin/sh",
                  {"-c", "xmllint --noout --schema '" QV_JUNIT_XSD "' '" + junit + "' 2>&1"},
                  &said),
              0)
        << said << read(junit);
    std::string xml = read(junit);
    EXPECT_NE(xml.find("<testsuite name=\"model-a SN1\" tests=\"4\" failures=\"1\" errors=\"0\" "
                       "skipped=\"0\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"gpio[5]: level 0, expected 1"), std::string::npos);
    EXPECT_NE(xml.find("<property name=\"operator\" value=\"Ann &amp; &lt;Bo&gt;\"/>"),
              std::string::npos);

    auto doc = nlohmann::json::parse(read(json), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["schema"], 2);
    std::string runId = doc["run_id"];
    EXPECT_TRUE(std::regex_match(
        runId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << runId;
    EXPECT_NE(xml.find("<property name=\"run_id\" value=\"" + runId + "\"/>"), std::string::npos);
    EXPECT_EQ(doc["requester"], QV_REQUESTER_VERSION);
    EXPECT_NE(doc["daemon"].get<std::string>().find("Version"), std::string::npos);
    EXPECT_EQ(doc["profile"]["sha256"], station::sha256Hex(read(profile)));
    EXPECT_EQ(doc["station"],
              (nlohmann::json{{"name", "line-1"}, {"sha256", station::sha256Hex(read(station))}}));
    EXPECT_EQ(doc["serial"], "SN1");
    EXPECT_EQ(doc["operator"], "Ann & <Bo>");
    std::regex utc("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
    std::string start = doc["start"], end = doc["end"];
    EXPECT_TRUE(std::regex_match(start, utc)) << start;
    EXPECT_TRUE(std::regex_match(end, utc)) << end;
    EXPECT_LE(start, end);
    EXPECT_TRUE(doc["seconds"].is_number());
    EXPECT_EQ(doc["outcome"], "fail");
    EXPECT_EQ(doc["exit_status"], 3);
    EXPECT_EQ(doc["summary"],
              (nlohmann::json{
                  {"passed", 2}, {"failed", 1}, {"done", 1}, {"skipped", 0}, {"aborted", 0}}));
    ASSERT_EQ(doc["tests"].size(), 4u);
    const char *tests[] = {"version", "gpio", "tcard", "flash"};
    const char *results[] = {"PASS", "FAIL", "PASS", "DONE"};
    for (int i = 0; i < 4; i++) {
        const auto &t = doc["tests"][i];
        SCOPED_TRACE(tests[i]);
        EXPECT_EQ(t["position"], i + 1);
        EXPECT_EQ(t["test"], tests[i]);
        EXPECT_EQ(t["result"], results[i]);
        EXPECT_GE(t["attempts"], 1);
        EXPECT_TRUE(t["measurements"].is_array());
        EXPECT_FALSE(t["replies"].empty());
        EXPECT_NE(xml.find("<testcase name=\"" + t["name"].get<std::string>() +
                           "\" classname=\"model-a." + tests[i] + "\""),
                  std::string::npos);
    }
}

// A report that can't be created is refused with its reason before the daemon is awaited.
TEST_F(RequesterReports, BadReportPathRefusedBeforeTheRun) {
    // A missing parent directory, a directory in place of a file, and one path given to both
    // reports. The last path could be created, so only the clash can refuse it.
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--json", dir + "/none/r.json"},
         "can't create the report " + dir + "/none/r.json: No such file or directory"},
        {{"--junit", dir}, "can't create the report " + dir + ": Is a directory"},
        {{"--json", dir + "/r", "--junit", dir + "/r"}, "--json and --junit name the same file"},
    };
    for (const auto &c : cases) {
        // No daemon is started here, so a run that got past the path check would wait for up to 60
        // s. Finishing in under 10 s shows the refusal came first.
        std::vector<std::string> args{"run", "--timeout", "60000", "tcard"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        time_t before = time(nullptr);
        EXPECT_EQ(requester(args, &out, &err), 1) << err;
        EXPECT_LT(time(nullptr) - before, 10);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(out.find("waiting for the daemon"), std::string::npos) << out;
    }
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(RequesterReports, HelpVersionAndProfileListing) {
    std::string out, err;
    EXPECT_EQ(requester({"run", "--help"}, &out, &err), 0);
    EXPECT_EQ(out.rfind("usage: requester run", 0), 0u) << out;
    EXPECT_EQ(err, "");
    EXPECT_EQ(requester({"--version"}, &out), 0);
    EXPECT_EQ(out, std::string("requester ") + QV_REQUESTER_VERSION + "\n");
    EXPECT_EQ(requester({"list", "--bogus"}, &out, &err), 1);
    EXPECT_EQ(err, "requester list: unknown option --bogus\n"
                   "requester list --help shows the usage\n");

    std::string profile = write("p.json", kProfile);
    EXPECT_EQ(requester({"list", "--profile=" + profile}, &out, &err), 0) << err;
    EXPECT_NE(out.find("profile model-a, 4 rows (sha256 " + station::sha256Hex(kProfile) + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("gpio[5]                  gpio       gpio 5, level 1\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("flash                    flash      level 1, hold_ms 0\n"),
              std::string::npos)
        << out;
    write("dup.json", "{\"name\": \"m\",\n \"tests\": [],\n \"tests\": []}");
    EXPECT_EQ(requester({"list", "--profile", dir + "/dup.json"}, &out, &err), 1);
    EXPECT_EQ(err, "requester list: " + dir + "/dup.json: line 3: key \"tests\" given twice\n");
}

} // namespace
