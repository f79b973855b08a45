// A report's attachments read from the folder beside it, each checked against the report's
// listing; what can't be read or does not match is a note of the run.
#include "model/attach_name.h"
#include "model/file_read.h"
#include "model/format.h"
#include "model/profile.h"
#include "report/import.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <set>

namespace station {

namespace {

bool isDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of the report's attachments: "DIR/NAME" for "DIR/NAME.json", else "FILE.d"; the
// first that is there ("" for none), and in `looked` what was looked for.
std::string folderOf(const std::string &file, std::string *looked) {
    std::vector<std::string> tried;
    const std::string json = ".json";
    if (file.size() > json.size() &&
        file.compare(file.size() - json.size(), json.size(), json) == 0)
        tried.push_back(file.substr(0, file.size() - json.size()));
    tried.push_back(file + ".d");
    for (const auto &t : tried) {
        if (isDir(t))
            return t;
        *looked += (looked->empty() ? "" : " nor ") + t + "/";
    }
    return "";
}

} // namespace

void importAttachments(const std::string &file, const std::vector<ListedAttachment> &listed,
                       station::Record *rec) {
    if (listed.empty())
        return;
    std::string looked;
    std::string folder = folderOf(file, &looked);
    std::set<std::string> seen;
    for (const auto &a : listed) {
        std::string head = "attachment " + shortName(a.name) + ": ";
        if (!attachmentNameSafe(a.name)) {
            rec->notes.push_back(head + "not read: not a plain file name");
            continue;
        }
        if (!seen.insert(a.name).second) {
            rec->notes.push_back(head + "not read: listed twice");
            continue;
        }
        if (folder.empty()) {
            rec->notes.push_back(head + "not read: no folder " + looked + " beside the report");
            continue;
        }
        std::string path = folder + "/" + a.name, bytes;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            rec->notes.push_back(head + "not read: " + path + ": " + strerror(errno));
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            rec->notes.push_back(head + "not read: " + path + " is not a plain file");
            continue;
        }
        // A file of another size is not read at all.
        if (static_cast<int64_t>(st.st_size) != a.size) {
            rec->notes.push_back(head + "not kept: " + path + " holds " +
                                 std::to_string(static_cast<int64_t>(st.st_size)) +
                                 " bytes, the report lists " + std::to_string(a.size));
            continue;
        }
        // One byte more than listed tells a longer file from one of the listed size.
        if (!fileRead(path, static_cast<size_t>(a.size) + 1, &bytes)) {
            rec->notes.push_back(head + "not read: " + path + ": " + strerror(errno));
            continue;
        }
        if (static_cast<int64_t>(bytes.size()) != a.size) {
            rec->notes.push_back(head + "not kept: " + path + " holds " +
                                 (static_cast<int64_t>(bytes.size()) > a.size
                                      ? "more than " + std::to_string(a.size)
                                      : std::to_string(bytes.size())) +
                                 " bytes, the report lists " + std::to_string(a.size));
            continue;
        }
        std::string sha = sha256Hex(bytes);
        if (sha != a.sha256) {
            rec->notes.push_back(head + "not kept: " + path + "'s SHA-256 is " + sha +
                                 ", the report lists " + shortName(a.sha256));
            continue;
        }
        rec->attachments.push_back({a.name, a.mediaType, std::move(bytes), sha});
    }
}

} // namespace station
