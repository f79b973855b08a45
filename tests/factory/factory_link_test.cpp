// The factory's system around requester run, against the real daemon on a simulated handset and
// a factory server of the tests' own: the check before a run (allowed, refused, slow, down, an
// answer of the wrong shape, an error status, a token it refuses) and what the run records of it;
// the token sent and never shown; the publish after a run, kept in the outbox while the factory
// is down, through a restart of the station, and delivered once by its run id; the URLs and
// token files refused when the station file is read.
#include "bridge_line.h"
#include "factory_peer.h"
#include "handset.h"
#include "model/profile.h"
#include "program.h"
#include "store/store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using factorypeer::Peer;
using handset::Handset;

const char kToken[] = "s3cret-7f1e9a0c55d2";

class FactoryLink : public testing::Test {
  protected:
    void SetUp() override {
        dir = program::programTempDir("/tmp/qvfactory.XXXXXX");
        ASSERT_FALSE(dir.empty());
        // The test's network namespace is its own: its loopback comes up for the factory.
        bridgeline::loopbackUp();
        profile = write("p.json", R"({"name": "model-a", "tests": [{"test": "version"}]})");
        token = write("token", std::string(kToken) + "\n");
        ASSERT_EQ(chmod(token.c_str(), 0600), 0);
        ASSERT_TRUE(peer.start());
        peer.setToken(kToken);
    }
    void TearDown() override {
        peer.stop();
        system(("rm -rf " + dir).c_str());
    }

    std::string write(const std::string &name, const std::string &text) {
        return program::programWrite(dir, name, text);
    }

    // The station file with its "factory" (the peer's URL, the token, the outbox beside it) and
    // `extra` keys of "factory".
    std::string stationFile(const std::string &extra) {
        return write("s.json", R"({"name": "line-1", "timeouts": {"store_ms": 1500},
            "factory": {"url": ")" +
                                   peer.url() +
                                   R"(", "token_file": "token", "outbox": "outbox.db")" + extra +
                                   "}}");
    }

    // requester run of the profile; with `handset` on a simulated handset, else with nothing to
    // connect to (a run the factory stops never gets that far). Standard output and error
    // together in *out.
    int run(const std::string &station, bool handset, std::string *out) {
        std::vector<std::string> args{
            "run",        "--profile", profile,  "--station",     station,   "--serial",      "SN1",
            "--operator", "Ann",       "--json", dir + "/r.json", "--store", dir + "/runs.db"};
        Handset phone;
        if (handset)
            args.insert(args.end(), {"--expect-pid", std::to_string(phone.startDaemon())});
        else
            args.insert(args.end(), {"--timeout", "300"});
        return requester(args, out);
    }

    int requester(const std::vector<std::string> &args, std::string *out) {
        std::string log = dir + "/out.txt";
        int status = program::programRun(QV_REQUESTER_BIN, args, log);
        *out = program::programRead(log);
        return status;
    }

    nlohmann::json report() {
        return nlohmann::json::parse(program::programRead(dir + "/r.json"), nullptr, false);
    }

    int outboxRows() {
        std::string error;
        std::unique_ptr<station::Db> db = station::sqliteOpen(dir + "/outbox.db", true, &error);
        std::vector<station::Cells> rows;
        if (!db || !db->exec("SELECT count(*) FROM outbox", {}, &rows))
            return -1;
        return static_cast<int>(station::cellInt(rows[0][0]));
    }

    // Nothing the station wrote holds the token: its output, the report, the store, the outbox.
    void tokenNowhere(const std::string &out) {
        EXPECT_EQ(out.find(kToken), std::string::npos) << out;
        for (const char *f :
             {"/r.json", "/runs.db", "/outbox.db", "/runs.db-wal", "/outbox.db-wal"})
            EXPECT_EQ(program::programRead(dir + f).find(kToken), std::string::npos) << f;
    }

    Peer peer;
    std::string dir, profile, token;
};

