// A finished run into the store, and store-and-forward: with a spool (a local SQLite store), a
// run the server does not take in time waits there, whole, until it is forwarded.
#pragma once

#include "model/record.h"

#include <string>

namespace store {

struct Target {
    std::string url;    // the store
    std::string spool;  // the local spool, "" for none
    int storeMs = 5000; // the server's time to connect and commit one run
};

// Stores the run. 0: stored (or already there); 1: kept in the spool; -1: stored nowhere.
// `line` says what happened, for the operator. With a spool, what waits there is forwarded
// after the run (each run removed from the spool only after the server committed it).
int storeRun(const Target &t, const factory::Record &rec, std::string *line);

// Forwards the spooled runs to the store: the number forwarded, or -1 when some are left (the
// reason in `error`; `forwarded` holds the count that went).
int storeSync(const Target &t, int *forwarded, std::string *error);

} // namespace store
