// requester attachments --store URL [--extract DIR] RUN_ID
// requester prune --store URL --attachments --before TIME
//
// attachments lists a stored run's attachments (name, media type, size, SHA-256) and its notes,
// or writes them out into DIR, a file each under its own name; prune drops the bytes of the
// attachments of the runs before TIME, the runs and the attachments' listing staying. Neither
// makes a store that is not there. Exit status: 0 done, 1 usage or no such run, 2 the store
// can't be opened or read, or a file can't be written.
#include "cli/cli_store.h"

#include "model/attach_name.h"
#include "model/format.h"
#include "report/output.h"
#include "store/store.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

// The store opened for a mode that must not make one: nullptr after its message.
std::unique_ptr<station::Store> opened(const char *mode, const std::string &url,
                                       station::StoreAccess access) {
    std::string error;
    std::unique_ptr<station::Store> s;
    if (station::storeExists(url, &error))
        s = station::storeOpen(url, 0, &error, access);
    if (!s)
        fprintf(stderr, "requester %s: %s\n", mode, error.c_str());
    return s;
}

// The listing: a line per attachment under a head, the columns as wide as their longest.
void printListing(const std::string &runId, const std::vector<station::StoredAttachment> &list,
                  const std::vector<std::string> &notes) {
    if (list.empty())
        printf("run %s has no attachments\n", runId.c_str());
    size_t name = 4, type = 4;
    for (const auto &a : list) {
        name = std::max(name, a.name.size());
        type = std::max(type, a.mediaType.size());
    }
    if (!list.empty())
        printf("%-*s  %-*s  %10s  %s\n", static_cast<int>(name), "name", static_cast<int>(type),
               "type", "bytes", "sha256");
    for (const auto &a : list)
        printf("%-*s  %-*s  %10lld  %s%s\n", static_cast<int>(name), a.name.c_str(),
               static_cast<int>(type), a.mediaType.c_str(), static_cast<long long>(a.size),
               a.sha256.c_str(), a.dropped ? "  (dropped by a prune)" : "");
    for (const auto &n : notes)
        printf("note: %s\n", n.c_str());
}

// Writes the run's kept attachments into `dir`; false when one could not be written (each said).
bool extract(const station::Record &rec, const std::vector<station::StoredAttachment> &list,
             const std::string &dir) {
    bool ok = true;
    int written = 0;
    for (const auto &a : list) {
        if (a.dropped) {
            printf("%s: dropped by a prune, not written\n", a.name.c_str());
            continue;
        }
        // A name that came into the store from elsewhere (an imported report) is never a path.
        if (!station::attachmentNameSafe(a.name)) {
            fprintf(stderr, "requester attachments: \"%s\" is no plain file name: not written\n",
                    station::shortName(a.name).c_str());
            ok = false;
            continue;
        }
        auto kept = std::find_if(rec.attachments.begin(), rec.attachments.end(),
                                 [&](const station::Attachment &x) { return x.name == a.name; });
        if (kept == rec.attachments.end())
            continue; // dropped between the two reads
        std::string path = dir + "/" + a.name, error;
        if (!station::writeOutput(path, kept->bytes, &error)) {
            fprintf(stderr, "requester attachments: can't write %s\n", error.c_str());
            ok = false;
            continue;
        }
        printf("%s (%zu bytes)\n", path.c_str(), kept->bytes.size());
        written++;
    }
    printf("%d attachments of run %s written into %s\n", written, rec.runId.c_str(), dir.c_str());
    return ok;
}

} // namespace

int attachmentsMain(const station::CommandLine &p) {
    if (!storeUrlsSpelled("attachments", {&p.store}))
        return 1;
    const std::string &runId = p.operands[0];
    if (!p.extract.empty()) {
        struct stat st;
        bool there = stat(p.extract.c_str(), &st) == 0;
        if (!there || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "requester attachments: %s: %s\n", p.extract.c_str(),
                    there ? "not a directory" : strerror(errno));
            return 2;
        }
    }
    auto s = opened("attachments", p.store, station::StoreAccess::Read);
    if (!s)
        return 2;
    std::string error;
    std::vector<station::StoredAttachment> list;
    std::vector<std::string> notes;
    int found = station::storeAttachments(*s, runId, &list, &error, &notes);
    if (found < 0) {
        fprintf(stderr, "requester attachments: %s\n", error.c_str());
        return 2;
    }
    if (found == 0) {
        fprintf(stderr, "requester attachments: %s holds no run %s\n", p.store.c_str(),
                station::shortName(runId).c_str());
        return 1;
    }
    if (p.extract.empty()) {
        printListing(runId, list, notes);
        return 0;
    }
    station::Record rec;
    if (station::storeGet(*s, runId, &rec, &error) <= 0) {
        fprintf(stderr, "requester attachments: %s\n", error.c_str());
        return 2;
    }
    return extract(rec, list, p.extract) ? 0 : 2;
}

int pruneMain(const station::CommandLine &p) {
    std::string why;
    std::optional<int64_t> before;
    if (!storeTimeArg(p.before, "--before", &before, &why) || !before) {
        fprintf(stderr, "requester prune: %s\nrequester prune --help shows the usage\n",
                why.empty() ? "--before is needed" : why.c_str());
        return 1;
    }
    if (!storeUrlsSpelled("prune", {&p.store}))
        return 1;
    auto s = opened("prune", p.store, station::StoreAccess::Write);
    if (!s)
        return 2;
    std::string error;
    int64_t runs = 0;
    int64_t dropped = station::storePruneAttachments(*s, *before, &runs, &error);
    if (dropped < 0) {
        fprintf(stderr, "requester prune: %s\n", error.c_str());
        return 2;
    }
    printf("dropped the bytes of %lld attachments of %lld runs before %s from %s; the runs stay\n",
           static_cast<long long>(dropped), static_cast<long long>(runs),
           station::utcIso(*before, false).c_str(), p.store.c_str());
    return 0;
}
