// The result store's schema, its migrations, and a run stored and read back.
#include "store/store.h"
#include "model/format.h"
#include "model/utf8.h"
#include "store/store_db.h"
#include "store/store_summary.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace station {

namespace {

// A step that brings what a migration adds to the runs a store already holds (their addresses
// moved, say); false with *error.
using MigrationStep = bool (*)(Store &, std::string *);

// Whether a migration has the runs' derived columns and the hour summaries made again from the
// runs held (fillRuns): what it adds to them is known only from the runs.
enum class Summaries { Kept, MadeAgain };

struct Migration {
    std::vector<const char *> sql; // its statements, in order
    Summaries summaries;
    MigrationStep after; // run once every migration's statements are done; nullptr: none
};

bool moveAddresses(Store &s, std::string *error);

// The forward migrations: kMigrations[N-1] brings a store of version N-1 to N. Each statement is
// written once, its types named by what they hold and filled in for the back end (kTypes): {key}
// a table's own key, {int64} a 64-bit integer (times in ms, a run's key), {real} a double, {blob}
// bytes.
const Migration kMigrations[] = {
    // 1: runs, their rows and the rows' measurements; indexes for the yield queries (the window
    // in time, by profile and station, a handset's runs; the measurements of a row).
    {{
         "CREATE TABLE runs (id {key}, run_id TEXT NOT NULL UNIQUE, serial TEXT NOT NULL,"
         " profile_name TEXT NOT NULL, profile_sha256 TEXT NOT NULL, station_name TEXT NOT NULL,"
         " station_sha256 TEXT NOT NULL, operator_name TEXT NOT NULL,"
         " requester_version TEXT NOT NULL, daemon_version TEXT NOT NULL,"
         " start_ms {int64} NOT NULL, end_ms {int64} NOT NULL, outcome TEXT NOT NULL,"
         " exit_status INTEGER NOT NULL, reason TEXT NOT NULL)",
         "CREATE TABLE rows (run {int64} NOT NULL REFERENCES runs(id), position INTEGER NOT NULL,"
         " name TEXT NOT NULL, test TEXT NOT NULL, result TEXT NOT NULL, seconds {real} NOT NULL,"
         " detail TEXT NOT NULL, attempts INTEGER NOT NULL, PRIMARY KEY (run, position))",
         "CREATE TABLE measurements (run {int64} NOT NULL, row INTEGER NOT NULL,"
         " position INTEGER NOT NULL, name TEXT NOT NULL, value {real} NOT NULL,"
         " unit TEXT NOT NULL, low {real}, high {real}, outcome TEXT NOT NULL,"
         " PRIMARY KEY (run, row, position),"
         " FOREIGN KEY (run, row) REFERENCES rows(run, position))",
         "CREATE INDEX runs_start ON runs(start_ms)",
         "CREATE INDEX runs_serial ON runs(serial, start_ms)",
         "CREATE INDEX runs_profile ON runs(profile_name, start_ms)",
         "CREATE INDEX runs_station ON runs(station_name, start_ms)",
         "CREATE INDEX rows_failed ON rows(result, name)",
     },
     Summaries::Kept,
     nullptr},
    // 2: the yield's summary tables, kept as runs are stored (store_summary.cpp), and made for
    // the runs already held. "writer" spreads writers that store at the same time over rows of
    // their own, so that they don't wait for each other.
    {{
         "CREATE TABLE hour_rows (profile_name TEXT NOT NULL, station_name TEXT NOT NULL,"
         " hour_ms {int64} NOT NULL, writer INTEGER NOT NULL, name TEXT NOT NULL,"
         " ran INTEGER NOT NULL, failed INTEGER NOT NULL,"
         " PRIMARY KEY (profile_name, station_name, hour_ms, writer, name))",
         "CREATE TABLE hour_causes (profile_name TEXT NOT NULL, station_name TEXT NOT NULL,"
         " hour_ms {int64} NOT NULL, writer INTEGER NOT NULL, name TEXT NOT NULL,"
         " measurement INTEGER NOT NULL, cause TEXT NOT NULL, count INTEGER NOT NULL,"
         " PRIMARY KEY (profile_name, station_name, hour_ms, writer, name, measurement, cause))",
         "CREATE TABLE hour_values (profile_name TEXT NOT NULL, station_name TEXT NOT NULL,"
         " hour_ms {int64} NOT NULL, writer INTEGER NOT NULL, row_name TEXT NOT NULL,"
         " name TEXT NOT NULL, unit TEXT NOT NULL, low {real}, high {real}, vary INTEGER NOT NULL,"
         " count INTEGER NOT NULL, vals TEXT NOT NULL,"
         " PRIMARY KEY (profile_name, station_name, hour_ms, writer, row_name, name))",
         "CREATE INDEX hour_rows_hour ON hour_rows(hour_ms)",
         "CREATE INDEX hour_causes_hour ON hour_causes(hour_ms)",
         "CREATE INDEX hour_values_hour ON hour_values(hour_ms)",
     },
     Summaries::MadeAgain,
     nullptr},
    // 3: where the yield places a run (placed_ms: its start, or its import for a clock that
    // can't be trusted), when it was imported (0: stored by its run) and whether its clock is
    // suspect, whether it tested the handset, and what it is put down to (runCause); each row's
    // seconds in the hour summaries. The runs' new columns and the summaries are made from the
    // runs held (fillRuns).
    {{
         "ALTER TABLE runs ADD COLUMN imported_ms {int64} NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN clock_suspect INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN placed_ms {int64} NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN tested INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN cause TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE hour_rows ADD COLUMN secs TEXT NOT NULL DEFAULT ''",
         "DROP INDEX runs_start",
         "DROP INDEX runs_profile",
         "DROP INDEX runs_station",
         "CREATE INDEX runs_placed ON runs(placed_ms)",
         "CREATE INDEX runs_profile ON runs(profile_name, placed_ms)",
         "CREATE INDEX runs_station ON runs(station_name, placed_ms)",
     },
     Summaries::MadeAgain,
     nullptr},
    // 4: the rows' attributes (values that name what a row found, the Bluetooth address: in no
    // statistics) and the checks (measurements whose limits ask for one exact value). The
    // addresses stored as measurements move to the attributes (moveAddresses).
    {{
         "CREATE TABLE attributes (run {int64} NOT NULL, row INTEGER NOT NULL,"
         " position INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL,"
         " PRIMARY KEY (run, row, position),"
         " FOREIGN KEY (run, row) REFERENCES rows(run, position))",
         "ALTER TABLE measurements ADD COLUMN is_check INTEGER NOT NULL DEFAULT 0",
         "UPDATE measurements SET is_check = 1"
         " WHERE low IS NOT NULL AND high IS NOT NULL AND low = high",
     },
     Summaries::Kept,
     moveAddresses},
    // 5: the rows whose question got no answer (the input ended, or its time ran out).
    {{"ALTER TABLE rows ADD COLUMN unanswered INTEGER NOT NULL DEFAULT 0"},
     Summaries::Kept,
     nullptr},
    // 6: the checks in the hour summaries: whether a row's measurement is one, and how often it
    // missed its value. The summaries are made again from the runs held (fillRuns).
    {{
         "ALTER TABLE hour_values ADD COLUMN is_check INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE hour_values ADD COLUMN misses INTEGER NOT NULL DEFAULT 0",
     },
     Summaries::MadeAgain,
     nullptr},
    // 7: the handset's own serial (its ro.serialno, read through the bridge) beside the run's;
    // "" for a run of the handset's own socket and for the runs stored before it.
    {{"ALTER TABLE runs ADD COLUMN handset_serial TEXT NOT NULL DEFAULT ''"},
     Summaries::Kept,
     nullptr},
    // 8: the unanswered rows in the hour summaries (those that did not fail: no pass, no
    // failure). The summaries are made again from the runs held (fillRuns).
    {{"ALTER TABLE hour_rows ADD COLUMN unanswered INTEGER NOT NULL DEFAULT 0"},
     Summaries::MadeAgain,
     nullptr},
    // 9: the yield's read of the runs in its window (each handset's first and last run, the
    // hours, stations, operators and causes) from one index in the window's order that holds
    // every column it reads, instead of a visit to each run's row: that read grows with the runs
    // held, the rest of the yield with the hours. Made for the runs held as it is created.
    {{
         "CREATE INDEX runs_yield ON runs(placed_ms, id, profile_name, station_name, serial,"
         " outcome, operator_name, tested, cause, clock_suspect)",
     },
     Summaries::Kept,
     nullptr},
    // 10: the bridge's name of the handset (adb -s's: "emulator-5554", a USB serial), kept
    // apart from the unit's serial; "" for a run of the handset's own socket and for the runs
    // stored before it.
    {{"ALTER TABLE runs ADD COLUMN bridge_serial TEXT NOT NULL DEFAULT ''"},
     Summaries::Kept,
     nullptr},
    // 11: a run's attachments (its logs and captures: name, media type, size, SHA-256 and the
    // bytes, NULL once dropped by a prune) and its notes (what could not be kept), each in the
    // order the run has them.
    {{
         "CREATE TABLE attachments (run {int64} NOT NULL REFERENCES runs(id),"
         " position INTEGER NOT NULL, name TEXT NOT NULL, media_type TEXT NOT NULL,"
         " size {int64} NOT NULL, sha256 TEXT NOT NULL, bytes {blob}, PRIMARY KEY (run, position))",
         "CREATE TABLE notes (run {int64} NOT NULL REFERENCES runs(id), position INTEGER NOT NULL,"
         " line TEXT NOT NULL, PRIMARY KEY (run, position))",
     },
     Summaries::Kept,
     nullptr},
    // 12: the repairs recorded (requester release): a serial's failures before its latest
    // release no longer count towards the station's retest limit. Who released it, when, why.
    {{
         "CREATE TABLE releases (id {key}, serial TEXT NOT NULL, released_ms {int64} NOT NULL,"
         " operator_name TEXT NOT NULL, reason TEXT NOT NULL)",
         "CREATE INDEX releases_serial ON releases(serial, released_ms)",
     },
     Summaries::Kept,
     nullptr},
    // 13: how each run was made (production or engineering), whether it was a golden handset's
    // (and whether its verification accepted it, what it found), and the line's slot that ran it;
    // the runs stored before were production's, of no golden
    // handset and no slot. The yield's index gains them; the hour summaries, now of production's
    // runs with a verdict on the handset only (a pass or a failed row), gain each row's first
    // attempts that failed and its retries, and are made again from the runs held (fillRuns),
    // as is each run's cause (a lost link's now its reason, not the row it cut short).
    {{
         "ALTER TABLE runs ADD COLUMN mode TEXT NOT NULL DEFAULT 'production'",
         "ALTER TABLE runs ADD COLUMN golden INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN golden_accepted INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN golden_check TEXT NOT NULL DEFAULT ''",
         "ALTER TABLE runs ADD COLUMN slot TEXT NOT NULL DEFAULT ''",
         "DROP INDEX runs_yield",
         "CREATE INDEX runs_yield ON runs(placed_ms, id, profile_name, station_name, serial,"
         " outcome, operator_name, tested, cause, clock_suspect, mode, golden, slot)",
         "ALTER TABLE hour_rows ADD COLUMN first_failed INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE hour_rows ADD COLUMN retries INTEGER NOT NULL DEFAULT 0",
     },
     Summaries::MadeAgain,
     nullptr},
};

// The types the migrations name, as each back end has them.
const struct {
    const char *name, *sqlite, *postgres;
} kTypes[] = {
    {"{key}", "INTEGER PRIMARY KEY", "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
    {"{int64}", "INTEGER", "BIGINT"},
    {"{real}", "REAL", "DOUBLE PRECISION"},
    {"{blob}", "BLOB", "BYTEA"},
};

const int kVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

std::function<void()> sBeforeCommit;

// A migration's statement with the back end's types filled in.
std::string migrationSql(const char *sql, Db::Kind k) {
    std::string out = sql;
    for (const auto &t : kTypes)
        for (size_t at; (at = out.find(t.name)) != std::string::npos;)
            out.replace(at, strlen(t.name), k == Db::Kind::Postgres ? t.postgres : t.sqlite);
    return out;
}

bool fail(Store &s, std::string *error) {
    *error = s.db->error();
    s.db->exec("ROLLBACK", {}, nullptr);
    return false;
}

// A SQLite file with tables of its own and no version table is someone else's: refused, left as
// it is. (A corrupt file fails here already, on its first read.)
bool checkSqliteFile(Store &s, const std::string &path, std::string *error) {
    std::vector<Cells> rows;
    if (!s.db->exec("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
                    &rows)) {
        *error = s.db->error() + " (not a result store; left as it is)";
        return false;
    }
    if (rows.empty())
        return true;
    for (const auto &r : rows)
        if (r[0] && *r[0] == "schema_version")
            return true;
    *error = path + ": not a result store (it holds other tables, e.g. \"" +
             rows[0][0].value_or("") + "\", and no schema_version); left as it is";
    return false;
}

// Makes the runs' derived columns and the summaries of every run held, afresh (the migrations
// that bring them).
bool fillRuns(Store &s, std::string *error) {
    Db &db = *s.db;
    for (const char *table : {"hour_rows", "hour_causes", "hour_values"})
        if (!db.exec(std::string("DELETE FROM ") + table, {}))
            return *error = db.error(), false;
    std::vector<std::string> ids;
    if (!storeRunIds(s, &ids, error))
        return false;
    for (const auto &id : ids) {
        station::Record rec;
        if (storeGet(s, id, &rec, error) < 0)
            return false;
        if (!db.exec("UPDATE runs SET placed_ms = $1, tested = $2, cause = $3 WHERE run_id = $4",
                     {station::placedMs(rec), station::testedHandset(rec) ? 1 : 0,
                      station::runCause(rec), id}) ||
            !summaryAdd(db, rec))
            return *error = db.error(), false;
    }
    return true;
}

// The store's schema version (0: none yet); false with db.error().
bool readVersion(Db &db, int *v) {
    std::vector<Cells> rows;
    if (db.kind() == Db::Kind::Sqlite) {
        if (!db.exec("SELECT count(*) FROM sqlite_master WHERE name = 'schema_version'", {}, &rows))
            return false;
    } else if (!db.exec("SELECT count(*) FROM information_schema.tables"
                        " WHERE table_name = 'schema_version' AND"
                        " table_schema = current_schema()",
                        {}, &rows)) {
        return false;
    }
    *v = 0;
    if (rows.empty() || cellInt(rows[0][0]) == 0)
        return true;
    rows.clear();
    if (!db.exec("SELECT max(version) FROM schema_version", {}, &rows))
        return false;
    *v = rows.empty() ? 0 : static_cast<int>(cellInt(rows[0][0]));
    return true;
}

// The Bluetooth rows' "address" measurements (before version 4) become their attributes, and
// leave the summaries.
bool moveAddresses(Store &s, std::string *error) {
    Db &db = *s.db;
    std::vector<Cells> found;
    if (!db.exec("SELECT m.run, m.row, m.value FROM measurements m JOIN rows r ON r.run = m.run"
                 " AND r.position = m.row WHERE r.test = 'bt' AND m.name = 'address'",
                 {}, &found))
        return *error = db.error(), false;
    for (const auto &f : found)
        if (!db.exec("INSERT INTO attributes (run, row, position, name, value) VALUES ($1, $2, 1,"
                     " 'address', $3)",
                     {cellInt(f[0]), cellInt(f[1]), station::macText(cellReal(f[2]))}))
            return *error = db.error(), false;
    if (!db.exec("DELETE FROM measurements WHERE name = 'address' AND EXISTS (SELECT 1 FROM rows r"
                 " WHERE r.run = measurements.run AND r.position = measurements.row AND"
                 " r.test = 'bt')",
                 {}) ||
        !db.exec("DELETE FROM hour_values WHERE row_name = 'bt' AND name = 'address'", {}))
        return *error = db.error(), false;
    return true;
}

bool migrate(Store &s, std::string *error) {
    Db &db = *s.db;
    if (!db.beginLocked() ||
        !db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}))
        return fail(s, error);
    std::vector<Cells> rows;
    if (!db.exec("SELECT max(version) FROM schema_version", {}, &rows))
        return fail(s, error);
    int v = rows.empty() || !rows[0][0] ? 0 : atoi(rows[0][0]->c_str());
    if (v > kVersion) {
        db.exec("ROLLBACK", {}, nullptr);
        *error = s.url + ": the store's schema is version " + std::to_string(v) +
                 ", newer than this requester knows (" + std::to_string(kVersion) + ")";
        return false;
    }
    bool fill = false;
    for (int n = v + 1; n <= kVersion; n++) {
        const Migration &m = kMigrations[n - 1];
        for (const char *sql : m.sql)
            if (!db.exec(migrationSql(sql, db.kind()), {}))
                return fail(s, error);
        if (!db.exec("INSERT INTO schema_version (version) VALUES ($1)", {n}))
            return fail(s, error);
        fill = fill || m.summaries == Summaries::MadeAgain;
    }
    // What the migrations bring to the runs held (a new store holds none), read as the current
    // schema has them, once every column is there: each migration's own step in order, then the
    // runs' derived columns and the summaries made again, once for all that ask for it.
    for (int n = v + 1; v > 0 && n <= kVersion; n++)
        if (kMigrations[n - 1].after && !kMigrations[n - 1].after(s, error)) {
            db.exec("ROLLBACK", {}, nullptr);
            return false;
        }
    if (v > 0 && fill && !fillRuns(s, error)) {
        db.exec("ROLLBACK", {}, nullptr);
        return false;
    }
    if (!db.exec("COMMIT", {}))
        return fail(s, error);
    return true;
}

