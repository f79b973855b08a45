// A real PostgreSQL server for the store's tests: a scratch cluster in a directory of its own,
// on a unix socket there and no TCP port, run as the "postgres" user when the tests run as
// root (initdb and postgres refuse root). One per test program.
#pragma once

#include <string>

namespace pgtest {

class Server {
  public:
    // Makes the cluster and starts it; ok() false (with why()) when that fails.
    Server();
    ~Server(); // stops the server and removes the directory

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    // "postgresql:///DB?host=DIR&user=postgres".
    std::string url(const std::string &db = "postgres") const;
    bool stop();  // pg_ctl stop -m immediate
    bool start(); // pg_ctl start, waiting until it takes connections
    // Stops (SIGSTOP) or continues (SIGCONT) the server's processes: a server that hangs.
    bool freeze(bool stopped);
    // Runs SQL through psql; its output (unaligned, tuples only) in `out`.
    bool psql(const std::string &sql, std::string *out = nullptr,
              const std::string &db = "postgres");

  private:
    bool sh(const std::string &cmd, std::string *out = nullptr);
    std::string dir_, bin_, as_;
    bool ok_ = false;
    std::string why_;
};

} // namespace pgtest
