// The handset's link through the relay: the bridge asked, the relay made ready, the link opened.
#include "cli/handset_link.h"

#include "model/format.h"

#include <limits.h>
#include <unistd.h>

#if !defined(QV_RELAY_FROM_BUILD) || !defined(QV_RELAY_FROM_INSTALL)
#error "QV_RELAY_FROM_BUILD, QV_RELAY_FROM_INSTALL: where the build puts the relays"
#endif

namespace station {

namespace {

// Time-out in milliseconds for reaching a relay given by host and port; the bridge's path in
// handsetOpen does not use it.
constexpr int kConnectMs = 5000;

// The directory of the running program ("" when /proc does not tell).
std::string ownDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no ending zero byte, so the string below is built from the returned length.
    // A program at /opt/qv/requester gives /opt/qv.
    if (n <= 0)
        return "";
    std::string p(path, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

} // namespace

bool handsetCheck(const CommandLine &c, HandsetLink *link, std::string *error) {
    if (c.handset.empty())
        return true;
    if (!station::parseHandset(c.handset, &link->address, error))
        return false;
    if (link->address.kind != station::HandsetAddress::Kind::Adb)
        return true;
    link->adb = station::adbFind();
    if (link->adb.empty())
        return *error = "--handset " + c.handset +
                        ": no adb on the PATH (the debug bridge's client, Debian's package adb)",
               false;
    link->relays = relaySetOf(c.relay);
    return true;
}

station::RelaySet relaySetOf(const std::string &given) {
    station::RelaySet set;
    set.given = given;
    std::string own = ownDirectory();
    if (own.empty())
        return set;
    for (std::string rel : {QV_RELAY_FROM_BUILD, QV_RELAY_FROM_INSTALL, ""}) {
        // The directories named as the operator would (no "bin/../"), for the messages.
        std::string dir = own;
        while (rel.compare(0, 3, "../") == 0 || rel == "..") {
            dir = dir.substr(0, dir.rfind('/'));
            rel = rel.size() > 3 ? rel.substr(3) : "";
        }
        set.dirs.push_back(rel.empty() ? dir : dir + "/" + rel);
    }
    return set;
}

bool handsetAttach(HandsetLink *link, std::string *why, bool *stationFault) {
    *stationFault = false;
    if (link->address.kind != station::HandsetAddress::Kind::Adb)
        return true;
    if (!link->bridge)
        link->bridge.reset(new station::Bridge(link->adb, link->address.serial, link->relays));
    bool up = link->bridge->attached() || link->bridge->attach(why);
    *stationFault = !up && link->bridge->stationFault();
    return up;
}

bool handsetOpen(HandsetLink *link, station::Server *server, std::string *why, bool *stationFault) {
    *stationFault = false;
    if (link->address.kind == station::HandsetAddress::Kind::Adb) {
        if (!link->bridge)
            link->bridge.reset(new station::Bridge(link->adb, link->address.serial, link->relays));
        bool up = station::bridgeConnect(link->bridge.get(), server, why);
        *stationFault = !up && link->bridge->stationFault();
        return up;
    }
    if (server->connectRelay(link->address.host, link->address.port, kConnectMs) !=
        station::Status::Ok) {
        *why = server->error();
        return false;
    }
    return true;
}

std::string handsetWhere(const HandsetLink &link) {
    if (link.address.kind == station::HandsetAddress::Kind::Tcp)
        return "the relay at " + link.address.host + ":" + std::to_string(link.address.port);
    std::string serial = link.bridge ? link.bridge->serial() : link.address.serial;
    return "the relay on " + (serial.empty() ? std::string("the handset") : serialShown(serial)) +
           " through the debug bridge";
}

} // namespace station
