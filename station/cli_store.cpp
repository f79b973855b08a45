// requester import FILE... --store URL
// requester sync --spool PATH --store URL [--station FILE]
// requester yield --store URL [--profile NAME] [--station NAME] [--since TIME] [--until TIME]
//                 [--json] [--html FILE]
//
// import stores JSON reports written elsewhere; sync forwards the runs a server did not take in
// time from the spool; yield prints the stored runs' yield. Exit status: 0 done, 1 usage or a
// refused file (import goes on with the other files), 2 the store can't be opened or written.
#include "cli_store.h"
#include "import.h"
#include "profile.h"
#include "store.h"
#include "store_spool.h"
#include "yield.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// When the file can't be opened, *out is untouched and errno tells why; callers print it straight
// after, before another call can change it.
bool readAll(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return in.good() || in.eof();
}

// An empty `why` means help was asked for: the text goes to standard output and the status is 0.
// With a complaint, both go to standard error and the status is 1.
int usage(const char *mode, const std::string &why, const char *text) {
    if (!why.empty())
        fprintf(stderr, "requester %s: %s\n", mode, why.c_str());
    fprintf(why.empty() ? stdout : stderr, "%s", text);
    return why.empty() ? 0 : 1;
}

const char kImportUsage[] =
    "usage: requester import FILE... --store URL\n"
    "  --store URL   a SQLite file (PATH or sqlite:PATH) or postgresql://... (the password from\n"
    "                ~/.pgpass or PGPASSWORD)\n";
const char kSyncUsage[] = "usage: requester sync --spool PATH --store URL [--station FILE]\n"
                          "  --spool PATH    the local spool (SQLite) of runs not yet forwarded\n"
                          "  --store URL     where they go\n"
                          "  --station FILE  the station file (its store_ms)\n";
const char kYieldUsage[] =
    "usage: requester yield --store URL [--profile NAME] [--station NAME] [--since TIME]\n"
    "                       [--until TIME] [--json] [--html FILE]\n"
    "  TIME   UTC, ISO 8601: 2026-12-21, 2026-12-21T05:00:00Z\n"
    "  --json       the figures as JSON on standard output\n"
    "  --html FILE  a page with the charts\n";

// Numbered from 256, above the character codes, so none collides with the 'h', ':' or '?' that
// getopt_long can return.
enum { kStore = 256, kSpool, kStation, kProfile, kSince, kUntil, kJson, kHtml, kHelp };

// getopt_long over one mode's options; false with the complaint in `why`.
struct Parsed {
    // An empty string means not given, so "--store=" counts as a missing --store.
    std::string store, spool, station, profile, since, until, html;
    bool json = false, help = false;
    std::vector<std::string> args;
};

bool parse(int argc, char **argv, const std::vector<int> &allowed, Parsed *p, std::string *why) {
    static const struct option all[] = {
        {"store", required_argument, nullptr, kStore},
        {"spool", required_argument, nullptr, kSpool},
        {"station", required_argument, nullptr, kStation},
        {"profile", required_argument, nullptr, kProfile},
        {"since", required_argument, nullptr, kSince},
        {"until", required_argument, nullptr, kUntil},
        {"json", no_argument, nullptr, kJson},
        {"html", required_argument, nullptr, kHtml},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<struct option> opts;
    // Cuts the table down to the mode's own options, so that import refuses --html as unknown;
    // help and the closing null entry always stay. It also settles abbreviations: getopt_long
    // takes "--st" for --store in import, but in yield --station fits as well and "--st" is
    // refused.
    for (const auto &o : all)
        if (!o.name || o.val == kHelp ||
            std::find(allowed.begin(), allowed.end(), o.val) != allowed.end())
            opts.push_back(o);
    // 0 and not 1: it makes glibc set up its scan afresh, whatever an earlier getopt call left
    // behind.
    optind = 0;
    // Silences getopt's own messages; the complaint goes out once, through `why`.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' and not as '?', which is what
        // lets the two complaints below differ.
        int c = getopt_long(argc, argv, ":h", opts.data(), nullptr);
        if (c == -1)
            break;
        std::string v = optarg ? optarg : "";
        // optind has already moved past the long option just read, so the argument before it is
        // the one to name: with "--store" last and no value, optind equals argc and this is
        // "--store".
        std::string arg = optind - 1 < argc ? argv[optind - 1] : "?";
        switch (c) {
        case kStore:
            p->store = v;
            break;
        case kSpool:
            p->spool = v;
            break;
        case kStation:
            p->station = v;
            break;
        case kProfile:
            p->profile = v;
            break;
        case kSince:
            p->since = v;
            break;
        case kUntil:
            p->until = v;
            break;
        case kJson:
            p->json = true;
            break;
        case kHtml:
            p->html = v;
            break;
        case kHelp:
        case 'h':
            p->help = true;
            break;
        case ':':
            *why = arg + " needs a value";
            return false;
        default:
            *why = "unknown option " + arg;
            return false;
        }
    }
    // By default getopt_long moves the plain arguments behind the options, so report files may
    // stand before or after --store.
    for (int i = optind; i < argc; i++)
        p->args.push_back(argv[i]);
    return true;
}

