// A run's attachments listed without their bytes, and the bytes of older runs' attachments
// dropped (the runs stay), for a store that grows over months.
#include "store/store.h"
#include "store/store_db.h"

namespace station {

int storeAttachments(Store &s, const std::string &runId, std::vector<StoredAttachment> *out,
                     std::string *error, std::vector<std::string> *notes) {
    std::vector<Cells> runs, rows;
    if (!s.db->exec("SELECT id FROM runs WHERE run_id = $1", {runId}, &runs))
        return *error = s.db->error(), -1;
    if (runs.empty())
        return 0;
    if (!s.db->exec("SELECT name, media_type, size, sha256, bytes IS NULL FROM attachments"
                    " WHERE run = $1 ORDER BY position",
                    {cellInt(runs[0][0])}, &rows))
        return *error = s.db->error(), -1;
    out->clear();
    for (const auto &r : rows) {
        StoredAttachment a;
        a.name = cellText(r[0]);
        a.mediaType = cellText(r[1]);
        a.size = cellInt(r[2]);
        a.sha256 = cellText(r[3]);
        // SQLite says 1, PostgreSQL "t".
        a.dropped = cellText(r[4]) == "1" || cellText(r[4]) == "t";
        out->push_back(a);
    }
    if (!notes)
        return 1;
    rows.clear();
    if (!s.db->exec("SELECT line FROM notes WHERE run = $1 ORDER BY position",
                    {cellInt(runs[0][0])}, &rows))
        return *error = s.db->error(), -1;
    notes->clear();
    for (const auto &r : rows)
        notes->push_back(cellText(r[0]));
    return 1;
}

int64_t storePruneAttachments(Store &s, int64_t beforeMs, int64_t *runs, std::string *error) {
    Db &db = *s.db;
    const char *const kOlder = "bytes IS NOT NULL AND run IN (SELECT id FROM runs"
                               " WHERE placed_ms < $1)";
    std::vector<Cells> counted;
    if (!db.begin() ||
        !db.exec(std::string("SELECT count(*), count(DISTINCT run) FROM attachments WHERE ") +
                     kOlder,
                 {beforeMs}, &counted) ||
        !db.exec(std::string("UPDATE attachments SET bytes = NULL WHERE ") + kOlder, {beforeMs}) ||
        !db.exec("COMMIT", {})) {
        *error = db.error();
        db.exec("ROLLBACK", {}, nullptr);
        return -1;
    }
    *runs = counted.empty() ? 0 : cellInt(counted[0][1]);
    return counted.empty() ? 0 : cellInt(counted[0][0]);
}

} // namespace station
