// Netlink layer: message building, header and attribute walks, the parse table, dispatch
// order, and one real request to this machine's generic-netlink controller.
#include "nl/nl.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

using wire::Bytes;

namespace {

// Ties a message's reference to a scope. The fatal ASSERT macros return from the test early, so a
// plain nlMessageRelease call at its end would be skipped on failure.
struct MessageDeleter {
    void operator()(NlMessage *message) const { nlMessageRelease(message); }
};
using MessagePtr = std::unique_ptr<NlMessage, MessageDeleter>;

// Uses EXPECT because the fatal ASSERT macros only compile in functions returning void. A failed
// allocation is therefore recorded here, but the null pointer still reaches the caller.
MessagePtr freshMessage() {
    MessagePtr message(nlMessageNew());
    EXPECT_NE(message, nullptr);
    return message;
}

// Gives the message as raw bytes, so tests can check wire offsets: the netlink header takes bytes
// 0 to 15, the generic header 16 to 19, and the first attribute starts at 20.
uint8_t *bytesOf(NlMessage *message) {
    return reinterpret_cast<uint8_t *>(nlMessageHeader(message));
}

TEST(NlMessage, FreshMessageAndGenericHeader) {
    MessagePtr message = freshMessage();
    EXPECT_EQ(message->capacity, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(message->refs, 1);
    // A new message already counts its own 16-byte netlink header, so later puts can simply append
    // at nlmsg_len.
    EXPECT_EQ(nlMessageHeader(message.get())->nlmsg_len, 16u);

    // Neither 7 nor 9 is the port id expected below: nlmsg_pid must hold the process id. The 0
    // after the family number is the size of the user header.
    genlmsghdr *generic = nlGenlPutHeader(message.get(), 7, 9, 1022, 0, 0x100, 0x15, 2);
    ASSERT_NE(generic, nullptr);
    const nlmsghdr *header = nlMessageHeader(message.get());
    EXPECT_EQ(reinterpret_cast<uint8_t *>(generic), bytesOf(message.get()) + 16);
    EXPECT_EQ(header->nlmsg_len, 20u);
    EXPECT_EQ(header->nlmsg_type, 1022);
    // The caller's flags are kept and two are added: 0x100 | 0x1 | 0x4 gives 0x105. Without the
    // added ACK flag the kernel would not confirm a request that succeeds.
    EXPECT_EQ(header->nlmsg_flags, 0x100 | NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(header->nlmsg_pid, static_cast<uint32_t>(getpid()));
    EXPECT_GT(header->nlmsg_seq, 1u); // wall-clock seconds
    EXPECT_EQ(generic->cmd, 0x15);
    EXPECT_EQ(generic->version, 2);
    EXPECT_EQ(generic->reserved, 0);

    // A user header as large as the whole page cannot fit behind the headers, so the call has to
    // report null and not write past the end.
    EXPECT_EQ(
        nlGenlPutHeader(message.get(), 0, 0, 1022, static_cast<int>(message->capacity), 0, 1, 0),
        nullptr);
}

TEST(NlMessage, AttributeLengthAndPadding) {
    struct Case {
        size_t payload;
        uint16_t nlaLen;
        uint32_t growth;
    };
    // nla_len counts the 4-byte header plus the payload without padding, while the message grows
    // by that sum rounded up to 4. A payload of 6 gives nla_len 10 and a growth of 12.
    const Case cases[] = {{0, 4, 4}, {1, 5, 8}, {4, 8, 8}, {6, 10, 12}, {9, 13, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        MessagePtr message = freshMessage();
        ASSERT_NE(nlGenlPutHeader(message.get(), 0, 0, 1022, 0, 0, 1, 0), nullptr);
        // Dirty the tail so that the padding must really be written.
        memset(bytesOf(message.get()) + 20, 0xAA, 32);
        // Nine bytes cover the largest payload in the table; shorter cases use a prefix.
        const uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(nlAttrPut(message.get(), 12, c.payload, data), 0);
        const uint8_t *at = bytesOf(message.get()) + 20;
        uint16_t nlaLen, nlaType;
        // The two 16-bit header fields are copied out in host byte order, length first, then type.
        memcpy(&nlaLen, at, 2);
        memcpy(&nlaType, at + 2, 2);
        EXPECT_EQ(nlaLen, c.nlaLen);
        EXPECT_EQ(nlaType, 12);
        EXPECT_EQ(memcmp(at + 4, data, c.payload), 0);
        // For a payload of 6 this checks bytes 10 and 11, which held 0xAA before the put.
        // Unwritten padding would send stale memory to the receiver.
        for (size_t i = 4 + c.payload; i < c.growth; ++i)
            EXPECT_EQ(at[i], 0) << "padding byte " << i;
        // Padding belongs to the message length even after the last attribute: 20 + 12 = 32 for a
        // payload of 6.
        EXPECT_EQ(nlMessageHeader(message.get())->nlmsg_len, 20 + c.growth);
    }
}

TEST(NlMessage, StopsAtTheEndOfItsPage) {
    MessagePtr message = freshMessage();
    // The NlMessage bookkeeping shares the page with the message bytes, so the usable room is
    // smaller than capacity by the size of that struct.
    const size_t room = message->capacity - sizeof(NlMessage);
    ASSERT_NE(nlGenlPutHeader(message.get(), 0, 0, 1022, 0, 0, 1, 0), nullptr);

    static const uint8_t zeros[4096] = {};
    // One attribute that fills the page exactly fits; one byte more does not.
    const size_t exact = room - 20 - 4;
    // A refused reservation must leave nlmsg_len at 20. Otherwise the message would claim bytes
    // that hold no attribute, and the exact fit below would fail.
    EXPECT_EQ(nlAttrReserve(message.get(), 1, exact + 1), nullptr);
    EXPECT_EQ(nlMessageHeader(message.get())->nlmsg_len, 20u);
    // These two sizes wrap when the 4-byte header is added: SIZE_MAX + 4 becomes 3 and SIZE_MAX -
    // 2 + 4 becomes 1. A room check made on the wrapped sum would accept them.
    EXPECT_EQ(nlAttrReserve(message.get(), 1, SIZE_MAX), nullptr);
    EXPECT_EQ(nlAttrReserve(message.get(), 1, SIZE_MAX - 2), nullptr);
    ASSERT_EQ(nlAttrPut(message.get(), 1, exact, zeros), 0);
    EXPECT_EQ(nlMessageHeader(message.get())->nlmsg_len, room);

    // Even an attribute without payload needs 4 bytes for its header, so a full message refuses it
    // and keeps its length.
    EXPECT_EQ(nlAttrPut(message.get(), 1, 0, zeros), -EINVAL);
    EXPECT_EQ(nlMessageHeader(message.get())->nlmsg_len, room);
}

TEST(NlWalk, HeaderChecks) {
    struct Case {
        const char *name;
        uint32_t nlmsgLen;
        int remaining;
        bool valid;
        int nextRemaining; // -1: nlHeaderNext gives none
    };
    // Validity needs 16 received bytes and a declared length between 16 and the bytes remaining.
    // Stepping on uses the aligned length: 18 counts as 20, leaving 20 of 40, but with only 18
    // received there is nothing to step to.
    const Case cases[] = {
        {"exact", 16, 16, true, 0},
        {"room for more", 20, 40, true, 20},
        {"unaligned with padding", 18, 40, true, 20},
        {"unaligned, padding missing", 18, 18, true, -1},
        {"too few bytes for a header", 16, 15, false, -1},
        {"declared below header", 12, 32, false, -1},
        {"declared beyond received", 33, 32, false, -1},
        {"declared length wraps", 0xFFFFFFFF, 64, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The header is read in place through a cast, so the buffer needs the 4-byte alignment of
        // nlmsghdr.
        alignas(4) uint8_t buffer[64] = {};
        // nlmsg_len is the first field of the header, so the first four bytes are enough to set up
        // a case.
        memcpy(buffer, &c.nlmsgLen, 4);
        nlmsghdr *header = reinterpret_cast<nlmsghdr *>(buffer);
        EXPECT_EQ(nlHeaderIsValid(header, c.remaining), c.valid);
        // Stepping on from a header that failed the check is not covered: its length cannot be
        // used to find the next one.
        if (!c.valid)
            continue;
        // nlHeaderNext lowers the count through the pointer, so it works on a copy and leaves the
        // table's value alone.
        int remaining = c.remaining;
        nlmsghdr *next = nlHeaderNext(header, &remaining);
        if (c.nextRemaining < 0) {
            EXPECT_EQ(next, nullptr);
        } else {
            // In the "exact" case this is the end of the received bytes with 0 remaining, yet not
            // null. A caller must therefore run nlHeaderIsValid again before it reads the next
            // header.
            EXPECT_EQ(reinterpret_cast<uint8_t *>(next), buffer + NLMSG_ALIGN(c.nlmsgLen));
            EXPECT_EQ(remaining, c.nextRemaining);
        }
    }
    // With nothing remaining, a header that declares a good length of 16 still has no successor.
    int none = 0;
    alignas(4) uint8_t buffer[16] = {16};
    EXPECT_EQ(nlHeaderNext(reinterpret_cast<nlmsghdr *>(buffer), &none), nullptr);
}

// The attribute bytes of a message end where nlmsg_len says, not at its aligned end.
TEST(NlWalk, GenericAttributeSpanEndsAtTheMessage) {
    // The attribute takes 4 + 2 bytes plus 2 of padding, so the whole reply is 16 + 4 + 8 = 28
    // bytes before it is cut to 26.
    Bytes reply = wire::genl(wire::attr(3, {1, 2}));
    reply.resize(reply.size() - 2); // the last attribute's padding was never sent
    const uint32_t length = static_cast<uint32_t>(reply.size());
    // The header still declares 28 after the cut, so nlmsg_len is patched to 26. The span is then
    // 26 - 20 = 6, not the padded 8.
    memcpy(reply.data(), &length, 4);
    genlmsghdr *generic = reinterpret_cast<genlmsghdr *>(reply.data() + 16);
    EXPECT_EQ(nlGenlAttrStart(generic, 0), reply.data() + 20);
    EXPECT_EQ(nlGenlAttrLength(generic, 0), 6);
    // A 3-byte user header is rounded up to 4, which moves the first attribute from offset 20 to
    // 24.
    EXPECT_EQ(nlGenlAttrStart(generic, 3), reply.data() + 24);

    // Without a generic header the message is 16 bytes long, so the span comes out as 16 - 20 =
    // -4. Callers pass this straight to nlAttrParse, which has to cope with a negative length.
    Bytes bare = wire::message(1022, 0, {});
    EXPECT_LT(nlGenlAttrLength(reinterpret_cast<genlmsghdr *>(bare.data() + 16), 0), 0);
}

TEST(NlWalk, ParseTable) {
    const Bytes attrs = wire::cat({
        wire::attr(0, {0xA0}),                // type 0: ignored
        wire::attr(41, {0xA1}),               // above maxType: ignored
        wire::attr(2 | NLA_F_NESTED, {0xA2}), // filed under its low 14 bits
        wire::attr(3, {0xA3}),                // replaced by the later type 3
        wire::attr(3 | NLA_F_NET_BYTEORDER, {0xB3}),
        wire::attr(40, {0xA4}),
    });
    Bytes buffer = attrs;
    // Types 0 to 40 need 41 slots, one more than the maxType passed below. The table is left
    // uninitialised, so the null checks hold only if nlAttrParse clears it first.
    nlattr *table[41];
    nlAttrParse(table, 40, buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(table[0], nullptr);
    ASSERT_NE(table[2], nullptr);
    EXPECT_EQ(nlAttrPayload(table[2])[0], 0xA2);
    ASSERT_NE(table[3], nullptr);
    EXPECT_EQ(nlAttrPayload(table[3])[0], 0xB3);
    // The payload length is nla_len 5 minus the 4-byte header; the three padding bytes are not
    // counted.
    EXPECT_EQ(nlAttrPayloadLen(table[3]), 1);
    ASSERT_NE(table[40], nullptr);
    for (int type : {1, 4, 39})
        EXPECT_EQ(table[type], nullptr) << type;
}

TEST(NlWalk, ParseStopsAtBadLengths) {
    struct Case {
        const char *name;
        Bytes bytes;
        int length;
        bool secondFound;
    };
    // A sound 8-byte attribute of type 1 leads each case, so only what follows it decides the
    // result.
    const Bytes good = wire::attr(1, {1, 2, 3, 4});
    // The second attribute must declare at least 4 bytes and no more than remain. Of 16 bytes 8
    // remain, so 12 is refused. In the 13-byte case 5 remain and 5 are declared, which passes
    // although the padding is absent.
    const Case cases[] = {
        {"well formed", wire::cat({good, wire::attr(2, {5})}), 16, true},
        {"second claims more than remains", wire::cat({good, Bytes{12, 0, 2, 0, 5, 0, 0, 0}}), 16,
         false},
        {"second shorter than a header", wire::cat({good, Bytes{3, 0, 2, 0, 5, 0, 0, 0}}), 16,
         false},
        {"three bytes left", wire::cat({good, Bytes{8, 0, 2}}), 11, false},
        {"last attribute without padding", wire::cat({good, Bytes{5, 0, 2, 0, 9}}), 13, true},
        {"negative length", good, -4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly `length` bytes, so that a read past them shows under ASan.
        Bytes buffer(c.bytes.begin(), c.bytes.begin() + (c.length > 0 ? c.length : 0));
        buffer.shrink_to_fit();
        nlattr *table[3];
        nlAttrParse(table, 2, buffer.data(), c.length);
        // A bad second attribute ends the walk but does not undo the first one already filed.
        EXPECT_EQ(table[1] != nullptr, c.length > 0);
        EXPECT_EQ(table[2] != nullptr, c.secondFound);
    }
}

// ---- dispatch ----

struct Trace {
    // One letter per callback in the order of the calls, so a single string comparison checks
    // which ones ran, how often and in what order.
    std::string calls;
    // Set per case, to show how the dispatcher reacts to what the valid callback returns.
    int validResult = NL_ACT_SKIP;
    // Starts at 1, so a later 0 shows that the error callback really ran and saw an
    // acknowledgement.
    int errorCode = 1;
    uint16_t ackFlagsSeen = 0;
};

int traceValid(NlMessage *message, void *arg) {
    Trace *trace = static_cast<Trace *>(arg);
    trace->calls += 'V';
    return trace->validResult;
}

// Returns SKIP, yet the "multipart done" case expects the exchange to be finished: the end comes
// from the message itself and not from this result.
int traceFinish(NlMessage *, void *arg) {
    static_cast<Trace *>(arg)->calls += 'F';
    return NL_ACT_SKIP;
}

// Keeps the header flags, since the message may not be read after the callback returns.
int traceAck(NlMessage *message, void *arg) {
    Trace *trace = static_cast<Trace *>(arg);
    trace->calls += 'A';
    trace->ackFlagsSeen = nlMessageHeader(message)->nlmsg_flags;
    return NL_ACT_STOP;
}

// Leaves a question mark in the call string, so a call through any slot that uses it breaks the
// expected text.
int traceOther(NlMessage *, void *arg) {
    static_cast<Trace *>(arg)->calls += '?';
    return NL_ACT_SKIP;
}

// Returns STOP for a code of 0 as well. The acknowledgement cases still expect the ack callback
// afterwards, giving "EA".
int traceError(sockaddr_nl *, nlmsgerr *error, void *arg) {
    Trace *trace = static_cast<Trace *>(arg);
    trace->calls += 'E';
    trace->errorCode = error->error;
    return NL_ACT_STOP;
}

struct CallbacksDeleter {
    void operator()(NlCallbacks *callbacks) const { nlCallbacksRelease(callbacks); }
};
using CallbacksPtr = std::unique_ptr<NlCallbacks, CallbacksDeleter>;

// The set stores only the pointer to the trace, so the trace must outlive every dispatch made with
// it.
CallbacksPtr tracingCallbacks(Trace *trace) {
    CallbacksPtr callbacks(nlCallbacksNew());
    EXPECT_NE(callbacks, nullptr);
    nlCallbacksSet(callbacks.get(), NL_CB_VALID, traceValid, trace);
    nlCallbacksSet(callbacks.get(), NL_CB_FINISH, traceFinish, trace);
    nlCallbacksSet(callbacks.get(), NL_CB_ACK, traceAck, trace);
    for (int slot : {2, 3, 5, 9})
        nlCallbacksSet(callbacks.get(), slot, traceOther, trace); // filled, never called
    nlCallbacksSetError(callbacks.get(), traceError, trace);
    return callbacks;
}

TEST(NlDispatch, SlotOrder) {
    const Bytes reply = wire::genl(wire::attr(2, wire::le32(0)));
    const Bytes done = wire::message(NLMSG_DONE, NLM_F_MULTI, wire::le32(0));
    // An error message with no payload, too short even for the error code, which must be refused
    // before the code is read.
    Bytes shortError = wire::message(NLMSG_ERROR, 0, {});
    struct Case {
        const char *name;
        Bytes datagram;
        int validResult;
        const char *calls;
        int status; // INT32_MIN: the datagram's length
        bool finished;
    };
    // Stands for the datagram's length in the table. It cannot clash with a real status, as
    // lengths are not negative and the error codes here are small.
    const int kLength = INT32_MIN;
    // A status of 0 or a negative code comes from an error message, while other datagrams yield
    // their length. In "ordinary message asking for ack" the ack slot runs because of NLM_F_ACK
    // alone, and its STOP sets finished.
    const Case cases[] = {
        {"ordinary message", reply, NL_ACT_SKIP, "V", kLength, false},
        {"acknowledgement", wire::error(0), NL_ACT_SKIP, "EA", 0, true},
        {"error message", wire::error(-95), NL_ACT_SKIP, "E", -95, true},
        {"reply then ack", wire::cat({reply, wire::error(0)}), NL_ACT_SKIP, "VEA", 0, true},
        {"valid stops the datagram", wire::cat({reply, wire::error(0)}), NL_ACT_STOP, "V", kLength,
         true},
        {"error ends the datagram", wire::cat({wire::error(-1), reply}), NL_ACT_SKIP, "E", -1,
         true},
        {"multipart done", done, NL_ACT_SKIP, "VF", kLength, true},
        {"done without multi flag", wire::message(NLMSG_DONE, 0, {}), NL_ACT_SKIP, "V", kLength,
         true},
        {"ordinary message asking for ack", wire::genl({}, 1022, NLM_F_ACK), NL_ACT_SKIP, "VA",
         kLength, true},
        {"zero bytes", {}, NL_ACT_SKIP, "", 0, true},
        {"truncated header", Bytes(reply.begin(), reply.begin() + 10), NL_ACT_SKIP, "", kLength,
         false},
        {"error too short for its code", shortError, NL_ACT_SKIP, "", -EBADMSG, true},
        {"error with a positive code", wire::error(5), NL_ACT_SKIP, "", -EBADMSG, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        trace.validResult = c.validResult;
        CallbacksPtr callbacks = tracingCallbacks(&trace);
        // Exactly the datagram's bytes, so that a read past them shows under ASan.
        uint8_t *buffer = static_cast<uint8_t *>(malloc(c.datagram.size() + 1));
        // An empty vector may return a null data pointer, which memcpy does not accept even for
        // zero bytes.
        if (!c.datagram.empty())
            memcpy(buffer, c.datagram.data(), c.datagram.size());
        bool finished = false;
        const int length = static_cast<int>(c.datagram.size());
        const int status = nlDispatchDatagram(callbacks.get(), buffer, length, &finished);
        free(buffer);
        EXPECT_EQ(trace.calls, c.calls);
        EXPECT_EQ(status, c.status == kLength ? length : c.status);
        EXPECT_EQ(finished, c.finished);
    }
}

TEST(NlDispatch, AcknowledgementIsMarked) {
    Trace trace;
    CallbacksPtr callbacks = tracingCallbacks(&trace);
    Bytes ack = wire::error(0);
    bool finished = false;
    EXPECT_EQ(
        nlDispatchDatagram(callbacks.get(), ack.data(), static_cast<int>(ack.size()), &finished),
        0);
    EXPECT_EQ(trace.errorCode, 0);
    EXPECT_TRUE(trace.ackFlagsSeen & NLM_F_ACK);
}

// ---- socket ----

TEST(NlSocket, BufferSizesNeedADescriptor) {
    // The socket object is created but never connected, so it has no descriptor and the call must
    // report -EBADF.
    NlSocket *socket = nlSocketNew();
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(nlSocketSetBufferSizes(socket, 4096, 4096), -EBADF);
    Trace trace;
    // release() takes the reference out of the smart pointer, so the explicit nlCallbacksRelease
    // below is the one that gives it back.
    NlCallbacks *set = tracingCallbacks(&trace).release(); // our one reference
    nlSocketReplaceCallbacks(socket, set);                 // the socket now holds another
    nlSocketReplaceCallbacks(socket, set);                 // by itself: must stay alive
    nlCallbacksRelease(set);                               // ours gone, the socket's remains
    // Still a working set (under ASan a freed one would show here).
    Bytes ack = wire::error(0);
    bool finished = false;
    EXPECT_EQ(nlDispatchDatagram(set, ack.data(), static_cast<int>(ack.size()), &finished), 0);
    EXPECT_EQ(trace.calls, "EA");
    EXPECT_TRUE(finished);
    nlSocketDelete(socket);
}

// A real request to this machine's kernel: CTRL_CMD_GETFAMILY for the controller itself.
TEST(NlKernel, ControllerRequestReachesValidThenAck) {
    NlSocket *socket = nlSocketNew();
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(nlGenlConnect(socket), 0);
    MessagePtr message = freshMessage();
    ASSERT_NE(nlGenlPutHeader(message.get(), 0, 0, GENL_ID_CTRL, 0, 0, CTRL_CMD_GETFAMILY, 1),
              nullptr);
    // sizeof counts the terminating zero, so 7 bytes are sent and the attribute takes 4 + 7,
    // padded to 12.
    ASSERT_EQ(nlAttrPut(message.get(), CTRL_ATTR_FAMILY_NAME, sizeof("nlctrl"), "nlctrl"), 0);
    ASSERT_GT(nlSendRequest(socket, message.get()), 0);
    // nlGenlPutHeader had stored the process id here; after sending, the port id must be 0.
    EXPECT_EQ(nlMessageHeader(message.get())->nlmsg_pid, 0u);

    struct Seen {
        std::string calls;
        // If no family id arrives, the mask in the callback turns -1 into 65535, which cannot pass
        // for GENL_ID_CTRL.
        int familyId = -1;
    } seen;
    CallbacksPtr callbacks(nlCallbacksNew());
    // A lambda without captures converts to a plain callback pointer, so its state has to travel
    // through the argument.
    nlCallbacksSet(
        callbacks.get(), NL_CB_VALID,
        [](NlMessage *m, void *arg) {
            Seen *s = static_cast<Seen *>(arg);
            s->calls += 'V';
            genlmsghdr *generic =
                reinterpret_cast<genlmsghdr *>(nlHeaderPayload(nlMessageHeader(m)));
            nlattr *table[CTRL_ATTR_MAX + 1];
            nlAttrParse(table, CTRL_ATTR_MAX, nlGenlAttrStart(generic, 0),
                        nlGenlAttrLength(generic, 0));
            if (table[CTRL_ATTR_FAMILY_ID] != nullptr)
                memcpy(&s->familyId, nlAttrPayload(table[CTRL_ATTR_FAMILY_ID]), 2);
            // The id is 16 bits wide and overwrites only two bytes of the -1. On a little-endian
            // machine 0xFFFF0010 becomes 0x10 here.
            s->familyId &= 0xFFFF;
            // The cast makes the lambda return int, which the conversion to the callback type
            // requires exactly.
            return static_cast<int>(NL_ACT_SKIP);
        },
        &seen);
    nlCallbacksSet(
        callbacks.get(), NL_CB_ACK,
        [](NlMessage *, void *arg) {
            static_cast<Seen *>(arg)->calls += 'A';
            return static_cast<int>(NL_ACT_STOP);
        },
        &seen);

    // Starting at -EAGAIN lets the loop run at least once. The cap of 1000 rounds turns a missing
    // answer into a failed test and not an endless one.
    int result = -EAGAIN;
    for (int round = 0; round < 1000 && result == -EAGAIN; ++round)
        result = nlReceiveAndDispatch(socket, callbacks.get());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen.calls, "VA");
    EXPECT_EQ(seen.familyId, GENL_ID_CTRL);
    nlSocketDelete(socket);
}

} // namespace
