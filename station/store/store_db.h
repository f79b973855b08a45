// The store's database interface (a statement with its parameters, the rows it returns) and the
// back ends' constructors.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// A value bound to a parameter, or read from a result column (NULL as nullopt).
struct Value {
    // Blob: bytes, not text (a SQLite blob, a PostgreSQL bytea), read back as a cell of those
    // bytes.
    enum Kind { Null, Int, Real, Text, Blob } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string s;
    Value() = default;
    Value(int v) : kind(Int), i(v) {}
    Value(int64_t v) : kind(Int), i(v) {}
    Value(double v) : kind(Real), d(v) {}
    Value(const char *v) : kind(Text), s(v) {}
    Value(std::string v) : kind(Text), s(std::move(v)) {}
    Value(const std::optional<double> &v) : kind(v ? Real : Null), d(v.value_or(0)) {}
    static Value blob(std::string bytes) {
        Value v(std::move(bytes));
        v.kind = Blob;
        return v;
    }
};
using Params = std::vector<Value>;
// One result column, as text (NULL as nullopt); a blob's (bytea's) column as its bytes.
using Cell = std::optional<std::string>;
using Cells = std::vector<Cell>; // one result row

// A cell as text, a whole number or a number; NULL as "", 0, 0 (cellRealOrNull: as nullopt).
std::string cellText(const Cell &c);
int64_t cellInt(const Cell &c);
double cellReal(const Cell &c);
std::optional<double> cellRealOrNull(const Cell &c);

// One result row as the back end holds it, for Db::each: each column's text as exec's cells have
// it, NUL-terminated (nullptr: NULL); valid only while the callback runs. The readers read as the
// cell functions above do.
struct RowView {
    const char *const *text = nullptr;
    const size_t *size = nullptr;
    int columns = 0;
    bool null(int c) const { return !text[c]; }
    std::string_view view(int c) const {
        return text[c] ? std::string_view(text[c], size[c]) : std::string_view();
    }
    int64_t integer(int c) const;
    double real(int c) const;
    std::optional<double> realOrNull(int c) const;
};
using RowFn = std::function<void(const RowView &)>;

// "HEAD VALUES ($1, .., $W), ($W+1, ..), ..": `head` ("INSERT INTO t (a, b)") for `count` rows
// of `width` values, the parameters numbered row by row.
std::string dbInsertSql(const char *head, int width, size_t count);

// One back end's connection.
class Db {
  public:
    enum class Kind { Sqlite, Postgres };
    virtual ~Db() = default;
    virtual Kind kind() const = 0;
    // Runs one statement with $N parameters; the result rows go to `rows` when it is set.
    // False on a fault, with error().
    virtual bool exec(const std::string &sql, const Params &params,
                      std::vector<Cells> *rows = nullptr) = 0;
    // The same, handing each result row to `fn` as it is read, with no copy of its cells (for
    // the yield's large reads); `fn` must not use this connection. False on a fault, with
    // error().
    virtual bool each(const std::string &sql, const Params &params, const RowFn &fn) = 0;
    // Opens a run's transaction (BEGIN IMMEDIATE on SQLite, so that a writer waits at the start
    // and never half-way).
    virtual bool begin() = 0;
    // Opens the transaction that serialises writers of the schema and of runs: BEGIN IMMEDIATE
    // on SQLite, BEGIN and an advisory transaction lock on PostgreSQL.
    virtual bool beginLocked() = 0;
    // From now on, a statement that has not completed by this time (station::waitNowMs, ms) fails;
    // 0: no limit. SQLite is local and waits only for its busy time-out.
    virtual void setDeadline(int64_t steadyMs) {}
    // False once the connection can't be used again (lost, or past its deadline): a statement
    // that failed on a usable connection was refused by the store itself.
    virtual bool usable() const { return true; }
    virtual const std::string &error() const = 0;
};

// Opens (or creates) the SQLite file at `path`; `readOnly`: opens an existing file only to read.
std::unique_ptr<Db> sqliteOpen(const std::string &path, bool readOnly, std::string *error);

// Whether this process may write the SQLite file at `path` (and its directory, for the journal).
bool sqliteWritable(const std::string &path);

// The SQLite file at `path` is there and can't be read as a database (not one, or damaged, by
// its quick check); `why` says how. False for a sound file, and for one not there.
bool sqliteDamaged(const std::string &path, std::string *why);

// Connects to the PostgreSQL server `url` within `timeoutMs` (0: no limit of ours).
std::unique_ptr<Db> pgOpen(const std::string &url, int timeoutMs, std::string *error);

// A URL libpq can read and that carries no password; false with the reason.
bool pgCheckUrl(const std::string &url, std::string *error);

} // namespace station
