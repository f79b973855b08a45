// The handset's link through the relay: the bridge asked, the relay made ready, the link opened.
#include "cli/handset_link.h"

#include "model/format.h"

#include <limits.h>
#include <unistd.h>

namespace factory {

namespace {

constexpr int kConnectMs = 5000;

// The directory of the running program ("" when /proc does not tell).
std::string ownDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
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
    if (!req::parseHandset(c.handset, &link->address, error))
        return false;
    if (link->address.kind != req::HandsetAddress::Kind::Adb)
        return true;
    link->adb = req::adbFind();
    if (link->adb.empty())
        return *error = "--handset " + c.handset +
                        ": no adb on the PATH (the debug bridge's client, Debian's package adb)",
               false;
    link->relayFile = relayFileOf(c.relay);
    return true;
}

std::string relayFileOf(const std::string &given) {
    return given.empty() ? ownDirectory() + "/" + req::relayProgramName() : given;
}

bool handsetAttach(HandsetLink *link, std::string *why) {
    if (link->address.kind != req::HandsetAddress::Kind::Adb)
        return true;
    if (!link->bridge)
        link->bridge.reset(new req::Bridge(link->adb, link->address.serial, link->relayFile));
    return link->bridge->attached() || link->bridge->attach(why);
}

bool handsetOpen(HandsetLink *link, req::Server *server, std::string *why) {
    if (link->address.kind == req::HandsetAddress::Kind::Adb) {
        if (!link->bridge)
            link->bridge.reset(new req::Bridge(link->adb, link->address.serial, link->relayFile));
        return req::bridgeConnect(link->bridge.get(), server, why);
    }
    if (server->connectRelay(link->address.host, link->address.port, kConnectMs) !=
        req::Status::Ok) {
        *why = server->error();
        return false;
    }
    return true;
}

std::string handsetWhere(const HandsetLink &link) {
    if (link.address.kind == req::HandsetAddress::Kind::Tcp)
        return "the relay at " + link.address.host + ":" + std::to_string(link.address.port);
    std::string serial = link.bridge ? link.bridge->serial() : link.address.serial;
    return "the relay on " + (serial.empty() ? std::string("the handset") : serialShown(serial)) +
           " through the debug bridge";
}

} // namespace factory
