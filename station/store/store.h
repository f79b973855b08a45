// The result store: finished runs kept in a database, the station's own SQLite file or the
// factory's PostgreSQL server, behind one small interface. Every statement binds its values as
// parameters ($1, $2, ... on both back ends); no value is ever written into SQL text.
//
// Result contract: the functions return a negative number (or false) on a fault and set the
// message, naming the store; nothing throws.
#pragma once

#include "model/record.h"
#include "store/store_db.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {

// An open store of the current schema.
struct Store {
    std::string url; // as given (a PostgreSQL URL never carries a password)
    std::unique_ptr<Db> db;
};

// The kind of store a URL names: a file path or "sqlite:PATH" (SQLite), "postgresql://..." or
// "postgres://..." (PostgreSQL).
bool storeIsPostgres(const std::string &url);

// The SQLite file a URL that is no PostgreSQL one names ("sqlite:" taken off).
std::string storeSqlitePath(const std::string &url);

// Checks a URL without opening it: a PostgreSQL URL libpq can read, with no password in it, or
// a SQLite file. Anything else with a colon before its first slash ("pg:results") is refused, and
// so is a server's URL without its "://" ("postgresql//db": the URL meant is named).
bool storeCheckUrl(const std::string &url, std::string *error);

// The store is there: a SQLite file that exists (a PostgreSQL one: the server says so when
// connected to). For the modes that read a store and must not make an empty one.
bool storeExists(const std::string &url, std::string *error);

// The open store takes writes (a row written and taken back); false with the reason.
bool storeCheckWritable(Store &s, std::string *error);

// Opens the store and brings its schema up to date (forward migrations, under the lock).
// `timeoutMs` bounds the connection and the migration on PostgreSQL (0: libpq's own). A file
// that is not a store of this program, or a schema newer than this program knows, is refused
// and left as it is. A URL with a password in it is refused (the password belongs in libpq's
// password file or PGPASSWORD).
//
// Opened to read (StoreAccess::Read, the yield): nothing is written to a store of the current
// schema (a SQLite file is opened read-only), so a store this user can't write is read; an
// older schema is brought up to date where the store can be written, else refused saying so.
enum class StoreAccess { Write, Read };
std::unique_ptr<Store> storeOpen(const std::string &url, int timeoutMs, std::string *error,
                                 StoreAccess access = StoreAccess::Write);

// Stores one run in one transaction: 1 stored, 0 already there (same run id: nothing changes),
// -1 a fault (nothing stored).
int storePut(Store &s, const station::Record &rec, std::string *error);

// Test-only: called in storePut just before the commit.
void storeSetBeforeCommit(std::function<void()> hook);

// The schema version this program writes.
int storeSchemaVersion();

// Reads the run with this id back into a record (for the spool's forwarding): 1 found, 0 not
// there, -1 a fault.
int storeGet(Store &s, const std::string &runId, station::Record *out, std::string *error);

// The run ids held, oldest first; false on a fault.
bool storeRunIds(Store &s, std::vector<std::string> *out, std::string *error);

// Removes one run with its rows and measurements; false on a fault.
bool storeRemove(Store &s, const std::string &runId, std::string *error);

// A run's attachment as the store lists it (store_attach.cpp), without its bytes.
struct StoredAttachment {
    std::string name, mediaType, sha256;
    int64_t size = 0;
    bool dropped = false; // its bytes dropped by a prune: listed, no longer kept
};

// The run's attachments in its order, and its notes when `notes` is set: 1 the run found, 0 no
// such run, -1 a fault.
int storeAttachments(Store &s, const std::string &runId, std::vector<StoredAttachment> *out,
                     std::string *error, std::vector<std::string> *notes = nullptr);

// Drops the bytes of the attachments of the runs placed before `beforeMs` (started; imported, for
// a clock not to be trusted), in one transaction; the runs, their listing and their notes stay.
// The number of attachments dropped (`runs`: of how many runs), or -1 on a fault.
int64_t storePruneAttachments(Store &s, int64_t beforeMs, int64_t *runs, std::string *error);
// The retest limit's count: the runs of `serial` at the station `stationName` that tested the
// handset and failed, started at `sinceMs` or later and after the serial's latest release;
// `firstMs` the first of them (0 when none). False on a fault.
bool storeFailsSince(Store &s, const std::string &serial, const std::string &stationName,
                     int64_t sinceMs, int *count, int64_t *firstMs, std::string *error);

// Records a repair of `serial` (requester release): its failures until `atMs` count no more.
bool storeRelease(Store &s, const std::string &serial, int64_t atMs,
                  const std::string &operatorName, const std::string &reason, std::string *error);

} // namespace station
