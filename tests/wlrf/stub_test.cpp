// The receive path against the netlink stand-in linked into this test: zero-byte datagrams,
// datagrams from other senders, and receive errors during an exchange.
#include "command.h"
#include "npi.h"
#include "stub_script.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>

using wire::Bytes;

namespace {

// The callbacks that ran, one letter each in the order they ran, so a single string comparison
// checks order and count together: "VA" is one valid message, then one acknowledgement.
struct Calls {
    std::string seen;
};

int recordValid(NlMessage *, void *arg) {
    static_cast<Calls *>(arg)->seen += 'V';
    return NL_ACT_SKIP;
}

int recordAck(NlMessage *, void *arg) {
    static_cast<Calls *>(arg)->seen += 'A';
    // Stopping here is what lets a reply followed by an ack end with 0; without an ack, dispatch
    // goes on to the next receive and ends with -EAGAIN.
    return NL_ACT_STOP;
}

// Connects a socket whose receives answer `script`, and dispatches once.
int dispatchOnce(const std::vector<std::string> &script, Calls *calls) {
    // Each case rewrites the same script file, and the 1 replaces the value left by the case
    // before. The script is in place before the socket exists.
    setenv("WLRF_STUB_SCRIPT", stub::writeScript(script).c_str(), 1);
    NlSocket *socket = nlSocketNew();
    // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, so it can't be
    // used in a function that returns int.
    EXPECT_NE(socket, nullptr);
    EXPECT_EQ(nlGenlConnect(socket), 0);
    NlCallbacks *callbacks = nlCallbacksNew();
    nlCallbacksSet(callbacks, NL_CB_VALID, recordValid, calls);
    nlCallbacksSet(callbacks, NL_CB_ACK, recordAck, calls);
    const int result = nlReceiveAndDispatch(socket, callbacks);
    nlCallbacksRelease(callbacks);
    nlSocketDelete(socket);
    return result;
}

TEST(NlReceive, DatagramsAndSenders) {
    const Bytes status = wire::genl(wire::attr(NPI_ATTR_STATUS, wire::le32(0)));
    struct Case {
        const char *name;
        std::vector<std::string> script;
        int result;
        const char *calls;
    };
    // A source port of 0 is the default sender; 4242 and 77 stand for others. If the ack from 77
    // counted, that case would give 0 and "A" instead of -EAGAIN and "V".
    const Case cases[] = {
        {"zero-byte datagram", {stub::reply({})}, 0, ""},
        {"reply, then nothing queued", {stub::reply(status)}, -EAGAIN, "V"},
        {"reply and ack", {stub::reply(status), stub::reply(wire::error(0))}, 0, "VA"},
        {"other sender dropped unseen", {stub::reply(status, 4242)}, -EAGAIN, ""},
        {"other sender's ack dropped",
         {stub::reply(wire::error(0), 77), stub::reply(status)},
         -EAGAIN,
         "V"},
        {"receive error", {stub::recvError(EIO)}, -EIO, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        EXPECT_EQ(dispatchOnce(c.script, &calls), c.result);
        EXPECT_EQ(calls.seen, c.calls);
    }
}

TEST(NpiExchange, ReceiveErrors) {
    commandTableInit();
    const CommandEntry *start = commandTableFind("start");
    ASSERT_NE(start, nullptr);
    const std::string ack = stub::reply(wire::error(0));
    struct Case {
        const char *name;
        std::vector<std::string> script;
        int result;
    };
    // EINTR and EAGAIN are followed by an ack that must still be reached, while EBADF and ENOMEM
    // come back at once. The malformed message is a bare 16-byte header, with no room for an error
    // code.
    const Case cases[] = {
        {"ack", {ack}, 0},
        {"refused", {stub::reply(wire::error(-EINVAL))}, -EINVAL},
        {"interrupt is retried", {stub::recvError(EINTR), ack}, 0},
        {"nothing queued is retried", {stub::recvError(EAGAIN), stub::recvError(EAGAIN), ack}, 0},
        {"broken socket ends the exchange", {stub::recvError(EBADF)}, -EBADF},
        {"out of memory ends the exchange", {stub::recvError(ENOMEM)}, -ENOMEM},
        {"zero-byte datagram, then ack", {stub::reply({}), ack}, 0},
        {"malformed error message", {stub::reply(wire::message(NLMSG_ERROR, 0, {}))}, -EBADMSG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("WLRF_STUB_SCRIPT", stub::writeScript(c.script).c_str(), 1);
        NpiState state = {};
        ASSERT_EQ(npiSocketSetup(&state), 0);
        // The scripts hold answers to the command only, none to a family lookup, yet the id must
        // be set once setup returns.
        EXPECT_EQ(state.familyId, NPI_FAMILY_ID);
        EXPECT_EQ(npiRunCommand(&state, start, -1, 0, nullptr), c.result);
        npiSocketClose(&state);
    }
}

} // namespace
