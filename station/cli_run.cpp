// requester run [--profile FILE] [--station FILE] [--serial SN] [--operator NAME] [--json FILE]
//               [--junit FILE] [--ask] [--name NAME] [--timeout MS] [--expect-pid PID] [TEST...]
// requester list [--profile FILE]
//
// run plays the engineering-mode server, waits for the daemon and runs the named tests (all of
// the profile's when none are named), printing a line per test and a summary; --json and
// --junit write the same run as a JSON report and as JUnit XML, each checked before anything
// runs and written through a temporary name. --ask with a terminal asks the operator to judge
// what no reply can. Exit status: 0 no test failed, 1 usage, a bad profile or station file or a
// report path that can't be created (nothing run), 2 the daemon can't be reached or the link is
// lost, 3 a test failed, 5 a report could not be written (when the run itself passed).
#include "cli_options.h"
#include "console.h"
#include "daemon_link.h"
#include "output.h"
#include "profile.h"
#include "runner.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads a profile or station file, at most one byte over the parsers' limit (which refuse it).
bool readFile(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> buf(factory::kMaxFileBytes + 1);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad())
        return false;
    out->assign(buf.data(), static_cast<size_t>(in.gcount()));
    return true;
}

// The profile of the command line (the built-in one without --profile); false after saying why.
bool loadProfile(const char *who, const std::string &path, factory::Profile *profile) {
    std::string text, error;
    if (path.empty()) {
        *profile = factory::builtinProfile();
        return true;
    }
    errno = 0;
    if (!readFile(path, &text)) {
        fprintf(stderr, "%s: can't read profile %s: %s\n", who, path.c_str(),
                strerror(errno ? errno : EIO));
        return false;
    }
    if (!factory::parseProfile(text, path, profile, &error)) {
        fprintf(stderr, "%s: %s\n", who, error.c_str());
        return false;
    }
    return true;
}

} // namespace

int listMain(const factory::CommandLine &c) {
    if (c.profile.empty()) {
        for (const auto &t : factory::catalogue())
            printf("%-10s %-22s %s\n", t.name, t.instance, t.checks);
        return 0;
    }
    factory::Profile profile;
    if (!loadProfile("requester list", c.profile, &profile))
        return 1;
    printf("profile %s, %zu rows (sha256 %s)\n", profile.name.c_str(), profile.tests.size(),
           profile.hash.c_str());
    for (const auto &t : profile.tests) {
        std::string params = factory::paramsText(t);
        printf("%-24s %-10s %s\n", t.name.c_str(), t.test.c_str(),
               params.empty() ? "-" : params.c_str());
    }
    return 0;
}

int runMain(const factory::CommandLine &o) {
    std::string text, error;
    factory::Profile profile;
    if (!loadProfile("requester run", o.profile, &profile))
        return 1;
    factory::Station station;
    if (!o.station.empty()) {
        errno = 0;
        if (!readFile(o.station, &text)) {
            fprintf(stderr, "requester run: can't read station %s: %s\n", o.station.c_str(),
                    strerror(errno ? errno : EIO));
            return 1;
        }
        if (!factory::parseStation(text, o.station, &station, &error)) {
            fprintf(stderr, "requester run: %s\n", error.c_str());
            return 1;
        }
    }
    std::vector<factory::TestSpec> items;
    if (!factory::selectTests(profile, o.operands, &items, &error)) {
        fprintf(stderr, "requester run: %s\n", error.c_str());
        return 1;
    }
    if (!o.json.empty() && o.json == o.junit) {
        fprintf(stderr, "requester run: --json and --junit name the same file %s\n",
                o.json.c_str());
        return 1;
    }
    // The reports' paths, before anything runs: a report that can't be written is found now.
    if (!factory::checkOutputs({o.json, o.junit}, &error)) {
        fprintf(stderr, "requester run: can't create the report %s\n", error.c_str());
        return 1;
    }
    if (o.timeoutMs > 0)
        station.connectMs = o.timeoutMs;
    std::string name = o.name.empty() ? req::kDefaultName : o.name;

    req::Server server;
    req::expectPidNoisily(&server, o.expectPid);
    if (server.listen(name) != req::Status::Ok) {
        fprintf(stderr, "requester: listen: %s\n", server.error().c_str());
        return 2;
    }
    printf("profile %s, %zu tests; waiting for the daemon on @%s\n", profile.name.c_str(),
           items.size(), name.c_str());
    fflush(stdout);
    if (server.waitDaemon(station.connectMs) != req::Status::Ok) {
        fprintf(stderr, "requester: waiting for the daemon: %s\n", server.error().c_str());
        return 2;
    }

    factory::Operator op;
    bool asking = o.ask && isatty(STDIN_FILENO);
    if (o.ask && !asking)
        fprintf(stderr, "requester run: --ask without a terminal: nobody is asked\n");
    if (asking) {
        op.ask = factory::askTerminal;
        op.tell = [](const std::string &t) { fprintf(stderr, "  >> %s\n", t.c_str()); };
    }
    factory::Record rep = factory::runTests(server, items, station, asking ? &op : nullptr,
                                            [](const factory::Row &row) {
                                                printf("%s\n", factory::rowLine(row).c_str());
                                                fflush(stdout);
                                            });
    rep.profileName = profile.name;
    rep.profileSha256 = profile.hash;
    rep.serial = o.serial;
    rep.operatorName = o.operatorName;
    printf("%s\n", factory::summaryLine(rep).c_str());
    fflush(stdout);
    int status = factory::exitStatus(rep);
    bool written = true;
    if (!o.json.empty() && !factory::writeOutput(o.json, factory::reportJson(rep), &error)) {
        fprintf(stderr, "requester run: can't write the JSON report %s\n", error.c_str());
        written = false;
    }
    if (!o.junit.empty() && !factory::writeOutput(o.junit, factory::reportJunit(rep), &error)) {
        fprintf(stderr, "requester run: can't write the JUnit report %s\n", error.c_str());
        written = false;
    }
    return !written && status == 0 ? 5 : status;
}
