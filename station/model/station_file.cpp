// The station file: the station's name, what radios it can see, its time-outs.
#include "model/json_reader.h"
#include "model/profile.h"
#include "model/station_golden.h"
#include "model/record.h"
#include "model/rf_read.h"

#include <regex.h>
#include <stdio.h>
#include <stdlib.h>

namespace station {

namespace {

// One word of printable characters: a slot's name as the answer lines spell it.
bool oneWord(const std::string &s) {
    if (s.empty())
        return false;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare below a
    // space, and a name in UTF-8 would be refused.
    for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

void readSlots(const Json &list, const std::string &file, std::vector<SlotSpec> *out,
               std::string *error) {
    for (size_t i = 0; i < list.size() && error->empty(); i++) {
        Reader r(list[i], file + ": slots[" + std::to_string(i) + "]", error);
        SlotSpec slot;
        slot.name = r.text("name", true).value_or("");
        slot.usb = r.text("usb", false).value_or("");
        slot.serial = r.text("serial", false).value_or("");
        slot.testerPort = r.integer("tester_port", 1, 64, false).value_or(0);
        bool usb = r.has("usb"), serial = r.has("serial");
        r.finish();
        if (!error->empty())
            return;
        if (!oneWord(slot.name))
            return r.fault("name", "expected one word, got \"" + shortName(slot.name) + "\"");
        if (usb == serial)
            return r.fault("expected one of \"usb\" and \"serial\"");
        if (usb ? !oneWord(slot.usb) : !oneWord(slot.serial))
            return r.fault(usb ? "usb" : "serial", "expected one word");
        for (const SlotSpec &o : *out) {
            if (o.name == slot.name)
                return r.fault("name", "\"" + shortName(slot.name) + "\" names another slot too");
            if ((usb && o.usb == slot.usb) || (!usb && o.serial == slot.serial))
                return r.fault(usb ? "usb" : "serial", "\"" +
                                                           shortName(usb ? slot.usb : slot.serial) +
                                                           "\" is another slot's too");
        }
        out->push_back(slot);
    }
}

// "refused_serials": a list of extended regular expressions, each one that compiles.
void readRefusedSerials(const Json &list, const std::string &file, std::vector<std::string> *out,
                        std::string *error) {
    out->clear();
    for (size_t i = 0; i < list.size(); i++) {
        std::string where = file + ": refused_serials[" + std::to_string(i) + "]";
        if (!list[i].is_string()) {
            *error = where + ": expected a text";
            return;
        }
        std::string pattern = list[i].get<std::string>();
        regex_t re;
        int rc = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[128];
            regerror(rc, &re, why, sizeof why);
            *error = where + ": \"" + shortName(pattern) +
                     "\" is not an extended regular expression (" + why + ")";
            return;
        }
        regfree(&re);
        out->push_back(pattern);
    }
}

// "view": "ADDR:PORT", or {"address": "ADDR:PORT", "hosts": ["NAME", ...]} (either key may
// be left out): the names the station's machine goes by, that a page may open the view at.
void readView(const Json &view, const std::string &file, Station *s, std::string *error) {
    std::optional<std::string> address;
    if (view.is_string()) {
        address = view.get<std::string>();
    } else if (view.is_object()) {
        Reader r(view, file + ": view", error);
        address = r.text("address", false);
        const Json *hosts = r.array("hosts", false);
        s->viewSound = r.flag("sound").value_or(false);
        r.finish();
        for (size_t i = 0; hosts && error->empty() && i < hosts->size(); i++) {
            const Json &h = (*hosts)[i];
            if (!h.is_string() || !oneWord(h.get<std::string>()))
                return r.fault("hosts", "expected names of one word each");
            s->viewHosts.push_back(h.get<std::string>());
        }
        if (!error->empty())
            return;
    } else {
        *error = file + ": key \"view\": expected \"ADDR:PORT\" or an object";
        return;
    }
    if (address &&
        (!parseViewAddress(*address, &s->viewAddress, &s->viewPort) || s->viewAddress.empty()))
        *error =
            file + ": key \"view\": expected \"ADDR:PORT\", got \"" + shortName(*address) + "\"";
}

// "factory": {"url", "check", "publish", "timeout_ms", "offline", "token_file", "insecure",
// "outbox", "retry_ms"}. The outbox and the token file, when relative, are the station file's
// neighbours.
void readFactory(const Json &obj, const std::string &file, FactorySettings *f, std::string *error) {
    Reader r(obj, file + ": factory", error);
    r.numbersOnly();
    f->url = r.text("url", true).value_or("");
    f->check = r.flag("check").value_or(f->check);
    f->publish = r.flag("publish").value_or(f->publish);
    f->timeoutMs = r.integer("timeout_ms", 1, 600000, false).value_or(f->timeoutMs);
    std::string offline = r.text("offline", false).value_or("refuse");
    std::optional<std::string> token = r.text("token_file", false);
    f->insecure = r.flag("insecure").value_or(false);
    std::optional<std::string> outbox = r.text("outbox", false);
    f->retryMs = r.integer("retry_ms", 100, 86400000, false).value_or(f->retryMs);
    r.finish();
    if (!error->empty())
        return;
    if (offline != "refuse" && offline != "allow")
        return r.fault("offline",
                       "expected \"refuse\" or \"allow\", got \"" + shortName(offline) + "\"");
    f->offlineAllows = offline == "allow";
    std::string why;
    if (!parseFactoryUrl(f->url, f->insecure, f, &why))
        return r.fault("url", why);
    std::string dir =
        file.find('/') == std::string::npos ? "" : file.substr(0, file.rfind('/') + 1);
    auto beside = [&dir](const std::string &p) { return !p.empty() && p[0] == '/' ? p : dir + p; };
    if (token && token->empty())
        return r.fault("token_file", "expected a path");
    f->tokenFile = token ? beside(*token) : "";
    f->outbox = beside(outbox.value_or("factory-outbox.db"));
}

void readRetest(const Json &obj, const std::string &file, RetestSettings *t, std::string *error) {
    Reader r(obj, file + ": retest", error);
    r.numbersOnly();
    t->maxFails = r.integer("max_fails", 1, 1000, true).value_or(0);
    t->windowH = r.integer("window_h", 1, 24 * 366, false).value_or(t->windowH);
    r.finish();
}

bool loopbackHost(const std::string &host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    unsigned a, b, c, d;
    char end;
    return sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

// "after_run": "leave", "reboot" or "poweroff".
void readAfterRun(const std::string &word, const std::string &file, Station *s,
                  std::string *error) {
    if (word == "leave")
        s->afterRun = AfterRun::Leave;
    else if (word == "reboot")
        s->afterRun = AfterRun::Reboot;
    else if (word == "poweroff")
        s->afterRun = AfterRun::PowerOff;
    else
        *error = file +
                 ": key \"after_run\": expected \"leave\", \"reboot\" or \"poweroff\", got \"" +
                 shortName(word) + "\"";
}

// "instructions": {"OUTCOME": "TEXT", ...}, each outcome one a run has.
void readInstructions(const Json &obj, const std::string &file,
                      std::map<std::string, std::string> *out, std::string *error) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        std::string where = file + ": instructions: key \"" + shortName(it.key()) + "\"";
        if (!outcomeFromName(it.key())) {
            *error = where + ": expected an outcome (pass, fail, aborted, link-lost, refused, "
                             "not-tested, station-fault)";
            return;
        }
        if (!it.value().is_string()) {
            *error = where + ": expected a text";
            return;
        }
        (*out)[it.key()] = it.value().get<std::string>();
    }
}

} // namespace

