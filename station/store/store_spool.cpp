// Store-and-forward through the local spool.
#include "store/store_spool.h"
#include "store/store.h"
#include "store/store_db.h"

#include <vector>

namespace store {

namespace {

// Forwards every spooled run to `server`, each with the store time of a run.
int forward(Store &spool, Store &server, int storeMs, int *forwarded, std::string *error) {
    std::vector<std::string> ids;
    *forwarded = 0;
    if (!storeRunIds(spool, &ids, error))
        return -1;
    for (const auto &id : ids) {
        factory::Record rec;
        int got = storeGet(spool, id, &rec, error);
        if (got < 0)
            return -1;
        if (got == 0)
            continue; // forwarded by another process meanwhile
        server.db->setDeadline(storeMs > 0 ? steadyNowMs() + storeMs : 0);
        if (storePut(server, rec, error) < 0)
            return -1;
        // Committed on the server: only now does it leave the spool.
        if (!storeRemove(spool, id, error))
            return -1;
        ++*forwarded;
    }
    return *forwarded;
}

} // namespace

int storeRun(const Target &t, const factory::Record &rec, std::string *line) {
    std::string error;
    // With a spool, one time for the server to connect and commit the run.
    int64_t deadline = t.spool.empty() ? 0 : steadyNowMs() + t.storeMs;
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
            std::unique_ptr<Store> spool = storeOpen(t.spool, 0, &spoolError);
            int n = 0;
            if (!spool) {
                *line += "; the spool " + t.spool + " can't be read: " + spoolError;
            } else if (forward(*spool, *server, t.storeMs, &n, &spoolError) < 0) {
                *line += "; " + std::to_string(n) + " spooled runs forwarded, the rest wait (" +
                         spoolError + ")";
            } else if (n > 0) {
                *line += "; " + std::to_string(n) + " spooled runs forwarded";
            }
            return 0;
        }
    }
    if (t.spool.empty()) {
        *line = "run " + rec.runId + " not stored: " + error;
        return -1;
    }
    std::string spoolError;
    std::unique_ptr<Store> spool = storeOpen(t.spool, 0, &spoolError);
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
    std::unique_ptr<Store> spool = storeOpen(t.spool, 0, error);
    if (!spool)
        return -1;
    std::unique_ptr<Store> server = storeOpen(t.url, t.storeMs, error);
    if (!server)
        return -1;
    return forward(*spool, *server, t.storeMs, forwarded, error);
}

} // namespace store
