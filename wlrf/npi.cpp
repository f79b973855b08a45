// NPI exchange: socket setup, one request per run, the receive loop until the kernel's
// acknowledgement or error, and the printers for the driver's reply attributes.
#include "npi.h"

#include "command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// Payload lengths are compared for equality before a printer reads at fixed offsets, so a reply of
// any other size is reported instead of read.
constexpr int kIntPayloadBytes = 4;
constexpr int kMacPayloadBytes = 6;
constexpr int kRxCountersPayloadBytes = 12;
// Upper bound of the copy in printRegValues. NPI_ATTR_GET_REG carries its count in one byte, so a
// request asks for at most 255 words, or 1020 bytes, which fits.
constexpr int kRegCopyBytes = 1024; // 256 register words
constexpr int kRegWordsPerLine = 4;

// The reply attribute of `type`, or null. Attributes follow the generic header directly.
struct nlattr *replyAttribute(NlMessage *message, int type) {
    struct genlmsghdr *generic =
        reinterpret_cast<struct genlmsghdr *>(nlHeaderPayload(nlMessageHeader(message)));
    // Indexed directly by attribute type, hence one slot more than NPI_ATTR_MAX; `type` must lie
    // in 0..NPI_ATTR_MAX. The pointer returned leads into the receive buffer, which
    // nlReceiveAndDispatch frees after the dispatch, so a printer must not keep it.
    struct nlattr *table[NPI_ATTR_MAX + 1];
    nlAttrParse(table, NPI_ATTR_MAX, nlGenlAttrStart(generic, 0), nlGenlAttrLength(generic, 0));
    return table[type];
}

// The RESULT payload when it is exactly `wanted` bytes long; otherwise prints the line for a
// missing or wrong-length attribute and returns null.
const uint8_t *resultPayload(NlMessage *message, int wanted) {
    struct nlattr *attribute = replyAttribute(message, NPI_ATTR_RESULT);
    if (attribute == nullptr) {
        printf("ret: Failed to get result! :end\n");
        return nullptr;
    }
    if (nlAttrPayloadLen(attribute) != wanted) {
        printf("ret: Invild len %d :end\n", nlAttrPayloadLen(attribute));
        return nullptr;
    }
    return nlAttrPayload(attribute);
}

} // namespace

// A failed connect may leave an open descriptor in the socket object, so the object is deleted
// here. Clearing the pointer keeps a later npiSocketClose from freeing it twice.
int npiSocketSetup(NpiState *state) {
    state->familyId = NPI_FAMILY_ID;
    state->socket = nlSocketNew();
    if (state->socket == nullptr) {
        fprintf(stderr, "Failed to allocate netlink socket.\n");
        return 1;
    }
    if (nlGenlConnect(state->socket) < 0) {
        fprintf(stderr, "Failed to connect to generic netlink.\n");
        nlSocketDelete(state->socket);
        state->socket = nullptr;
        return 1;
    }
    return 0;
}

void npiSocketClose(NpiState *state) {
    nlSocketDelete(state->socket);
    state->socket = nullptr;
}

// Netlink reports failures as negative errno values. Storing one also ends npiRunCommand's loop,
// which waits only while the status is above zero.
int npiErrorHandler(struct sockaddr_nl *from, struct nlmsgerr *error, void *status) {
    *static_cast<int *>(status) = error->error;
    return NL_ACT_STOP;
}

int npiFinishHandler(NlMessage *message, void *status) {
    *static_cast<int *>(status) = 0;
    return NL_ACT_SKIP;
}

// nlSendRequest sets NLM_F_ACK on every request, so a command that sends no data back is still
// answered and the wait can end.
int npiAckHandler(NlMessage *message, void *status) {
    *static_cast<int *>(status) = 0;
    return NL_ACT_STOP;
}

