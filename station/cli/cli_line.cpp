// requester line --station FILE --profile FILE [--store URL [--spool PATH]] [--reports DIR]
//                [--view [ADDR:]PORT] [--operator NAME] [--answers FD|PATH] [--relay FILE]
//                [--mode production|engineering]
//
// The line (line/line.h): every handset plugged into the station's bridge runs the profile, side
// by side, until a signal ends it; with the station's golden handsets each slot is locked until
// one of them verifies it. Exit status: 1 usage or a file, store, reports directory or view that
// can't be had, or a profile production may not run (nothing run), 4 ended by a signal.
#include "cli/cli_line.h"

#include "cli/cli_files.h"
#include "cli/console.h"
#include "cli/handset_link.h"
#include "cli/interrupt.h"
#include "line/line.h"
#include "line/line_store.h"
#include "link/bridge.h"
#include "report/output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The live view's place without one given: the station file's, else this.
const char kViewAddress[] = "127.0.0.1";

// Standard input carries answer lines when it is a terminal or a pipe (not a file, not
// /dev/null).
bool stdinAnswers() {
    struct stat st;
    return isatty(STDIN_FILENO) ||
           (fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

// The reports' directory is there and takes a file (one made and removed): false with the reason,
// in the directory's words.
bool reportsWritable(const std::string &dir, std::string *why) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return *why = errno == ENOENT ? "no such directory" : strerror(errno), false;
    if (!S_ISDIR(st.st_mode))
        return *why = "not a directory", false;
    std::string probe = dir + "/.line-check", error;
    if (!station::checkOutputs({probe}, &error)) {
        // "PROBE: why": the why alone.
        *why = error.compare(0, probe.size() + 2, probe + ": ") == 0
                   ? error.substr(probe.size() + 2)
                   : error;
        return false;
    }
    return true;
}

} // namespace

int lineMain(const station::CommandLine &c) {
    const char *who = "requester line";
    std::string error;
    station::LineSetup s;
    if (!station::profileLoad(who, c.profile, &s.profile) ||
        !station::stationLoad(who, c.station, &s.station))
        return 1;
    if (!station::selectTests(s.profile, {}, &s.items, &error) || s.items.empty()) {
        fprintf(stderr, "requester line: %s\n", error.empty() ? "nothing to run" : error.c_str());
        return 1;
    }
    s.mode = station::runModeFromName(c.runMode).value_or(station::RunMode::Production);
    std::string unapproved = station::profileUnapproved(s.profile, s.station);
    if (s.mode == station::RunMode::Production && !unapproved.empty()) {
        fprintf(stderr, "requester line: %s\n", unapproved.c_str());
        return 1;
    }
    if (!s.station.golden.serials.empty()) {
        if (!station::profileLoad(who, s.station.golden.profile, &s.goldenProfile))
            return 1;
        if (!station::selectTests(s.goldenProfile, {}, &s.goldenItems, &error) ||
            s.goldenItems.empty()) {
            fprintf(stderr, "requester line: the golden profile %s: %s\n",
                    s.station.golden.profile.c_str(),
                    error.empty() ? "nothing to run" : error.c_str());
            return 1;
        }
    }
    s.adb = station::adbFind();
    if (s.adb.empty()) {
        fprintf(stderr, "requester line: no adb on the PATH (the debug bridge's client, Debian's "
                        "package adb)\n");
        return 1;
    }
    s.relays = station::relaySetOf(c.relay);
    if (!c.reports.empty() && !reportsWritable(c.reports, &error)) {
        fprintf(stderr, "requester line: can't write reports in %s: %s\n", c.reports.c_str(),
                error.c_str());
        return 1;
    }
    if (!c.store.empty() && !station::storeCheck(c.store, c.spool, "requester line: ", &error)) {
        fprintf(stderr, "requester line: %s\n", error.c_str());
        return 1;
    }
    if ((!s.station.factory.url.empty() &&
         !station::factoryOpen(s.station.factory, &s.factory, &error)) ||
        !station::retestCheck(s.station, c.store, &error)) {
        fprintf(stderr, "requester line: %s: %s\n", c.station.c_str(), error.c_str());
        return 1;
    }
    if (!c.view.empty()) {
        if (!station::parseViewAddress(c.view, &s.viewAddress, &s.viewPort))
            return 1; // refused by the parser already
        if (s.viewAddress.empty())
            s.viewAddress = s.station.viewAddress.empty() ? kViewAddress : s.station.viewAddress;
        s.view = true;
    } else if (!s.station.viewAddress.empty()) {
        s.viewAddress = s.station.viewAddress;
        s.viewPort = s.station.viewPort;
        s.view = true;
    }
    if (!c.answers.empty()) {
        station::TextInput in;
        if (!station::answersSource(c.answers, &in, &error)) {
            fprintf(stderr, "requester line: %s\n", error.c_str());
            return 1;
        }
        s.answers.push_back(in);
    }
    if (stdinAnswers()) {
        station::TextInput in;
        in.fd = STDIN_FILENO;
        in.own = false;
        in.name = "standard input";
        s.answers.push_back(in);
    }
    s.store = c.store;
    s.spool = c.spool;
    s.reports = c.reports;
    s.operatorName = c.operatorName;

    station::interruptInstall();
    s.control.aborts = station::interruptCount;
    s.control.abortWhy = [] { return std::string(station::interruptName()); };
    s.control.abortFd = station::interruptFd(1);
    s.control.atOnceFd = station::interruptFd(2);
    return station::lineRun(s);
}
