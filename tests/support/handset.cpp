// The simulated handset of the end-to-end tests.
#include "handset.h"

#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace handset {

namespace {

void mkdirs(const std::string &path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty())
            continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}

void copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(to.c_str(), 0755);
}

void writeProcFile(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return;
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

void isolate() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("unshare(net): ") + strerror(errno));
        return;
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("unshare(user, net): ") + strerror(errno));
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

Handset::Handset() {
    char tmpl[] = "/tmp/handset.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    for (const char *d : {"/data", "/dev/log", "/sys/power", "/system/bin", "/dev/__properties__"})
        mkdirs(path(d));
    writeFile("/sys/power/wake_lock", "");
    writeFile("/sys/power/wake_unlock", "");
    copyFile(QV_LOGCAT_BIN, path("/system/bin/logcat"));
}

Handset::~Handset() {
    if (daemon_ > 0) {
        kill(-daemon_, SIGKILL);
        waitpid(daemon_, nullptr, 0);
    }
    if (init_ > 0) {
        kill(init_, SIGKILL);
        waitpid(init_, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", root_.c_str());
}

std::string Handset::path(const std::string &rel) const { return root_ + rel; }

void Handset::writeFile(const std::string &rel, const std::string &content) const {
    std::string p = path(rel);
    mkdirs(p.substr(0, p.rfind('/')));
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string Handset::readFile(const std::string &rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Handset::exists(const std::string &rel) const {
    struct stat st;
    return stat(path(rel).c_str(), &st) == 0;
}

void Handset::setProperty(const std::string &key, const std::string &value) const {
    writeFile("/dev/__properties__/" + key, value);
}

std::string Handset::property(const std::string &key) const {
    return readFile("/dev/__properties__/" + key);
}

void Handset::startInit(const std::string &config) {
    std::string conf = root_ + ".init";
    std::string reqs = root_ + ".requests";
    std::ofstream(conf) << config;
    std::ofstream(reqs).close();
    init_ = fork();
    if (init_ == 0) {
        execl(QV_SIMINIT_BIN, "siminit", root_.c_str(), conf.c_str(), reqs.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !exists("/dev/socket/property_service"); i++)
        sleepMs(10);
    if (!exists("/dev/socket/property_service"))
        throw std::runtime_error("siminit did not start");
}

std::vector<std::string> Handset::initRequests() const {
    std::vector<std::string> out;
    std::ifstream in(root_ + ".requests");
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

pid_t Handset::startDaemon() {
    daemon_ = fork();
    if (daemon_ == 0) {
        setpgid(0, 0);
        execl(QV_HSROOT_BIN, "hsroot", root_.c_str(), QV_DAEMON_BIN,
              static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(daemon_, daemon_);
    return daemon_;
}

int Handset::waitDaemonExit(int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        int status;
        pid_t r = waitpid(daemon_, &status, WNOHANG);
        if (r == daemon_) {
            // Leave nothing of its process group behind (the logcat capture).
            kill(-daemon_, SIGKILL);
            daemon_ = -1;
            return status;
        }
        if (waited >= timeout_ms)
            return -1;
        sleepMs(10);
    }
}

std::vector<LogRecord> Handset::log() const {
    std::vector<LogRecord> out;
    std::ifstream in(path("/dev/log/main"));
    std::string line;
    while (std::getline(in, line)) {
        // SEC.USEC P PID TAG: TEXT
        LogRecord r;
        std::istringstream ls(line);
        std::string tagAndText;
        ls >> r.time >> r.prio >> r.pid;
        ls.get();
        std::getline(ls, tagAndText);
        size_t colon = tagAndText.find(": ");
        if (colon == std::string::npos)
            continue;
        r.tag = tagAndText.substr(0, colon);
        r.text = tagAndText.substr(colon + 2);
        out.push_back(r);
    }
    return out;
}

int Handset::countLog(const std::string &text) const {
    int n = 0;
    for (const auto &r : log())
        n += r.text.find(text) != std::string::npos;
    return n;
}

bool Handset::waitForLog(const std::string &text, int timeout_ms) const {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (countLog(text) > 0)
            return true;
        sleepMs(20);
    }
    return false;
}

bool Handset::wakeLockHeld(const std::string &name) const {
    auto count = [&](const std::string &rel) {
        std::istringstream in(readFile(rel));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line == name;
        return n;
    };
    return count("/sys/power/wake_lock") > count("/sys/power/wake_unlock");
}

} // namespace handset
