// The store's older versions for its tests, on either back end: what each version added, taken
// back; the schema as the database's own catalogue lists it; a store rolled back and opened
// again, its schema and its yield against those it had.
#pragma once

#include "records.h"
#include "store/store.h"
#include "store/store_db.h"
#include "yield/yield.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// What each store version added, taken back: a store rolled back to version N is one as that
// version made it (a new migration adds its undo here, once).
inline const std::vector<std::vector<const char *>> kUndo = {
    {}, // 1
    {"DROP TABLE hour_rows", "DROP TABLE hour_causes", "DROP TABLE hour_values"},
    {"DROP INDEX runs_placed", "DROP INDEX runs_profile", "DROP INDEX runs_station",
     "ALTER TABLE runs DROP COLUMN imported_ms", "ALTER TABLE runs DROP COLUMN clock_suspect",
     "ALTER TABLE runs DROP COLUMN placed_ms", "ALTER TABLE runs DROP COLUMN tested",
     "ALTER TABLE runs DROP COLUMN cause", "ALTER TABLE hour_rows DROP COLUMN secs",
     "CREATE INDEX runs_start ON runs(start_ms)",
     "CREATE INDEX runs_profile ON runs(profile_name, start_ms)",
     "CREATE INDEX runs_station ON runs(station_name, start_ms)"},
    {"DROP TABLE attributes", "ALTER TABLE measurements DROP COLUMN is_check"},
    {"ALTER TABLE rows DROP COLUMN unanswered"},
    {"ALTER TABLE hour_values DROP COLUMN is_check", "ALTER TABLE hour_values DROP COLUMN misses"},
    {"ALTER TABLE runs DROP COLUMN handset_serial"},
    {"ALTER TABLE hour_rows DROP COLUMN unanswered"},
    {"DROP INDEX runs_yield"},
    {"ALTER TABLE runs DROP COLUMN bridge_serial"},
    {"DROP TABLE attachments", "DROP TABLE notes"},
    {"DROP TABLE releases"},
    {"DROP INDEX runs_yield", "ALTER TABLE runs DROP COLUMN mode",
     "ALTER TABLE runs DROP COLUMN golden", "ALTER TABLE runs DROP COLUMN golden_accepted",
     "ALTER TABLE runs DROP COLUMN golden_check", "ALTER TABLE runs DROP COLUMN slot",
     "CREATE INDEX runs_yield ON runs(placed_ms, id, profile_name, station_name, serial,"
     " outcome, operator_name, tested, cause, clock_suspect)",
     "ALTER TABLE hour_rows DROP COLUMN first_failed", "ALTER TABLE hour_rows DROP COLUMN retries"},
};

// Rolls the store back to `version`, the newest version's additions first; the next open
// migrates it forward again. Fails the test with the statement that failed.
inline void rollBack(station::Store &s, int version) {
    ASSERT_EQ(static_cast<int>(kUndo.size()), station::storeSchemaVersion());
    for (int v = static_cast<int>(kUndo.size()); v > version; v--)
        for (const char *sql : kUndo[v - 1])
            ASSERT_TRUE(s.db->exec(sql, {})) << sql << ": " << s.db->error();
    std::string del = "DELETE FROM schema_version WHERE version > " + std::to_string(version);
    ASSERT_TRUE(s.db->exec(del, {})) << s.db->error();
}

