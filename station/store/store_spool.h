// A finished run into the store, and store-and-forward: with a spool (a local SQLite store), a
// run the server does not take in time waits there, whole, until it is forwarded.
#pragma once

#include "model/record.h"
#include "store/store.h"

#include <functional>
#include <memory>
#include <string>

namespace station {

struct Target {
    std::string url;    // the store
    std::string spool;  // the local spool, "" for none
    int storeMs = 5000; // the server's time to connect and commit one run
    // Told when a spool that can't be opened is moved aside (the line for the operator).
    std::function<void(const std::string &)> warn;
};

// Opens the spool at `path`, made when there is none. A file there that can't be read as a
// database (not one, damaged) is moved aside to "PATH.damaged-YYYYMMDDTHHMMSSZ" with its
// journal files, a new spool is started, `aside` names where the old one went (else "") and
// `damage` what is wrong with it. nullptr on a fault (a file that is some other program's, a
// spool that can't be written).
std::unique_ptr<Store> spoolOpen(const std::string &path, std::string *aside, std::string *damage,
                                 std::string *error);

// The operator's line for a spool moved aside.
std::string spoolWarning(const Target &t, const std::string &aside, const std::string &damage);

// Stores the run. 0: stored (or already there); 1: kept in the spool; -1: stored nowhere.
// `line` says what happened, for the operator. With a spool, what waits there is forwarded
// after the run (each run removed from the spool only after the server committed it).
int storeRun(const Target &t, const station::Record &rec, std::string *line);

// Forwards the spooled runs to the store: the number forwarded, or -1 when some are left (the
// reason in `error`; `forwarded` holds the count that went). A run the store refuses stays in
// the spool, named in `error`, and the others go on; a run that can't be read is passed over.
// A spool that is not there is refused, not made.
int storeSync(const Target &t, int *forwarded, std::string *error);

// Forwards every run that can still be read from `old`, a spool moved aside (opened read-only,
// never changed): the number forwarded, or -1 when some could not be read or forwarded (why in
// `error`, `forwarded` the count that went).
int storeSalvage(const Target &t, const std::string &old, int *forwarded, std::string *error);

} // namespace station
