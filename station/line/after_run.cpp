// The handset after its run: the operator's instruction, the power commands, the control lines.
#include "line/after_run.h"

#include "link/bridge.h"
#include "link/trim.h"

#include <vector>

namespace station {

namespace {

// The time the bridge takes to deliver a power command; the shell that runs it ends with the
// handset, or is given up after this.
constexpr int kPowerCommandMs = 10000;

} // namespace

std::string afterRunInstruction(const Station &station, Outcome outcome) {
    auto it = station.instructions.find(outcomeName(outcome));
    if (it != station.instructions.end())
        return it->second;
    switch (outcome) {
    case Outcome::Pass:
        return "passed: remove it";
    case Outcome::Fail:
        return "failed: to the repair bin";
    case Outcome::Aborted:
        return "aborted: retest it, or set it aside";
    case Outcome::LinkLost:
        return "link lost: check the cable, then retest it";
    case Outcome::Refused:
        return "refused: check its serial, set it aside";
    case Outcome::NotTested:
        return "not tested: set it aside";
    case Outcome::StationFault:
        return "station fault: retest it once the station is mended";
    }
    return "";
}

bool handsetPower(const std::string &adb, const std::string &serial, bool powerOff,
                  std::string *why) {
    std::vector<std::string> args{"-s", serial, "shell", powerOff ? "reboot -p" : "reboot"};
    AdbResult r = adbRun(adb, args, kPowerCommandMs);
    // The client's own faults: no such handset, no server. What the handset's shell said before
    // it went is no fault (a 4.4 shell reports no exit status).
    std::string out = trimmed(r.out);
    if (out.rfind("error:", 0) == 0 || out.find("\nerror:") != std::string::npos) {
        *why = out;
        return false;
    }
    return true;
}

bool parseControlLine(const std::string &line, std::string *slot, std::string *action) {
    std::string t = trimmed(line);
    size_t first = t.find_first_of(" \t");
    if (first == std::string::npos)
        return false;
    std::string word = trimmed(t.substr(first));
    if (word != "retest" && word != "abort")
        return false;
    *slot = t.substr(0, first);
    *action = word;
    return true;
}

} // namespace station