// The store's schema as its database's catalogue lists it, a line each: every table's columns in
// their order (name, type, nullability, default, key), its indexes with their columns, and its
// keys and constraints. Column positions are left out: PostgreSQL keeps a dropped column's
// number, so a column added again has a later one while its order stays.
inline std::string storeCatalogue(station::Store &s) {
    const struct {
        const char *what, *sqlite, *postgres;
    } kQueries[] = {
        {"column",
         "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk"
         " FROM sqlite_master m, pragma_table_info(m.name) p"
         " WHERE m.type = 'table' ORDER BY m.name, p.cid",
         "SELECT table_name, column_name, data_type, is_nullable, column_default, is_identity,"
         " identity_generation FROM information_schema.columns"
         " WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position"},
        {"index",
         "SELECT m.name, l.name, l.\"unique\", l.origin, l.partial, x.seqno, x.name, x.\"desc\","
         " x.coll, x.key FROM sqlite_master m, pragma_index_list(m.name) l,"
         " pragma_index_xinfo(l.name) x WHERE m.type = 'table' ORDER BY m.name, l.name, x.seqno",
         "SELECT tablename, indexname, indexdef FROM pg_indexes"
         " WHERE schemaname = current_schema() ORDER BY tablename, indexname"},
        {"key",
         "SELECT m.name, f.id, f.seq, f.\"table\", f.\"from\", f.\"to\", f.on_update, f.on_delete,"
         " f.\"match\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f"
         " WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq",
         "SELECT conrelid::regclass::text, conname, contype, pg_get_constraintdef(oid)"
         " FROM pg_constraint WHERE connamespace = current_schema()::regnamespace"
         " ORDER BY 1, 2"},
    };
    const bool sqlite = s.db->kind() == station::Db::Kind::Sqlite;
    std::string out;
    for (const auto &q : kQueries) {
        const char *sql = sqlite ? q.sqlite : q.postgres;
        std::vector<station::Cells> rows;
        EXPECT_TRUE(s.db->exec(sql, {}, &rows)) << sql << ": " << s.db->error();
        for (const auto &r : rows) {
            out += q.what;
            for (const auto &c : r)
                out += " " + c.value_or("NULL");
            out += "\n";
        }
    }
    return out;
}

// The yield of everything the store holds, as its JSON.
inline std::string storeYieldJson(station::Store &s) {
    station::YieldReport y;
    std::string error;
    EXPECT_TRUE(station::yieldCompute(s, station::YieldQuery(), &y, &error)) << error;
    return station::yieldJson(y);
}

inline std::unique_ptr<station::Store> storeOpened(const std::string &url) {
    std::string error;
    auto s = station::storeOpen(url, station::storeIsPostgres(url) ? 5000 : 0, &error);
    EXPECT_TRUE(s) << url << ": " << error;
    return s;
}

// Rolls the store `s` (open on `url`) back to `version` and opens it again, which brings it up to
// date: `s` is then the store opened again, at the current version.
inline void reopenedFrom(std::unique_ptr<station::Store> &s, const std::string &url, int version) {
    ASSERT_NO_FATAL_FAILURE(rollBack(*s, version));
    s.reset();
    s = storeOpened(url);
    ASSERT_TRUE(s);
    std::vector<station::Cells> rows;
    ASSERT_TRUE(s->db->exec("SELECT max(version) FROM schema_version", {}, &rows))
        << s->db->error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(station::cellText(rows[0][0]), std::to_string(station::storeSchemaVersion()));
}

// Back to `version` and opened again: the migrations make the yield the store had.
inline void expectYieldKeptFrom(std::unique_ptr<station::Store> &s, const std::string &url,
                                int version) {
    std::string before = storeYieldJson(*s);
    ASSERT_NO_FATAL_FAILURE(reopenedFrom(s, url, version));
    EXPECT_EQ(storeYieldJson(*s), before);
}

// A store made at `url`, holding runs each older version can hold as they are (their limits, a
// check, a Bluetooth address), rolled back to `version` and opened again: the schema of a fresh
// store (`fresh`, its catalogue) and the yield it had.
inline void expectFreshSchemaFrom(const std::string &url, int version, const std::string &fresh) {
    SCOPED_TRACE("back to version " + std::to_string(version));
    auto s = storeOpened(url);
    ASSERT_TRUE(s);
    std::string error;
    for (int i = 0; i < 6; i++) {
        station::Record r = records::demoShape(records::idOf(i + 1), "H" + std::to_string(i % 4),
                                               1766300400000 + i * 25 * 60000, i, i % 3 == 1);
        r.rows[3].measurements.push_back(records::meas("key_code", 116, 116.0, 116.0));
        r.rows[4].test = "bt";
        r.rows[4].attributes.push_back({"address", "0a:1b:2c:3d:4e:5f"});
        ASSERT_EQ(station::storePut(*s, r, &error), 1) << error;
    }
    ASSERT_NO_FATAL_FAILURE(expectYieldKeptFrom(s, url, version));
    EXPECT_EQ(storeCatalogue(*s), fresh);
}