struct CheckCase {
    const char *name;
    std::function<void(Peer &)> set; // how the factory answers (or that it is down)
    const char *factory;             // more keys of the station file's "factory"
    int status;                      // the run's exit status
    const char *outcome;             // the report's
    const char *said;                // a part of the run's output
    const char *reason;              // a part of the report's reason ("" none)
    const char *note;                // a part of the report's one note ("" no notes)
};

const CheckCase kCheckCases[] = {
    {"Allowed", [](Peer &) {}, "", 0, "pass", "published to the factory", "", ""},
    {"Refused", [](Peer &p) { p.setCheck(Peer::Check::Refuse, "not due: last seen at FT2"); }, "",
     2, "not-tested", "not tested: refused by the factory: not due: last seen at FT2",
     "not tested: refused by the factory: not due: last seen at FT2", ""},
    {"RefusedWithoutReason",
     [](Peer &p) { p.setCheck(Peer::Check::WrongJson, R"({"allow": false})"); }, "", 2,
     "not-tested", "refused by the factory: no reason given",
     "not tested: refused by the factory: no reason given", ""},
    {"SlowRefusedOffline", [](Peer &p) { p.setDelayMs(1500); }, R"(, "timeout_ms": 200)", 2,
     "not-tested", "the factory's check failed: no answer",
     "not tested: the factory's check failed: no answer", ""},
    {"SlowAllowedOffline", [](Peer &p) { p.setDelayMs(1500); },
     R"(, "timeout_ms": 200, "offline": "allow", "publish": false)", 0, "pass",
     "the run went ahead (offline: allow)", "", "the factory's check failed: no answer"},
    {"DownRefusedOffline", [](Peer &p) { p.stop(); }, R"(, "publish": false)", 2, "not-tested",
     "the factory's check failed: no connection to 127.0.0.1:",
     "not tested: the factory's check failed: no connection to 127.0.0.1:", ""},
    {"DownAllowedOffline", [](Peer &p) { p.stop(); }, R"(, "offline": "allow", "publish": false)",
     0, "pass", "the run went ahead (offline: allow)", "", "the factory's check failed"},
    {"NotJson", [](Peer &p) { p.setCheck(Peer::Check::WrongJson, "<html>ok</html>"); }, "", 2,
     "not-tested", "its answer is not {\"allow\": true}", "the factory's check failed: its answer",
     ""},
    {"AllowNotAFlag", [](Peer &p) { p.setCheck(Peer::Check::WrongJson, R"({"allow": "yes"})"); },
     "", 2, "not-tested", "its answer is not", "the factory's check failed", ""},
    {"ReasonNotAText",
     [](Peer &p) { p.setCheck(Peer::Check::WrongJson, R"({"allow": false, "reason": 7})"); }, "", 2,
     "not-tested", "its answer is not", "the factory's check failed", ""},
    {"ServerError", [](Peer &p) { p.setCheck(Peer::Check::Status, "", 500); }, "", 2, "not-tested",
     "it answered HTTP 500", "the factory's check failed: it answered HTTP 500", ""},
    {"ServerErrorAllowedOffline", [](Peer &p) { p.setCheck(Peer::Check::Status, "", 503); },
     R"(, "offline": "allow")", 0, "pass", "it answered HTTP 503; the run went ahead", "",
     "it answered HTTP 503"},
    {"TokenRefused", [](Peer &p) { p.setToken("another-token"); }, "", 2, "not-tested",
     "it answered HTTP 401", "the factory's check failed: it answered HTTP 401", ""},
    // The factory's reason never echoes the token back to the station's screen.
    {"ReasonHoldingTheToken",
     [](Peer &p) { p.setCheck(Peer::Check::Refuse, std::string("bad token ") + kToken); }, "", 2,
     "not-tested", "refused by the factory: bad token [token]", "bad token [token]", ""},
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class FactoryCheck : public FactoryLink, public testing::WithParamInterface<CheckCase> {};

TEST_P(FactoryCheck, RunDecidedAndRecorded) {
    const CheckCase &c = GetParam();
    c.set(peer);
    std::string station = stationFile(c.factory), out;
    bool allowed = c.status == 0;
    EXPECT_EQ(run(station, allowed, &out), c.status) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    nlohmann::json r = report();
    ASSERT_TRUE(r.is_object()) << out;
    EXPECT_EQ(r["outcome"], c.outcome);
    EXPECT_NE(r["reason"].get<std::string>().find(c.reason), std::string::npos) << r["reason"];
    if (*c.note) {
        ASSERT_TRUE(r.contains("notes")) << r.dump();
        ASSERT_EQ(r["notes"].size(), 1u);
        EXPECT_NE(r["notes"][0].get<std::string>().find(c.note), std::string::npos) << r["notes"];
    } else {
        EXPECT_EQ(r["notes"], nlohmann::json::array()) << r.dump();
    }
    // Not tested: every row skipped, the run stored as such.
    if (!allowed) {
        EXPECT_EQ(r["summary"]["skipped"], 1);
    }
    std::string error;
    auto s = station::storeOpen(dir + "/runs.db", 0, &error);
    ASSERT_TRUE(s) << error;
    std::vector<station::Cells> rows;
    ASSERT_TRUE(s->db->exec("SELECT outcome, reason FROM runs", {}, &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(station::cellText(rows[0][0]), c.outcome);
    // Every request the factory saw carried the token, in the header.
    for (const std::string &a : peer.authorizations())
        EXPECT_EQ(a, std::string("Bearer ") + kToken);
    tokenNowhere(out);
}

INSTANTIATE_TEST_SUITE_P(, FactoryCheck, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase> &i) { return i.param.name; });

// The check names the unit, the station, the profile and the operator; the report published
// after the run is the run's own, once.
TEST_F(FactoryLink, CheckNamesTheUnitAndThePublishCarriesTheReport) {
    std::string out;
    EXPECT_EQ(run(stationFile(""), true, &out), 0) << out;
    ASSERT_EQ(peer.checks().size(), 1u);
    nlohmann::json ask = nlohmann::json::parse(peer.checks()[0]);
    std::string sha = report()["profile"]["sha256"];
    EXPECT_EQ(ask, (nlohmann::json{{"serial", "SN1"},
                                   {"station", "line-1"},
                                   {"slot", ""},
                                   {"profile", "model-a"},
                                   {"profile_sha256", sha},
                                   {"operator", "Ann"}}));
    std::map<std::string, int> published = peer.published();
    EXPECT_EQ(published, (std::map<std::string, int>{{report()["run_id"], 1}}));
    EXPECT_EQ(outboxRows(), 0);
}

// A publish the factory does not take (an error status, or the factory down) waits in the
// outbox, across a restart of the station; sync --factory delivers each once, by its run id,
// and a second sync has nothing left to deliver.
TEST_F(FactoryLink, PublishKeptInTheOutboxThroughARestartAndDeliveredOnce) {
    std::string station = stationFile(R"(, "check": false)"), out;
    peer.setPublishStatus(500);
    EXPECT_EQ(run(station, true, &out), 0) << out;
    EXPECT_NE(out.find("not published (it answered HTTP 500): kept in the outbox"),
              std::string::npos)
        << out;
    std::string first = report()["run_id"];
    int port = peer.port();
    peer.stop();
    EXPECT_EQ(run(station, true, &out), 0) << out;
    EXPECT_NE(out.find("kept in the outbox " + dir + "/outbox.db"), std::string::npos) << out;
    std::string second = report()["run_id"];
    EXPECT_EQ(outboxRows(), 2);
    tokenNowhere(out);

    // Still down: sync says so and keeps both.
    EXPECT_EQ(requester({"sync", "--factory", "--station", station}, &out), 2) << out;
    EXPECT_NE(out.find("0 reports published to the factory from " + dir + "/outbox.db; 2 left"),
              std::string::npos)
        << out;
    EXPECT_EQ(outboxRows(), 2);

    Peer back;
    ASSERT_TRUE(back.start(port));
    back.setToken(kToken);
    EXPECT_EQ(requester({"sync", "--factory", "--station", station}, &out), 0) << out;
    EXPECT_NE(out.find("2 reports published to the factory"), std::string::npos) << out;
    EXPECT_EQ(requester({"sync", "--factory", "--station", station}, &out), 0) << out;
    EXPECT_NE(out.find("0 reports published to the factory"), std::string::npos) << out;
    EXPECT_EQ(back.published(), (std::map<std::string, int>{{first, 1}, {second, 1}}));
    EXPECT_EQ(outboxRows(), 0);
    for (const std::string &a : back.authorizations())
        EXPECT_EQ(a, std::string("Bearer ") + kToken);
}

// Over HTTPS the factory's certificate is checked: one the station's authorities vouch for
// (here the test's own, as SSL_CERT_FILE names it) is spoken to; without them the check is no
// answer, and the run is not tested.
TEST_F(FactoryLink, HttpsWithTheCertificateCheckedAgainstTheAuthorities) {
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                       " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                       key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(system(make.c_str()), 0) << make;
    Peer tls(cert, key);
    ASSERT_TRUE(tls.start());
    std::string station = write("s.json", R"({"name": "line-1", "factory": {"url": ")" + tls.url() +
                                              R"(", "outbox": "outbox.db", "publish": false}})");
    std::vector<std::string> args{"run",      "--profile", profile,  "--station",    station,
                                  "--serial", "SN1",       "--json", dir + "/r.json"};
    std::string out;
    {
        Handset phone;
        std::vector<std::string> trusted{"SSL_CERT_FILE=" + cert, QV_REQUESTER_BIN};
        trusted.insert(trusted.end(), args.begin(), args.end());
        trusted.insert(trusted.end(), {"--expect-pid", std::to_string(phone.startDaemon())});
        std::string log = dir + "/out.txt";
        EXPECT_EQ(program::programRun("/usr/bin/env", trusted, log), 0)
            << program::programRead(log);
    }
    EXPECT_EQ(tls.checks().size(), 1u);
    std::vector<std::string> untrusted{"SSL_CERT_FILE=/dev/null", "SSL_CERT_DIR=/nonexistent",
                                       QV_REQUESTER_BIN};
    untrusted.insert(untrusted.end(), args.begin(), args.end());
    untrusted.insert(untrusted.end(), {"--timeout", "300"});
    std::string log = dir + "/out.txt";
    EXPECT_EQ(program::programRun("/usr/bin/env", untrusted, log), 2) << program::programRead(log);
    out = program::programRead(log);
    EXPECT_NE(out.find("not tested: the factory's check failed: the certificate of "
                       "127.0.0.1:" +
                       std::to_string(tls.port()) + " could not be verified"),
              std::string::npos)
        << out;
    EXPECT_EQ(tls.checks().size(), 1u);
}

