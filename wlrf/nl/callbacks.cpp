// Callback sets and the dispatch of one received datagram to them.
#include "nl/nl.h"

#include <errno.h>
#include <stdlib.h>

namespace {

struct Slot {
    NlMessageCallback function;
    void *arg;
};

} // namespace

struct NlCallbacks {
    Slot slots[NL_CB_SLOTS];
    NlErrorCallback errorFunction;
    void *errorArg;
    int refs;
};

NlCallbacks *nlCallbacksNew() {
    NlCallbacks *callbacks = static_cast<NlCallbacks *>(calloc(1, sizeof(NlCallbacks)));
    if (callbacks != nullptr)
        callbacks->refs = 1;
    return callbacks;
}

NlCallbacks *nlCallbacksRetain(NlCallbacks *callbacks) {
    if (callbacks != nullptr)
        ++callbacks->refs;
    return callbacks;
}

void nlCallbacksRelease(NlCallbacks *callbacks) {
    if (callbacks == nullptr)
        return;
    if (--callbacks->refs <= 0)
        free(callbacks);
}

int nlCallbacksSet(NlCallbacks *callbacks, int slot, NlMessageCallback function, void *arg) {
    if (slot < 0 || slot >= NL_CB_SLOTS)
        return -EINVAL;
    callbacks->slots[slot].function = function;
    callbacks->slots[slot].arg = arg;
    return 0;
}

int nlCallbacksSetError(NlCallbacks *callbacks, NlErrorCallback function, void *arg) {
    callbacks->errorFunction = function;
    callbacks->errorArg = arg;
    return 0;
}

// Message by message: an error message goes to the error callback (and, as an
// acknowledgement, to the ack slot) and ends the datagram; any other message goes to the
// valid slot, to the finish slot when it closes a multipart answer, and to the ack slot when
// it carries NLM_F_ACK.
int nlDispatchDatagram(NlCallbacks *callbacks, uint8_t *buffer, int length, bool *finished) {
    int status = length;
    int remaining = length;
    int last = NL_ACT_PROCEED;
    bool done = false;
    struct sockaddr_nl from = {}; // not filled; no callback reads it
    struct nlmsghdr *header = reinterpret_cast<struct nlmsghdr *>(buffer);

    while (header != nullptr && nlHeaderIsValid(header, remaining)) {
        if (status <= 0 || last == NL_ACT_STOP)
            break;
        NlMessage message = {};
        message.header = header;

        if (header->nlmsg_type == NLMSG_ERROR) {
            // The code must lie within the message before it is read; a record too short
            // to hold it cannot be told from an acknowledgement. A positive code is no
            // netlink answer either, and would leave a waiting caller polling for ever.
            struct nlmsgerr *error = reinterpret_cast<struct nlmsgerr *>(nlHeaderPayload(header));
            if (header->nlmsg_len < NLMSG_HDRLEN + sizeof(int32_t) || error->error > 0) {
                status = -EBADMSG;
                break;
            }
            if (error->error == 0)
                header->nlmsg_flags |= NLM_F_ACK;
            status = error->error;
            if (callbacks->errorFunction != nullptr)
                last = callbacks->errorFunction(&from, error, callbacks->errorArg);
        } else {
            done = header->nlmsg_type == NLMSG_DONE;
        }

        for (int i = 0; i < NL_CB_SLOTS; ++i) {
            const Slot &slot = callbacks->slots[i];
            if (slot.function == nullptr)
                continue;
            if (i == NL_CB_VALID && status > 0)
                last = slot.function(&message, slot.arg);
            else if (i == NL_CB_FINISH && (header->nlmsg_flags & NLM_F_MULTI) &&
                     header->nlmsg_type == NLMSG_DONE)
                last = slot.function(&message, slot.arg);
            else if (i == NL_CB_ACK && (header->nlmsg_flags & NLM_F_ACK))
                last = slot.function(&message, slot.arg);
        }

        if (done)
            break;
        header = nlHeaderNext(header, &remaining);
    }

    *finished = done || status <= 0 || last == NL_ACT_STOP;
    return status;
}