// The record with its texts as stored: cleaned, so that a reply's stray byte in a detail can't
// keep a run out of a PostgreSQL store, which takes only UTF-8 without NUL. The summaries are
// made from the same texts as the rows.
station::Record storedText(const station::Record &in) {
    using station::utf8Clean;
    station::Record r = in;
    for (std::string *t : {&r.serial, &r.handsetSerial, &r.bridgeSerial, &r.profileName,
                           &r.stationName, &r.operatorName, &r.requesterVersion, &r.daemonVersion,
                           &r.reason, &r.slot, &r.goldenCheck})
        *t = utf8Clean(*t);
    for (auto &w : r.rows) {
        w.name = utf8Clean(w.name);
        w.test = utf8Clean(w.test);
        w.detail = utf8Clean(w.detail);
        for (auto &m : w.measurements) {
            m.name = utf8Clean(m.name);
            m.unit = utf8Clean(m.unit);
        }
        for (auto &a : w.attributes) {
            a.name = utf8Clean(a.name);
            a.value = utf8Clean(a.value);
        }
    }
    for (auto &a : r.attachments) {
        a.name = utf8Clean(a.name);
        a.mediaType = utf8Clean(a.mediaType);
    }
    for (auto &n : r.notes)
        n = utf8Clean(n);
    return r;
}