struct StartCase {
    const char *name;
    std::function<void(const std::string &dir)> before;
    const char *factory; // the whole "factory" object
    const char *said;
};

// Refused as the station file is read, before anything runs (exit 1), the token never said.
TEST_F(FactoryLink, StationFilesRefusedAtStart) {
    const StartCase kCases[] = {
        {"TokenReadableByOthers", [](const std::string &d) { chmod((d + "/token").c_str(), 0644); },
         R"({"url": "http://127.0.0.1:9/mes", "token_file": "token"})",
         "token_file DIR/token: its mode is 0644: the token must be readable by its owner only"},
        {"TokenOfGroup", [](const std::string &d) { chmod((d + "/token").c_str(), 0640); },
         R"({"url": "http://127.0.0.1:9/mes", "token_file": "token"})", "its mode is 0640"},
        {"NoTokenFile", nullptr, R"({"url": "http://127.0.0.1:9/mes", "token_file": "absent"})",
         "token_file DIR/absent: No such file or directory"},
        {"PlainHttpAway", nullptr, R"({"url": "http://mes.example:8080/api"})",
         "http:// to mes.example sends the token and the reports in the clear"},
        {"OtherScheme", nullptr, R"({"url": "ftp://127.0.0.1/mes"})",
         "expected an http:// or https:// URL"},
        {"OfflineMisspelt", nullptr, R"({"url": "http://127.0.0.1:9/mes", "offline": "go"})",
         "key \"offline\": expected \"refuse\" or \"allow\""},
        {"NoUrl", nullptr, R"({"check": true})", "key \"url\": missing"},
    };
    for (const StartCase &c : kCases) {
        SCOPED_TRACE(c.name);
        chmod(token.c_str(), 0600);
        if (c.before)
            c.before(dir);
        std::string station =
            write("s.json", std::string(R"({"name": "line-1", "factory": )") + c.factory + "}");
        std::string out, said = c.said;
        for (size_t at = said.find("DIR"); at != std::string::npos; at = said.find("DIR"))
            said.replace(at, 3, dir);
        EXPECT_EQ(run(station, false, &out), 1) << out;
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(out.find(kToken), std::string::npos) << out;
        EXPECT_EQ(program::programRead(dir + "/r.json"), "");
        EXPECT_TRUE(peer.checks().empty());
    }
}

// The station file's "factory" and "retest": their defaults, the paths beside the file, and each
// fault named by its key.
TEST(FactoryStationFile, KeysDefaultsAndFaults) {
    station::Station st;
    std::string error;
    ASSERT_TRUE(station::parseStation(R"({"name": "FT3",
        "factory": {"url": "https://mes.example/api/", "token_file": "keys/mes.token"},
        "retest": {"max_fails": 3}})",
                                      "/etc/qv/ft3.json", &st, &error))
        << error;
    EXPECT_EQ(st.factory.url, "https://mes.example/api/");
    EXPECT_EQ(st.factory.path, "/api");
    EXPECT_TRUE(st.factory.check);
    EXPECT_TRUE(st.factory.publish);
    EXPECT_EQ(st.factory.timeoutMs, 3000);
    EXPECT_FALSE(st.factory.offlineAllows);
    EXPECT_EQ(st.factory.tokenFile, "/etc/qv/keys/mes.token");
    EXPECT_EQ(st.factory.outbox, "/etc/qv/factory-outbox.db");
    EXPECT_EQ(st.factory.retryMs, 30000);
    EXPECT_EQ(st.retest.maxFails, 3);
    EXPECT_EQ(st.retest.windowH, 24);
    ASSERT_TRUE(station::parseStation(R"({"name": "FT3"})", "ft3.json", &st, &error)) << error;
    EXPECT_EQ(st.factory.url, "");
    EXPECT_EQ(st.retest.maxFails, 0);
    ASSERT_TRUE(station::parseStation(
        R"({"name": "FT3", "factory": {"url": "http://127.0.0.1:8080", "outbox": "/var/qv/o.db",
            "offline": "allow", "check": false, "timeout_ms": 250}})",
        "ft3.json", &st, &error))
        << error;
    EXPECT_EQ(st.factory.outbox, "/var/qv/o.db");
    EXPECT_TRUE(st.factory.offlineAllows);
    EXPECT_FALSE(st.factory.check);
    EXPECT_EQ(st.factory.timeoutMs, 250);

    const struct {
        const char *text, *fault;
    } kFaults[] = {
        {R"({"name": "n", "factory": "https://mes.example"})",
         "s.json: key \"factory\": expected an object"},
        {R"({"name": "n", "factory": {"url": "https://m.example", "timeout_ms": 0}})",
         "s.json: factory: key \"timeout_ms\": 0 is outside 1..600000"},
        {R"({"name": "n", "factory": {"url": "https://m.example", "timeout_ms": "3000"}})",
         "s.json: factory: key \"timeout_ms\": expected a number, not the text \"3000\""},
        {R"({"name": "n", "factory": {"url": "https://m.example", "check": "yes"}})",
         "s.json: factory: key \"check\": expected true or false"},
        {R"({"name": "n", "factory": {"url": "https://m.example", "token": "abc"}})",
         "s.json: factory: key \"token\": unknown key"},
        {R"({"name": "n", "factory": {"url": "https://m.example", "token_file": ""}})",
         "s.json: factory: key \"token_file\": expected a path"},
        {R"({"name": "n", "factory": {"url": "http://m.example"}})",
         "s.json: factory: key \"url\": http:// to m.example sends the token"},
        {R"({"name": "n", "retest": {"window_h": 8}})",
         "s.json: retest: key \"max_fails\": missing"},
        {R"({"name": "n", "retest": {"max_fails": 0}})",
         "s.json: retest: key \"max_fails\": 0 is outside 1..1000"},
        {R"({"name": "n", "retest": {"max_fails": 3, "window_h": 0}})",
         "s.json: retest: key \"window_h\": 0 is outside 1..8784"},
        {R"({"name": "n", "retest": {"max_fails": 3, "since": 8}})",
         "s.json: retest: key \"since\": unknown key"},
    };
    for (const auto &c : kFaults) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(station::parseStation(c.text, "s.json", &st, &error));
        EXPECT_EQ(error.find(c.fault), 0u) << error;
    }
}

