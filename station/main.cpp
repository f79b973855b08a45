// requester [--name N] [--timeout MS] [--expect-pid PID] REQ...: plays the engineering-mode server
// for one session. It listens, waits for the daemon, checks its hello and sends the requests in
// order, printing each with its reply. REQ is SUB:HEX, e.g. "0:00" (version) or "17:01020304".
//
// Exit status: 0 when every request got a reply, 1 for a usage error, 2 when the daemon did not
// come, sent a wrong hello, or a reply did not arrive.
//
// requester run [OPTIONS] [TEST...] runs the factory tests (cli_run.cpp); requester list names
// them.
#include "daemon_link.h"
#ifdef QV_STORE
#include "cli_store.h"
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

static const int kDefaultTimeoutMs = 10000;

namespace {

// One request from the command line; `text` keeps the argument as typed for the progress and error
// messages.
struct Request {
    std::string text;
    uint8_t subcmd;
    std::vector<uint8_t> payload;
};

struct Options {
    std::string name = req::kDefaultName;
    int timeoutMs = kDefaultTimeoutMs;
    pid_t expectPid = 0;
    std::vector<Request> requests;
};

} // namespace

// Callers rely on this not returning: none of them handles the bad value afterwards. A null `why`,
// as --help passes, prints the usage text alone, still with exit status 1.
[[noreturn]] static void usage(const char *why) {
    if (why)
        fprintf(stderr, "requester: %s\n", why);
    fprintf(stderr,
            "usage: requester [--name NAME] [--timeout MS] [--expect-pid PID] SUB:HEX...\n"
            "  --name NAME       abstract socket name to listen on (default %s)\n"
            "  --timeout MS      wait for the daemon and for each reply (default %d)\n"
            "  --expect-pid PID  serve only the daemon with this pid; close other connections\n"
            "  SUB:HEX           sub-command 0..255 and payload bytes in hex, e.g. 0:00\n"
            "       requester run [--profile FILE] [--station FILE] [--serial SN] [--json FILE]\n"
            "                     [--ask] [--name NAME] [--timeout MS] [--expect-pid PID] "
            "[TEST...]\n"
            "       requester list\n",
            req::kDefaultName, kDefaultTimeoutMs);
    exit(1);
}

static Options parseArgs(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Checked once for the three options that take a value, so each ++i below stays within
        // argv.
        if ((a == "--name" || a == "--timeout" || a == "--expect-pid") && i + 1 >= argc)
            usage((a + " needs a value").c_str());
        if (a == "--name") {
            o.name = argv[++i];
        } else if (a == "--timeout") {
            char *end = nullptr;
            long ms = strtol(argv[++i], &end, 10);
            // The upper bound is one hour and keeps the cast to int lossless. An empty value
            // parses as 0 and is refused with the other non-positive ones.
            if (*end != '\0' || ms <= 0 || ms > 3600000)
                usage("bad --timeout");
            o.timeoutMs = static_cast<int>(ms);
        } else if (a == "--expect-pid") {
            char *end = nullptr;
            long pid = strtol(argv[++i], &end, 10);
            // Zero is refused because Options uses it for "no expected pid".
            if (*end != '\0' || pid <= 0 || pid > 0x3fffffff)
                usage("bad --expect-pid");
            o.expectPid = static_cast<pid_t>(pid);
        } else if (a == "-h" || a == "--help") {
            usage(nullptr);
        } else {
            Request r{a, 0, {}};
            // Whatever is no known option must parse as a request, so a mistyped option without a
            // colon ends here as a bad request.
            if (!req::parseRequest(a, &r.subcmd, &r.payload))
                usage(("bad request '" + a + "' (expected SUB:HEX)").c_str());
            o.requests.push_back(r);
        }
    }
    if (o.requests.empty())
        usage("no requests");
    return o;
}

