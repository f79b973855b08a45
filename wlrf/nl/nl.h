// wlrf's own netlink layer: a socket bound to one netlink protocol, one outgoing message per
// page, attribute walks over received messages, and a callback set with a receive loop.
//
// Results: functions that return int give 0 (or a byte count) on success and a negative errno
// on failure; constructors return null when memory runs out. Only the send path writes to a
// stream (standard error), everything else leaves the words to the caller.
//
// All multi-byte netlink fields are in host byte order.
//
// Netlink message, as sent and received (each message starts on a 4-byte boundary):
//
//   0               4       6       8               12              16
//   +---------------+-------+-------+---------------+---------------+
//   | nlmsg_len     | type  | flags | nlmsg_seq     | nlmsg_pid     |
//   +---------------+-------+-------+---------------+---------------+
//   16      17      18      20
//   +-------+-------+-------+---------------------------------------+
//   | cmd   | vers  | resv  | attributes ...                        |
//   +-------+-------+-------+---------------------------------------+
//
// Attribute (TLV); nla_len counts header and payload but not the padding:
//
//   +-------+-------+-----------------------+---------+
//   |nla_len|nla_typ| payload               | pad to 4|
//   +-------+-------+-----------------------+---------+
#pragma once

// The handset's <linux/netlink.h> declares sockaddr_nl's family with sa_family_t, which only
// <sys/socket.h> declares.
#include <sys/socket.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

static_assert(sizeof(struct nlmsghdr) == NLMSG_HDRLEN, "netlink header is 16 bytes");
static_assert(sizeof(struct genlmsghdr) == GENL_HDRLEN, "generic header is 4 bytes");
static_assert(sizeof(struct nlattr) == NLA_HDRLEN, "attribute header is 4 bytes");
static_assert(sizeof(struct sockaddr_nl) == 12, "netlink address is 12 bytes");

struct NlSocket;    // opaque; one owner, not counted
struct NlCallbacks; // opaque; reference counted

// One outgoing netlink message. The object is the head of a single zero-filled page; the
// netlink message follows these control fields directly and may grow to the end of the page.
// A received message is presented to callbacks as a stack copy of this object whose header
// points into the receive buffer (capacity 0, not owned).
struct NlMessage {
    struct nlmsghdr *header;
    size_t capacity; // bytes of the whole allocation, control fields included
    int refs;
};

// Callback results. The dispatcher tells only NL_ACT_STOP apart from the others.
enum { NL_ACT_PROCEED = 0, NL_ACT_SKIP = 1, NL_ACT_STOP = 2 };

// Message-callback slots. The other slots below NL_CB_SLOTS may be filled but are never called.
enum { NL_CB_VALID = 0, NL_CB_FINISH = 1, NL_CB_ACK = 4, NL_CB_SLOTS = 10 };

typedef int (*NlMessageCallback)(struct NlMessage *message, void *arg);
// The address record is not filled by the dispatcher. Only the record's `error` field is
// guaranteed to lie within the received bytes.
typedef int (*NlErrorCallback)(struct sockaddr_nl *from, struct nlmsgerr *error, void *arg);

// ---- socket ----
__attribute__((warn_unused_result)) NlSocket *nlSocketNew();
void nlSocketDelete(NlSocket *socket);
__attribute__((warn_unused_result)) int nlSocketSetBufferSizes(NlSocket *socket, int sendBytes,
                                                               int receiveBytes);
// Opens the descriptor, sets 32 KiB buffers and binds with port id 0. On failure the
// descriptor (if any) stays in the object and nlSocketDelete closes it.
__attribute__((warn_unused_result)) int nlSocketConnect(NlSocket *socket, int protocol);
__attribute__((warn_unused_result)) int nlGenlConnect(NlSocket *socket);
// Moves the socket's counted reference from its current set to `callbacks`.
void nlSocketReplaceCallbacks(NlSocket *socket, NlCallbacks *callbacks);

