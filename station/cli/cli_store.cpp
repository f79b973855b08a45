// requester import FILE... --store URL
// requester sync --spool PATH --store URL [--station FILE]
// requester sync --salvage PATH --store URL [--station FILE]
// requester yield --store URL [--profile NAME] [--station NAME] [--since TIME] [--until TIME]
//                 [--json] [--html FILE]
//
// import stores JSON reports written elsewhere; sync forwards the runs a server did not take in
// time from the spool (--salvage: what can still be read from a spool moved aside as damaged);
// yield prints the stored runs' yield. import and run make a SQLite store that is not there;
// sync and yield refuse one. Exit status: 0 done, 1 usage (a store no spelling names) or a
// refused file (import goes on with the other files), 2 the store or spool can't be opened or
// written, or runs are left in the spool.
#include "cli/cli_store.h"

#include "cli/cli_files.h"
#include "cli/cli_options.h"
#include "factory/factory.h"
#include "model/file_read.h"
#include "model/format.h"
#include "model/profile.h"
#include "report/import.h"
#include "report/output.h"
#include "store/store.h"
#include "store/store_spool.h"
#include "yield/yield.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

bool storeTimeArg(const std::string &text, const char *what, std::optional<int64_t> *out,
                  std::string *why) {
    if (text.empty())
        return true;
    int64_t ms = 0;
    if (!station::parseStationTime(text, &ms)) {
        *why = std::string("bad ") + what + " \"" + text +
               "\" (expected a date and time, in the station's local time or with a zone: " +
               "2026-12-21, 2026-12-21 05:00, 2026-12-21T05:00+01:00, 2026-12-21T05:00:00Z)";
        return false;
    }
    *out = ms;
    return true;
}

bool storeUrlsSpelled(const char *mode, const std::vector<const std::string *> &urls) {
    std::string error;
    for (const std::string *u : urls)
        if (!u->empty() && !station::storeCheckUrl(*u, &error)) {
            fprintf(stderr, "requester %s: %s\nrequester %s --help shows the usage\n", mode,
                    error.c_str(), mode);
            return false;
        }
    return true;
}

int importMain(const station::CommandLine &p) {
    std::string error;
    if (!storeUrlsSpelled("import", {&p.store}))
        return 1;
    std::unique_ptr<station::Store> s = station::storeOpen(p.store, 0, &error);
    if (!s) {
        fprintf(stderr, "requester import: %s\n", error.c_str());
        return 2;
    }
    int stored = 0, already = 0, refused = 0;
    for (const auto &file : p.operands) {
        std::string text;
        station::Record rec;
        if (!station::fileRead(file, std::string::npos, &text)) {
            fprintf(stderr, "requester import: %s: %s\n", file.c_str(), strerror(errno));
            refused++;
            continue;
        }
        std::vector<station::ListedAttachment> listed;
        if (!station::importReport(text, file, &rec, &listed, &error)) {
            fprintf(stderr, "requester import: refused %s\n", error.c_str());
            refused++;
            continue;
        }
        size_t noted = rec.notes.size();
        station::importAttachments(file, listed, &rec);
        for (size_t i = noted; i < rec.notes.size(); i++)
            printf("%s: %s\n", file.c_str(), rec.notes[i].c_str());
        station::importPlace(&rec, station::utcNowMs());
        if (rec.clockSuspect)
            printf("%s: its clock reads %s, before this requester was built: its times kept and"
                   " flagged, the yield places it at its import (%s)\n",
                   file.c_str(), station::utcIso(rec.startMs, false).c_str(),
                   station::utcIso(rec.importedMs, false).c_str());
        int put = station::storePut(*s, rec, &error);
        if (put < 0) {
            fprintf(stderr, "requester import: %s: %s\n", file.c_str(), error.c_str());
            return 2;
        }
        put ? stored++ : already++;
    }
    printf("%d stored, %d already there, %d refused\n", stored, already, refused);
    return refused ? 1 : 0;
}

// sync --factory: the reports the factory did not take yet, published; 0 when none is left.
int outboxSync(const std::string &stationFile) {
    station::Station st;
    if (!station::stationLoad("requester sync", stationFile, &st))
        return 1;
    if (st.factory.url.empty()) {
        fprintf(stderr, "requester sync: %s names no factory (\"factory\": {\"url\": ...})\n",
                stationFile.c_str());
        return 1;
    }
    station::Factory f;
    std::string error, why;
    if (!station::factoryOpen(st.factory, &f, &error)) {
        fprintf(stderr, "requester sync: %s: %s\n", stationFile.c_str(), error.c_str());
        return 1;
    }
    int delivered = 0, left = 0;
    if (!station::outboxDeliver(f, &delivered, &left, &why, &error)) {
        fprintf(stderr, "requester sync: %s\n", error.c_str());
        return 2;
    }
    if (left > 0) {
        fprintf(stderr,
                "requester sync: %d reports published to the factory from %s; %d left (%s)\n",
                delivered, f.settings.outbox.c_str(), left, why.c_str());
        return 2;
    }
    printf("%d reports published to the factory from %s\n", delivered, f.settings.outbox.c_str());
    return 0;
}

