// The simulated WLAN tester for end-to-end tests (sim_tester.h).
#include "sim_tester.h"
#include "program.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace testerline {

SimTester::SimTester(const std::string &config, const std::vector<std::string> &extra) {
    dir_ = program::programTempDir("/tmp/simtester.XXXXXX");
    std::string cfg = program::programWrite(dir_, "tester.json", config);
    std::vector<std::string> args{
        cfg, "--listen", "127.0.0.1:0", "--port-file", dir_ + "/port", "--log", dir_ + "/log"};
    args.insert(args.end(), extra.begin(), extra.end());
    program::ProgramIo io;
    io.outPath = dir_ + "/out";
    pid_ = program::programStart(QV_SIMTESTER_BIN, args, io);
    // Bound at once, or never: a bad configuration ends it.
    for (int i = 0; i < 1000 && port_ == 0 && pid_ > 0; i++) {
        port_ = atoi(program::programRead(dir_ + "/port").c_str());
        if (port_ == 0)
            usleep(10000);
    }
}

SimTester::~SimTester() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        program::programFinish(pid_);
    }
    if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
    }
}

std::string SimTester::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string SimTester::log() const { return program::programRead(dir_ + "/log"); }
std::string SimTester::output() const { return program::programRead(dir_ + "/out"); }

long SimTester::busyMs() const {
    std::istringstream in(log());
    std::string line;
    long busy = 0;
    while (std::getline(in, line)) {
        long start = 0, end = 0;
        std::istringstream words(line);
        if (words >> start >> end)
            busy += end - start;
    }
    return busy;
}

void SimTester::down() const { kill(pid_, SIGUSR1); }
void SimTester::up() const { kill(pid_, SIGUSR2); }

ScpiClient::ScpiClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        error_ = errno;
        close(fd_);
        fd_ = -1;
    }
}

ScpiClient::~ScpiClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool ScpiClient::send(const std::string &line) {
    std::string s = line + "\n";
    return fd_ >= 0 &&
           ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::string ScpiClient::read(int timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        long spent = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        struct pollfd p = {fd_, POLLIN, 0};
        if (fd_ < 0 || spent >= timeoutMs || poll(&p, 1, static_cast<int>(timeoutMs - spent)) <= 0)
            return "";
        char b[512];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) {
            closed_ = true;
            return "";
        }
        buf_.append(b, static_cast<size_t>(n));
    }
}

std::string ScpiClient::ask(const std::string &line, int timeoutMs) {
    return send(line) ? read(timeoutMs) : "";
}

} // namespace testerline