// ---- building a message ----
__attribute__((warn_unused_result)) NlMessage *nlMessageNew();
void nlMessageRelease(NlMessage *message);
struct nlmsghdr *nlMessageHeader(NlMessage *message);
// Writes the netlink and generic headers; `port` and `seq` are not used (the sequence is the
// wall-clock second, the port the process id). Null when the headers do not fit the page.
struct genlmsghdr *nlGenlPutHeader(NlMessage *message, uint32_t port, uint32_t seq, int family,
                                   int userHeaderLength, int flags, uint8_t cmd, uint8_t version);
// Appends an attribute header and its zeroed padding; the caller fills `length` payload bytes.
// Null, with the message unchanged, when it would pass the end of the page.
struct nlattr *nlAttrReserve(NlMessage *message, int type, size_t length);
__attribute__((warn_unused_result)) int nlAttrPut(NlMessage *message, int type, size_t length,
                                                  const void *data);

// ---- reading received messages ----
// A walk over a buffer keeps a signed remaining length, because a malformed length can drive
// it below zero, and checks remaining >= header, header <= declared, declared <= remaining
// before it reads anything a header claims.
uint8_t *nlHeaderPayload(struct nlmsghdr *header);
bool nlHeaderIsValid(const struct nlmsghdr *header, int remaining);
struct nlmsghdr *nlHeaderNext(struct nlmsghdr *header, int *remaining);
uint8_t *nlGenlAttrStart(struct genlmsghdr *genericHeader, int userHeaderLength);
// Bytes from the attribute start to the end of the message as nlmsg_len gives it. The message
// must have been checked with nlHeaderIsValid, so these bytes were received. Negative when the
// message is too short to hold the headers.
int nlGenlAttrLength(struct genlmsghdr *genericHeader, int userHeaderLength);
bool nlAttrIsValid(const struct nlattr *attribute, int remaining);
struct nlattr *nlAttrNext(struct nlattr *attribute, int *remaining);
// Fills table[0..maxType]: table[t] is the last attribute of type t (1..maxType, flag bits
// masked off) in the `length` bytes at `head`, or null.
void nlAttrParse(struct nlattr **table, int maxType, uint8_t *head, int length);
uint8_t *nlAttrPayload(struct nlattr *attribute);
int nlAttrPayloadLen(const struct nlattr *attribute);

// ---- callbacks ----
__attribute__((warn_unused_result)) NlCallbacks *nlCallbacksNew();
NlCallbacks *nlCallbacksRetain(NlCallbacks *callbacks);
void nlCallbacksRelease(NlCallbacks *callbacks);
int nlCallbacksSet(NlCallbacks *callbacks, int slot, NlMessageCallback function, void *arg);
int nlCallbacksSetError(NlCallbacks *callbacks, NlErrorCallback function, void *arg);

// ---- sending and receiving ----
__attribute__((warn_unused_result)) int nlSendVector(NlSocket *socket, struct iovec *vector,
                                                     size_t count);
__attribute__((warn_unused_result)) int nlSendMessage(NlSocket *socket, NlMessage *message);
// Stamps sequence, port id and the request and ack flags, then sends. Returns bytes sent.
__attribute__((warn_unused_result)) int nlSendRequest(NlSocket *socket, NlMessage *message);
// One non-blocking receive into a new page the caller frees. Returns the byte count, -ENOMEM,
// or the receive's -errno (-EAGAIN when nothing is queued) with *buffer null. Datagrams whose
// sender is not the kernel (source port id not 0) are dropped unseen. `from` is not written.
__attribute__((warn_unused_result)) int
nlReceiveDatagram(NlSocket *socket, struct sockaddr_nl *from, uint8_t **buffer);
// Runs `callbacks` over the messages of one received datagram of `length` bytes. Returns the
// status (see nlReceiveAndDispatch); *finished tells whether the caller is to stop receiving.
int nlDispatchDatagram(NlCallbacks *callbacks, uint8_t *buffer, int length, bool *finished);
// Receives and dispatches datagrams until a callback stops, an error message or NLMSG_DONE
// arrives, or a receive fails. Returns the byte count of the last datagram, the code of the
// last error message (0 for an acknowledgement), or a negative receive error.
int nlReceiveAndDispatch(NlSocket *socket, NlCallbacks *callbacks);
