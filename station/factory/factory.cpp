// The factory's check and publish over cpp-httplib's client, the outbox in a SQLite file, and
// the retest limit read from the store.
#include "factory/factory.h"

#include "model/file_read.h"
#include "model/format.h"
#include "model/json_reader.h"
#include "report/output.h"
#include "store/store.h"
#include "store/store_db.h"

#include <httplib.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

namespace station {

namespace {

// The token is never shown: any text from the factory or a library that holds it has it
// replaced.
std::string hidden(const Factory &f, std::string text) {
    if (f.token.empty())
        return text;
    for (size_t at = text.find(f.token); at != std::string::npos; at = text.find(f.token, at))
        text.replace(at, f.token.size(), "[token]");
    return text;
}

// Why a request got no answer, in the station's words.
std::string failure(httplib::Error e, const FactorySettings &s) {
    std::string where = s.host + ":" + std::to_string(s.port);
    std::string within = " within " + std::to_string(s.timeoutMs) + " ms";
    switch (e) {
    case httplib::Error::Connection:
        return "no connection to " + where;
    case httplib::Error::ConnectionTimeout:
        return "no connection to " + where + within;
    case httplib::Error::Read:
        return "no answer" + within;
    case httplib::Error::Write:
        return "the request could not be sent to " + where;
    case httplib::Error::SSLConnection:
        return "no TLS session with " + where;
    case httplib::Error::SSLLoadingCerts:
        return "the station's certificate authorities could not be loaded";
    case httplib::Error::SSLServerVerification:
        return "the certificate of " + where + " could not be verified";
    default:
        return "no answer (" + httplib::to_string(e) + ")";
    }
}

// One POST of JSON to PATH/`what`; the status (0: no answer) and the body, or why none came.
int post(const Factory &f, const char *what, const std::string &body, std::string *answer,
         std::string *why) {
    const FactorySettings &s = f.settings;
    httplib::Client client(s.scheme + "://" + s.host + ":" + std::to_string(s.port));
    time_t sec = s.timeoutMs / 1000, usec = (s.timeoutMs % 1000) * 1000;
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
    client.set_keep_alive(false);
    client.enable_server_certificate_verification(true);
    httplib::Headers headers;
    if (!f.token.empty())
        headers.emplace("Authorization", "Bearer " + f.token);
    std::string path = s.path + "/" + what;
    httplib::Result r = client.Post(path.c_str(), headers, body, "application/json");
    if (!r) {
        *why = failure(r.error(), s);
        return 0;
    }
    *answer = r->body;
    return r->status;
}

std::string clockText(int64_t ms, int64_t nowMs) {
    time_t t = static_cast<time_t>(ms / 1000), now = static_cast<time_t>(nowMs / 1000);
    struct tm tm, today;
    localtime_r(&t, &tm);
    localtime_r(&now, &today);
    char text[32];
    bool sameDay = tm.tm_year == today.tm_year && tm.tm_yday == today.tm_yday;
    strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &tm);
    return text;
}

// The retest limit: "" within it, else the reason; a store that can't be read is noted.
std::string retestGate(const Station &st, const std::string &storeUrl, const std::string &serial,
                       std::vector<std::string> *notes) {
    if (st.retest.maxFails <= 0 || serial.empty() || storeUrl.empty())
        return "";
    std::string error;
    int64_t now = utcNowMs(), first = 0;
    int fails = 0;
    std::unique_ptr<Store> s = storeOpen(storeUrl, st.storeMs, &error, StoreAccess::Read);
    if (!s || !storeFailsSince(*s, serial, st.name,
                               now - static_cast<int64_t>(st.retest.windowH) * 3600000, &fails,
                               &first, &error)) {
        notes->push_back("retest limit not checked: " + error);
        return "";
    }
    if (fails < st.retest.maxFails)
        return "";
    return "not tested: to repair: failed " + std::to_string(fails) + " times here since " +
           clockText(first, now);
}

bool outboxOpen(const std::string &path, std::unique_ptr<Db> *db, std::string *error) {
    *db = sqliteOpen(path, false, error);
    if (!*db)
        return *error = "the outbox " + path + ": " + *error, false;
    if (!(*db)->exec("CREATE TABLE IF NOT EXISTS outbox (run_id TEXT PRIMARY KEY,"
                     " queued_ms INTEGER NOT NULL, report TEXT NOT NULL, why TEXT NOT NULL)",
                     {}))
        return *error = "the outbox " + path + ": " + (*db)->error(), false;
    return true;
}

} // namespace

bool factoryOpen(const FactorySettings &settings, Factory *out, std::string *error) {
    Factory f;
    f.settings = settings;
    if (!settings.tokenFile.empty()) {
        struct stat st;
        if (stat(settings.tokenFile.c_str(), &st) != 0)
            return *error =
                       "the factory's token_file " + settings.tokenFile + ": " + strerror(errno),
                   false;
        if (st.st_mode & 077)
            return *error = "the factory's token_file " + settings.tokenFile + ": its mode is " +
                            fmt("%04o", static_cast<unsigned>(st.st_mode & 07777)) +
                            ": the token must be readable by its owner only (chmod 600)",
                   false;
        std::string text;
        if (!fileRead(settings.tokenFile, 64 * 1024, &text))
            return *error =
                       "the factory's token_file " + settings.tokenFile + ": " + strerror(errno),
                   false;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (text.empty() || text.find_first_of("\r\n") != std::string::npos)
            return *error = "the factory's token_file " + settings.tokenFile +
                            ": expected one line holding the token",
                   false;
        f.token = text;
    }
    if (settings.publish) {
        std::unique_ptr<Db> db;
        if (!outboxOpen(settings.outbox, &db, error))
            return false;
    }
    *out = f;
    return true;
}