int npiRunCommand(NpiState *state, const CommandEntry *entry, int ifindex, int argc, char **argv) {
    NlMessage *message = nlMessageNew();
    if (message == nullptr) {
        fprintf(stderr, "failed to allocate netlink message\n");
        return 2;
    }
    NlCallbacks *exchange = nlCallbacksNew();
    NlCallbacks *socketSet = nlCallbacksNew();
    // Either set may be null here while the other is allocated, so both go to the release.
    if (exchange == nullptr || socketSet == nullptr) {
        fprintf(stderr, "failed to allocate netlink callbacks\n");
        nlCallbacksRelease(exchange);
        nlCallbacksRelease(socketSet);
        nlMessageRelease(message);
        return 2;
    }

    // A fresh page always has room for the headers.
    (void)nlGenlPutHeader(message, 0, 0, NPI_FAMILY_ID, 0, static_cast<int>(entry->msgFlags),
                          static_cast<uint8_t>(entry->npiCmd), 0);
    uint8_t ifindexValue[4];
    // For example, index 7 is stored as 07 00 00 00, and -1 as FF FF FF FF.
    npiPutLe(ifindexValue, static_cast<uint32_t>(ifindex), 4);
    int result = 2;
    if (nlAttrPut(message, NPI_ATTR_IFINDEX, sizeof(ifindexValue), ifindexValue) < 0) {
        fprintf(stderr, "building message failed\n");
    } else {
        // The handler gets `exchange`, the set that is dispatched below, so the reply printer it
        // installs there is the one that runs.
        result = entry->handler(state, exchange, message, argc, argv);
    }
    // Nothing has been sent yet, so usage errors and attributes that did not fit end here without
    // reaching the driver.
    if (result != 0) {
        nlCallbacksRelease(socketSet);
        nlCallbacksRelease(exchange);
        nlMessageRelease(message);
        return result;
    }

    // The socket's own set stays empty: nlReceiveAndDispatch uses the set passed to it, not the
    // socket's.
    nlSocketReplaceCallbacks(state->socket, socketSet);
    nlCallbacksRelease(socketSet); // the socket holds it now

    int sent = nlSendRequest(state->socket, message);
    if (sent < 0) {
        nlCallbacksRelease(exchange);
        nlMessageRelease(message);
        return sent;
    }

    // 1 means still waiting, 0 success, negative an errno. The callbacks hold the address of this
    // local, so `exchange` must not be dispatched after this function returns.
    int status = 1;
    nlCallbacksSetError(exchange, npiErrorHandler, &status);
    nlCallbacksSet(exchange, NL_CB_FINISH, npiFinishHandler, &status);
    nlCallbacksSet(exchange, NL_CB_ACK, npiAckHandler, &status);

    // Each receive is non-blocking: the kernel queues the acknowledgement before the send
    // returns, so this normally ends after one or two rounds. Nothing queued (-EAGAIN) and an
    // interrupt are tried again; any other receive error ends the exchange, for a broken
    // socket would otherwise keep the loop spinning for ever.
    while (status > 0) {
        // The status is tested before the return value because an error message from the kernel
        // may itself carry -EAGAIN. npiErrorHandler has then already stored it, and the loop ends
        // rather than retrying.
        int received = nlReceiveAndDispatch(state->socket, exchange);
        if (status > 0 && received < 0 && received != -EAGAIN && received != -EINTR)
            status = received;
    }

    nlCallbacksRelease(exchange);
    nlMessageRelease(message);
    return status;
}

void macToText(char *text, const uint8_t *bytes) {
    // Six pairs, five colons and the terminator make exactly 18 bytes, so nothing is cut off.
    snprintf(text, MAC_TEXT_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], bytes[5]);
}

// The value is signed: FF FF FF FF prints as -1. A missing or malformed result changes only the
// printed line; the exchange status still comes from the acknowledgement or error.
int printIntResult(NlMessage *message, void *arg) {
    const uint8_t *payload = resultPayload(message, kIntPayloadBytes);
    if (payload != nullptr)
        printf("ret: %d :end\n", static_cast<int32_t>(npiGetLe32(payload)));
    return NL_ACT_SKIP;
}

