// Abstract unix stream sockets of the handset, as the relay uses them: listening, connecting,
// accepting, the peer's credentials, sends that either finish or fail.
//
// Result contract: a descriptor or 0 on success, a negative errno on failure (-EADDRINUSE: the
// name is someone else's; -ETIMEDOUT: a send that the send time-out ended).
#pragma once

#include <sys/types.h>

// Binds `name` in the abstract namespace and listens; the descriptor doesn't block in accept.
int sockListen(const char *name, int backlog) __attribute__((warn_unused_result));
int sockConnect(const char *name) __attribute__((warn_unused_result));
// The next connection of a listener; -EAGAIN when there is none.
int sockAccept(int listener) __attribute__((warn_unused_result));
// The peer's process and user as the kernel took them at its connect.
int sockPeer(int fd, pid_t *pid, uid_t *uid) __attribute__((warn_unused_result));
// How long a send may wait for room, in milliseconds.
int sockSetSendTimeout(int fd, int ms) __attribute__((warn_unused_result));
// Sends all n bytes, in as many sends as it takes.
int sockSendAll(int fd, const void *data, int n) __attribute__((warn_unused_result));
// Sends the n bytes in one send: a short send fails too (-EMSGSIZE), after it the stream is cut.
int sockSendOnce(int fd, const void *data, int n) __attribute__((warn_unused_result));
// What has arrived, at most n bytes, without waiting: bytes, 0 at the peer's end, -EAGAIN
// when nothing is there.
int sockRecv(int fd, void *buf, int n) __attribute__((warn_unused_result));
