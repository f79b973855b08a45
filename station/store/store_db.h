// The back ends' constructors, for store.cpp.
#pragma once

#include "store/store.h"

namespace store {

// Opens (or creates) the SQLite file at `path`.
std::unique_ptr<Db> sqliteOpen(const std::string &path, std::string *error);

// Connects to the PostgreSQL server `url` within `timeoutMs` (0: no limit of ours).
std::unique_ptr<Db> pgOpen(const std::string &url, int timeoutMs, std::string *error);

// A URL libpq can read and that carries no password; false with the reason.
bool pgCheckUrl(const std::string &url, std::string *error);

// The steady clock in milliseconds, for deadlines.
int64_t steadyNowMs();

} // namespace store
