// <linux/netlink.h> as the handset's C library's kernel headers give it: struct sockaddr_nl's
// family member is an sa_family_t, which the header does not declare; only <sys/socket.h> does,
// so a source must include that first. The PC's kernel header declares the member with a type
// of its own; this header uses sa_family_t before taking the PC's, so that a source including
// it too early fails here as it does on the handset.
//
// Not part of any handset build (see stdint.h here).
#ifndef QV_LIBC44_LINUX_NETLINK_H
#define QV_LIBC44_LINUX_NETLINK_H

typedef sa_family_t qv_libc44_sockaddr_nl_family;

#include_next <linux/netlink.h>

#endif
