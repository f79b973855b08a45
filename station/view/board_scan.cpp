// The board's scans: a slot's run waiting for its handset's label, and the labels scanned.
#include "view/board.h"

#include "link/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace station {

namespace {

// A closed board is looked for this often while a scan waits.
constexpr int kScanLookMs = 500;

} // namespace

bool Board::spelledSlot(const std::set<std::string> &names, const std::string &slot,
                        std::string *name, std::string *why) {
    *name = slot;
    if (names.count(slot))
        return true;
    std::vector<std::string> like;
    for (const std::string &n : names)
        if (strcasecmp(n.c_str(), slot.c_str()) == 0)
            like.push_back(n);
    if (like.size() > 1) {
        std::string list;
        for (const std::string &n : like)
            list += (list.empty() ? "" : ", ") + n;
        *why = "\"" + slot + "\" may be any of the slots " + list;
        return false;
    }
    if (like.size() == 1)
        *name = like[0];
    return true;
}

std::string Board::slotNameLocked(const std::string &slot, std::string *why) const {
    std::set<std::string> names;
    for (const Slot &s : slots_)
        names.insert(s.name);
    for (const auto &e : scans_)
        names.insert(e.first);
    std::string name;
    return spelledSlot(names, slot, &name, why) ? name : "";
}

std::optional<std::string> Board::scanWait(const std::string &slot, int abortFd) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    {
        std::lock_guard<std::mutex> g(lock_);
        Scan &s = scans_[slot];
        s = Scan();
        s.wakeFd = wake[1];
        changedLocked();
    }
    std::optional<std::string> label;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            const Scan &s = scans_[slot];
            if (s.scanned) {
                label = s.label;
                break;
            }
            if (closed_)
                break;
        }
        Woken w = waitFor(wake[0], POLLIN, waitNowMs() + kScanLookMs, abortFd);
        if (w == Woken::Aborted)
            break;
        char drain[16];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        scans_.erase(slot);
        changedLocked();
    }
    ::close(wake[0]);
    ::close(wake[1]);
    return label;
}

bool Board::scanned(const std::string &slot, const std::string &label, std::string *why) {
    std::string said;
    if (!why)
        why = &said;
    std::lock_guard<std::mutex> g(lock_);
    std::string name = slotNameLocked(slot, why);
    if (name.empty())
        return false;
    auto it = scans_.find(name);
    if (it == scans_.end() || it->second.scanned) {
        *why = "no scan of " + name + " waits";
        return false;
    }
    it->second.scanned = true;
    it->second.label = label;
    char one = 1;
    if (write(it->second.wakeFd, &one, 1) < 0) {
        // Full: a wake-up waits already.
    }
    changedLocked();
    return true;
}

} // namespace station
