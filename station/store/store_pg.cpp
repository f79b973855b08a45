// The PostgreSQL back end: one server for the whole factory, through libpq. The connection and
// every statement are waited for on the socket with the caller's deadline, so that a server
// that has gone away costs a run no more than the station's store time.
#include "store/store_db.h"

#include "link/trim.h"
#include "link/wait.h"

#include <libpq-fe.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace station {

namespace {

// The advisory lock that serialises the schema's writers ("qvst").
const char *const kLockSql = "SELECT pg_advisory_xact_lock(1903588212)";

// Takes the place of libpq's default notice processor, which prints the server's notices to
// stderr.
void quiet(void *, const char *) {}

const Oid kByteaOid = 17; // the bytea type's, fixed in every server

// A bytea column as the server sends it in text into its bytes (libpq reads either output form).
std::string byteaBytes(const char *text) {
    size_t n = 0;
    unsigned char *b = PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &n);
    std::string out = b ? std::string(reinterpret_cast<const char *>(b), n) : std::string();
    PQfreemem(b);
    return out;
}

class PgDb : public Db {
  public:
    ~PgDb() override {
        if (conn_)
            PQfinish(conn_);
    }

    Kind kind() const override { return Kind::Postgres; }
    const std::string &error() const override { return error_; }
    void setDeadline(int64_t steadyMs) override { deadline_ = steadyMs; }
    // Lets a caller tell a refused statement from a lost connection: forward() passes over the one
    // run in the first case and stops in the second.
    bool usable() const override { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

    bool connect(const std::string &url, int timeoutMs) {
        deadline_ = timeoutMs > 0 ? station::waitNowMs() + timeoutMs : 0;
        const char *keys[] = {"dbname", nullptr};
        const char *values[] = {url.c_str(), nullptr};
        conn_ = PQconnectStartParams(keys, values, 1);
        if (!conn_)
            return fault("out of memory");
        if (PQstatus(conn_) == CONNECTION_BAD)
            return fault();
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        for (;;) {
            if (st == PGRES_POLLING_OK)
                break;
            if (st == PGRES_POLLING_FAILED)
                return fault();
            if (!wait(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, "connecting"))
                return false;
            st = PQconnectPoll(conn_);
        }
        PQsetNoticeProcessor(conn_, quiet, nullptr);
        if (PQsetnonblocking(conn_, 1) != 0)
            return fault();
        return true;
    }

    bool exec(const std::string &sql, const Params &params, std::vector<Cells> *rows) override {
        return run(sql, params, rows, nullptr);
    }

    bool each(const std::string &sql, const Params &params, const RowFn &fn) override {
        return run(sql, params, nullptr, &fn);
    }

    bool begin() override { return exec("BEGIN", {}, nullptr); }
    bool beginLocked() override {
        if (!begin())
            return false;
        std::vector<Cells> rows;
        // The lock belongs to the transaction, so the server drops it at commit or rollback.
        // Waiting for another holder counts against the deadline like any statement.
        return exec(kLockSql, {}, &rows);
    }

  private:
    // A statement's result rows copied into `rows`, or handed to `fn` from libpq's result.
    bool run(const std::string &sql, const Params &params, std::vector<Cells> *rows,
             const RowFn *fn) {
        if (broken_)
            return false;
        std::vector<std::string> text(params.size());
        std::vector<const char *> values(params.size());
        // Blobs go as bytes (the binary format); every other value as text.
        std::vector<int> lengths(params.size()), formats(params.size());
        for (size_t i = 0; i < params.size(); i++) {
            const Value &v = params[i];
            values[i] = text[i].c_str();
            switch (v.kind) {
            case Value::Null:
                values[i] = nullptr;
                continue;
            case Value::Int:
                text[i] = std::to_string(v.i);
                break;
            case Value::Real: {
                char buf[40];
                snprintf(buf, sizeof buf, "%.17g", v.d);
                text[i] = buf;
                break;
            }
            case Value::Text:
                text[i] = v.s;
                break;
            case Value::Blob:
                text[i] = v.s;
                lengths[i] = static_cast<int>(v.s.size());
                formats[i] = 1;
                break;
            }
            values[i] = text[i].c_str();
        }
        if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                               values.data(), lengths.data(), formats.data(), 0))
            return fault();
        for (;;) {
            int f = PQflush(conn_);
            if (f < 0)
                return fault();
            if (f == 0)
                break;
            if (!wait(POLLIN | POLLOUT, "sending") || !PQconsumeInput(conn_))
                return error_.empty() ? fault() : false;
        }
        bool ok = true;
        for (;;) {
            while (PQisBusy(conn_)) {
                if (!wait(POLLIN, "waiting for the server"))
                    return false;
                if (!PQconsumeInput(conn_))
                    return fault();
            }
            PGresult *r = PQgetResult(conn_);
            if (!r)
                break;
            ExecStatusType st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                if (ok)
                    error_ = prefix() + trimmed(PQresultErrorMessage(r));
                ok = false;
            } else if (rows && st == PGRES_TUPLES_OK) {
                int n = PQntuples(r), m = PQnfields(r);
                for (int i = 0; i < n; i++) {
                    Cells cells;
                    for (int c = 0; c < m; c++) {
                        if (PQgetisnull(r, i, c))
                            cells.push_back(std::nullopt);
                        else if (PQftype(r, c) == kByteaOid)
                            cells.push_back(byteaBytes(PQgetvalue(r, i, c)));
                        else
                            cells.push_back(std::string(PQgetvalue(r, i, c),
                                                        static_cast<size_t>(PQgetlength(r, i, c))));
                    }
                    rows->push_back(std::move(cells));
                }
            } else if (fn && st == PGRES_TUPLES_OK) {
                int n = PQntuples(r), m = PQnfields(r);
                std::vector<const char *> text(m);
                std::vector<size_t> size(m);
                RowView v;
                v.text = text.data();
                v.size = size.data();
                v.columns = m;
                for (int i = 0; i < n; i++) {
                    for (int c = 0; c < m; c++) {
                        bool null = PQgetisnull(r, i, c);
                        text[c] = null ? nullptr : PQgetvalue(r, i, c);
                        size[c] = null ? 0 : static_cast<size_t>(PQgetlength(r, i, c));
                    }
                    (*fn)(v);
                }
            }
            PQclear(r);
        }
        if (PQstatus(conn_) == CONNECTION_BAD) {
            broken_ = true;
            if (ok)
                fault();
            return false;
        }
        return ok;
    }

    // Waits for the socket; false (the connection then unusable) past the deadline. A deadline
    // already past sends nothing more: it ends the wait before the socket is looked at.
    bool wait(short events, const char *what) {
        int fd = PQsocket(conn_);
        if (fd < 0)
            return fault();
        station::Woken w = deadline_ > 0 && station::waitLeftMs(deadline_) == 0
                               ? station::Woken::Timeout
                               : station::waitFor(fd, events, deadline_ > 0 ? deadline_ : -1, -1);
        if (w == station::Woken::Error)
            return fault(strerror(errno));
        if (w == station::Woken::Timeout) {
            broken_ = true;
            error_ = prefix() + "no answer from the server in time (" + what + ")";
            return false;
        }
        return true;
    }

    static std::string trimmed(const char *m) { return station::trimmed(m ? m : ""); }

    std::string prefix() const { return "PostgreSQL: "; }

    // Returns false in every case, so that callers can write `return fault()`. Without `what`, the
    // text is libpq's latest message for the connection.
    bool fault(const char *what = nullptr) {
        error_ = prefix() + (what ? std::string(what) : trimmed(PQerrorMessage(conn_)));
        return false;
    }

    PGconn *conn_ = nullptr;
    // A point in time, not a duration: several statements under one deadline share what is left of
    // it. 0 means no limit.
    int64_t deadline_ = 0;
    bool broken_ = false;
    std::string error_;
};

} // namespace