int syncMain(const station::CommandLine &p) {
    if (!storeUrlsSpelled("sync", {&p.store, &p.spool, &p.salvage}))
        return 1;
    if (p.factory) {
        int r = outboxSync(p.station);
        if (r != 0 || (p.store.empty() && p.spool.empty() && p.salvage.empty()))
            return r;
    }
    station::Target t;
    t.url = p.store;
    t.spool = p.spool;
    if (!p.station.empty()) {
        station::Station st;
        if (!station::stationLoad("requester sync", p.station, &st))
            return 1;
        t.storeMs = st.storeMs;
    }
    int n = 0;
    std::string error;
    const std::string &from = p.salvage.empty() ? p.spool : p.salvage;
    // The spool and the store the runs go to are there already: a sync makes no store of a
    // misspelt path.
    if (!station::storeExists(from, &error) || !station::storeExists(p.store, &error)) {
        fprintf(stderr, "requester sync: %s\n", error.c_str());
        return 2;
    }
    int r = p.salvage.empty() ? station::storeSync(t, &n, &error)
                              : station::storeSalvage(t, p.salvage, &n, &error);
    if (r < 0) {
        fprintf(stderr, "requester sync: %d runs forwarded from %s to %s; %s\n", n, from.c_str(),
                p.store.c_str(), error.c_str());
        return 2;
    }
    printf("%d runs forwarded from %s to %s\n", n, from.c_str(), p.store.c_str());
    return 0;
}

int yieldMain(const station::CommandLine &p) {
    std::string why;
    station::YieldQuery q;
    q.profile = p.profile;
    q.station = p.station;
    q.mode = station::yieldModeFromName(p.runMode).value_or(station::YieldMode::Production);
    if (!storeTimeArg(p.since, "--since", &q.sinceMs, &why) ||
        !storeTimeArg(p.until, "--until", &q.untilMs, &why)) {
        fprintf(stderr, "requester yield: %s\nrequester yield --help shows the usage\n",
                why.c_str());
        return 1;
    }
    if (!storeUrlsSpelled("yield", {&p.store}))
        return 1;
    std::string error;
    std::unique_ptr<station::Store> s;
    if (station::storeExists(p.store, &error))
        s = station::storeOpen(p.store, 0, &error, station::StoreAccess::Read);
    station::YieldReport y;
    if (!s || !station::yieldCompute(*s, q, &y, &error)) {
        fprintf(stderr, "requester yield: %s\n", error.c_str());
        return 2;
    }
    // Nothing found: a filter may name what the store holds no run of at all (a misspelt name).
    if (y.runs == 0) {
        for (bool stations : {false, true}) {
            const std::string &name = stations ? q.station : q.profile;
            std::vector<std::string> held;
            if (name.empty())
                continue;
            if (!station::yieldNames(*s, stations, &held, &error)) {
                fprintf(stderr, "requester yield: %s\n", error.c_str());
                return 2;
            }
            if (std::find(held.begin(), held.end(), name) != held.end())
                continue;
            std::string list;
            for (const std::string &h : held)
                list += (list.empty() ? "" : ", ") + station::shortName(h);
            const char *what = stations ? "station" : "profile";
            fprintf(stderr, "requester yield: %s holds no run of the %s \"%s\" (%s)\n",
                    p.store.c_str(), what, station::shortName(name).c_str(),
                    held.empty() ? "it holds no runs"
                                 : (std::string("its ") + what + "s: " + list).c_str());
            return 1;
        }
    }
    if (!p.html.empty() && !station::writeOutput(p.html, station::yieldHtml(y), &error)) {
        fprintf(stderr, "requester yield: can't write the page %s\n", error.c_str());
        return 2;
    }
    fputs(p.jsonOut ? station::yieldJson(y).c_str() : station::yieldText(y).c_str(), stdout);
    return 0;
}

int releaseMain(const station::CommandLine &p) {
    if (!storeUrlsSpelled("release", {&p.store}))
        return 1;
    std::string who = p.operatorName;
    if (who.empty()) {
        const struct passwd *pw = getpwuid(getuid());
        who = pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
    }
    std::string error;
    std::unique_ptr<station::Store> s;
    if (station::storeExists(p.store, &error))
        s = station::storeOpen(p.store, 0, &error);
    int64_t now = station::utcNowMs();
    const std::string &serial = p.operands[0];
    if (!s || !station::storeRelease(*s, serial, now, who, p.reason, &error)) {
        fprintf(stderr, "requester release: %s\n", error.c_str());
        return 2;
    }
    printf("%s released by %s at %s: %s\n", station::serialShown(serial).c_str(),
           station::serialShown(who).c_str(), station::utcIso(now, false).c_str(),
           p.reason.c_str());
    return 0;
}
