// Netlink socket: the descriptor, its bound local address and the kernel as its peer, and the
// send and receive calls on it.
#include "nl/nl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

struct NlSocket {
    struct sockaddr_nl local; // port id 0: the kernel picks it, and it is not read back
    struct sockaddr_nl peer;  // the kernel; every send goes here
    int fd;                   // -1 until connected
    NlCallbacks *callbacks;   // one counted reference
};

namespace {

constexpr int kSocketBufferBytes = 32768;

} // namespace

NlSocket *nlSocketNew() {
    NlSocket *socket = static_cast<NlSocket *>(calloc(1, sizeof(NlSocket)));
    if (socket == nullptr)
        return nullptr;
    socket->callbacks = nlCallbacksNew();
    if (socket->callbacks == nullptr) {
        free(socket);
        return nullptr;
    }
    socket->local.nl_family = AF_NETLINK;
    socket->peer.nl_family = AF_NETLINK;
    socket->fd = -1;
    return socket;
}

void nlSocketDelete(NlSocket *socket) {
    if (socket == nullptr)
        return;
    nlCallbacksRelease(socket->callbacks);
    if (socket->fd >= 0)
        close(socket->fd);
    free(socket);
}

int nlSocketSetBufferSizes(NlSocket *socket, int sendBytes, int receiveBytes) {
    if (setsockopt(socket->fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof(sendBytes)) < 0)
        return -errno;
    if (setsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof(receiveBytes)) < 0)
        return -errno;
    return 0;
}

int nlSocketConnect(NlSocket *socket, int protocol) {
    socket->fd = ::socket(AF_NETLINK, SOCK_RAW, protocol);
    if (socket->fd < 0)
        return -errno;
    int err = nlSocketSetBufferSizes(socket, kSocketBufferBytes, kSocketBufferBytes);
    if (err < 0)
        return err;
    if (bind(socket->fd, reinterpret_cast<struct sockaddr *>(&socket->local),
             sizeof(socket->local)) < 0)
        return -errno;
    return 0;
}

int nlGenlConnect(NlSocket *socket) { return nlSocketConnect(socket, NETLINK_GENERIC); }

void nlSocketReplaceCallbacks(NlSocket *socket, NlCallbacks *callbacks) {
    // Retained first: replacing a set by itself must not free it on the way.
    nlCallbacksRetain(callbacks);
    nlCallbacksRelease(socket->callbacks);
    socket->callbacks = callbacks;
}

int nlSendVector(NlSocket *socket, struct iovec *vector, size_t count) {
    struct msghdr header = {};
    header.msg_name = &socket->peer;
    header.msg_namelen = sizeof(socket->peer);
    header.msg_iov = vector;
    header.msg_iovlen = count;
    ssize_t sent = sendmsg(socket->fd, &header, 0);
    if (sent < 0) {
        int err = errno;
        fprintf(stderr, "Error sending netlink message: %d\n", err);
        return -err;
    }
    return static_cast<int>(sent);
}

int nlSendMessage(NlSocket *socket, NlMessage *message) {
    struct iovec vector = {message->header, message->header->nlmsg_len};
    return nlSendVector(socket, &vector, 1);
}

int nlSendRequest(NlSocket *socket, NlMessage *message) {
    struct nlmsghdr *header = nlMessageHeader(message);
    if (header == nullptr) {
        fprintf(stderr, "Netlink message header is NULL!\n");
        // errno says nothing about this case and may well be 0, which would read as success.
        return -EINVAL;
    }
    struct timeval now;
    header->nlmsg_seq = gettimeofday(&now, nullptr) == 0 ? static_cast<uint32_t>(now.tv_sec) : 1;
    header->nlmsg_pid = socket->local.nl_pid;
    header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    return nlSendMessage(socket, message);
}

int nlReceiveDatagram(NlSocket *socket, struct sockaddr_nl *from, uint8_t **buffer) {
    const long page = sysconf(_SC_PAGESIZE);
    *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(page)));
    if (*buffer == nullptr)
        return -ENOMEM;

    for (;;) {
        // The source goes into a record of its own first: a datagram from some other process
        // must not turn the peer, which every send uses, into that process.
        struct sockaddr_nl source = {};
        struct iovec vector = {*buffer, static_cast<size_t>(page)};
        struct msghdr header = {};
        header.msg_name = &source;
        header.msg_namelen = sizeof(source);
        header.msg_iov = &vector;
        header.msg_iovlen = 1;

        const int savedFlags = fcntl(socket->fd, F_GETFL);
        fcntl(socket->fd, F_SETFL, O_NONBLOCK);
        ssize_t n = recvmsg(socket->fd, &header, 0);
        const int err = errno;
        if (savedFlags >= 0)
            fcntl(socket->fd, F_SETFL, savedFlags);

        if (n < 0) {
            free(*buffer);
            *buffer = nullptr;
            return -err;
        }
        // Only the kernel (port id 0) is our peer; anything else is dropped as if it had
        // never arrived.
        if (source.nl_pid != 0)
            continue;
        socket->peer = source;
        socket->peer.nl_family = AF_NETLINK;
        return static_cast<int>(n);
    }
}

int nlReceiveAndDispatch(NlSocket *socket, NlCallbacks *callbacks) {
    struct sockaddr_nl from = {};
    for (;;) {
        uint8_t *buffer = nullptr;
        int n = nlReceiveDatagram(socket, &from, &buffer);
        if (n < 0)
            return n;
        bool finished = false;
        int status = nlDispatchDatagram(callbacks, buffer, n, &finished);
        free(buffer);
        if (finished)
            return status;
    }
}