// The factory's URL as the station file gives it: the parts the requests are made of, the
// loopback's plain http:// taken, another host's only when the file says "insecure".
TEST(FactoryUrl, PartsAndRefusals) {
    const struct {
        const char *url;
        bool insecure, ok;
        const char *scheme, *host;
        int port;
        const char *path;
    } kCases[] = {
        {"http://127.0.0.1:8080/mes", false, true, "http", "127.0.0.1", 8080, "/mes"},
        {"http://localhost/", false, true, "http", "localhost", 80, ""},
        {"http://[::1]:9000/a/b/", false, true, "http", "[::1]", 9000, "/a/b"},
        {"http://127.9.9.9", false, true, "http", "127.9.9.9", 80, ""},
        {"https://mes.example/station", false, true, "https", "mes.example", 443, "/station"},
        {"https://10.0.0.5:8443", false, true, "https", "10.0.0.5", 8443, ""},
        {"http://mes.example/station", true, true, "http", "mes.example", 80, "/station"},
        {"http://mes.example/station", false, false, "", "", 0, ""},
        {"http://128.0.0.1/", false, false, "", "", 0, ""},
        {"http://localhost.example/", false, false, "", "", 0, ""},
        {"http://127.0.0.1.example/", false, false, "", "", 0, ""},
        {"ftp://127.0.0.1/", true, false, "", "", 0, ""},
        {"127.0.0.1:8080", true, false, "", "", 0, ""},
        {"http://", true, false, "", "", 0, ""},
        {"http://:80/", true, false, "", "", 0, ""},
        {"http://127.0.0.1:0/", true, false, "", "", 0, ""},
        {"http://127.0.0.1:65536/", true, false, "", "", 0, ""},
        {"http://127.0.0.1:x/", true, false, "", "", 0, ""},
        {"http://user:pw@127.0.0.1/", true, false, "", "", 0, ""},
        {"http://127.0.0.1/mes?x=1", true, false, "", "", 0, ""},
        {"http://127.0.0.1/mes#top", true, false, "", "", 0, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.url);
        station::FactorySettings f;
        std::string why;
        ASSERT_EQ(station::parseFactoryUrl(c.url, c.insecure, &f, &why), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(f.scheme, c.scheme);
        EXPECT_EQ(f.host, c.host);
        EXPECT_EQ(f.port, c.port);
        EXPECT_EQ(f.path, c.path);
    }
}

} // namespace