// An empty text is no limit: *out stays unset and the result is true. A bare date has 10
// characters and gets midnight added, so 2026-12-21 is read as 2026-12-21T00:00:00Z; --until with
// a date therefore names the start of that day, not its end.
bool timeArg(const std::string &text, const char *what, std::optional<int64_t> *out,
             std::string *why) {
    if (text.empty())
        return true;
    std::string t = text.size() == 10 ? text + "T00:00:00Z" : text;
    int64_t ms = 0;
    if (!store::parseUtcIso(t, &ms)) {
        *why = std::string("bad ") + what + " \"" + text +
               "\" (expected UTC ISO 8601, e.g. 2026-12-21T05:00:00Z)";
        return false;
    }
    *out = ms;
    return true;
}

} // namespace

int importMain(int argc, char **argv) {
    Parsed p;
    std::string why;
    if (!parse(argc, argv, {kStore}, &p, &why))
        return usage("import", why, kImportUsage);
    if (p.help)
        return usage("import", "", kImportUsage);
    if (p.store.empty())
        return usage("import", "--store is needed", kImportUsage);
    if (p.args.empty())
        return usage("import", "no report files named", kImportUsage);
    std::string error;
    std::unique_ptr<store::Store> s = store::storeOpen(p.store, 0, &error);
    if (!s) {
        fprintf(stderr, "requester import: %s\n", error.c_str());
        return 2;
    }
    int stored = 0, already = 0, refused = 0;
    for (const auto &file : p.args) {
        std::string text;
        factory::Record rec;
        if (!readAll(file, &text)) {
            fprintf(stderr, "requester import: %s: %s\n", file.c_str(), strerror(errno));
            refused++;
            continue;
        }
        if (!store::importReport(text, file, &rec, &error)) {
            fprintf(stderr, "requester import: refused %s\n", error.c_str());
            refused++;
            continue;
        }
        // Above 0 the run was added, at 0 it was there already, so importing a file again is
        // harmless to the counts. Below 0 the store itself failed, which would hit the remaining
        // files too, so the import ends here without the summary line.
        int put = store::storePut(*s, rec, &error);
        if (put < 0) {
            fprintf(stderr, "requester import: %s: %s\n", file.c_str(), error.c_str());
            return 2;
        }
        put ? stored++ : already++;
    }
    printf("%d stored, %d already there, %d refused\n", stored, already, refused);
    return refused ? 1 : 0;
}

int syncMain(int argc, char **argv) {
    Parsed p;
    std::string why;
    if (!parse(argc, argv, {kStore, kSpool, kStation}, &p, &why))
        return usage("sync", why, kSyncUsage);
    if (p.help)
        return usage("sync", "", kSyncUsage);
    if (p.store.empty() || p.spool.empty())
        return usage("sync", "--store and --spool are needed", kSyncUsage);
    if (!p.args.empty())
        return usage("sync", "stray argument " + p.args[0], kSyncUsage);
    store::Target t;
    t.url = p.store;
    t.spool = p.spool;
    if (!p.station.empty()) {
        std::string text, error;
        factory::Station st;
        if (!readAll(p.station, &text)) {
            fprintf(stderr, "requester sync: can't read station %s: %s\n", p.station.c_str(),
                    strerror(errno));
            return 1;
        }
        if (!factory::parseStation(text, p.station, &st, &error)) {
            fprintf(stderr, "requester sync: %s\n", error.c_str());
            return 1;
        }
        // Without a station file the target keeps its default time-out.
        t.storeMs = st.storeMs;
    }
    int n = 0;
    std::string error;
    // n is printed on failure as well, to tell how many runs got through before it.
    if (store::storeSync(t, &n, &error) < 0) {
        fprintf(stderr, "requester sync: %d forwarded, the rest wait in %s: %s\n", n,
                p.spool.c_str(), error.c_str());
        return 2;
    }
    printf("%d runs forwarded from %s to %s\n", n, p.spool.c_str(), p.store.c_str());
    return 0;
}

