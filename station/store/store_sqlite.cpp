// The SQLite back end: the station's own store, one file. WAL mode and a busy time-out let
// several requester processes of one station write at once.
#include "store/store_db.h"
#include "model/format.h"

#include <sqlite3.h>
#include <unistd.h>

#include <map>

namespace station {

namespace {

const int kBusyMs = 10000;

class SqliteDb : public Db {
  public:
    ~SqliteDb() override {
        for (auto &s : stmts_)
            sqlite3_finalize(s.second);
        sqlite3_close(db_);
    }

    Kind kind() const override { return Kind::Sqlite; }
    const std::string &error() const override { return error_; }

    // `name`: the file's name in messages when `path` is a URI.
    bool open(const std::string &path, bool readOnly, const std::string &name = "") {
        path_ = name.empty() ? path : name;
        int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (!name.empty())
            flags |= SQLITE_OPEN_URI;
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK)
            return fault();
        sqlite3_busy_timeout(db_, kBusyMs);
        sqlite3_extended_result_codes(db_, 1);
        return true;
    }

    bool exec(const std::string &sql, const Params &params, std::vector<Cells> *rows) override {
        return run(sql, params, rows, nullptr);
    }

    bool each(const std::string &sql, const Params &params, const RowFn &fn) override {
        return run(sql, params, nullptr, &fn);
    }

    bool begin() override { return exec("BEGIN IMMEDIATE", {}, nullptr); }
    bool beginLocked() override { return begin(); }

    // The last fault was the file's own: not a database, or damaged.
    bool damagedFault() const {
        return lastFault_ == SQLITE_NOTADB || lastFault_ == SQLITE_CORRUPT;
    }

    // A fault of the file, its locks or the machine ends a forwarding; one of the statement's own
    // (a constraint, a trigger's refusal) leaves the store usable for the next run.
    bool usable() const override {
        switch (lastFault_) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_NOTADB:
            return false;
        default:
            return true;
        }
    }

  private:
    // A statement's result rows copied into `rows`, or handed to `fn` as they are read.
    bool run(const std::string &sql, const Params &params, std::vector<Cells> *rows,
             const RowFn *fn) {
        sqlite3_stmt *st = prepared(sql);
        if (!st)
            return false;
        for (size_t i = 0; i < params.size(); i++) {
            std::string name = "$" + std::to_string(i + 1);
            int at = sqlite3_bind_parameter_index(st, name.c_str());
            if (at == 0)
                continue;
            const Value &v = params[i];
            int rc = SQLITE_OK;
            switch (v.kind) {
            case Value::Null:
                rc = sqlite3_bind_null(st, at);
                break;
            case Value::Int:
                rc = sqlite3_bind_int64(st, at, v.i);
                break;
            case Value::Real:
                rc = sqlite3_bind_double(st, at, v.d);
                break;
            case Value::Text:
                rc = sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()),
                                       SQLITE_TRANSIENT);
                break;
            case Value::Blob:
                rc = sqlite3_bind_blob64(st, at, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
                break;
            }
            if (rc != SQLITE_OK)
                return reset(st), fault();
        }
        for (;;) {
            int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                return reset(st), fault();
            if (rows) {
                Cells cells;
                int n = sqlite3_column_count(st);
                for (int c = 0; c < n; c++) {
                    int type = sqlite3_column_type(st, c);
                    if (type == SQLITE_NULL) {
                        cells.push_back(std::nullopt);
                    } else if (type == SQLITE_BLOB) {
                        const void *b = sqlite3_column_blob(st, c);
                        size_t n = static_cast<size_t>(sqlite3_column_bytes(st, c));
                        cells.push_back(n ? std::string(static_cast<const char *>(b), n) : "");
                    } else {
                        const unsigned char *t = sqlite3_column_text(st, c);
                        cells.push_back(
                            std::string(reinterpret_cast<const char *>(t),
                                        static_cast<size_t>(sqlite3_column_bytes(st, c))));
                    }
                }
                rows->push_back(std::move(cells));
            } else if (fn) {
                int n = sqlite3_column_count(st);
                text_.assign(n, nullptr);
                size_.assign(n, 0);
                for (int c = 0; c < n; c++) {
                    if (sqlite3_column_type(st, c) == SQLITE_NULL)
                        continue;
                    // The text first, then its length, as the interface asks.
                    text_[c] = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                    size_[c] = static_cast<size_t>(sqlite3_column_bytes(st, c));
                    if (!text_[c])
                        return reset(st), fault();
                }
                RowView v;
                v.text = text_.data();
                v.size = size_.data();
                v.columns = n;
                (*fn)(v);
            }
        }
        reset(st);
        return true;
    }

    sqlite3_stmt *prepared(const std::string &sql) {
        auto it = stmts_.find(sql);
        if (it != stmts_.end())
            return it->second;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK) {
            fault();
            return nullptr;
        }
        stmts_[sql] = st;
        return st;
    }

    void reset(sqlite3_stmt *st) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }

    bool fault() {
        lastFault_ = db_ ? sqlite3_errcode(db_) & 0xff : SQLITE_NOMEM;
        error_ = path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }

    sqlite3 *db_ = nullptr;
    int lastFault_ = SQLITE_OK;
    std::string path_, error_;
    std::map<std::string, sqlite3_stmt *> stmts_;
    std::vector<const char *> text_; // a row's cells for each()
    std::vector<size_t> size_;
};

} // namespace

std::unique_ptr<Db> sqliteOpen(const std::string &path, bool readOnly, std::string *error) {
    auto db = std::make_unique<SqliteDb>();
    if (!db->open(path, readOnly)) {
        *error = db->error();
        return nullptr;
    }
    std::vector<Cells> rows;
    if (!readOnly || db->exec("SELECT count(*) FROM sqlite_master", {}, &rows))
        return db;
    // A file in WAL mode whose shared-memory file can't be made here (a directory this user
    // can't write): read as an immutable file, the runs as they are at this moment.
    std::string uri = "file:";
    for (char c : path) {
        if (c == '?' || c == '#' || c == '%')
            uri += station::fmt("%%%02X", static_cast<unsigned char>(c));
        else
            uri += c;
    }
    auto frozen = std::make_unique<SqliteDb>();
    if (!frozen->open(uri + "?immutable=1", true, path)) {
        *error = frozen->error();
        return nullptr;
    }
    return frozen;
}

bool sqliteWritable(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(path.c_str(), W_OK) == 0 && access(dir.c_str(), W_OK) == 0;
}

bool sqliteDamaged(const std::string &path, std::string *why) {
    SqliteDb db;
    if (!db.open(path, true))
        return false; // not there, or not readable: no fault of its bytes
    std::vector<Cells> rows;
    if (!db.exec("PRAGMA quick_check", {}, &rows)) {
        *why = db.error();
        return db.damagedFault();
    }
    if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == std::string("ok"))
        return false;
    *why = path + ": " + (rows.empty() || !rows[0][0] ? "damaged" : *rows[0][0]);
    return true;
}

} // namespace station