bool parseFactoryUrl(const std::string &url, bool insecure, FactorySettings *settings,
                     std::string *why) {
    size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    if (scheme != "http" && scheme != "https")
        return *why = "expected an http:// or https:// URL, got \"" + shortName(url) + "\"", false;
    std::string rest = url.substr(colon + 3);
    if (rest.find_first_of("?#") != std::string::npos)
        return *why = "expected no query or fragment in \"" + shortName(url) + "\"", false;
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (authority.find('@') != std::string::npos)
        return *why = "expected no user information in the URL (the token goes in token_file)",
               false;
    std::string host = authority;
    std::string digits;
    size_t close = authority.find(']');
    size_t portColon = authority.rfind(':');
    if (portColon != std::string::npos && (close == std::string::npos || portColon > close)) {
        host = authority.substr(0, portColon);
        digits = authority.substr(portColon + 1);
    }
    if (host.empty() || !oneWord(host) || (host[0] == '[') != (close != std::string::npos))
        return *why = "expected a host in \"" + shortName(url) + "\"", false;
    int port = scheme == "https" ? 443 : 80;
    if (portColon != std::string::npos && host != authority) {
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            atoi(digits.c_str()) < 1 || atoi(digits.c_str()) > 65535)
            return *why = "expected a port 1..65535 in \"" + shortName(url) + "\"", false;
        port = atoi(digits.c_str());
    }
    if (scheme == "http" && !insecure && !loopbackHost(host))
        return *why = "http:// to " + shortName(host) +
                      " sends the token and the reports in the clear: use https://, or set "
                      "\"insecure\": true",
               false;
    settings->scheme = scheme;
    settings->host = host;
    settings->port = port;
    settings->path = path;
    return true;
}