// Makes one hour's summaries of a profile and station again from its runs (after a removal).
bool rebuildHour(Store &s, const std::string &profile, const std::string &station, int64_t hourMs,
                 std::string *error) {
    Db &db = *s.db;
    if (!summaryClearHour(db, profile, station, hourMs))
        return *error = db.error(), false;
    std::vector<Cells> ids;
    if (!db.exec("SELECT run_id FROM runs WHERE profile_name = $1 AND station_name = $2 AND"
                 " placed_ms >= $3 AND placed_ms < $4",
                 {profile, station, hourMs, hourMs + kSummaryHourMs}, &ids))
        return *error = db.error(), false;
    for (const auto &id : ids) {
        station::Record rec;
        if (storeGet(s, cellText(id[0]), &rec, error) < 0)
            return false;
        if (!summaryAdd(db, rec))
            return *error = db.error(), false;
    }
    return true;
}

const size_t kChunk = 400; // rows of one INSERT statement

// The run's attachments and notes, in its transaction. An attachment the store refuses (a row too
// large for it, a trigger) is left out under its own savepoint and named in a note, so that the
// run is stored all the same; a store that can't be used any more fails the run's transaction.
bool putAttachments(Db &db, int64_t id, const station::Record &rec, std::string *error) {
    std::vector<std::string> notes = rec.notes;
    int position = 0;
    for (const auto &a : rec.attachments) {
        position++;
        if (!db.exec("SAVEPOINT attachment", {}))
            return *error = db.error(), false;
        if (db.exec("INSERT INTO attachments (run, position, name, media_type, size, sha256,"
                    " bytes) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                    {id, position, a.name, a.mediaType, static_cast<int64_t>(a.bytes.size()),
                     a.sha256, Value::blob(a.bytes)})) {
            if (!db.exec("RELEASE SAVEPOINT attachment", {}))
                return *error = db.error(), false;
            continue;
        }
        std::string why = db.error();
        if (!db.usable() || !db.exec("ROLLBACK TO SAVEPOINT attachment", {}) ||
            !db.exec("RELEASE SAVEPOINT attachment", {}))
            return *error = why, false;
        notes.push_back("attachment " + a.name + ": not stored: " + why);
    }
    position = 0;
    for (const auto &n : notes)
        if (!db.exec("INSERT INTO notes (run, position, line) VALUES ($1, $2, $3)",
                     {id, ++position, utf8Clean(n)}))
            return *error = db.error(), false;
    return true;
}