// Prints each line of the text with an indent. A final line feed adds no blank line: "a\nb\n"
// prints two lines, since the loop stops once `start` reaches the end.
static void printIndented(const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        // The precision limits the output to this line, so it needs neither a copy nor a
        // terminating zero.
        printf("    %.*s\n", static_cast<int>(nl - start), text.c_str() + start);
        start = nl + 1;
    }
}

// Shows the result even when it is negative; the dump follows only when data came with it, and the
// text form only when every byte is printable.
static void printReply(const req::Reply &reply) {
    printf("  result %d", reply.result);
    if (reply.data.empty()) {
        printf(", no data\n");
        return;
    }
    printf(", %zu bytes\n", reply.data.size());
    printIndented(req::hexDump(reply.data));
    if (auto text = req::printableText(reply.data))
        printf("  text: \"%s\"\n", text->c_str());
}

// Reports the server's last error, so it must be called before another server call can replace it.
// Returning the exit status lets main leave in one statement.
static int failed(const char *step, const req::Server &server) {
    fprintf(stderr, "requester: %s: %s\n", step, server.error().c_str());
    return 2;
}

int runMain(int argc, char **argv);
int listMain();

int main(int argc, char **argv) {
    // The command words are tested before parseArgs, which would refuse them as bad requests.
    // Shifting by one puts the word in the place of the program name, so the command's own
    // arguments start at index 1.
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return runMain(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "list") == 0)
        return listMain();
#ifdef QV_STORE
    if (argc >= 2 && strcmp(argv[1], "import") == 0)
        return importMain(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "sync") == 0)
        return syncMain(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "yield") == 0)
        return yieldMain(argc - 1, argv + 1);
#endif
    Options o = parseArgs(argc, argv);
    req::Server server;
    // Has to come before accept(), which does the pid check. With no --expect-pid the value is 0
    // and this changes nothing.
    req::expectPidNoisily(&server, o.expectPid);
    if (server.listen(o.name) != req::Status::Ok)
        return failed("listen", server);
    printf("listening on @%s\n", o.name.c_str());
    // Output to a pipe is buffered, so without the flush a program reading it would not see this
    // line while accept() blocks.
    fflush(stdout);

    if (server.accept(o.timeoutMs) != req::Status::Ok)
        return failed("waiting for the daemon", server);
    if (const auto &peer = server.peer())
        printf("daemon connected: pid %d, uid %u\n", static_cast<int>(peer->pid),
               static_cast<unsigned>(peer->uid));
    // The hello gets a fresh time-out, so connecting and greeting together may take up to twice
    // --timeout.
    req::Status s = server.readHello(o.timeoutMs);
    if (s != req::Status::Ok) {
        // Only a wrong hello is worth dumping: the bytes that did arrive show what the peer sent
        // instead.
        if (s == req::Status::Protocol)
            printIndented(
                req::hexDump(std::vector<uint8_t>(server.hello().begin(), server.hello().end())));
        return failed("hello", server);
    }
    printf("hello: \"%s\"\n", server.hello().c_str());

    for (const Request &r : o.requests) {
        // For "0:00" the frame is 9 bytes: four zeros, the length 09 00, the type 38, the
        // sub-command 00 and the payload byte 00.
        std::vector<uint8_t> frame = req::buildFrame(r.subcmd, r.payload);
        printf("request %s: sub-command %u, %zu payload bytes\n", r.text.c_str(), r.subcmd,
               r.payload.size());
        fflush(stdout);
        req::Reply reply;
        // A reply is awaited only after its request went out, and the next request waits for that
        // reply. The first failure ends the session, so the remaining requests are not sent.
        if (server.send(frame) != req::Status::Ok ||
            server.readReply(&reply, o.timeoutMs) != req::Status::Ok)
            return failed(r.text.c_str(), server);
        printReply(reply);
        fflush(stdout);
    }
    // Reached once each request has its reply; a negative result is printed like any other and
    // doesn't change the exit status.
    return 0;
}