bool pgCheckUrl(const std::string &url, std::string *error) {
    char *err = nullptr;
    // Only options written in the URL get a value here, so a password from PGPASSWORD doesn't trip
    // the check.
    PQconninfoOption *opts = PQconninfoParse(url.c_str(), &err);
    if (!opts) {
        *error = std::string("bad PostgreSQL URL: ") + (err ? err : "out of memory");
        while (!error->empty() && error->back() == '\n')
            error->pop_back();
        PQfreemem(err);
        return false;
    }
    bool password = false;
    // The list ends at an entry with a null keyword. An empty password, as in "user:@host", counts
    // as none.
    for (PQconninfoOption *o = opts; o->keyword; o++)
        if (strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    PQconninfoFree(opts);
    if (password) {
        *error = "the PostgreSQL URL carries a password: put it in the password file "
                 "(~/.pgpass, PGPASSFILE) or PGPASSWORD instead";
        return false;
    }
    return true;
}

std::unique_ptr<Db> pgOpen(const std::string &url, int timeoutMs, std::string *error) {
    if (!pgCheckUrl(url, error))
        return nullptr;
    auto db = std::make_unique<PgDb>();
    if (!db->connect(url, timeoutMs)) {
        *error = db->error();
        // The destructor finishes the half-made connection, so the message is copied out first.
        return nullptr;
    }
    return db;
}

} // namespace station
