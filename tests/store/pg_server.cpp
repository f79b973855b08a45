#include "pg_server.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pgtest {

namespace {

std::string findBin() {
    for (const char *v : {"17", "16", "15", "14", "13"}) {
        std::string b = std::string("/usr/lib/postgresql/") + v + "/bin";
        if (access((b + "/pg_ctl").c_str(), X_OK) == 0)
            return b;
    }
    return "";
}

} // namespace

Server::Server() {
    bin_ = findBin();
    if (bin_.empty()) {
        why_ = "no PostgreSQL under /usr/lib/postgresql (tools/deps.sh installs it)";
        return;
    }
    char tmpl[] = "/tmp/qvpg.XXXXXX";
    if (!mkdtemp(tmpl)) {
        why_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    if (geteuid() == 0) {
        as_ = "runuser -u postgres -- ";
        if (!sh("chown postgres: " + dir_)) {
            why_ = "chown postgres " + dir_ + " failed";
            return;
        }
    }
    chmod(dir_.c_str(), 0755);
    std::string out;
    if (!sh(as_ + bin_ + "/initdb --no-sync -A trust -U postgres -E UTF8 -D " + dir_ + "/data",
            &out)) {
        why_ = "initdb failed: " + out;
        return;
    }
    ok_ = start();
}

Server::~Server() {
    if (!dir_.empty()) {
        sh(as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop");
        sh("rm -rf " + dir_);
    }
}

std::string Server::url(const std::string &db) const {
    return "postgresql:///" + db + "?host=" + dir_ + "&user=postgres";
}

bool Server::start() {
    std::string out;
    bool ok = sh(as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                     "/log -w -t 60 -o \"-c listen_addresses='' -k " + dir_ +
                     " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                     " -c max_connections=60\" start",
                 &out);
    if (!ok)
        why_ = "pg_ctl start failed: " + out;
    return ok;
}

bool Server::stop() {
    std::string out;
    bool ok = sh(as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop", &out);
    if (!ok)
        why_ = "pg_ctl stop failed: " + out;
    return ok;
}

bool Server::freeze(bool stopped) {
    std::ifstream pidFile(dir_ + "/data/postmaster.pid");
    long postmaster = 0;
    if (!(pidFile >> postmaster) || postmaster <= 0)
        return false;
    // The postmaster and its children (the backends), from /proc.
    std::vector<long> pids{postmaster};
    if (DIR *d = opendir("/proc")) {
        while (struct dirent *e = readdir(d)) {
            long pid = atol(e->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == postmaster)
                pids.push_back(pid);
        }
        closedir(d);
    }
    for (long pid : pids)
        kill(static_cast<pid_t>(pid), stopped ? SIGSTOP : SIGCONT);
    return true;
}

bool Server::psql(const std::string &sql, std::string *out, const std::string &db) {
    std::string file = dir_ + "/q.sql";
    std::ofstream(file) << sql;
    return sh(bin_ + "/psql -X -q -At -v ON_ERROR_STOP=1 -h " + dir_ + " -U postgres -d " + db +
                  " -f " + file,
              out);
}

bool Server::sh(const std::string &cmd, std::string *out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int rc = pclose(p);
    if (out)
        *out = text;
    return rc == 0;
}

} // namespace pgtest