CheckAnswer factoryCheck(const Factory &f, const CheckAsk &ask) {
    Json body = Json::object();
    body["serial"] = ask.serial;
    body["station"] = ask.station;
    body["slot"] = ask.slot;
    body["profile"] = ask.profileName;
    body["profile_sha256"] = ask.profileSha256;
    body["operator"] = ask.operatorName;
    std::string answer, why;
    CheckAnswer a;
    int status = post(f, "check", body.dump(), &answer, &why);
    if (status == 0) {
        a.reason = hidden(f, why);
        return a;
    }
    if (status != 200) {
        a.reason = "it answered HTTP " + std::to_string(status);
        return a;
    }
    Json doc = Json::parse(answer, nullptr, false);
    const Json *allow = doc.is_object() && doc.contains("allow") ? &doc["allow"] : nullptr;
    const Json *reason = doc.is_object() && doc.contains("reason") ? &doc["reason"] : nullptr;
    if (!allow || !allow->is_boolean() || (reason && !reason->is_string())) {
        a.reason = "its answer is not {\"allow\": true} or {\"allow\": false, \"reason\": ...}";
        return a;
    }
    if (allow->get<bool>()) {
        a.kind = CheckAnswer::Allow;
        return a;
    }
    a.kind = CheckAnswer::Refuse;
    a.reason = reason && !reason->get<std::string>().empty()
                   ? hidden(f, shortName(reason->get<std::string>()))
                   : "no reason given";
    return a;
}

bool factoryPublish(const Factory &f, const std::string &report, std::string *why) {
    std::string answer;
    int status = post(f, "publish", report, &answer, why);
    if (status >= 200 && status < 300)
        return true;
    if (status != 0)
        *why = "it answered HTTP " + std::to_string(status);
    *why = hidden(f, *why);
    return false;
}

bool outboxPut(const std::string &path, const std::string &runId, const std::string &report,
               const std::string &why, std::string *error) {
    std::unique_ptr<Db> db;
    if (!outboxOpen(path, &db, error))
        return false;
    if (!db->exec("INSERT INTO outbox (run_id, queued_ms, report, why) VALUES ($1, $2, $3, $4)"
                  " ON CONFLICT (run_id) DO NOTHING",
                  {runId, utcNowMs(), report, why}))
        return *error = "the outbox " + path + ": " + db->error(), false;
    return true;
}

bool outboxDeliver(const Factory &f, int *delivered, int *left, std::string *why,
                   std::string *error) {
    *delivered = *left = 0;
    std::unique_ptr<Db> db;
    if (!outboxOpen(f.settings.outbox, &db, error))
        return false;
    std::vector<Cells> rows;
    if (!db->exec("SELECT run_id, report FROM outbox ORDER BY queued_ms, run_id", {}, &rows))
        return *error = "the outbox " + f.settings.outbox + ": " + db->error(), false;
    *left = static_cast<int>(rows.size());
    for (const Cells &r : rows) {
        if (!factoryPublish(f, cellText(r[1]), why))
            return true;
        if (!db->exec("DELETE FROM outbox WHERE run_id = $1", {cellText(r[0])}))
            return *error = "the outbox " + f.settings.outbox + ": " + db->error(), false;
        ++*delivered;
        --*left;
    }
    return true;
}

std::string factoryGate(const Factory *f, const Station &st, const std::string &storeUrl,
                        const CheckAsk &ask, std::vector<std::string> *notes) {
    std::string retest = retestGate(st, storeUrl, ask.serial, notes);
    if (!retest.empty() || !f || !f->settings.check)
        return retest;
    CheckAnswer a = factoryCheck(*f, ask);
    if (a.kind == CheckAnswer::Allow)
        return "";
    if (a.kind == CheckAnswer::Refuse)
        return "not tested: refused by the factory: " + a.reason;
    if (!f->settings.offlineAllows)
        return "not tested: the factory's check failed: " + a.reason + " (offline: refuse)";
    notes->push_back("the factory's check failed: " + a.reason +
                     "; the run went ahead (offline: allow)");
    return "";
}

std::string factoryAfterRun(const Factory &f, const Record &rec, bool *ok) {
    std::string report = reportJson(rec), why, error;
    *ok = true;
    if (factoryPublish(f, report, &why))
        return "published to the factory";
    if (outboxPut(f.settings.outbox, rec.runId, report, why, &error))
        return "not published (" + why + "): kept in the outbox " + f.settings.outbox;
    *ok = false;
    return "not published (" + why + ") and not kept: " + error;
}

bool retestCheck(const Station &st, const std::string &storeUrl, std::string *error) {
    if (st.retest.maxFails > 0 && storeUrl.empty())
        return *error = "the station's retest limit counts the store's runs: give --store", false;
    return true;
}

} // namespace station
