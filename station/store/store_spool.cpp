// Store-and-forward through the local spool.
#include "store/store_spool.h"
#include "store/store.h"
#include "store/store_db.h"

#include "link/wait.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <vector>

namespace station {

namespace {

// What a forwarding did.
struct Tally {
    int forwarded = 0;
    std::vector<std::string> refused;   // "RUN_ID (why)"
    int unreadable = 0;                 // runs (or their keys) that could not be read
    bool listCut = false;               // runs past the last one found may be lost
    std::string unreadableWhy, stopped; // the first read fault; why forwarding stopped, and what
};

// The run ids of the spool, oldest first. A damaged runs table is read key by key, so that a
// run on a page still whole is found past one that is not; when even its last key can't be
// read, up to kProbeMisses keys past the last one found.
const int64_t kProbeMisses = 1000;

bool spoolRunIds(Store &spool, std::vector<std::string> *ids, Tally *tally, std::string *error) {
    if (storeRunIds(spool, ids, error))
        return true;
    tally->unreadableWhy = *error;
    std::vector<Cells> rows;
    int64_t last = -1; // -1: not known
    if (spool.db->exec("SELECT max(id) FROM runs", {}, &rows) && !rows.empty())
        last = cellInt(rows[0][0]);
    else
        tally->listCut = true;
    ids->clear();
    int faults = 0, misses = 0;
    for (int64_t id = 1; last < 0 ? misses < kProbeMisses : id <= last; id++) {
        rows.clear();
        bool read = spool.db->exec("SELECT run_id FROM runs WHERE id = $1", {id}, &rows);
        if (read && !rows.empty()) {
            ids->push_back(cellText(rows[0][0]));
            tally->unreadable += faults; // faults between two runs found: runs lost
            faults = misses = 0;
            continue;
        }
        misses++;
        faults += read ? 0 : 1;
    }
    if (last >= 0)
        tally->unreadable += faults;
    if (ids->empty() && last < 0)
        return *error = spool.db->error(), false;
    return true;
}

// Forwards every spooled run to `server`, each with the store time of a run; with `keep`, the
// spool is only read. False when forwarding stopped (the server gone or out of time: the rest
// wait); a run the server refused, or one that can't be read, is passed over and counted.
bool forward(Store &spool, Store &server, int storeMs, bool keep, Tally *tally) {
    std::vector<std::string> ids;
    std::string error;
    if (!spoolRunIds(spool, &ids, tally, &error)) {
        tally->stopped = "nothing can be read from it (" + error + ")";
        return false;
    }
    for (const auto &id : ids) {
        station::Record rec;
        int got = storeGet(spool, id, &rec, &error);
        if (got < 0) {
            if (tally->unreadable++ == 0)
                tally->unreadableWhy = error;
            continue;
        }
        if (got == 0)
            continue; // forwarded by another process meanwhile
        server.db->setDeadline(storeMs > 0 ? station::waitNowMs() + storeMs : 0);
        if (storePut(server, rec, &error) < 0) {
            if (!server.db->usable()) {
                tally->stopped = "the rest wait (" + error + ")";
                return false;
            }
            tally->refused.push_back(id + " (" + error + ")");
            continue;
        }
        // Committed on the server: only now does it leave the spool. One that can't be taken
        // out is sent again later, and stored once.
        if (!keep)
            storeRemove(spool, id, &error);
        tally->forwarded++;
    }
    return true;
}

// What is left after a forwarding, for the operator; "" when nothing is.
std::string leftOf(const Tally &t) {
    std::string s;
    auto add = [&s](const std::string &part) { s += (s.empty() ? "" : "; ") + part; };
    if (!t.refused.empty()) {
        std::string names;
        for (const auto &r : t.refused)
            names += (names.empty() ? "" : ", ") + r;
        add(std::to_string(t.refused.size()) +
            " refused by the store, kept in the spool: " + names);
    }
    if (t.unreadable > 0 || t.listCut)
        add(std::to_string(t.unreadable) + " can't be read" +
            (t.listCut ? ", nor the list of runs past the last one read" : "") + " (" +
            t.unreadableWhy + ")");
    if (!t.stopped.empty())
        add(t.stopped);
    return s;
}

// "PATH.damaged-20261221T052000Z", a name not yet taken.
std::string asideName(const std::string &path) {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string name = path + ".damaged-" + stamp;
    struct stat st;
    for (int n = 2; stat(name.c_str(), &st) == 0; n++)
        name = path + ".damaged-" + stamp + "-" + std::to_string(n);
    return name;
}

} // namespace

std::string spoolWarning(const Target &t, const std::string &aside, const std::string &damage) {
    return "WARNING: the spool " + t.spool + " can't be opened (" + damage + "): moved aside to " +
           aside + ", a new spool started; requester sync --salvage " + aside + " --store " +
           t.url + " forwards what can still be read from it";
}

std::unique_ptr<Store> spoolOpen(const std::string &path, std::string *aside, std::string *damage,
                                 std::string *error) {
    aside->clear();
    std::string file = storeSqlitePath(path), why;
    if (sqliteDamaged(file, &why)) {
        std::string to = asideName(file);
        if (rename(file.c_str(), to.c_str()) != 0) {
            *error = why + "; it can't be moved aside to " + to + ": " + strerror(errno);
            return nullptr;
        }
        // Its journal goes with it: it belongs to the old file, never to the new one.
        for (const char *j : {"-wal", "-shm", "-journal"})
            rename((file + j).c_str(), (to + j).c_str());
        *aside = to;
        *damage = why;
    }
    std::unique_ptr<Store> s = storeOpen(path, 0, error);
    if (s && !storeCheckWritable(*s, error))
        return nullptr;
    return s;
}

int storeRun(const Target &t, const station::Record &rec, std::string *line) {
    std::string error;
    auto openSpool = [&t](std::string *why) {
        std::string aside, damage;
        std::unique_ptr<Store> s = spoolOpen(t.spool, &aside, &damage, why);
        if (!aside.empty() && t.warn)
            t.warn(spoolWarning(t, aside, damage));
        return s;
    };
    // With a spool, one time for the server to connect and commit the run.
    int64_t deadline = t.spool.empty() ? 0 : station::waitNowMs() + t.storeMs;
    std::unique_ptr<Store> server = storeOpen(t.url, t.spool.empty() ? 0 : t.storeMs, &error);
    if (server) {
        server->db->setDeadline(deadline);
        int put = storePut(*server, rec, &error);
        if (put >= 0) {
            *line = put ? "run " + rec.runId + " stored in " + t.url
                        : "run " + rec.runId + " was already stored in " + t.url;
            if (t.spool.empty())
                return 0;
            std::string spoolError;
            std::unique_ptr<Store> spool = openSpool(&spoolError);
            Tally tally;
            if (!spool) {
                *line += "; the spool " + t.spool + " can't be read: " + spoolError;
                return 0;
            }
            forward(*spool, *server, t.storeMs, false, &tally);
            if (tally.forwarded > 0)
                *line += "; " + std::to_string(tally.forwarded) + " spooled runs forwarded";
            std::string left = leftOf(tally);
            if (!left.empty())
                *line += "; " + left;
            return 0;
        }
    }
    if (t.spool.empty()) {
        *line = "run " + rec.runId + " not stored: " + error;
        return -1;
    }
    std::string spoolError;
    std::unique_ptr<Store> spool = openSpool(&spoolError);
    if (!spool || storePut(*spool, rec, &spoolError) < 0) {
        *line = "run " + rec.runId + " not stored: " + error + "; nor in the spool: " + spoolError;
        return -1;
    }
    *line = "run " + rec.runId + " kept in the spool " + t.spool + " (" + error +
            "); requester sync forwards it";
    return 1;
}

int storeSync(const Target &t, int *forwarded, std::string *error) {
    *forwarded = 0;
    if (!storeExists(t.spool, error))
        return -1;
    std::string why;
    if (sqliteDamaged(storeSqlitePath(t.spool), &why)) {
        *error = "the spool can't be opened (" + why +
                 "): a run with it moves it aside; requester sync --salvage " + t.spool +
                 " forwards what can still be read";
        return -1;
    }
    std::unique_ptr<Store> spool = storeOpen(t.spool, 0, error);
    if (!spool)
        return -1;
    std::unique_ptr<Store> server = storeOpen(t.url, t.storeMs, error);
    if (!server)
        return -1;
    Tally tally;
    forward(*spool, *server, t.storeMs, false, &tally);
    *forwarded = tally.forwarded;
    *error = leftOf(tally);
    return error->empty() ? tally.forwarded : -1;
}

int storeSalvage(const Target &t, const std::string &old, int *forwarded, std::string *error) {
    *forwarded = 0;
    std::string path = storeSqlitePath(old);
    if (!storeExists(old, error))
        return -1;
    auto s = std::make_unique<Store>();
    s->url = old;
    s->db = sqliteOpen(path, true, error);
    if (!s->db)
        return -1;
    // A file cut short is refused whole unless its schema is taken as it stands; read-only,
    // nothing of it is written.
    s->db->exec("PRAGMA writable_schema = ON", {}, nullptr);
    std::unique_ptr<Store> server = storeOpen(t.url, t.storeMs, error);
    if (!server)
        return -1;
    Tally tally;
    forward(*s, *server, t.storeMs, true, &tally);
    *forwarded = tally.forwarded;
    *error = leftOf(tally);
    return error->empty() ? tally.forwarded : -1;
}

} // namespace station