// A server's URL written without its "://" ("postgresql//db", "postgres:/db"): the URL meant,
// "" for any other text.
std::string serverMeant(const std::string &url) {
    for (const char *scheme : {"postgresql", "postgres"}) {
        size_t n = strlen(scheme);
        if (url.compare(0, n, scheme) != 0 || url.compare(n, 3, "://") == 0)
            continue;
        size_t rest = url.find_first_not_of(":/", n);
        bool spelt = url.compare(n, 2, "//") == 0 || url.compare(n, 2, ":/") == 0;
        if (spelt)
            return std::string(scheme) + "://" +
                   (rest == std::string::npos ? "" : url.substr(rest));
    }
    return "";
}

// The SQLite file's directory is not there: false with the reason naming it.
bool sqliteDirThere(const std::string &path, std::string *error) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    *error = path + ": no such directory " + dir;
    return false;
}

} // namespace

bool storeIsPostgres(const std::string &url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::string storeSqlitePath(const std::string &url) {
    return url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
}

int storeSchemaVersion() { return kVersion; }

bool storeCheckUrl(const std::string &url, std::string *error) {
    if (storeIsPostgres(url))
        return pgCheckUrl(url, error);
    std::string meant = serverMeant(url);
    if (!meant.empty()) {
        *error = "\"" + url + "\" is no store: a server's URL is " + meant + " (\"://\")";
        return false;
    }
    // A word and a colon before any slash names a kind of store ("pg:results"): only sqlite: is
    // one, so that a misspelt server is never taken for a file of that name.
    size_t colon = url.find(':');
    if (colon != std::string::npos && colon < url.find('/') && url.rfind("sqlite:", 0) != 0) {
        *error = "\"" + url +
                 "\" is no store: a file path, sqlite:PATH, postgresql://... or postgres://...";
        return false;
    }
    if (storeSqlitePath(url).empty()) {
        *error = "no SQLite file named in \"" + url + "\"";
        return false;
    }
    return true;
}

bool storeExists(const std::string &url, std::string *error) {
    if (storeIsPostgres(url))
        return true; // the server says so as it is connected to
    struct stat st;
    std::string path = storeSqlitePath(url);
    if (stat(path.c_str(), &st) == 0)
        return true;
    int err = errno;
    if (!sqliteDirThere(path, error))
        return *error += " (no store there; nothing made)", false;
    *error = path + ": " + strerror(err) + " (no store there; nothing made)";
    return false;
}

bool storeCheckWritable(Store &s, std::string *error) {
    // A row written and taken back: a file, or a directory, that can't be written fails here.
    if (!s.db->begin() || !s.db->exec("INSERT INTO schema_version (version) VALUES (0)", {}) ||
        !s.db->exec("ROLLBACK", {})) {
        *error = s.url + " can't be written: " + s.db->error();
        s.db->exec("ROLLBACK", {}, nullptr);
        return false;
    }
    return true;
}

void storeSetBeforeCommit(std::function<void()> hook) { sBeforeCommit = std::move(hook); }

std::unique_ptr<Store> storeOpen(const std::string &url, int timeoutMs, std::string *error,
                                 StoreAccess access) {
    if (!storeCheckUrl(url, error))
        return nullptr;
    auto s = std::make_unique<Store>();
    s->url = url;
    bool reading = access == StoreAccess::Read;
    if (storeIsPostgres(url)) {
        s->db = pgOpen(url, timeoutMs, error);
        if (!s->db)
            return nullptr;
    } else {
        std::string path = storeSqlitePath(url);
        if (path.empty()) {
            *error = "no SQLite file named in \"" + url + "\"";
            return nullptr;
        }
        if (!sqliteDirThere(path, error))
            return nullptr;
        s->db = sqliteOpen(path, reading, error);
        if (!s->db || !checkSqliteFile(*s, path, error))
            return nullptr;
        std::vector<Cells> rows;
        // A page cache of 32 MiB: the indexes' pages a run touches stay in it as the file grows.
        s->db->exec("PRAGMA cache_size = -32768", {}, &rows);
        if (!reading && !s->db->exec("PRAGMA journal_mode = WAL", {}, &rows)) {
            *error = s->db->error();
            return nullptr;
        }
    }
    if (reading) {
        // Nothing is written to a store opened to read: one of the current schema is read as it
        // is; an older one is brought up to date only where it can be written.
        int v = 0;
        if (!readVersion(*s->db, &v)) {
            *error = s->db->error();
            return nullptr;
        }
        if (v == kVersion)
            return s;
        if (v > kVersion) {
            *error = url + ": the store's schema is version " + std::to_string(v) +
                     ", newer than this requester knows (" + std::to_string(kVersion) + ")";
            return nullptr;
        }
        if (!storeIsPostgres(url)) {
            std::string path = url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
            if (v == 0 || !sqliteWritable(path)) {
                *error = url + ": the store's schema is version " + std::to_string(v) +
                         " and needs bringing up to version " + std::to_string(kVersion) +
                         ", which can't be done here: the file can't be written (it is left as" +
                         " it is; a run or an import with write access to it brings it up to" +
                         " date)";
                if (v == 0)
                    *error = url + ": not a result store (it holds no runs); left as it is";
                return nullptr;
            }
            s->db = sqliteOpen(path, false, error);
            if (!s->db)
                return nullptr;
        }
    }
    if (!migrate(*s, error))
        return nullptr;
    return s;
}

int storePut(Store &s, const station::Record &in, std::string *error) {
    Db &db = *s.db;
    const station::Record rec = storedText(in);
    if (!db.begin())
        return fail(s, error), -1;
    std::vector<Cells> ids;
    if (!db.exec("INSERT INTO runs (run_id, serial, profile_name, profile_sha256, station_name,"
                 " station_sha256, operator_name, requester_version, daemon_version, start_ms,"
                 " end_ms, outcome, exit_status, reason, imported_ms, clock_suspect, placed_ms,"
                 " tested, cause, handset_serial, bridge_serial, mode, golden, golden_accepted,"
                 " golden_check, slot) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12,"
                 " $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26)"
                 " ON CONFLICT (run_id) DO NOTHING RETURNING id",
                 {rec.runId, rec.serial, rec.profileName, rec.profileSha256, rec.stationName,
                  rec.stationSha256, rec.operatorName, rec.requesterVersion, rec.daemonVersion,
                  rec.startMs, rec.endMs, station::outcomeName(rec.outcome), rec.exitStatus,
                  rec.reason, rec.importedMs, rec.clockSuspect ? 1 : 0, station::placedMs(rec),
                  station::testedHandset(rec) ? 1 : 0, station::runCause(rec),
                  // the handset's own serial and the bridge's, beside the run's
                  rec.handsetSerial, rec.bridgeSerial, station::runModeName(rec.mode),
                  rec.golden ? 1 : 0, rec.goldenAccepted ? 1 : 0, rec.goldenCheck, rec.slot},
                 &ids))
        return fail(s, error), -1;
    if (ids.empty() || !ids[0][0]) {
        db.exec("ROLLBACK", {}, nullptr);
        return 0;
    }
    int64_t id = strtoll(ids[0][0]->c_str(), nullptr, 10);
    for (size_t at = 0; at < rec.rows.size(); at += kChunk) {
        size_t n = std::min(kChunk, rec.rows.size() - at);
        Params p;
        for (size_t i = at; i < at + n; i++) {
            const station::Row &r = rec.rows[i];
            p.insert(p.end(), {id, r.position, r.name, r.test, station::resultName(r.result),
                               r.seconds, r.detail, r.attempts, r.unanswered ? 1 : 0});
        }
        if (!db.exec(dbInsertSql("INSERT INTO rows (run, position, name, test, result, seconds,"
                                 " detail, attempts, unanswered)",
                                 9, n),
                     p))
            return fail(s, error), -1;
    }
    Params p;
    size_t n = 0;
    auto flush = [&]() {
        if (n == 0)
            return true;
        bool ok = db.exec(dbInsertSql("INSERT INTO measurements (run, row, position, name, value,"
                                      " unit, low, high, outcome, is_check)",
                                      10, n),
                          p);
        p.clear();
        n = 0;
        return ok;
    };
    for (const auto &r : rec.rows) {
        int position = 0;
        for (const auto &m : r.measurements) {
            p.insert(p.end(), {id, r.position, ++position, m.name, m.value, m.unit, m.low, m.high,
                               station::measurementOutcomeName(m.outcome), m.check ? 1 : 0});
            if (++n == kChunk && !flush())
                return fail(s, error), -1;
        }
    }
    if (!flush())
        return fail(s, error), -1;
    for (const auto &r : rec.rows) {
        int position = 0;
        for (const auto &a : r.attributes)
            if (!db.exec("INSERT INTO attributes (run, row, position, name, value) VALUES ($1,"
                         " $2, $3, $4, $5)",
                         {id, r.position, ++position, a.name, a.value}))
                return fail(s, error), -1;
    }
    if (!putAttachments(db, id, rec, error)) {
        db.exec("ROLLBACK", {}, nullptr);
        return -1;
    }
    if (!summaryAdd(db, rec))
        return fail(s, error), -1;
    if (sBeforeCommit) {
        std::function<void()> hook = sBeforeCommit; // it may replace itself
        hook();
    }
    if (!db.exec("COMMIT", {}))
        return fail(s, error), -1;
    return 1;
}

int storeGet(Store &s, const std::string &runId, station::Record *out, std::string *error) {
    Db &db = *s.db;
    std::vector<Cells> runs, rows, ms, as;
    if (!db.exec(
            "SELECT id, run_id, serial, profile_name, profile_sha256, station_name,"
            " station_sha256, operator_name, requester_version, daemon_version, start_ms,"
            " end_ms, outcome, exit_status, reason, imported_ms, clock_suspect, handset_serial,"
            " bridge_serial, mode, golden, golden_accepted, golden_check, slot FROM runs"
            " WHERE run_id = $1",
            {runId}, &runs))
        return *error = db.error(), -1;
    if (runs.empty())
        return 0;
    const Cells &c = runs[0];
    station::Record rec;
    int64_t id = cellInt(c[0]);
    rec.runId = cellText(c[1]);
    rec.serial = cellText(c[2]);
    rec.profileName = cellText(c[3]);
    rec.profileSha256 = cellText(c[4]);
    rec.stationName = cellText(c[5]);
    rec.stationSha256 = cellText(c[6]);
    rec.operatorName = cellText(c[7]);
    rec.requesterVersion = cellText(c[8]);
    rec.daemonVersion = cellText(c[9]);
    rec.startMs = cellInt(c[10]);
    rec.endMs = cellInt(c[11]);
    rec.outcome = station::outcomeFromName(cellText(c[12])).value_or(station::Outcome::Fail);
    rec.exitStatus = static_cast<int>(cellInt(c[13]));
    rec.reason = cellText(c[14]);
    rec.importedMs = cellInt(c[15]);
    rec.clockSuspect = cellInt(c[16]) != 0;
    rec.handsetSerial = cellText(c[17]);
    rec.bridgeSerial = cellText(c[18]);
    rec.mode = station::runModeFromName(cellText(c[19])).value_or(station::RunMode::Production);
    rec.golden = cellInt(c[20]) != 0;
    rec.goldenAccepted = cellInt(c[21]) != 0;
    rec.goldenCheck = cellText(c[22]);
    rec.slot = cellText(c[23]);
    if (!db.exec("SELECT position, name, test, result, seconds, detail, attempts, unanswered"
                 " FROM rows"
                 " WHERE run = $1 ORDER BY position",
                 {id}, &rows) ||
        !db.exec("SELECT row, name, value, unit, low, high, outcome, is_check FROM measurements"
                 " WHERE run = $1 ORDER BY row, position",
                 {id}, &ms) ||
        !db.exec("SELECT row, name, value FROM attributes WHERE run = $1 ORDER BY row, position",
                 {id}, &as))
        return *error = db.error(), -1;
    for (const auto &r : rows) {
        station::Row row;
        row.position = static_cast<int>(cellInt(r[0]));
        row.name = cellText(r[1]);
        row.test = cellText(r[2]);
        row.result = station::resultFromName(cellText(r[3])).value_or(station::Result::Done);
        row.seconds = cellReal(r[4]);
        row.detail = cellText(r[5]);
        row.attempts = static_cast<int>(cellInt(r[6]));
        row.unanswered = cellInt(r[7]) != 0;
        rec.rows.push_back(row);
    }
    for (const auto &m : ms) {
        int position = static_cast<int>(cellInt(m[0]));
        for (auto &row : rec.rows) {
            if (row.position != position)
                continue;
            station::Measurement x;
            x.name = cellText(m[1]);
            x.value = cellReal(m[2]);
            x.unit = cellText(m[3]);
            x.low = cellRealOrNull(m[4]);
            x.high = cellRealOrNull(m[5]);
            x.outcome =
                station::measurementOutcomeFromName(cellText(m[6])).value_or(station::Result::Pass);
            x.check = cellInt(m[7]) != 0;
            row.measurements.push_back(x);
            break;
        }
    }
    for (const auto &a : as)
        for (auto &row : rec.rows)
            if (row.position == static_cast<int>(cellInt(a[0])))
                row.attributes.push_back({cellText(a[1]), cellText(a[2])});
    // The attachments whose bytes are kept (a prune's are listed by storeAttachments only).
    std::vector<Cells> files, notes;
    if (!db.exec("SELECT name, media_type, sha256, bytes FROM attachments"
                 " WHERE run = $1 AND bytes IS NOT NULL ORDER BY position",
                 {id}, &files) ||
        !db.exec("SELECT line FROM notes WHERE run = $1 ORDER BY position", {id}, &notes))
        return *error = db.error(), -1;
    for (const auto &f : files)
        rec.attachments.push_back({cellText(f[0]), cellText(f[1]), cellText(f[3]), cellText(f[2])});
    for (const auto &n : notes)
        rec.notes.push_back(cellText(n[0]));
    *out = std::move(rec);
    return 1;
}

bool storeRunIds(Store &s, std::vector<std::string> *out, std::string *error) {
    std::vector<Cells> rows;
    if (!s.db->exec("SELECT run_id FROM runs ORDER BY id", {}, &rows))
        return *error = s.db->error(), false;
    out->clear();
    for (const auto &r : rows)
        out->push_back(cellText(r[0]));
    return true;
}

bool storeRemove(Store &s, const std::string &runId, std::string *error) {
    Db &db = *s.db;
    if (!db.begin())
        return fail(s, error);
    station::Record rec;
    int got = storeGet(s, runId, &rec, error);
    if (got <= 0) {
        db.exec("ROLLBACK", {}, nullptr);
        return got == 0;
    }
    if (!db.exec("DELETE FROM measurements WHERE run IN (SELECT id FROM runs WHERE run_id = $1)",
                 {runId}) ||
        !db.exec("DELETE FROM attachments WHERE run IN (SELECT id FROM runs WHERE run_id = $1)",
                 {runId}) ||
        !db.exec("DELETE FROM notes WHERE run IN (SELECT id FROM runs WHERE run_id = $1)",
                 {runId}) ||
        !db.exec("DELETE FROM attributes WHERE run IN (SELECT id FROM runs WHERE run_id = $1)",
                 {runId}) ||
        !db.exec("DELETE FROM rows WHERE run IN (SELECT id FROM runs WHERE run_id = $1)",
                 {runId}) ||
        !db.exec("DELETE FROM runs WHERE run_id = $1", {runId}))
        return fail(s, error);
    if (!rebuildHour(s, rec.profileName, rec.stationName, summaryHour(station::placedMs(rec)),
                     error)) {
        db.exec("ROLLBACK", {}, nullptr);
        return false;
    }
    if (!db.exec("COMMIT", {}))
        return fail(s, error);
    return true;
}

} // namespace station