int printHexResult(NlMessage *message, void *arg) {
    const uint8_t *payload = resultPayload(message, kIntPayloadBytes);
    if (payload != nullptr)
        printf("ret: 0x%08x :end\n", npiGetLe32(payload));
    return NL_ACT_SKIP;
}

int printLevelResult(NlMessage *message, void *arg) {
    const uint8_t *payload = resultPayload(message, kIntPayloadBytes);
    if (payload != nullptr) {
        // The low half is level_a and the high half level_b, both unsigned. Bytes 05 00 0A 00 give
        // 0x000A0005, printed as 5 and 10.
        const uint32_t value = npiGetLe32(payload);
        printf("ret: level_a:%d,level_b:%d :end\n", static_cast<int>(value & 0xFFFF),
               static_cast<int>(value >> 16));
    }
    return NL_ACT_SKIP;
}

// Reads NPI_ATTR_STATUS rather than the result attribute, so it makes its own presence and length
// checks. The driver's status is only printed and does not become the return value of
// npiRunCommand.
int printStatus(NlMessage *message, void *arg) {
    struct nlattr *attribute = replyAttribute(message, NPI_ATTR_STATUS);
    if (attribute == nullptr)
        printf("ret: status Failed! :end\n");
    else if (nlAttrPayloadLen(attribute) != kIntPayloadBytes)
        printf("ret: Invild len %d :end\n", nlAttrPayloadLen(attribute));
    else
        printf("ret: status %d :end\n", static_cast<int32_t>(npiGetLe32(nlAttrPayload(attribute))));
    return NL_ACT_SKIP;
}

int printMacResult(NlMessage *message, void *arg) {
    const uint8_t *payload = resultPayload(message, kMacPayloadBytes);
    if (payload != nullptr) {
        char text[MAC_TEXT_SIZE];
        macToText(text, payload);
        printf("ret: mac: %s :end\n", text);
    }
    return NL_ACT_SKIP;
}

// Three consecutive signed little-endian words, at offsets 0, 4 and 8.
int printRxCounters(NlMessage *message, void *arg) {
    const uint8_t *payload = resultPayload(message, kRxCountersPayloadBytes);
    if (payload != nullptr)
        printf("ret: reg value: rx_end_count=%d rx_err_end_count=%d fcs_fail_count=%d :end\n",
               static_cast<int32_t>(npiGetLe32(payload)),
               static_cast<int32_t>(npiGetLe32(payload + 4)),
               static_cast<int32_t>(npiGetLe32(payload + 8)));
    return NL_ACT_SKIP;
}

// "reg values is :", then four "0x%08x\t" words per line; 1-3 trailing bytes are not shown.
int printRegValues(NlMessage *message, void *arg) {
    struct nlattr *attribute = replyAttribute(message, NPI_ATTR_RESULT);
    if (attribute == nullptr) {
        printf("ret: Failed to get result! :end\n");
        return NL_ACT_SKIP;
    }
    const int length = nlAttrPayloadLen(attribute);
    // Keeps the memcpy below inside `copy`; exactly 1024 bytes is still accepted.
    if (length > kRegCopyBytes) {
        printf("ret: Invild len %d :end\n", length);
        return NL_ACT_SKIP;
    }
    uint8_t copy[kRegCopyBytes];
    memcpy(copy, nlAttrPayload(attribute), static_cast<size_t>(length));
    printf("reg values is :");
    // Integer division drops a partial word: 10 bytes print two words. An empty payload prints the
    // heading alone.
    for (int i = 0; i < length / 4; ++i) {
        // The break comes before words 0, 4, 8 and so on, so six words fill one line of four and
        // one of two.
        if (i % kRegWordsPerLine == 0)
            printf("\n");
        printf("0x%08x\t", npiGetLe32(copy + 4 * i));
    }
    printf("\n");
    return NL_ACT_SKIP;
}
