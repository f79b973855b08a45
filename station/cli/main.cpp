// requester [--name N] [--timeout MS] [--expect-pid PID] REQ...: plays the engineering-mode server
// for one session. It listens, waits for the daemon, checks its hello and sends the requests in
// order, printing each with its reply. REQ is SUB:HEX, e.g. "0:00" (version) or "17:01020304".
//
// Exit status: 0 when every request got a reply, 1 for a usage error (a request whose frame would
// be over the daemon's 2048-byte read among them) or the station's set-up through the bridge
// (several handsets and none named, no relay for the handset), 2 when the daemon did not come,
// sent a wrong hello, or a reply did not arrive.
//
// requester run [OPTIONS] [TEST...] runs the factory tests (cli_run.cpp); requester list names
// them. One parser reads every mode's options (cli_options.cpp); --help and --version in each.
#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "cli/handset_link.h"
#include "link/daemon_link.h"
#ifdef QV_STORE
#include "cli/cli_line.h"
#include "cli/cli_store.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// One operand of the raw mode: text stays as typed for the output, subcmd and payload go into the
// frame. rawMain fills the whole list before it opens a link, so a bad operand ends the program
// before the daemon gets any request.
struct Request {
    std::string text;
    uint8_t subcmd;
    std::vector<uint8_t> payload;
};

} // namespace

// A line ends at a newline or at the end of the text, so a closing newline makes no extra empty
// line: "a\nb\n" prints two lines, an empty text none.
static void printIndented(const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        // The precision stops the output at this line's end; the string itself runs on to the
        // following lines.
        printf("    %.*s\n", static_cast<int>(nl - start), text.c_str() + start);
        start = nl + 1;
    }
}

static void printReply(const station::Reply &reply) {
    printf("  result %d", reply.result);
    if (reply.data.empty()) {
        printf(", no data\n");
        return;
    }
    printf(", %zu bytes\n", reply.data.size());
    printIndented(station::hexDump(reply.data));
    if (auto text = station::printableText(reply.data))
        printf("  text: \"%s\"\n", text->c_str());
}

static int failed(const char *step, const station::Server &server) {
    fprintf(stderr, "requester: %s: %s\n", step, server.error().c_str());
    return 2;
}

static int rawMain(const station::CommandLine &c) {
    std::string name = c.name.empty() ? kDaemonSocketName : c.name;
    int timeoutMs = c.timeoutMs > 0 ? c.timeoutMs : station::kRawTimeoutMs;
    std::vector<Request> requests;
    for (const auto &text : c.operands) {
        Request r{text, 0, {}};
        if (!station::parseRequest(text, &r.subcmd, &r.payload))
            return 1; // refused by the parser already
        requests.push_back(r);
    }
    station::HandsetLink handset;
    std::string why;
    if (!station::handsetCheck(c, &handset, &why)) {
        fprintf(stderr, "requester: %s\n", why.c_str());
        return 1;
    }
    station::Server server;
    station::expectPidNoisily(&server, c.expectPid);
    if (handset.throughRelay()) {
        bool stationFault = false;
        if (!station::handsetOpen(&handset, &server, &why, &stationFault)) {
            fprintf(stderr, "requester: %s\n", why.c_str());
            return stationFault ? 1 : 2;
        }
        printf("connected to %s\n", station::handsetWhere(handset).c_str());
        fflush(stdout);
        if (server.waitDaemon(timeoutMs) != station::Status::Ok)
            return failed("waiting for the daemon", server);
    } else {
        if (server.listen(name) != station::Status::Ok)
            return failed("listen", server);
        printf("listening on @%s\n", name.c_str());
        fflush(stdout);

        if (server.accept(timeoutMs) != station::Status::Ok)
            return failed("waiting for the daemon", server);
        if (const auto &peer = server.peer())
            printf("daemon connected: pid %d, uid %u\n", static_cast<int>(peer->pid),
                   static_cast<unsigned>(peer->uid));
        station::Status s = server.readHello(timeoutMs);
        if (s != station::Status::Ok) {
            if (s == station::Status::Protocol)
                printIndented(station::hexDump(
                    std::vector<uint8_t>(server.hello().begin(), server.hello().end())));
            return failed("hello", server);
        }
    }
    printf("hello: \"%s\"\n", server.hello().c_str());

    for (const Request &r : requests) {
        std::vector<uint8_t> frame = station::buildFrame(r.subcmd, r.payload);
        printf("request %s: sub-command %u, %zu payload bytes\n", r.text.c_str(), r.subcmd,
               r.payload.size());
        fflush(stdout);
        station::Reply reply;
        if (server.send(frame) != station::Status::Ok ||
            server.readReply(&reply, timeoutMs) != station::Status::Ok)
            return failed(r.text.c_str(), server);
        printReply(reply);
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv) {
    station::CommandLine c;
    std::string error;
    if (!station::parseCommandLine(argc, argv, &c, &error)) {
        std::string who = std::string("requester ") + station::modeName(c.mode);
        if (c.mode == station::Mode::Raw)
            who = "requester";
        fprintf(stderr, "%s: %s\n%s --help shows the usage\n", who.c_str(), error.c_str(),
                who.c_str());
        return 1;
    }
    if (c.help) {
        fputs(station::usageText(c.mode).c_str(), stdout);
        return 0;
    }
    if (c.version) {
        printf("requester %s\n", QV_REQUESTER_VERSION);
        return 0;
    }
    if (c.mode == station::Mode::Run)
        return runMain(c);
    if (c.mode == station::Mode::List)
        return listMain(c);
    if (c.mode == station::Mode::Line) {
#ifdef QV_STORE
        return lineMain(c);
#else
        fprintf(stderr, "requester line: this requester runs on the handset: the line runs at "
                        "the station\n");
        return 1;
#endif
    }
    if (c.mode == station::Mode::Import || c.mode == station::Mode::Sync ||
        c.mode == station::Mode::Yield || c.mode == station::Mode::Attachments ||
        c.mode == station::Mode::Prune || c.mode == station::Mode::Release) {
#ifdef QV_STORE
        return c.mode == station::Mode::Import        ? importMain(c)
               : c.mode == station::Mode::Sync        ? syncMain(c)
               : c.mode == station::Mode::Attachments ? attachmentsMain(c)
               : c.mode == station::Mode::Prune       ? pruneMain(c)
               : c.mode == station::Mode::Release     ? releaseMain(c)
                                                      : yieldMain(c);
#else
        fprintf(stderr,
                "requester %s: this requester has no result store: import its reports at the "
                "station\n",
                station::modeName(c.mode));
        return 1;
#endif
    }
    return rawMain(c);
}