int yieldMain(int argc, char **argv) {
    Parsed p;
    std::string why;
    if (!parse(argc, argv, {kStore, kStation, kProfile, kSince, kUntil, kJson, kHtml}, &p, &why))
        return usage("yield", why, kYieldUsage);
    if (p.help)
        return usage("yield", "", kYieldUsage);
    if (p.store.empty())
        return usage("yield", "--store is needed", kYieldUsage);
    if (!p.args.empty())
        return usage("yield", "stray argument " + p.args[0], kYieldUsage);
    store::YieldQuery q;
    q.profile = p.profile;
    q.station = p.station;
    if (!timeArg(p.since, "--since", &q.sinceMs, &why) ||
        !timeArg(p.until, "--until", &q.untilMs, &why))
        return usage("yield", why, kYieldUsage);
    std::string error;
    std::unique_ptr<store::Store> s = store::storeOpen(p.store, 0, &error);
    store::YieldReport y;
    // When the store didn't open, yieldCompute is not called and `error` still holds storeOpen's
    // complaint, so one message serves both failures.
    if (!s || !store::yieldCompute(*s, q, &y, &error)) {
        fprintf(stderr, "requester yield: %s\n", error.c_str());
        return 2;
    }
    if (!p.html.empty()) {
        // The page is written beside its final place and then renamed over it. The rename replaces
        // the old page in one step, so a browser finds either the old page or the whole new one,
        // and a failed write leaves the old one alone. The same directory keeps both names on one
        // file system, which rename needs.
        std::string tmp = p.html + ".tmp";
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << store::yieldHtml(y);
        out.close();
        if (!out || rename(tmp.c_str(), p.html.c_str()) != 0) {
            fprintf(stderr, "requester yield: can't write %s: %s\n", p.html.c_str(),
                    strerror(errno));
            // Only after the message, since unlink may change errno.
            unlink(tmp.c_str());
            return 2;
        }
    }
    // The temporary strings live until the end of this statement, so the pointers hold through
    // fputs; kept in a variable, the pointer would dangle.
    fputs(p.json ? store::yieldJson(y).c_str() : store::yieldText(y).c_str(), stdout);
    return 0;
}

// A storage failure changes only a status of 0, which becomes 5. A run that ended with 3 for a
// failed test stays at 3, so the caller still learns of the test.
int storeAfterRun(const factory::Record &rec, const std::string &url, const std::string &spool,
                  int storeMs, int status) {
    store::Target t;
    t.url = url;
    t.spool = spool;
    t.storeMs = storeMs;
    std::string line;
    int r = store::storeRun(t, rec, &line);
    fprintf(r < 0 ? stderr : stdout, "%s%s\n", r < 0 ? "requester run: " : "", line.c_str());
    fflush(stdout);
    // Kept in the spool: the run's own status. Stored nowhere: a report not written.
    return r < 0 && status == 0 ? 5 : status;
}

// Opens each SQLite path and lets it go at once, to find a bad path before any test runs. The loop
// passes over a PostgreSQL URL and an empty spool.
bool storeCheck(const std::string &url, const std::string &spool, std::string *error) {
    if (!store::storeCheckUrl(url, error))
        return false;
    for (const std::string *u : {&url, &spool})
        if (!u->empty() && !store::storeIsPostgres(*u) && !store::storeOpen(*u, 0, error))
            return false;
    if (!spool.empty() && store::storeIsPostgres(spool))
        return *error = "the spool is a local SQLite file, not " + spool, false;
    return true;
}