const char *attachWhenName(AttachWhen w) {
    switch (w) {
    case AttachWhen::Always:
        return "always";
    case AttachWhen::OnFail:
        return "on-fail";
    case AttachWhen::Never:
        return "never";
    }
    return "on-fail";
}

std::optional<AttachWhen> attachWhenFromName(const std::string &name) {
    for (AttachWhen w : {AttachWhen::Always, AttachWhen::OnFail, AttachWhen::Never})
        if (name == attachWhenName(w))
            return w;
    return std::nullopt;
}

AttachWhen attachNarrowed(AttachWhen station, std::optional<AttachWhen> profile) {
    return profile && *profile > station ? *profile : station;
}

// Splits at the last colon, so a host may hold colons itself: "[::1]:80" gives "[::1]" and 80. A
// bare "8080" gives an empty address, but ":8080" is refused, since a colon asks for a host. The
// outputs are set only on success.
bool parseViewAddress(const std::string &text, std::string *address, int *port) {
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    // At most five digits keep atoi within int; 99999 passes here and falls to the range test
    // below.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int p = atoi(digits.c_str());
    if (p > 65535 || (colon != std::string::npos && !oneWord(host)))
        return false;
    *address = host;
    *port = p;
    return true;
}

bool parseStation(const std::string &text, const std::string &file, Station *out,
                  std::string *error) {
    error->clear();
    Json doc;
    if (!parseJson(text, file, &doc, error))
        return false;
    Station s;
    s.hash = sha256Hex(text);
    Reader r(doc, file, error);
    r.numbersOnly();
    s.name = r.text("name", true).value_or("");
    s.accessPoints = r.integer("access_points", 0, 1000, false).value_or(s.accessPoints);
    s.btDevices = r.integer("bt_devices", 0, 1000, false).value_or(s.btDevices);
    const Json *t = r.any("timeouts", false);
    const Json *slots = r.array("slots", false);
    const Json *view = r.any("view", false);
    const Json *refused = r.array("refused_serials", false);
    s.daemonStart = r.text("daemon_start", false).value_or("");
    s.scanSerial = r.flag("scan_serial").value_or(false);
    const Json *factory = r.object("factory", false);
    const Json *retest = r.object("retest", false);
    const Json *approved = r.array("approved_profiles", false);
    const Json *golden = r.any("golden", false);
    std::optional<std::string> attach = r.text("attach", false);
    s.attachMaxBytes =
        r.integer("attach_max_bytes", 1024, 1L << 30, false).value_or(s.attachMaxBytes);
    std::optional<std::string> afterRun = r.text("after_run", false);
    std::optional<std::string> recover = r.text("recover", false);
    const Json *instructions = r.object("instructions", false);
    const Json *tester = r.object("tester", false);
    const Json *loss = r.object("path_loss_db", false);
    r.finish();
    if (attach && error->empty()) {
        std::optional<AttachWhen> when = attachWhenFromName(*attach);
        if (!when)
            r.fault("attach", "expected \"on-fail\", \"always\" or \"never\", got \"" +
                                  shortName(*attach) + "\"");
        else
            s.attach = *when;
    }
    if (error->empty() && r.has("daemon_start") &&
        s.daemonStart.find_first_not_of(" \t") == std::string::npos)
        r.fault("daemon_start", "expected a shell command, got \"" + s.daemonStart + "\"");
    if (factory && error->empty())
        readFactory(*factory, file, &s.factory, error);
    if (retest && error->empty())
        readRetest(*retest, file, &s.retest, error);
    if (approved && error->empty())
        readApproved(*approved, file, &s, error);
    if (golden && error->empty())
        readGolden(*golden, file, &s.golden, error);
    if (afterRun && error->empty())
        readAfterRun(*afterRun, file, &s, error);
    if (recover && error->empty()) {
        if (*recover == "reboot")
            s.recoverReboot = true;
        else if (*recover != "none")
            *error = file + ": key \"recover\": expected \"reboot\" or \"none\", got \"" +
                     shortName(*recover) + "\"";
    }
    if (instructions && error->empty())
        readInstructions(*instructions, file, &s.instructions, error);
    if (tester && error->empty())
        readTester(*tester, file, &s.tester, error);
    if (loss && error->empty())
        readPathLoss(*loss, file, &s.pathLoss, error);
    if (view && error->empty())
        readView(*view, file, &s, error);
    // No slots at all is no line; without "slots" every handset is a slot of its own.
    if (slots && error->empty() && slots->empty())
        r.fault("slots", "expected at least one slot (without \"slots\" every handset is a slot "
                         "of its own)");
    if (slots && error->empty())
        readSlots(*slots, file, &s.slots, error);
    if (refused && error->empty())
        readRefusedSerials(*refused, file, &s.refusedSerials, error);
    if (t && error->empty()) {
        Reader tr(*t, file + ": timeouts", error);
        tr.numbersOnly();
        const long kMax = 3600000;
        s.connectMs = tr.integer("connect_ms", 1, kMax, false).value_or(s.connectMs);
        s.replyMs = tr.integer("reply_ms", 1, kMax, false).value_or(s.replyMs);
        s.pollMs = tr.integer("poll_ms", 1, 100, false).value_or(s.pollMs);
        s.keyMs = tr.integer("key_ms", 1, kMax, false).value_or(s.keyMs);
        s.wifiMs = tr.integer("wifi_ms", 1, kMax, false).value_or(s.wifiMs);
        s.btMs = tr.integer("bt_ms", 1, kMax, false).value_or(s.btMs);
        s.gpsMs = tr.integer("gps_ms", 1, kMax, false).value_or(s.gpsMs);
        s.askMs = tr.integer("ask_ms", 1, kMax, false).value_or(s.askMs);
        s.storeMs = tr.integer("store_ms", 1, kMax, false).value_or(s.storeMs);
        s.bootMs = tr.integer("boot_ms", 1, kMax, false).value_or(s.bootMs);
        tr.finish();
    }
    // A table names a slot of the line's; a tester port is another slot's too only by mistake.
    for (const auto &e : s.pathLoss) {
        if (!error->empty() || s.slots.empty())
            break;
        bool named = false;
        for (const SlotSpec &slot : s.slots)
            named = named || slot.name == e.first;
        if (!named)
            *error = file + ": path_loss_db: key \"" + shortName(e.first) + "\": no such slot";
    }
    for (size_t i = 0; i < s.slots.size(); i++)
        if (s.slots[i].testerPort == 0)
            s.slots[i].testerPort = static_cast<int>(i) + 1;
    if (!error->empty())
        return false;
    *out = s;
    return true;
}

} // namespace station
