// The handset's readiness through the bridge: requirements, its label, its daemon started.
#include "run/handset_ready.h"

#include "link/trim.h"
#include "link/wait.h"
#include "model/format.h"

#include <poll.h>

namespace station {

namespace {

constexpr int kBootLookMs = 500;
constexpr int kShellMs = 10000;

// The first line of what the shell said, without its blanks (CR LF line ends).
std::string firstLineOf(const std::string &s) {
    std::string t = trimmed(s);
    size_t nl = t.find_first_of("\r\n");
    return nl == std::string::npos ? t : t.substr(0, nl);
}

} // namespace

Readiness handsetReadiness(const Bridge &bridge, const Requirements &r, int bootMs, int abortFd,
                           const std::function<void()> &booting, std::string *why) {
    if (r.bootCompleted) {
        int64_t deadline = waitNowMs() + bootMs;
        bool told = false;
        std::string said;
        for (;;) {
            AdbResult got =
                bridge.shellRun(std::string("getprop ") + kBootProperty, kShellMs, abortFd);
            said = got.status == 0 ? firstLineOf(got.out) : "";
            if (said == "1")
                break;
            if (!told && booting)
                booting();
            told = true;
            if (waitLeftMs(deadline) <= 0) {
                *why = "the handset did not complete its boot within " + secondsText(bootMs) +
                       " (" + kBootProperty + " " +
                       (said.empty() ? std::string("not set") : "is " + serialShown(said)) + ")";
                return Readiness::Unfit;
            }
            int64_t next = waitNowMs() + kBootLookMs;
            if (next > deadline)
                next = deadline;
            if (waitFor(-1, 0, next, abortFd) == Woken::Aborted)
                return Readiness::Ended;
        }
    }
    if (abortFd >= 0 && waitFor(abortFd, POLLIN, 0, -1) == Woken::Ready)
        return Readiness::Ended;
    HandsetFacts facts;
    for (const std::string &name : requiredProperties(r))
        facts.props.push_back({name, bridge.property(name)});
    if (r.batteryMinPercent)
        facts.capacity =
            bridge.shellRun(std::string("cat ") + kBatteryCapacityFile, kShellMs, abortFd).out;
    if (abortFd >= 0 && waitFor(abortFd, POLLIN, 0, -1) == Woken::Ready)
        return Readiness::Ended;
    *why = requirementsUnmet(r, facts);
    return why->empty() ? Readiness::Ready : Readiness::Unfit;
}

std::string labelMismatch(const std::string &label, const std::string &handsetSerial) {
    if (label == handsetSerial)
        return "";
    return "label " + serialShown(label) + ", handset " + serialShown(handsetSerial);
}

Status daemonAwait(Server *server, const Bridge &bridge, const std::string &daemonStart,
                   int connectMs, const std::function<void(const std::string &)> &started,
                   std::string *error) {
    if (daemonStart.empty()) {
        Status s = server->waitDaemon(connectMs);
        *error = server->error();
        return s;
    }
    int grace = connectMs / 2 < kDaemonStartGraceMs ? connectMs / 2 : kDaemonStartGraceMs;
    Status s = server->waitDaemon(grace);
    // Only a relay that has said nothing yet holds no daemon; anything else is the wait's end.
    if (s != Status::Timeout || !server->connected()) {
        *error = server->error();
        return s;
    }
    if (started)
        started(daemonStart);
    // Its status on a line of its own: the command's own last line may be a comment.
    AdbResult ran = bridge.shellRun(daemonStart + "\necho \"rc=$?\"", kShellMs);
    std::string said = trimmed(ran.out);
    s = server->waitDaemon(connectMs);
    *error = server->error();
    if (s != Status::Timeout)
        return s;
    size_t rc = said.rfind("rc=");
    std::string status = rc == std::string::npos ? "" : firstLineOf(said.substr(rc + 3));
    std::string before = firstLineOf(rc == std::string::npos ? said : said.substr(0, rc));
    std::string how;
    if (ran.status != 0 || rc == std::string::npos)
        how = " (its status unknown" +
              (said.empty() ? std::string() : ": " + serialEscaped(shortName(firstLineOf(said)))) +
              ")";
    else if (status != "0")
        how = " with status " + serialEscaped(status) +
              (before.empty() ? "" : ": " + serialEscaped(shortName(before)));
    *error += "; daemon_start \"" + shortName(daemonStart) + "\" ran" + how;
    return s;
}

} // namespace station
